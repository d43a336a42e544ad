#pragma once
// Top-level windows by class. Windows: FindWindowA with the class name and no title.
// On X11 a window's class is the class part of its WM_CLASS,
// compared without regard to ASCII case (as Windows compared class names);
// a client window that a window manager has put into a frame still counts as top-level.
// Without a display (DISPLAY unset, or no server answers or lets us in) no window exists,
// and nothing is printed about it.

#include <string>

namespace platform {

bool TopLevelWindowExists(const std::string& className);

}  // namespace platform
