// The signals that ask a program to stop (SIGINT, SIGTERM), delivered as an event of the loop.
#pragma once

#include <functional>

class QObject;

// From now on each stop signal calls Stop on the event loop, never inside the signal handler;
// Context owns what watches for them. A reader of standard output that goes away does not end
// the process either. Returns false when the signals cannot be watched here.
bool WatchStopSignals(QObject* Context, std::function<void()> Stop);
