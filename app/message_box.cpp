// The seam of message boxes and questions, and the error box for exceptions that leave an event
// handler.
#include "app/message_box.h"

#include "platform/terminal.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// Built at the first call, so it is ready whenever a setter runs. An empty std::function tests as
// false, which is how ShowMessage and AskQuestion see that nothing is installed.
TMessageSink& CurrentSink() {
    static TMessageSink Sink;
    return Sink;
}

TMessageBoxes& CurrentBoxes() {
    static TMessageBoxes Boxes;
    return Boxes;
}

TQuestionSink& CurrentQuestionSink() {
    static TQuestionSink Sink;
    return Sink;
}

TQuestionSink& CurrentQuestionBoxes() {
    static TQuestionSink Boxes;
    return Boxes;
}

} // namespace

void SetMessageSink(TMessageSink Sink) {
    CurrentSink() = std::move(Sink);
}

void SetMessageBoxes(TMessageBoxes Boxes) {
    CurrentBoxes() = std::move(Boxes);
}

TMessageSink StandardErrorSink() {
    // The program's own name, as every other line it writes there: not the window's title.
    return [](TMessageKind, const QString&, const QString& Text) {
        QString Line = Text;
        // The pair goes first, so a "\r\n" gives one blank; replaced singly it would give two.
        Line.replace("\r\n", " ").replace('\r', ' ').replace('\n', ' ');
        // The name is read when a message is written, not when the sink is made.
        WriteText(stderr, (QCoreApplication::applicationName() + ": " + Line + "\n").toUtf8().toStdString());
    };
}

// The sink comes before the boxes, so a run that installs one opens no box even if UseMessageBoxes
// was called. Only the boxes get Parent.
void ShowMessage(QWidget* Parent, TMessageKind Kind, const QString& Text) {
    if (CurrentSink())
        CurrentSink()(Kind, ProgramDisplayName, Text);
    else if (CurrentBoxes())
        CurrentBoxes()(Parent, Kind, Text);
    else
        StandardErrorSink()(Kind, ProgramDisplayName, Text);
}

QString AnswerText(TAnswer Answer) {
    switch (Answer) {
    case TAnswer::Save:
        return "Speichern";
    case TAnswer::Discard:
        return "Verwerfen";
    case TAnswer::Quit:
        return "Beenden";
    case TAnswer::Stop:
        return "Stoppen";
    case TAnswer::MakeFolder:
        return "Ordner anlegen";
    case TAnswer::DontMake:
        return "Nicht anlegen";
    case TAnswer::Cancel:
        // Leaves the switch for the common return below, which also covers a value outside the
        // enumeration.
        break;
    }
    return "Abbrechen";
}

void SetQuestionSink(TQuestionSink Sink) {
    CurrentQuestionSink() = std::move(Sink);
}

void SetQuestionBoxes(TQuestionSink Boxes) {
    CurrentQuestionBoxes() = std::move(Boxes);
}

// The order of Answers matters: with neither sink nor boxes, {Stop, Cancel} answers Stop at once.
// An empty list gives Cancel.
TAnswer AskQuestion(QWidget* Parent, const QString& Text, const std::vector<TAnswer>& Answers) {
    if (CurrentQuestionSink()) return CurrentQuestionSink()(Parent, Text, Answers);
    if (CurrentQuestionBoxes()) return CurrentQuestionBoxes()(Parent, Text, Answers);
    return Answers.empty() ? TAnswer::Cancel : Answers.front();
}

void ShowException(const std::exception& Error) {
    ShowMessage(nullptr, TMessageKind::Error, QString::fromUtf8(Error.what()));
}

bool HandleExceptions(const std::function<void()>& Handler) {
    try {
        Handler();
        return true;
    } catch (const std::exception& Error) {
        ShowException(Error);
    } catch (...) {
        // Something thrown that is no std::exception carries no text to show, so a fixed one
        // stands in.
        ShowMessage(nullptr, TMessageKind::Error, "Unbekannter Fehler");
    }
    return false;
}
