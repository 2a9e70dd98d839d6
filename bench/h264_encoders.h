// The two encoders of bench_h264_encoders; their headers cannot meet in one source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Result {
  double cpu_ms = 0;
  size_t bytes = 0;
  double psnr = 0;
};

double cpu_seconds();
// Frames of 4:2:0 at `bitrate` bits per second, the stream appended to `stream`.
Result run_openh264(const std::vector<uint8_t>& src, int w, int h, int frames, int bitrate,
                    std::vector<uint8_t>& stream);
