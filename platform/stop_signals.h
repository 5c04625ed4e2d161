// The signals that ask a program to stop (SIGINT, SIGTERM; on Windows the console's Ctrl+C,
// Ctrl+Break, close, logoff and shutdown events) or tell it that its terminal has gone
// (SIGHUP), each delivered as an event of the loop.
#pragma once

#include <functional>

class QObject;

// From now on each stop signal calls Stop on the event loop, never inside the signal handler;
// Context owns what watches for them. A reader of standard output that goes away does not end
// the process either. Returns false when the signals cannot be watched here.
bool WatchStopSignals(QObject* Context, std::function<void()> Stop);
// The same for SIGHUP, which then no longer ends the process by itself. Windows has none.
bool WatchHangUpSignal(QObject* Context, std::function<void()> HangUp);
