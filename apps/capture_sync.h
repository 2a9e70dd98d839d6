// capvox-capture --check-sync: how far apart a recording's flashes and beeps are.
#pragma once

#include <string>
#include <vector>

namespace capture_sync {

// Marker times found in a movie, in seconds of movie time.
struct Markers {
  std::vector<double> flashes;  // a frame much brighter than the one before it
  std::vector<double> beeps;    // a sound that starts after a quiet stretch
  double frame_seconds = 0;     // the video's typical frame duration
};

// Reads the movie at `path` (its video and sound tracks, media in the movie file) and
// finds the markers. False with the reason in *error.
bool FindMarkers(const std::string& path, Markers* out, std::string* error);

// --check-sync: prints each flash with the beep nearest it and the worst offset.
// Exit status 0 when markers were found and paired, 1 otherwise.
int Check(const std::string& path);

}  // namespace capture_sync
