// Message boxes and questions through one seam: a real box once the windows have installed
// theirs, a line on standard error without them, or whatever a test installs; also the error box
// for an exception that leaves a handler.
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <vector>

class QWidget;

enum class TMessageKind { Information, Error };

// The program's name as its windows and boxes show it.
inline constexpr const char* ProgramDisplayName = "Hollimer-FTP-Server";

using TMessageSink =
    std::function<void(TMessageKind Kind, const QString& Title, const QString& Text)>;
// A real box over Parent.
using TMessageBoxes = std::function<void(QWidget* Parent, TMessageKind Kind, const QString& Text)>;

// Replaces the way boxes are shown; an empty sink brings the boxes back.
void SetMessageSink(TMessageSink Sink);
// Writes "ftpserv: Text" as one line on standard error, line breaks turned into blanks.
TMessageSink StandardErrorSink();
// The windows' boxes (message_boxes.h); without them a message goes to standard error.
void SetMessageBoxes(TMessageBoxes Boxes);

// A box with a single OK button, titled with the program's name.
void ShowMessage(QWidget* Parent, TMessageKind Kind, const QString& Text);
// What a question offers, a button each; Cancel is also what Escape and the close box answer.
enum class TAnswer { Save, Discard, Quit, Stop, MakeFolder, DontMake, Cancel };
// The button's text: "Speichern", "Verwerfen", "Beenden", "Stoppen", "Ordner anlegen", "Nicht
// anlegen", "Abbrechen".
QString AnswerText(TAnswer Answer);
using TQuestionSink = std::function<TAnswer(QWidget* Parent, const QString& Text,
                                            const std::vector<TAnswer>& Answers)>;
// Replaces the way questions are asked; an empty sink brings the boxes back.
void SetQuestionSink(TQuestionSink Sink);
// The windows' question boxes (message_boxes.h).
void SetQuestionBoxes(TQuestionSink Boxes);
// Asks Text with the answers as buttons. Nobody can answer without a box: the first is taken.
TAnswer AskQuestion(QWidget* Parent, const QString& Text, const std::vector<TAnswer>& Answers);

// The error box with the exception's text.
void ShowException(const std::exception& Error);

// Runs an event handler; an exception that leaves it is shown in the error box instead of
// unwinding into the event loop. Returns false when that happened.
bool HandleExceptions(const std::function<void()>& Handler);
