/*
 * Checks the digitizer's image controls by their effect on real frames as well as by reading them
 * back. The fixture sets up one video channel that delivers uncompressed frames at the pattern's
 * native size, so a grabbed frame can be compared byte for byte with the same pattern rendered
 * directly. Control values belong to the device, not to a digitizer instance or a run, so they
 * last from one grab to the next until they are set again. The Pattern test needs no grabber and
 * pins down the renderer that the other comparisons rest on.
 */
#include "fixture.h"

namespace {

using Digitizer = CaptureTest;
using Pattern = CaptureTest;

class DigitizerTest : public CaptureTest {
 protected:
  // The digitizer is fetched last because it belongs to the channel. A failed assertion here makes
  // the framework skip the test body, so tests can rely on vd_ being valid.
  void SetUp() override {
    CaptureTest::SetUp();
    s_ = OpenGrabber();
    v_ = NewChannel(s_, VideoMediaType);
    ASSERT_EQ(SGSetVideoCompressorType(v_, FourCC("raw ")), noErr);
    Rect native{0, 0, 480, 640};  // no scaling: frames equal the pattern byte for byte
    ASSERT_EQ(SGSetChannelBounds(v_, &native), noErr);
    Arm(s_, col_);
    vd_ = SGGetVideoDigitizerComponent(v_);
    ASSERT_NE(vd_, 0u);
  }
  // Also runs when SetUp stopped partway. The grabber is closed before the base class takes down
  // what it stands on.
  void TearDown() override {
    CloseComponent(s_);
    CaptureTest::TearDown();
  }
  // Frame 1 of a fresh run.
  std::vector<uint8_t> GrabRaw() {
    // Frames from an earlier run would otherwise stay at the front. The 100 ms may bring more than
    // one frame, and the first is taken because its number is known; a run without frames gives an
    // empty vector, which equals no expected picture.
    col_.got.clear();
    EXPECT_EQ(SGStartRecord(s_), noErr);
    pt::advance_clock(100ms);
    EXPECT_EQ(SGIdle(s_), noErr);
    EXPECT_EQ(SGStop(s_), noErr);
    return col_.got.empty() ? std::vector<uint8_t>{} : col_.got.front().data;
  }
  static std::vector<uint8_t> Expected(const pt::ImageControls& c) {
    std::vector<uint8_t> out;
    pt::render_test_pattern(0, 1, 640, 480, c, out);
    return out;
  }
  // Counts differing bytes over the shorter of the two lengths. Pixels are four bytes, with red at
  // 1, green at 2 and blue at 3; the default of -1 compares all four.
  static size_t Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int channel = -1) {
    size_t n = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if ((channel < 0 || int(i % 4) == channel) && a[i] != b[i]) ++n;
    return n;
  }

  SeqGrabComponent s_ = 0;
  SGChannel v_ = 0;
  VideoDigitizerComponent vd_ = 0;
  Collector col_;
};

