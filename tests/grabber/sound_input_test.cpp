// Sound input as host code sees it: rate, parameters, chunk size, driver, meter,
// playthrough and levels.
#include "host_fixture.h"

#include <platform/settings.h>

#include <cstring>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace grabber_test {
namespace {

// Drives the sound properties and methods of a grabber through the host runtime, comparing what
// host code reads back, the LastError left behind and the raw arguments the platform received.
// SoundGrabber opens the grabber first and then its sound channel, because InitSound without an
// open grabber is refused. LastValues and Channel then tie the latest platform call to the handle
// the host sees. LastError belongs to the latest operation, so it has to be read straight after
// the one being tested.
class SoundHost : public HostTest {
 protected:
  Object SoundGrabber() {
    Object g = rt->make("CapvoxKTZ");
    Call(g, "InitGrabber");
    Call(g, "InitSound");
    EXPECT_EQ(LastError(g), 0);
    return g;
  }
  // An empty vector stands for a routine that was not called, so comparing it with expected
  // arguments fails as a mismatch instead of calling back() on an empty list.
  std::vector<int64_t> LastValues(const char* routine) {
    auto calls = pt::calls_of(routine);
    return calls.empty() ? std::vector<int64_t>{} : calls.back().values;
  }
  // Host Integers are signed; going through uint32_t zero-extends the handle when it is widened to
  // int64_t, even if its top bit is set.
  uint32_t Channel(const Object& g) { return uint32_t(Int(g, "AudioChannelHandle")); }
  // Packs four characters with the first in the highest byte: "twos" gives 0x74776F73. The uint8_t
  // casts stop a char above 0x7F from spreading its sign into the higher bytes. The text needs
  // four characters, hence the trailing space in "mp3 ".
  static int64_t Code(const char* t) {
    return int64_t(uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
                   uint8_t(t[3]));
  }
};

TEST_F(SoundHost, RatesCrossAsUnsigned16Dot16) {
  Load();
  Object g = SoundGrabber();
  EXPECT_EQ(Double(g, "AudioInputRate"), 44100.0);  // 0xAC440000, not negative
  // A read that gives a good rate still leaves -1, as the chunk size getter does below, so host
  // code cannot take -1 here for a failed read.
  EXPECT_EQ(LastError(g), -1);
  struct Case {
    double hz;
    // The rate times 65536 in 32 unsigned bits. For 22050.7 the fraction is 0.7 * 65536 = 45875.2,
    // kept as 0xB333 under 0x5622; 70000 does not fit in 16 whole bits and stops at the largest
    // value.
    uint32_t passed;
    int32_t result;
  } cases[] = {
      {44100.0, 0xAC440000u, 0},
      {22050.0, 0x56220000u, 0},
      {22050.7, 0x5622B333u, paramErr},  // truncated, not rounded; no such rate
      {-5.0, 0u, paramErr},              // saturated
      {70000.0, 0xFFFFFFFFu, paramErr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.hz);
    rt->set(g, "AudioInputRate", c.hz);
    EXPECT_EQ(LastError(g), c.result);
    // Refused rates reach the platform too, so paramErr is its answer and not a check made before
    // the call.
    EXPECT_EQ(LastValues("SGSetSoundInputRate"), (std::vector<int64_t>{Channel(g), c.passed}));
  }
  // The three refused rates after 22050 left the accepted one in force.
  EXPECT_EQ(Double(g, "AudioInputRate"), 22050.0);
  rt->set(g, "SoundRecordChunkSize", 1 << 15);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(Int(g, "SoundRecordChunkSize"), 1 << 15);
  EXPECT_EQ(LastError(g), -1);
  rt->set(g, "SoundRecordChunkSize", 0);
  EXPECT_EQ(LastError(g), paramErr);
}

TEST_F(SoundHost, InputParametersByReferenceAndTheirLimits) {
  Load();
  Object g = SoundGrabber();
  // The 7s and "old" are there to be overwritten; a result left untouched would show up as one of
  // them.
  std::vector<Value> args{7, 7, rt->string("old")};
  rt->call(g, "GetAudioInputParameters", args);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(std::get<int32_t>(args[0]), 16);
  EXPECT_EQ(std::get<int32_t>(args[1]), 1);
  EXPECT_EQ(rt->bytes(std::get<Object>(args[2])), "sowt");

  struct Case {
    int32_t size, channels;
    const char* type;
    // Size and channel count keep their low 16 bits: 65536 + 16 arrives as 16 and 65536 + 1 as 1,
    // and both are then accepted.
    int64_t passedSize, passedChannels;
    int32_t result;
  } cases[] = {
      {65536 + 16, 2, "twos", 16, 2, 0},
      {0, 1, "twos", 0, 1, paramErr},
      {16, 0, "twos", 16, 0, paramErr},
      {16, 255, "twos", 16, 255, paramErr},
      {16, 65536 + 1, "sowt", 16, 1, 0},
      {16, 1, "mp3 ", 16, 1, paramErr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    Call(g, "SetAudioInputParameters", {c.size, c.channels, rt->string(c.type)});
    EXPECT_EQ(LastError(g), c.result);
    EXPECT_EQ(LastValues("SGSetSoundInputParameters"),
              (std::vector<int64_t>{Channel(g), c.passedSize, c.passedChannels, Code(c.type)}));
  }
}

TEST_F(SoundHost, WithoutASoundChannelEverythingIsNeutral) {
  Load();
  Object g = VideoGrabber(0);
  // Nil for objects; otherwise the same alternative and value.
  auto check = [&](const char* what, const Value& got, const Value& want) {
    SCOPED_TRACE(what);
    if (std::holds_alternative<std::monostate>(want)) {
      EXPECT_FALSE(std::holds_alternative<Object>(got) && std::get<Object>(got));
    } else if (auto* i = std::get_if<int32_t>(&want)) {
      EXPECT_EQ(std::get<int32_t>(got), *i);
    } else if (auto* b = std::get_if<bool>(&want)) {
      EXPECT_EQ(std::get<bool>(got), *b);
    } else {
      EXPECT_EQ(std::get<double>(got), std::get<double>(want));
    }
    EXPECT_EQ(LastError(g), -1);
  };
  check("AudioInputRate", rt->get(g, "AudioInputRate"), 0.0);
  check("SoundInputDriverHandle", rt->get(g, "SoundInputDriverHandle"), 0);
  check("SoundRecordChunkSize", rt->get(g, "SoundRecordChunkSize"), 0);
  check("SoundLevelMeterEnabled", rt->get(g, "SoundLevelMeterEnabled"), false);
  check("GetSoundLevelMeterValue", Call(g, "GetSoundLevelMeterValue"), 0);
  check("SoundPlaythroughEnabled", rt->get(g, "SoundPlaythroughEnabled"), 0);
  check("SoundLevels", Call(g, "SoundLevels"), Value{});
  rt->set(g, "AudioInputRate", 44100.0);
  EXPECT_EQ(LastError(g), -1);
  rt->set(g, "SoundLevelMeterEnabled", true);
  EXPECT_EQ(LastError(g), -1);
  std::vector<Value> args{7, 7, rt->string("held")};
  rt->call(g, "GetAudioInputParameters", args);
  EXPECT_EQ(std::get<int32_t>(args[0]), 0);
  EXPECT_EQ(std::get<int32_t>(args[1]), 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(args[2]) ||
              (std::holds_alternative<Object>(args[2]) && !std::get<Object>(args[2])));
  EXPECT_EQ(LastError(g), -1);
  EXPECT_EQ(ht::live(*rt, "String"), 0);  // the string the variable held was released
}

TEST_F(SoundHost, LevelsComeFromTheSamplesCaptured) {
  pt::set_sound_devices({{"Stereo", 0, {}, 0, 44100, 440.0, 1.0, 2}, {"None", 0, {}, 0, 44100, 440.0, 0.5, 0}});
  Load();
  Object g = VideoGrabber();
  Call(g, "InitSound");
  EXPECT_NE(Int(g, "SoundInputDriverHandle"), 0);
  EXPECT_FALSE(std::get<bool>(rt->get(g, "SoundLevelMeterEnabled")));
  rt->set(g, "SoundLevelMeterEnabled", true);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_TRUE(std::get<bool>(rt->get(g, "SoundLevelMeterEnabled")));
  // InitSound's volume of 1/16 is the monitor level: the full-scale tone meters full scale.
  Call(g, "StartPreview");
  rt->run_for(500ms);
  EXPECT_NEAR(std::get<int32_t>(Call(g, "GetSoundLevelMeterValue")), 255, 1);
  Value levels = Call(g, "SoundLevels");
  ASSERT_TRUE(std::holds_alternative<Object>(levels));
  auto bytes = rt->memory_block_bytes(std::get<Object>(levels));
  // Two 16-bit levels, left and then right, two bytes for each channel.
  ASSERT_EQ(bytes.size(), 4u);
  int16_t left, right;
  std::memcpy(&left, bytes.data(), 2);
  std::memcpy(&right, bytes.data() + 2, 2);
  EXPECT_NEAR(left, 255, 1);
  EXPECT_NEAR(right, 128, 1);
  Call(g, "Stop");

  // 65536 + 3 does not fit in 16 bits; the low half, 3, is what the getter returns below.
  rt->set(g, "SoundPlaythroughEnabled", 65536 + 3);
  EXPECT_EQ(LastValues("SPBSetDeviceInfo")[1], siPlayThruOnOff);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(std::get<int32_t>(rt->get(g, "SoundPlaythroughEnabled")), 3);

  // A read of "lmet" that fails: false and 0, with the platform's code.
  pt::fail_next("SPBGetDeviceInfo", -227, 2);
  // The failure was set up for two reads: this property uses the first and GetSoundLevelMeterValue
  // the second.
  EXPECT_FALSE(std::get<bool>(rt->get(g, "SoundLevelMeterEnabled")));
  EXPECT_EQ(LastError(g), -227);
  EXPECT_EQ(std::get<int32_t>(Call(g, "GetSoundLevelMeterValue")), 0);
  EXPECT_EQ(LastError(g), -227);

  // A device without channels: nil, and no error.
  Str255 name = {4, 'N', 'o', 'n', 'e'};
  // The name is a Pascal string, its first byte the length 4. The device is switched directly on
  // the platform channel, without a host call, so SoundLevels has to find the missing channels by
  // itself.
  ASSERT_EQ(SGSetChannelDevice(Channel(g), name), noErr);
  Value none = Call(g, "SoundLevels");
  EXPECT_FALSE(std::holds_alternative<Object>(none) && std::get<Object>(none));
  EXPECT_EQ(LastError(g), 0);
}

}  // namespace
}  // namespace grabber_test
