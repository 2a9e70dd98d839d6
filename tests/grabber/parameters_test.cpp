// Channel parameters and the digitizer's image controls, as host code reads and sets
// them: which component each asks, the conversions, and the neutral values.
#include "host_fixture.h"

#include <climits>
#include <cmath>
#include <limits>

namespace grabber_test {
namespace {

using Parameters = HostTest;

// "nil", a string's bytes, or the number as text.
std::string Show(Runtime& rt, const Value& v) {
  // The order of the tests doesn't matter, since a variant holds one alternative at a time. An
  // empty value and a null Object both come out as "nil", so a getter may answer with either and
  // still match the table.
  if (std::holds_alternative<std::monostate>(v)) return "nil";
  if (auto i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  // std::to_string prints a double with six decimals, so an expected value has to be spelled that
  // way: -2.0 is "-2.000000", while the integer -2 is "-2". The text therefore also tells a double
  // property from an integer one.
  if (auto d = std::get_if<double>(&v)) return std::to_string(*d);
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  const Object& o = std::get<Object>(v);
  return o ? "\"" + rt.bytes(o) + "\"" : "nil";
}

// The expected value is kept as the text that Show produces, which lets one table cover integer,
// double and string properties alike.
struct Neutral {
  const char* property;
  const char* value;
};

// What every property of these areas reads without a grabber, and after Close.
const Neutral kNeutral[] = {
    {"MaximumVideoWidth", "0"},       {"MaximumVideoHeight", "0"},       {"VideoCompressor", "nil"},
    {"RequestedDataRate", "-2"},      {"MaxFrameRate", "-2"},            {"VideoPlayFlags", "-1"},
    {"AudioPlayFlags", "-1"},         {"AudioVolume", "-1"},             {"DataRate", "-1"},
    {"VideoTimeScale", "-1"},         {"AudioTimeScale", "-1"},          {"FrameRate", "-2.000000"},
    {"TimeRemaining", "-1"},          {"StorageSpaceRemaining", "-1.000000"},
    {"MaximumRecordTime", "-1"},      {"VideoUsage", "-1"},              {"AudioUsage", "-1"},
    {"VideoLeft", "0"},               {"VideoTop", "0"},                 {"VideoWidth", "0"},
    {"VideoHeight", "0"},             {"VideoChannelLeft", "0"},         {"VideoChannelTop", "0"},
    {"VideoChannelWidth", "0"},       {"VideoChannelHeight", "0"},       {"VideoGammaRed", "0"},
    {"VideoGammaGreen", "0"},         {"VideoGammaBlue", "0"},           {"VideoSaturation", "0"},
    {"VideoHue", "0"},                {"VideoSharpness", "0"},           {"VideoContrast", "0"},
    {"VideoBrightness", "0"},         {"VideoWhiteLevel", "0"},          {"VideoBlackLevel", "0"},
    {"VideoDefaultSaturation", "0"},  {"VideoDefaultHue", "0"},          {"VideoDefaultSharpness", "0"},
    {"VideoDefaultContrast", "0"},    {"VideoDefaultBrightness", "0"},   {"VideoDefaultWhiteLevel", "0"},
    {"VideoDefaultBlackLevel", "0"},  {"VideoDevice", "nil"},            {"AudioDevice", "nil"},
    {"VideoDeviceInput", "-1"},       {"AudioDeviceInput", "-1"},        {"VideoDeviceName", "nil"},
    {"AudioDeviceName", "nil"},       {"VideoDeviceInputName", "nil"},   {"AudioDeviceInputName", "nil"},
};

// Three states are walked through: a grabber that was never initialised, one that was opened and
// closed again, and one that is open but has no channels. The first two must behave identically,
// so they share one loop.
TEST_F(Parameters, NeutralValuesWithoutAGrabberOrAChannel) {
  Load();
  Object fresh = rt->make("CapvoxKTZ");
  Object closed = VideoGrabber(0);
  Call(closed, "InitSound");
  Call(closed, "Close");
  for (const Object* g : {&fresh, &closed}) {
    for (const Neutral& n : kNeutral) {
      SCOPED_TRACE(n.property);
      // Seeding LastError with 12345 proves that the read itself writes -1. Without it, the -1
      // left by the property before would satisfy the check.
      rt->set(*g, "LastError", 12345);
      EXPECT_EQ(Show(*rt, rt->get(*g, n.property)), n.value);
      EXPECT_EQ(LastError(*g), -1);
    }
    // The device lists are methods, not properties, so they go through Call and can't sit in the
    // table.
    for (const char* list : {"VideoDeviceList", "AudioDeviceList"}) {
      EXPECT_EQ(Show(*rt, Call(*g, list)), "nil") << list;
      EXPECT_EQ(LastError(*g), -1);
    }
    // Setters and the two methods do nothing and say so.
    pt::clear_calls();
    // The integer setters run in a loop. The ones taking a double, a string or four arguments
    // follow one by one. The call log is cleared before the first of them, so the final check for
    // an empty log covers the whole group.
    for (const char* p : {"MaxFrameRate", "AudioVolume", "VideoBrightness", "VideoGammaGreen", "VideoDeviceInput",
                          "MaximumRecordTime", "VideoUsage"}) {
      rt->set(*g, p, 1);
      EXPECT_EQ(LastError(*g), -1) << p;
    }
    rt->set(*g, "FrameRate", 15.0);
    rt->set(*g, "VideoDevice", rt->string("Capvox Test Camera"));
    rt->set(*g, "VideoCompressor", rt->string("raw "));
    Call(*g, "SetVideoSize", {0, 0, 10, 10});
    EXPECT_EQ(LastError(*g), -1);
    EXPECT_TRUE(pt::calls().empty());
  }

  // An open grabber without channels: the grabber's own properties answer, the
  // channels' read as above, and VideoCompressor asks about channel 0 all the same.
  Object open = rt->make("CapvoxKTZ");
  // InitGrabber alone opens the grabber without adding a video or sound channel, unlike the
  // VideoGrabber helper used above.
  Call(open, "InitGrabber");
  for (const Neutral& n : kNeutral) {
    const std::string p = n.property;
    // These three belong to the grabber and not to a channel, so they have real answers here and
    // the neutral table doesn't apply. MaximumRecordTime is checked after the loop, where it reads
    // 0 with no error instead of -1.
    if (p == "TimeRemaining" || p == "StorageSpaceRemaining" || p == "MaximumRecordTime") continue;
    SCOPED_TRACE(p);
    EXPECT_EQ(Show(*rt, rt->get(open, n.property)), n.value);
    // VideoCompressor still reads "nil", but the error differs: the platform is asked and answers
    // badSGChannel, where the other properties stop at -1 because there is no channel to ask
    // about.
    EXPECT_EQ(LastError(open), p == "VideoCompressor" ? badSGChannel : -1);
  }
  EXPECT_EQ(Int(open, "MaximumRecordTime"), 0);
  EXPECT_EQ(LastError(open), 0);
  EXPECT_EQ(Show(*rt, Call(open, "AudioDeviceList")), "nil");
  EXPECT_EQ(LastError(open), -1);
  Call(open, "Close");
}

TEST_F(Parameters, ValuesCrossWithTheirWidths) {
  Load();
  Object g = VideoGrabber();
  Call(g, "InitSound");
  // Handles arrive as signed 32-bit integers. Going through uint32_t keeps one with its top bit
  // set positive in 64 bits, for example -2147483648 becomes 2147483648, which is the form
  // compared with the recorded call values.
  const int64_t video = uint32_t(Int(g, "VideoChannelHandle")), audio = uint32_t(Int(g, "AudioChannelHandle"));
  const int64_t grabber = uint32_t(Int(g, "SequenceGrabberHandle"));
  // Gives the arguments of the latest recorded call, or an empty vector if the routine was not
  // called, which the loop below turns into a clear failure instead of reading past the end.
  auto last = [](const char* routine) {
    auto calls = pt::calls_of(routine);
    return calls.empty() ? std::vector<int64_t>{} : calls.back().values;
  };

  // The rows run in order on one grabber, so a refused value must leave what an earlier row set.
  // VideoDeviceInput 65535 is passed as -1 and refused, and the property still reads the 1 from
  // the row before. Likewise the refused negative frame rates still read the 32767.999985 left by
  // the oversized ones. Reordering rows changes what they should read.
  struct Case {
    const char* property;
    Value set;
    const char* routine;
    // Rates are 16.16 fixed point, truncated and clamped: 29.97 * 65536 = 1964113.92 is passed as
    // 1964113 and reads back as 29.969986. Volume and device input keep the low 16 bits as signed,
    // so 65535 becomes -1. Brightness and hue keep them as unsigned, so 70000 becomes 70000 -
    // 65536 = 4464 and -1 becomes 65535.
    std::vector<int64_t> passed;  // after the channel
    int32_t error;
    const char* reads;
  } cases[] = {
      {"AudioVolume", 65536 + 256, "SGSetChannelVolume", {256}, 0, "256"},
      {"AudioVolume", 65535, "SGSetChannelVolume", {-1}, 0, "-1"},
      {"FrameRate", 29.97, "SGSetFrameRate", {1964113}, 0, "29.969986"},
      {"FrameRate", 0.0, "SGSetFrameRate", {0}, 0, "0.000000"},
      {"FrameRate", 1e6, "SGSetFrameRate", {INT32_MAX}, 0, "32767.999985"},
      {"FrameRate", std::numeric_limits<double>::infinity(), "SGSetFrameRate", {INT32_MAX}, 0, "32767.999985"},
      {"FrameRate", -std::numeric_limits<double>::infinity(), "SGSetFrameRate", {INT32_MIN}, paramErr,
       "32767.999985"},
      {"FrameRate", -0.5, "SGSetFrameRate", {-32768}, paramErr, "32767.999985"},
      {"VideoBrightness", 70000, "VDSetBrightness", {4464}, 0, "4464"},
      {"VideoBrightness", -1, "VDSetBrightness", {65535}, 0, "65535"},
      {"VideoHue", INT32_MIN + 7, "VDSetHue", {7}, 0, "7"},
      {"VideoDeviceInput", 65536 + 1, "SGSetChannelDeviceInput", {1}, 0, "1"},
      {"VideoDeviceInput", 65535, "SGSetChannelDeviceInput", {-1}, paramErr, "1"},
      {"MaximumRecordTime", -1, "SGSetMaximumRecordTime", {0xFFFFFFFFll}, 0, "-1"},
      {"MaxFrameRate", 12, "SGSetChannelMaxFrames", {12}, 0, "12"},
      {"RequestedDataRate", 100000, "SGChannelSetRequestedDataRate", {100000}, 0, "100000"},
      {"VideoPlayFlags", 3, "SGSetChannelPlayFlags", {3}, 0, "3"},
      {"AudioUsage", 1, "SGSetChannelUsage", {1}, 0, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + Show(*rt, c.set));
    // Cleared for each row, so that the call found below was made by this row's setter and not by
    // an earlier row using the same routine.
    pt::clear_calls();
    rt->set(g, c.property, c.set);
    EXPECT_EQ(LastError(g), c.error);
    std::vector<int64_t> values = last(c.routine);
    ASSERT_FALSE(values.empty());
    const std::string p = c.property;
    // Digitizer routines are addressed to the digitizer component, so their first argument is not
    // the channel and is left unchecked. The two prefixes cover just VideoBrightness and VideoHue;
    // a row for another image control, such as VideoContrast, needs this test widened.
    const bool digitizer = p.starts_with("VideoB") || p.starts_with("VideoH");
    // MaximumRecordTime is set on the sequence grabber itself, the remaining rows on the sound or
    // the video channel.
    const int64_t channel = p == "MaximumRecordTime" ? grabber : p.starts_with("Audio") ? audio : video;
    if (!digitizer) {
      EXPECT_EQ(values.front(), channel);
    }
    // The first value is the component the call went to, so only what follows it is compared with
    // the row.
    EXPECT_EQ(std::vector<int64_t>(values.begin() + 1, values.end()), c.passed);
    EXPECT_EQ(Show(*rt, rt->get(g, c.property)), c.reads);
    EXPECT_EQ(LastError(g), 0);
  }

  // A NaN names no rate: refused before the platform, the rate unchanged.
  pt::clear_calls();
  // Clamping can't place a NaN, since it compares false with both limits, so it has to be caught
  // before the conversion to fixed point.
  rt->set(g, "FrameRate", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(LastError(g), paramErr);
  EXPECT_EQ(pt::count_calls("SGSetFrameRate"), 0);
  rt->set(g, "FrameRate", 15.0);
  // 15.0 is 983040 in 16.16 and converts back without rounding, so an exact comparison of doubles
  // is sound here.
  EXPECT_EQ(Double(g, "FrameRate"), 15.0);

  // The compressor as text, and back.
  rt->set(g, "VideoCompressor", rt->string("raw "));
  // The four characters are packed with the first in the highest byte: 'r' 0x72, 'a' 0x61, 'w'
  // 0x77, space 0x20. The trailing space is part of the code and must survive the way back.
  EXPECT_EQ(last("SGSetVideoCompressorType"), (std::vector<int64_t>{video, 0x72617720}));
  EXPECT_EQ(Show(*rt, rt->get(g, "VideoCompressor")), "\"raw \"");
  // Two different refusals: a well-formed code that names no codec gets the platform's noCodecErr,
  // a nil string gets -1. Both leave "raw " in place.
  rt->set(g, "VideoCompressor", rt->string("zzzz"));
  EXPECT_EQ(LastError(g), noCodecErr);
  rt->set(g, "VideoCompressor", Value());
  EXPECT_EQ(LastError(g), -1);
  EXPECT_EQ(Show(*rt, rt->get(g, "VideoCompressor")), "\"raw \"");
  Call(g, "Close");
}

TEST_F(Parameters, ImageControlsReachTheSelectedDigitizer) {
  pt::ImageControls values;
  // The three gammas differ, so a getter that picked the wrong component would show. The values
  // are set before the grabber exists, so they must be read from the digitizer and not from
  // something a setter left behind.
  values.gamma[0] = 65536, values.gamma[1] = 2 * 65536, values.gamma[2] = 3 * 65536;
  values.contrast = 40000;
  pt::set_digitizer_values(0, values);
  pt::ImageControls defaults;
  defaults.hue = 111, defaults.brightness = 222, defaults.black_level = 333, defaults.sharpness = 444;
  pt::set_digitizer_defaults(0, defaults);
  Load();
  Object g = VideoGrabber(0);
  EXPECT_EQ(Int(g, "VideoGammaRed"), 65536);
  EXPECT_EQ(Int(g, "VideoGammaBlue"), 3 * 65536);
  EXPECT_EQ(Int(g, "VideoContrast"), 40000);

  pt::clear_calls();
  // The platform takes the three gammas in one call, so setting red means reading all three,
  // replacing one and writing them back. Green and blue must therefore reach the call unchanged.
  // 98304 is 1.5 in 16.16.
  rt->set(g, "VideoGammaRed", 98304);
  EXPECT_EQ(LastError(g), 0);
  auto set = pt::calls_of("VDSetInputGammaValue");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(std::vector<int64_t>(set[0].values.begin() + 1, set[0].values.end()),
            (std::vector<int64_t>{98304, 2 * 65536, 3 * 65536}));
  EXPECT_EQ(pt::digitizer_values(0).gamma[0], 98304);

  // A gamma read that fails sets nothing; one the digitizer refuses keeps all three.
  pt::fail_next("VDGetInputGammaValue", -2201);
  rt->set(g, "VideoGammaGreen", 65536);
  EXPECT_EQ(LastError(g), -2201);
  EXPECT_EQ(pt::count_calls("VDSetInputGammaValue"), 1);
  rt->set(g, "VideoGammaBlue", 0);
  EXPECT_EQ(LastError(g), paramErr);
  EXPECT_EQ(pt::digitizer_values(0).gamma[2], 3 * 65536);

  pt::clear_calls();
  EXPECT_EQ(Int(g, "VideoDefaultHue"), 111);
  EXPECT_EQ(Int(g, "VideoDefaultBrightness"), 222);
  EXPECT_EQ(Int(g, "VideoDefaultBlackLevel"), 333);
  EXPECT_EQ(Int(g, "VideoDefaultSharpness"), 444);
  // Four reads make four platform calls, so the defaults are not cached between properties.
  EXPECT_EQ(pt::count_calls("VDGetVideoDefaults"), 4);  // one per read

  // The digitizer's failures, each with its code; levels never read negative.
  rt->set(g, "VideoWhiteLevel", 65535);
  EXPECT_EQ(Int(g, "VideoWhiteLevel"), 65535);
  pt::fail_next("VDGetWhiteLevelValue", -2202);
  EXPECT_EQ(Int(g, "VideoWhiteLevel"), 0);
  EXPECT_EQ(LastError(g), -2202);
  pt::fail_next("VDGetVideoDefaults", -2203);
  EXPECT_EQ(Int(g, "VideoDefaultHue"), 0);
  EXPECT_EQ(LastError(g), -2203);
  Call(g, "Close");
}

TEST_F(Parameters, FailedCallsGiveEachGetterItsValue) {
  Load();
  Object g = VideoGrabber(0);
  Call(g, "InitSound");
  // A code unlike -1 and unlike the platform errors used elsewhere here, so a getter has to pass
  // on exactly what the failing call returned.
  const int32_t code = -9999;
  const struct {
    const char* property;
    const char* routine;
    const char* value;
  } cases[] = {
      {"MaximumVideoWidth", "SGGetSrcVideoBounds", "0"},
      {"VideoCompressor", "SGGetVideoCompressorType", "nil"},
      {"RequestedDataRate", "SGChannelGetRequestedDataRate", "-2"},
      {"MaxFrameRate", "SGGetChannelMaxFrames", "-2"},
      {"VideoPlayFlags", "SGGetChannelPlayFlags", "-1"},
      {"AudioVolume", "SGGetChannelVolume", "-1"},
      {"DataRate", "SGGetDataRate", "-1"},
      {"AudioTimeScale", "SGGetChannelTimeScale", "-1"},
      {"FrameRate", "SGGetFrameRate", "-2.000000"},
      {"TimeRemaining", "SGGetTimeRemaining", "-1"},
      {"MaximumRecordTime", "SGGetMaximumRecordTime", "-1"},
      {"VideoUsage", "SGGetChannelUsage", "-1"},
      {"VideoWidth", "SGGetVideoRect", "0"},
      {"VideoChannelWidth", "SGGetChannelBounds", "0"},
      {"VideoSaturation", "VDGetSaturation", "0"},
      {"VideoGammaGreen", "VDGetInputGammaValue", "0"},
      {"VideoDevice", "SGGetChannelDeviceList", "nil"},
      {"AudioDevice", "SGGetChannelDeviceList", "nil"},
      {"VideoDeviceInput", "SGGetChannelDeviceAndInputNames", "-1"},
      {"VideoDeviceName", "SGGetChannelDeviceAndInputNames", "nil"},
      {"AudioDeviceInputName", "SGGetChannelDeviceAndInputNames", "nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    pt::fail_next(c.routine, code);
    EXPECT_EQ(Show(*rt, rt->get(g, c.property)), c.value);
    EXPECT_EQ(LastError(g), code);
    // The injected failure is used up by one call, so the same property must now give a real
    // value. A row added to the table needs a property whose working value differs from its
    // failure value, or this check can't pass.
    EXPECT_NE(Show(*rt, rt->get(g, c.property)), c.value) << "the next read succeeds";
    EXPECT_EQ(LastError(g), 0);
  }
  pt::fail_next("SGGetChannelDeviceList", code);
  EXPECT_EQ(Show(*rt, Call(g, "VideoDeviceList")), "nil");
  EXPECT_EQ(LastError(g), code);
  // No device list may stay allocated, whether the call that asks for it failed or succeeded in
  // the reads above.
  EXPECT_EQ(pt::live("devicelist"), 0);
  Call(g, "Close");
}

TEST_F(Parameters, StorageSpaceFallsBackToTheUnsigned32BitCount) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  // 5000000000 is more than 32 bits can hold, so only the 64-bit routine can give it.
  pt::set_storage_space(5000000000);
  EXPECT_EQ(Double(g, "StorageSpaceRemaining"), 5000000000.0);
  EXPECT_EQ(LastError(g), 0);

  // 3000000000 fits in 32 bits only as unsigned; taken as signed it would read -1294967296. The
  // fallback succeeds, so the first routine's error must not show in LastError.
  pt::set_storage_space(3000000000);
  pt::fail_next("SGGetStorageSpaceRemaining64", -9999);
  EXPECT_EQ(Double(g, "StorageSpaceRemaining"), 3000000000.0);
  EXPECT_EQ(LastError(g), 0);

  pt::fail_next("SGGetStorageSpaceRemaining64", -9999);
  pt::fail_next("SGGetStorageSpaceRemaining", -9998);
  // When both routines fail, the code is that of the second one, and the value is 0.0, not the
  // -1.0 read without a grabber.
  EXPECT_EQ(Double(g, "StorageSpaceRemaining"), 0.0);
  EXPECT_EQ(LastError(g), -9998);
  Call(g, "Close");
}

TEST_F(Parameters, RectanglesWrapAndEndTheSequence) {
  Load();
  Object g = VideoGrabber();
  const int64_t video = uint32_t(Int(g, "VideoChannelHandle"));
  EXPECT_EQ(Int(g, "MaximumVideoWidth"), 640);
  EXPECT_EQ(Int(g, "MaximumVideoHeight"), 480);
  int frames = 0;
  rt->on_event(g, "NewFrame", [&] { ++frames; });
  Call(g, "StartPreview");
  // Frames are delivered only while the runtime runs. The decompression sequence must exist before
  // the resize, or its disappearance below would prove nothing.
  rt->run_for(200ms);
  ASSERT_GT(frames, 0);
  ASSERT_EQ(pt::live("sequence"), 1);

  pt::clear_calls();
  Call(g, "SetVideoSize", {10, 20, 320, 240});
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(pt::live("sequence"), 0);
  // The host gives left, top, width, height; the platform takes top, left, bottom, right. So 10,
  // 20, 320, 240 becomes top 20, left 10, bottom 20 + 240 = 260, right 10 + 320 = 330.
  EXPECT_EQ(pt::calls_of("SGSetVideoRect").at(0).values, (std::vector<int64_t>{video, 20, 10, 260, 330}));
  EXPECT_EQ(pt::count_calls("CDSequenceEnd"), 1);
  EXPECT_EQ(Int(g, "VideoLeft"), 10);
  EXPECT_EQ(Int(g, "VideoTop"), 20);
  EXPECT_EQ(Int(g, "VideoWidth"), 320);
  EXPECT_EQ(Int(g, "VideoHeight"), 240);

  // The next frame begins a new sequence; a rectangle the platform refuses still ends it.
  rt->run_for(200ms);
  ASSERT_EQ(pt::live("sequence"), 1);
  // A width of -5 puts the right edge at -5, left of the left edge at 0, which the platform
  // refuses.
  Call(g, "SetVideoChannelSize", {0, 0, -5, 10});
  EXPECT_EQ(LastError(g), paramErr);
  EXPECT_EQ(pt::live("sequence"), 0);

  // Each field and each sum is taken in 16 bits.
  pt::clear_calls();
  // The low 16 bits are left 5, top 0, width 320 and height 240, giving bottom 0 + 240 = 240 and
  // right 5 + 320 = 325.
  Call(g, "SetVideoChannelSize", {65536 + 5, -65536, 320, 65536 + 240});
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(pt::calls_of("SGSetChannelBounds").at(0).values, (std::vector<int64_t>{video, 0, 5, 240, 325}));
  Call(g, "SetVideoChannelSize", {32767, 0, 1, 1});  // right wraps to -32768
  EXPECT_EQ(pt::calls_of("SGSetChannelBounds").at(1).values, (std::vector<int64_t>{video, 0, 32767, 1, -32768}));
  EXPECT_EQ(LastError(g), paramErr);
  // The refused rectangle leaves the bounds of the accepted call before it, so left is 5 and width
  // 325 - 5 = 320.
  EXPECT_EQ(Int(g, "VideoChannelLeft"), 5);
  EXPECT_EQ(Int(g, "VideoChannelWidth"), 320);

  // Bad values on the way lose nothing: capture goes on.
  const int before = frames;
  rt->set(g, "FrameRate", std::numeric_limits<double>::quiet_NaN());
  rt->set(g, "VideoBrightness", INT32_MAX);
  Call(g, "SetVideoSize", {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN});
  rt->run_for(300ms);
  EXPECT_GT(frames, before);
  Call(g, "Close");
}

}  // namespace
}  // namespace grabber_test