TEST_F(DigitizerTest, EachLevelControlReadsBackAndChangesThePixels) {
  using Get = VideoDigitizerError (*)(VideoDigitizerComponent, uint16_t*);
  struct Case {
    const char* set;
    Get get, put;
    uint16_t pt::ImageControls::*field;
    uint16_t value;
  } cases[] = {
      {"VDSetBrightness", VDGetBrightness, VDSetBrightness, &pt::ImageControls::brightness, 45000},
      {"VDSetContrast", VDGetContrast, VDSetContrast, &pt::ImageControls::contrast, 20000},
      {"VDSetHue", VDGetHue, VDSetHue, &pt::ImageControls::hue, 4464},
      {"VDSetSaturation", VDGetSaturation, VDSetSaturation, &pt::ImageControls::saturation, 10000},
      {"VDSetSharpness", VDGetSharpness, VDSetSharpness, &pt::ImageControls::sharpness, 65535},
      {"VDSetSharpness", VDGetSharpness, VDSetSharpness, &pt::ImageControls::sharpness, 0},
      {"VDSetWhiteLevelValue", VDGetWhiteLevelValue, VDSetWhiteLevelValue, &pt::ImageControls::white_level, 40000},
      {"VDSetBlackLevelValue", VDGetBlackLevelValue, VDSetBlackLevelValue, &pt::ImageControls::black_level, 9000},
  };
  const std::vector<uint8_t> plain = GrabRaw();
  ASSERT_EQ(plain, Expected({}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.set);
    // Puts the device back to its default controls, so that a value from the previous case cannot
    // add to this one's picture.
    pt::set_digitizer_values(0, {});
    uint16_t x = c.value;
    pt::clear_calls();
    ASSERT_EQ(c.put(vd_, &x), noErr);
    auto logged = pt::calls_of(c.set);
    ASSERT_EQ(logged.size(), 1u);
    // The log holds the value the pointer led to, not the pointer.
    EXPECT_EQ(logged[0].values, (std::vector<int64_t>{vd_, c.value}));
    uint16_t got = 0;
    ASSERT_EQ(c.get(vd_, &got), noErr);
    EXPECT_EQ(got, c.value);
    pt::ImageControls want;
    // One field differs from the defaults, so the comparison also catches a setter that disturbs
    // another control.
    want.*c.field = c.value;
    EXPECT_EQ(pt::digitizer_values(0), want);
    std::vector<uint8_t> frame = GrabRaw();
    EXPECT_EQ(frame, Expected(want));
    EXPECT_GT(Differences(frame, plain), 1000u);
    EXPECT_EQ(c.get(vd_, nullptr), paramErr);
  }
}

TEST_F(DigitizerTest, GammaPerColourAndItsRange) {
  Fixed r = 0, g = 0, b = 0;
  ASSERT_EQ(VDGetInputGammaValue(vd_, &r, &g, &b), noErr);
  // Gamma is in 16.16 fixed point: 65536 is 1.0, and the 98304 set below is 1.5.
  EXPECT_EQ(r, 65536);
  EXPECT_EQ(g, 65536);
  EXPECT_EQ(b, 65536);
  const std::vector<uint8_t> plain = GrabRaw();
  ASSERT_EQ(VDSetInputGammaValue(vd_, 98304, 65536, 65536), noErr);
  ASSERT_EQ(VDGetInputGammaValue(vd_, &r, &g, &b), noErr);
  EXPECT_EQ(r, 98304);
  std::vector<uint8_t> frame = GrabRaw();
  EXPECT_GT(Differences(frame, plain, 1), 1000u);  // red changed
  EXPECT_EQ(Differences(frame, plain, 2), 0u);     // green and blue did not
  EXPECT_EQ(Differences(frame, plain, 3), 0u);
  // Zero, a negative value and anything just above 10.0 are refused. The bad value is green's
  // while red is a valid 1.0, so a set applied in part would show as red losing its 1.5.
  for (Fixed bad : {0, -65536, 10 * 65536 + 1}) {
    EXPECT_EQ(VDSetInputGammaValue(vd_, 65536, bad, 65536), paramErr) << bad;
  }
  ASSERT_EQ(VDGetInputGammaValue(vd_, &r, &g, &b), noErr);
  EXPECT_EQ(r, 98304);  // a refused set changes nothing
  EXPECT_EQ(g, 65536);
  EXPECT_EQ(VDGetInputGammaValue(vd_, &r, nullptr, &b), paramErr);
}

TEST_F(DigitizerTest, DefaultsAreTheDevicesOwn) {
  uint16_t v[7];
  ASSERT_EQ(VDGetVideoDefaults(vd_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), noErr);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 7), (std::vector<uint16_t>{0, 65535, 32768, 32768, 32768, 32768, 32768}));
  pt::ImageControls d;
  // Seven different numbers in the order of the call's outputs, so two swapped outputs would show.
  d.black_level = 1, d.white_level = 2, d.brightness = 3, d.hue = 4, d.saturation = 5, d.contrast = 6,
  d.sharpness = 7;
  pt::set_digitizer_defaults(0, d);
  ASSERT_EQ(VDGetVideoDefaults(vd_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), noErr);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 7), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(pt::digitizer_values(0), pt::ImageControls{});  // defaults are not values
  EXPECT_EQ(VDGetVideoDefaults(vd_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], nullptr), paramErr);
}

