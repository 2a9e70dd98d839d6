// capvox-capture's real devices and clips (capture_sources.cpp).
#pragma once

#include <string>

namespace capture_sources {

// Before the plug-in is loaded: turns the real devices on, and for a `device` of
// file:PATH makes the clip the first camera and puts its name in `device`. -1: go on;
// otherwise the exit status, with a message printed.
int Prepare(std::string& device);

}  // namespace capture_sources
