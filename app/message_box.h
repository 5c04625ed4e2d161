// Message boxes through one seam: a real box, a line on standard error when headless, or
// whatever a test installs; also the error box for an exception that leaves a handler.
#pragma once

#include <QString>

#include <exception>
#include <functional>

class QWidget;

enum class TMessageKind { Information, Error };

using TMessageSink =
    std::function<void(TMessageKind Kind, const QString& Title, const QString& Text)>;

// Replaces the way boxes are shown; an empty sink brings the real boxes back.
void SetMessageSink(TMessageSink Sink);
// Writes "ftpserv: Text" as one line on standard error, line breaks turned into blanks.
TMessageSink StandardErrorSink();

// A box with a single OK button, titled with the application's title.
void ShowMessage(QWidget* Parent, TMessageKind Kind, const QString& Text);
// The error box with the exception's text.
void ShowException(const std::exception& Error);

// Runs an event handler; an exception that leaves it is shown in the error box instead of
// unwinding into the event loop. Returns false when that happened.
bool HandleExceptions(const std::function<void()>& Handler);