TEST_F(DigitizerTest, InstancesAndTheirOwners) {
  uint16_t x = 1;
  EXPECT_EQ(uint32_t(VDGetBrightness(s_, &x)), badComponentInstance);  // a grabber is no digitizer
  EXPECT_EQ(uint32_t(VDGetBrightness(0, &x)), badComponentInstance);
  EXPECT_EQ(uint32_t(VDGetBrightness(v_, &x)), badComponentInstance);
  EXPECT_EQ(CloseComponent(vd_), cantDoThatInCurrentMode);  // the channel's own
  // A digitizer opened on its own drives the same device.
  ComponentDescription d{videoDigitizerComponentType, 0, 0, 0, 0};
  // Zero fields in the description match anything, so this finds a digitizer by its type alone.
  ComponentInstance own = OpenComponent(FindNextComponent(0, &d));
  ASSERT_NE(own, 0u);
  uint16_t bright = 50000;
  ASSERT_EQ(VDSetBrightness(own, &bright), noErr);
  // Written through one instance and read through the other, which shows that both reach the same
  // device state.
  ASSERT_EQ(VDGetBrightness(vd_, &x), noErr);
  EXPECT_EQ(x, 50000);
  EXPECT_EQ(CloseComponent(own), noErr);
  // The channel's digitizer goes with the channel.
  ASSERT_EQ(SGDisposeChannel(s_, v_), noErr);
  EXPECT_EQ(uint32_t(VDGetBrightness(vd_, &x)), badComponentInstance);
  // The separate digitizer was closed and the channel's went with its channel, which leaves just
  // the grabber for TearDown.
  EXPECT_EQ(pt::live("component"), 1);
}

TEST_F(Pattern, APureFunctionOfFrameInputAndSize) {
  std::vector<uint8_t> a, b, c, d;
  pt::render_test_pattern(0, 7, 320, 240, {}, a);
  pt::render_test_pattern(0, 7, 320, 240, {}, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(pt::read_frame_counter(a.data(), 320, 240, 320 * 4), 7);
  // The next frame moves the block and counts on; the bars stay.
  pt::render_test_pattern(0, 8, 320, 240, {}, c);
  EXPECT_EQ(pt::read_frame_counter(c.data(), 320, 240, 320 * 4), 8);
  // The size in bytes of the top 160 of the 240 rows, which hold the bars. The rows from 160 to
  // 199 are the ones compared for movement.
  size_t bars = size_t(320) * 160 * 4;
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + bars, c.begin()));
  EXPECT_FALSE(std::equal(a.begin() + bars, a.begin() + size_t(320) * 200 * 4, c.begin() + bars));
  // The gradient input: red across, green down.
  pt::render_test_pattern(1, 7, 320, 240, {}, d);
  EXPECT_EQ(d[1], 0);
  // Red is the second byte of a pixel and reaches 255 at the last pixel of the top row. Green, the
  // third byte, is compared between rows 0 and 150 of the first column.
  EXPECT_EQ(d[(319) * 4 + 1], 255);
  EXPECT_LT(d[2], d[(size_t(150) * 320) * 4 + 2]);
  // Colour bars at 75 %: white, yellow, cyan, green, magenta, red, blue, black.
  const uint8_t bar[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    // Bars are 40 pixels wide at this size, so bar 3 is sampled at x = 3 * 40 + 20 = 140, well
    // away from its edges.
    const uint8_t* p = &a[(size_t(80) * 320 + i * 40 + 20) * 4];
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{255, bar[i][0], bar[i][1], bar[i][2]})) << i;
  }
}

}  // namespace
