// The real message boxes of a run with windows.
#pragma once

// From now on ShowMessage and AskQuestion (message_box.h) show a box, titled with the
// application's display name, unless a sink is installed.
void UseMessageBoxes();
