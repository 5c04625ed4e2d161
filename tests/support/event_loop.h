// Driving the Qt event loop from a test: every wait is bounded.
#pragma once

#include <functional>

// Processes events until Condition holds or TimeoutMs passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 5000);
// Processes events for about Ms milliseconds.
void PumpEvents(int Ms = 20);
