// capvox-view's mode menu: the camera's formats, sizes and rates as --list-formats
// lists them, read back into entries a menu can offer.
#pragma once

#include <string>
#include <vector>

namespace view {

struct Mode {
  std::string format;  // the code as listed ("MJPG", "YUYV"); empty: the camera chooses
  int width = 0, height = 0;
  double fps = 0;      // the fastest rate listed for the size; 0: none listed
  std::string label() const;
};

// One entry per format and discrete size (a range gives its smallest and largest
// size), in the listing's order. Empty for a camera with one fixed mode.
std::vector<Mode> ParseModes(const std::string& listing);

}  // namespace view
