#pragma once
// Top-level windows by class. On X11 a window's class is the class part of its WM_CLASS;
// a client window that a window manager has put into a frame still counts as top-level.
// Without a display (DISPLAY unset, or no server answers) no window exists.

#include <string>

namespace platform {

bool TopLevelWindowExists(const std::string& className);

}  // namespace platform
