// A clip played as the camera (testing::add_movie_camera) from the input: a raw MJPEG
// stream, an AVI or a .mov movie, damaged any way. The first byte picks the
// channel's compressor and whether the clip loops; the rest is the file. Checks: the
// camera is refused with a reason or made; when made, up to 16 idles of playing end in
// noErr or an error, and nothing stays open once the grabber is closed.
#include "input.h"

#include <platform/capture.h>
#include <platform/testing.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pt = capvox::platform::testing;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

std::string& clip_path() {
  static std::string p = "/tmp/capvox-fuzz-clip-" + std::to_string(getpid());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t how = data[0];
  FILE* f = std::fopen(clip_path().c_str(), "wb");
  if (!f) fail("cannot write the clip");
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) fail("short write");
  std::fclose(f);

  pt::reset();
  pt::set_call_log(false);
  pt::use_virtual_clock(true);
  pt::MovieCamera cam;
  cam.paced = how & 1;
  cam.loop = how & 2;
  cam.first = true;
  std::string error;
  if (pt::add_movie_camera(clip_path(), cam, &error) < 0) {
    if (error.empty()) fail("refused without a reason");
    return 0;
  }
  const OSType compressors[] = {FourCC("jpeg"), FourCC("raw "), FourCC("yuvs"), FourCC("2vuy")};
  ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  SeqGrabComponent s = OpenComponent(FindNextComponent(0, &d));
  if (!s || SGInitialize(s)) fail("no grabber");
  SGChannel v = 0;
  if (SGNewChannel(s, VideoMediaType, &v)) fail("no channel");
  SGSetVideoCompressorType(v, compressors[(how >> 2) & 3]);
  Rect src{};
  SGGetSrcVideoBounds(v, &src);
  // Bounds of the clip's own size (pass-through) or a quarter of it (converted).
  Rect bounds = src;
  if (how & 16) bounds = Rect{0, 0, int16_t(std::max(1, src.bottom / 2)), int16_t(std::max(1, src.right / 2))};
  SGSetChannelBounds(v, &bounds);
  SGSetFrameRate(v, 0);
  SGSetDataProc(s, [](SGChannel, Ptr, int32_t, int32_t*, intptr_t, TimeValue, int16_t, intptr_t) -> OSErr { return 0; }, 0);
  SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie);
  if (SGStartRecord(s) == noErr)
    for (int i = 0; i < 16; ++i) {
      pt::advance_clock(std::chrono::milliseconds(100));
      SGIdle(s);
    }
  CloseComponent(s);
  for (auto& [kind, n] : pt::live_all())
    if (n != 0 && kind != "gworld") fail(("left open: " + kind).c_str());
  return 0;
}
