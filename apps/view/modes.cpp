#include "modes.h"

#include <cstdio>
#include <sstream>

namespace view {

std::string Mode::label() const {
  char b[96];
  if (fps > 0)
    std::snprintf(b, sizeof b, "%s %dx%d at %g fps", format.c_str(), width, height, fps);
  else
    std::snprintf(b, sizeof b, "%s %dx%d", format.c_str(), width, height);
  return b;
}

std::vector<Mode> ParseModes(const std::string& listing) {
  std::vector<Mode> out;
  std::istringstream in(listing);
  std::string line, format;
  size_t size_start = 0;  // entries of the current size, for its rates
  for (std::string raw; std::getline(in, raw);) {
    line = raw.substr(raw.find_first_not_of(" \t") == std::string::npos ? raw.size() : raw.find_first_not_of(" \t"));
    if (line.empty()) continue;
    if (line[0] == '[') {
      // [0]: 'MJPG' (Motion-JPEG, compressed)
      const size_t a = line.find('\''), b = a == std::string::npos ? a : line.find('\'', a + 1);
      format = b == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
      continue;
    }
    if (format.empty()) continue;
    int w1, h1, w2, h2;
    if (std::sscanf(line.c_str(), "Size: Discrete %dx%d", &w1, &h1) == 2) {
      size_start = out.size();
      out.push_back({format, w1, h1, 0});
    } else if (line.rfind("Size: ", 0) == 0 &&
               std::sscanf(line.c_str() + line.find(' ', 6), " %dx%d - %dx%d", &w1, &h1, &w2, &h2) == 4) {
      size_start = out.size();
      out.push_back({format, w1, h1, 0});
      if (w2 != w1 || h2 != h1) out.push_back({format, w2, h2, 0});
    } else if (line.rfind("Interval:", 0) == 0) {
      // "Interval: Discrete 0.033s (30.000 fps)", or a range "(1.000-30.000 fps)".
      const size_t open = line.rfind('(');
      double lo = 0, hi = 0;
      int n = open == std::string::npos ? 0 : std::sscanf(line.c_str() + open, "(%lf-%lf fps)", &lo, &hi);
      const double fps = n == 2 ? hi : n == 1 ? lo : 0;
      for (size_t i = size_start; i < out.size(); ++i)
        if (fps > out[i].fps) out[i].fps = fps;
    }
  }
  return out;
}

}  // namespace view
