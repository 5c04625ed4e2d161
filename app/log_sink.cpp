/*
 * Cleans log lines and hands them on as a signal. AppendStamped goes through Append, so stamped
 * lines pass OneLogLine too, and standard output is one more listener on LineAppended.
 */
#include "app/log_sink.h"

#include "platform/terminal.h"

#include <QDateTime>
#include <QLocale>

#include <cstdio>

QString OneLogLine(const std::string& Line) {
    QString Text = QString::fromUtf8(Line);
    for (QChar& Character : Text) {
        const char16_t Code = Character.unicode();
        if (Code < 0x20 || (Code >= 0x7F && Code <= 0x9F) || Code == 0x2028 || Code == 0x2029)
            Character = QChar('?');
    }
    return Text;
}

void TLogSink::Append(const std::string& Line) {
    emit LineAppended(OneLogLine(Line));
}

void TLogSink::AppendStamped(const std::string& Line) {
    Append(Stamp() + " " + Line);
}

std::string TLogSink::Stamp() {
    const QLocale Locale = QLocale::system();
    // Read once, so date and time belong to the same moment even at midnight.
    const QDateTime Now = QDateTime::currentDateTime();
    const QString Stamp = Locale.toString(Now.date(), QLocale::ShortFormat) + "/" +
                          Locale.toString(Now.time(), QLocale::LongFormat);
    return Stamp.toUtf8().toStdString();
}

void TLogSink::CopyToStandardOutput() {
    connect(this, &TLogSink::LineAppended, this, [](const QString& Line) {
        WriteText(stdout, (Line + "\n").toUtf8().toStdString());
    });
}
