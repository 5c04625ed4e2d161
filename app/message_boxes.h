// The real message boxes of a run with windows.
#pragma once

// From now on ShowMessage (message_box.h) shows a box, titled with the application's display
// name, unless a sink is installed.
void UseMessageBoxes();
