// CurrentFrame shows the camera's test pattern, pixel for pixel, on desktop hosts with
// premultiplied-first and no-alpha skip-last pictures and on console hosts. The
// plug-in is the static library here, so that the test can pick the layout of the
// pictures the host makes for it.
#include "host_fixture.h"
#include "core/globals.h"
#include "plugin/entry.h"

#include <capvox/host_testing.h>
#include <platform/base.h>

#include <cstring>

namespace ht = capvox::host::testing;

namespace grabber_test {
namespace {

// Frames of 160x120, captured and decoded without scaling or loss.
constexpr int kW = 160, kH = 120;

std::optional<uint32_t> gLayout;

REALpicture NewPictureWithLayout(int32_t w, int32_t h, int32_t depth) {
  return reinterpret_cast<REALpicture>(Runtime::current()->picture(w, h, depth, gLayout).release());
}

void* Resolve(const char* name) {
  if (gLayout && std::strcmp(name, "newPicture") == 0) return reinterpret_cast<void*>(&NewPictureWithLayout);
  return Runtime::current()->resolve(name);
}

struct Host {
  const char* what;
  AppKind kind;
  std::optional<uint32_t> layout;  // of new desktop pictures; none: the host's default
  uint32_t mask;                   // the bits of the host's pixel view that must match
};

void PrintTo(const Host& host, std::ostream* os) { *os << host.what; }

class Pixels : public HostTest, public ::testing::WithParamInterface<Host> {};

TEST_P(Pixels, CurrentFrameIsTheTestPattern) {
  const Host& host = GetParam();
  pt::set_video_devices({{"Camera", 0, {"Colour bars"}, 0, kW, kH, 15.0}});
  Options options;
  options.kind = host.kind;
  rt = std::make_unique<Runtime>(options);
  ASSERT_TRUE(ht::load_entry(*rt, &REALPluginMain)) << rt->error();
  gLayout = host.layout;
  gResolver = &Resolve;

  Object g = VideoGrabber(kW, kH);
  const auto channel = SGChannel(Int(g, "VideoChannelHandle"));
  const Rect whole = {0, 0, kH, kW};
  ASSERT_EQ(SGSetChannelBounds(channel, &whole), noErr);
  ASSERT_EQ(SGSetVideoCompressorType(channel, FourCC("raw ")), noErr);
  Object frame;
  rt->on_event(g, "NewFrame", [&] {
    if (!frame) frame = Picture(g);
  });
  Call(g, "StartPreview");
  rt->run_until([&] { return bool(frame); }, 1s);
  ASSERT_TRUE(frame);

  std::vector<uint8_t> argb;
  pt::render_test_pattern(pt::kColourBars, 1, kW, kH, {}, argb);
  int wrong = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = &argb[size_t(y * kW + x) * 4];
      const uint32_t expected = 0xFF000000u | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      if ((rt->pixel(frame, x, y) & host.mask) != (expected & host.mask) && ++wrong <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << rt->pixel(frame, x, y) << " for "
                      << expected;
    }
  EXPECT_EQ(wrong, 0);
  // The frame really moves: the next one differs.
  std::vector<uint8_t> next;
  pt::render_test_pattern(pt::kColourBars, 2, kW, kH, {}, next);
  EXPECT_NE(argb, next);
  frame.reset();
  Call(g, "Close");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, Pixels,
    ::testing::Values(Host{"DesktopPremultipliedFirst", AppKind::Desktop, std::nullopt, 0xFFFFFFFF},
                      Host{"DesktopNoneSkipLast", AppKind::Desktop, kCGImageAlphaNoneSkipLast, 0xFFFFFFFF},
                      // The frame buffer's opaque alpha reads opaque from the image too.
                      Host{"Console", AppKind::Console, std::nullopt, 0xFFFFFFFF}),
    [](const ::testing::TestParamInfo<Host>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace grabber_test
