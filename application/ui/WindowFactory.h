#pragma once

#include "tasks/Window.h"

#include <memory>

// The updater's progress display. With a display (DISPLAY or WAYLAND_DISPLAY set) it is the
// window of the GTK module, looked up as <executable's folder>/../lib/zorvane/ and then beside
// the executable (a build tree); without one, when ZORVANE_CONSOLE_WINDOW is set (not "0"),
// or when the module cannot be used, the console window. Which one and why is logged (Info).
// Never fails.
std::unique_ptr<Window> makeProgressWindow();
