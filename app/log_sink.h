// The activity log: every line goes through one sink, which makes it one line of plain text and
// hands it to whoever listens: the main window, standard output.
#pragma once

#include <QObject>
#include <QString>

#include <string>

// A log line stays one line of plain text: a line break in a name a client sent would forge
// another line, and escapes and other control characters would drive the terminal that shows
// standard output. Each becomes '?'; invalid UTF-8 arrives as U+FFFD.
QString OneLogLine(const std::string& Line);

class TLogSink : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The line as it is; some lines have no date stamp.
    void Append(const std::string& Line);
    // The line behind the date and time of now and a blank.
    void AppendStamped(const std::string& Line);
    // The date and time in the system's locale: short date "/" long time.
    static std::string Stamp();
    // From now on every line goes to standard output too, each written out at once.
    void CopyToStandardOutput();

signals:
    void LineAppended(const QString& Line);
};
