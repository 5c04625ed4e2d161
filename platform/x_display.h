// Whether the X server a DISPLAY value names answers, asked before the toolkit would abort on
// one that does not.
#pragma once

#include <string>

// ":0", "unix:0.1", "host:10": true when its socket takes a connection within a moment.
bool XServerAnswers(const std::string& Display);
