/*
 * Keeps Qt's event loop turning on the calling thread while a test waits, either until a condition
 * holds or for a set time.
 */
#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs) {
    QElapsedTimer Timer;
    Timer.start();
    // Checked before the clock, so a condition already true passes even with TimeoutMs 0.
    while (!Condition()) {
        if (Timer.elapsed() > TimeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

void PumpEvents(int Ms) {
    QElapsedTimer Timer;
    Timer.start();
    while (Timer.elapsed() < Ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}
