// Device lists, and selecting a channel's device and input.
#include "fixture.h"

#include <platform/movies.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

using Devices = CaptureTest;

// The first byte is the length and the characters follow it, so the text is read by count and
// needs no terminator.
std::string Name(const uint8_t* pascal) { return std::string(reinterpret_cast<const char*>(pascal + 1), pascal[0]); }

// Always returns 256 bytes: the length byte, up to 255 characters, and zeros after them. A
// 300-character name is cut to 255, the most that one length byte can state.
std::vector<uint8_t> Pascal(const std::string& s) {
  std::vector<uint8_t> p(256);
  p[0] = uint8_t(std::min<size_t>(s.size(), 255));
  std::memcpy(p.data() + 1, s.data(), p[0]);
  return p;
}

// The buffer is a temporary that lives until the call returns, which is long enough for a name
// that is compared during the call.
ComponentResult Select(SGChannel c, const std::string& name) { return SGSetChannelDevice(c, Pascal(name).data()); }

// Traits are set by position in the device list, so the list has to be in place first. Cam A gets
// a four-byte icon, Cam B starts on its third input, and Cam C fails its probe and has no inputs.
void ThreeCameras() {
  pt::VideoDeviceSpec a, b, c;
  a.name = "Cam A";
  a.inputs = {"Bars", "Ramp"};
  b.name = "Cam B";
  b.flags = 2;
  b.inputs = {"One", "Two", "Three"};
  b.selected_input = 2;
  c.name = "Cam C";
  pt::set_video_devices({a, b, c});
  pt::set_video_device_traits(0, {true, {1, 2, 3, 4}, false});
  pt::set_video_device_traits(2, {false, {}, true});
}

TEST_F(Devices, ListRecordFollowsTheFlagsAndIsFreedWhole) {
  ThreeCameras();
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  ASSERT_EQ(Select(v, "Cam B"), noErr);
  // Taken after the selection, so that later differences count just the handles a device list
  // adds.
  const int64_t handles = pt::live("handle");

  // Flags 0: no icons, no inputs, each device probed.
  SGDeviceList list = nullptr;
  ASSERT_EQ(SGGetChannelDeviceList(v, 0, &list), noErr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(pt::live("devicelist"), 1);
  // With flags 0 the list is a single handle; icons and input lists would each add one more.
  EXPECT_EQ(pt::live("handle"), handles + 1);
  SGDeviceListRecord* r = *list;
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(r->selectedIndex, 1);
  EXPECT_EQ(Name(r->entry[0].name), "Cam A");
  EXPECT_EQ(Name(r->entry[2].name), "Cam C");
  EXPECT_EQ(r->entry[0].icon, nullptr);
  EXPECT_EQ(r->entry[0].inputs, nullptr);
  EXPECT_EQ(r->entry[1].flags, 2);
  EXPECT_EQ(r->entry[2].flags, sgDeviceNameFlagDeviceUnavailable);  // the probe failed
  EXPECT_EQ(SGDisposeDeviceList(s, list), noErr);
  EXPECT_EQ(pt::live("handle"), handles);

  // Flags 7: icons and inputs, availability not tested.
  ASSERT_EQ(SGGetChannelDeviceList(v, 7, &list), noErr);
  // The call stored a new handle in list, so the record pointer from the disposed list must be
  // fetched again before use.
  r = *list;
  ASSERT_NE(r->entry[0].icon, nullptr);
  EXPECT_EQ(GetHandleSize(r->entry[0].icon), 4);
  EXPECT_EQ((*r->entry[0].icon)[3], 4);
  EXPECT_EQ(r->entry[1].icon, nullptr);
  // Cam C would still fail a probe. Its flags are 0 here because this request leaves the probe
  // out.
  EXPECT_EQ(r->entry[2].flags, 0);
  EXPECT_EQ(r->entry[2].inputs, nullptr);  // no inputs at all
  ASSERT_NE(r->entry[1].inputs, nullptr);
  SGDeviceInputListRecord* in = *r->entry[1].inputs;
  EXPECT_EQ(in->count, 3);
  EXPECT_EQ(in->selectedIndex, 2);
  EXPECT_EQ(Name(in->entry[0].name), "One");
  EXPECT_EQ(Name(in->entry[2].name), "Three");
  EXPECT_EQ(in->entry[0].icon, nullptr);
  // Cam A brings an icon and an input list, Cam B an input list alone, and Cam C neither: 1 + 2 +
  // 1 + 0 = 4.
  EXPECT_EQ(pt::live("handle"), handles + 4);  // list, icon, two input lists

  // Host code that scribbles on the record still gets everything freed, once.
  r->count = 0;
  r->entry[0].icon = nullptr;
  // A genuine handle that is not a device list. The refusal must leave it alive, since it is
  // disposed of separately below and the handle count has to return exactly to the baseline.
  Handle foreign = NewHandle(8);
  EXPECT_EQ(SGDisposeDeviceList(s, reinterpret_cast<SGDeviceList>(foreign)), paramErr);
  EXPECT_EQ(SGDisposeDeviceList(s, nullptr), nilHandleErr);
  EXPECT_EQ(SGDisposeDeviceList(s, list), noErr);
  EXPECT_EQ(SGDisposeDeviceList(s, list), paramErr);
  DisposeHandle(foreign);
  EXPECT_EQ(pt::live("handle"), handles);
  EXPECT_EQ(pt::live("devicelist"), 0);

  // A list outliving its grabber is still freed; the stale grabber is reported.
  ASSERT_EQ(SGGetChannelDeviceList(v, 7, &list), noErr);
  EXPECT_EQ(CloseComponent(s), noErr);
  // The cast makes the comparison unsigned, because the result is a signed type. The error
  // describes the closed grabber, while the list itself is released all the same, as the live
  // count shows.
  EXPECT_EQ(uint32_t(SGDisposeDeviceList(s, list)), badComponentInstance);
  EXPECT_EQ(pt::live("devicelist"), 0);
  // The channel went away with its grabber. The output is set to null on this failure too, so the
  // caller does not keep the pointer to the list freed just above.
  EXPECT_EQ(SGGetChannelDeviceList(v, 0, &list), badSGChannel);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Devices, SoundChannelListsMicrophonesAndEmptyListsHaveRoom) {
  pt::SoundDeviceSpec m1, m2;
  m1.name = "Mic 1";
  m2.name = "Mic 2";
  pt::set_sound_devices({m1, m2});
  SeqGrabComponent s = OpenGrabber();
  SGChannel a = NewChannel(s, SoundMediaType);
  SGDeviceList list = nullptr;
  ASSERT_EQ(SGGetChannelDeviceList(a, 4, &list), noErr);
  EXPECT_EQ((*list)->count, 2);
  // Nothing was selected explicitly, so the channel sits on the first microphone in the list.
  EXPECT_EQ((*list)->selectedIndex, 0);
  EXPECT_EQ(Name((*list)->entry[1].name), "Mic 2");
  ASSERT_NE((*list)->entry[1].inputs, nullptr);
  // The spec named no inputs, and the device still offers one called Tone by default.
  EXPECT_EQ(Name((**(*list)->entry[1].inputs).entry[0].name), "Tone");
  EXPECT_EQ(SGDisposeDeviceList(s, list), noErr);

  // The channel's device gone from the platform's list: nothing is selected.
  pt::set_sound_devices({});
  ASSERT_EQ(SGGetChannelDeviceList(a, 0, &list), noErr);
  EXPECT_EQ((*list)->count, 0);
  EXPECT_EQ((*list)->selectedIndex, -1);
  // Even with a count of 0 the handle is at least as large as the declared record, so code that
  // touches the fixed part of the structure stays inside it.
  EXPECT_GE(GetHandleSize(reinterpret_cast<Handle>(list)), Size(sizeof(SGDeviceListRecord)));
  EXPECT_EQ(SGDisposeDeviceList(s, list), noErr);
  EXPECT_EQ(SGGetChannelDeviceList(a, 0, nullptr), paramErr);
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Devices, SelectingByNameAndNumber) {
  ThreeCameras();
  pt::ImageControls bright;
  bright.brightness = 50000;
  // Cam B alone gets this brightness, before any channel exists, so reading 50000 later proves
  // that the digitizer has moved to that device.
  pt::set_digitizer_values(1, bright);
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  VideoDigitizerComponent vd = SGGetVideoDigitizerComponent(v);
  uint8_t dev[256], inp[256];
  // Starts at a value no device here could give, so the 0 expected below must have been written by
  // the call.
  int16_t n = 99;
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, dev, inp, &n), noErr);
  EXPECT_EQ(Name(dev), "Cam A");
  EXPECT_EQ(Name(inp), "Bars");
  EXPECT_EQ(n, 0);

  // Names that match nothing, or an unavailable device: nothing changes.
  for (const std::string& bad : std::vector<std::string>{"", "Cam", "cam b", "Cam B ", "Cam C", std::string(300, 'x')})
    EXPECT_EQ(Select(v, bad), noDeviceForChannel) << bad;
  EXPECT_EQ(SGSetChannelDevice(v, nullptr), paramErr);
  // Each output may be null on its own; here just the device name is asked for.
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, dev, nullptr, nullptr), noErr);
  EXPECT_EQ(Name(dev), "Cam A");

  // The digitizer follows the device.
  ASSERT_EQ(Select(v, "Cam B"), noErr);
  // Changing the device keeps the same digitizer instance, so a host that fetched it earlier can
  // go on using it.
  EXPECT_EQ(SGGetVideoDigitizerComponent(v), vd);
  uint16_t level = 0;
  EXPECT_EQ(VDGetBrightness(vd, &level), noErr);
  EXPECT_EQ(level, 50000);
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, dev, inp, &n), noErr);
  EXPECT_EQ(Name(dev), "Cam B");
  // The input comes from the device's own selected_input of 2, not from the input the channel used
  // on Cam A.
  EXPECT_EQ(Name(inp), "Three");
  EXPECT_EQ(n, 2);

  EXPECT_EQ(SGSetChannelDeviceInput(v, 0), noErr);
  // Inputs are numbered from 0, so Cam B's three accept 0 to 2. The two refused numbers leave
  // input 0, set just before, in force.
  EXPECT_EQ(SGSetChannelDeviceInput(v, 3), paramErr);
  EXPECT_EQ(SGSetChannelDeviceInput(v, -1), paramErr);
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, nullptr, inp, &n), noErr);
  EXPECT_EQ(Name(inp), "One");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(pt::video_devices()[1].selected_input, 0);  // the device's own input

  // A device without inputs.
  pt::set_video_device_traits(2, {true, {}, true});
  // Cam C was refused above as unavailable. Its traits now let the probe succeed but still give it
  // no inputs, which leads to the empty name and the index of -1 below.
  ASSERT_EQ(Select(v, "Cam C"), noErr);
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, dev, inp, &n), noErr);
  EXPECT_EQ(Name(inp), "");
  EXPECT_EQ(n, -1);
  EXPECT_EQ(SGSetChannelDeviceInput(v, 0), paramErr);

  // Neither zero nor a grabber's own instance is accepted where a channel is expected.
  EXPECT_EQ(SGSetChannelDeviceInput(0, 0), badSGChannel);
  EXPECT_EQ(SGGetChannelDeviceAndInputNames(s, dev, inp, &n), badSGChannel);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// Covers the conversion of UTF-8 device names to Mac Roman, the cut to 63 characters in lists, and
// the way back: a name as listed must still select the device it came from.
TEST_F(Devices, NamesCrossAsMacRoman) {
  pt::VideoDeviceSpec a, b, c;
  a.name = "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5";  // é has a Mac Roman form, € does too, 🎥 not
  // Neither byte forms valid UTF-8, and each becomes its own question mark. The space after them
  // survives, so decoding resumes at the very next character.
  b.name = "Bad \xFF\xC3 bytes";
  c.name = std::string(70, 'L') + "ong";
  pt::set_video_devices({a, b, c});
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  SGDeviceList list = nullptr;
  ASSERT_EQ(SGGetChannelDeviceList(v, 0, &list), noErr);
  EXPECT_EQ(Name((*list)->entry[0].name), "Caf\x8E \xDB ?");
  EXPECT_EQ(Name((*list)->entry[1].name), "Bad ?? bytes");
  const std::string cut = Name((*list)->entry[2].name);
  EXPECT_EQ(cut, std::string(63, 'L'));
  EXPECT_EQ(SGDisposeDeviceList(s, list), noErr);

  // The names handed out select their devices again.
  EXPECT_EQ(Select(v, cut), noErr);
  uint8_t dev[256];
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, dev, nullptr, nullptr), noErr);
  // The full 73 characters come back here, so the limit of 63 belongs to the list entries and not
  // to this call.
  EXPECT_EQ(Name(dev), std::string(70, 'L') + "ong");
  // One character short of the listed form matches nothing: a shortened name is accepted at
  // exactly the length the list gives, not as any prefix.
  EXPECT_EQ(Select(v, std::string(62, 'L')), noDeviceForChannel);
  EXPECT_EQ(Select(v, "Caf\x8E \xDB ?"), noErr);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// The channel bounds stay at 160 by 120 throughout, so the delivered frames keep one size while
// the input, and then the whole device, changes underneath a running recording.
TEST_F(Devices, AnotherDeviceOrInputChangesTheFramesWhileRunning) {
  pt::VideoDeviceSpec a, b;
  a.name = "Small";
  a.width = 160, a.height = 120;
  b.name = "Large";
  b.width = 320, b.height = 240;
  pt::set_video_devices({a, b});
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Rect bounds{0, 0, 120, 160};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("raw ")), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 100ms);
  ASSERT_FALSE(col.got.empty());
  const size_t before = col.got.size();
  // Compares one row of a delivered frame with the pattern drawn at the device's own size. The
  // eight samples fall in the middle of the 20-pixel bars. For the 320 by 240 device, output pixel
  // (10, 10) is checked against source pixel (20, 20), and the tolerance of 4 allows for scaling.
  auto expect_pattern = [&](const Delivery& d, int input, int w, int h) {
    std::vector<uint8_t> want;
    pt::render_test_pattern(input, 0, w, h, {}, want);
    // Rows of the bars or gradient, away from the moving parts.
    const int y = 10;
    for (int x = 10; x < 160; x += 20) {
      const uint8_t* got = d.data.data() + (size_t(y) * 160 + x) * 4;
      const int sx = x * w / 160, sy = y * h / 120;
      EXPECT_LE(ColourDistance(got, want.data() + (size_t(sy) * w + sx) * 4), 4) << x;
    }
  };
  expect_pattern(col.got.back(), pt::kColourBars, 160, 120);

  ASSERT_EQ(SGSetChannelDeviceInput(v, 1), noErr);
  Run(s, 100ms);
  // A frame from before the switch would still be last in the list if none had arrived, so the
  // count must grow before the last frame is examined.
  ASSERT_GT(col.got.size(), before);
  expect_pattern(col.got.back(), pt::kGradient, 160, 120);

  // The larger device is cropped to its whole picture and scaled to the bounds.
  ASSERT_EQ(Select(v, "Large"), noErr);
  Rect r{};
  ASSERT_EQ(SGGetVideoRect(v, &r), noErr);
  EXPECT_TRUE(r == (Rect{0, 0, 240, 320}));
  const size_t mid = col.got.size();
  Run(s, 100ms);
  ASSERT_GT(col.got.size(), mid);
  expect_pattern(col.got.back(), pt::kColourBars, 320, 240);

  // Sound devices do not change under a running channel.
  SGChannel a2 = 0;
  EXPECT_EQ(SGStop(s), noErr);
  ASSERT_EQ(SGNewChannel(s, SoundMediaType, &a2), noErr);
  ASSERT_EQ(SGStartRecord(s), noErr);
  pt::SoundDeviceSpec m;
  m.name = "Other mic";
  // Starts from the current list and adds to it, so the microphone the channel is using stays
  // present and the refusal below can be due to the running state alone.
  auto mics = pt::sound_devices();
  mics.push_back(m);
  pt::set_sound_devices(mics);
  EXPECT_EQ(Select(a2, "Other mic"), cantDoThatInCurrentMode);
  EXPECT_EQ(SGStop(s), noErr);
  EXPECT_EQ(Select(a2, "Other mic"), noErr);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A camera switched to while running takes the mode a run's start would give it: the
// smallest that covers the channel's bounds at its rate.
TEST_F(Devices, ACameraSwitchedToWhileRunningTakesTheModeOfTheBoundsAndRate) {
  pt::VideoDeviceSpec a, b;
  a.name = "One mode";
  b.name = "Modes";
  b.width = 1280, b.height = 720;
  b.modes = {{1280, 720, 30}, {640, 360, 30}, {320, 180, 30}, {320, 180, 15}, {160, 90, 30}};
  pt::set_video_devices({a, b});
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Rect bounds{0, 0, 180, 320};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ASSERT_EQ(SGSetFrameRate(v, 15 << 16), noErr);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("raw ")), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartPreview(s), noErr);
  Run(s, 200ms);
  ASSERT_EQ(Select(v, "Modes"), noErr);
  const auto info = pt::video_device_info()[1];
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 180);
  EXPECT_EQ(info.fps, 15);
  Rect r{};
  ASSERT_EQ(SGGetVideoRect(v, &r), noErr);
  EXPECT_TRUE(r == (Rect{0, 0, 180, 320}));
  const size_t before = col.got.size();
  Run(s, 1s);
  const auto got = std::vector<Delivery>(col.got.begin() + long(before), col.got.end());
  ASSERT_GE(got.size(), 14u);
  EXPECT_LE(got.size(), 16u);
  TimeScale scale = 0;
  ASSERT_EQ(SGGetChannelTimeScale(v, &scale), noErr);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data.size(), size_t(320 * 180 * 4)) << i;
    if (i > 0) {
      EXPECT_NEAR(double(got[i].time - got[i - 1].time), scale / 15.0, 1) << i;
    }
  }
  // The whole picture of the mode, not one of another size scaled into the bounds: the
  // pattern's frame counter reads back.
  EXPECT_GE(pt::read_frame_counter(got.back().data.data(), 320, 180, 320 * 4), 0);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A camera chosen while running that cannot start (pulled out, or taken by another
// program) is answered, and the channel goes on from the camera it had.
TEST_F(Devices, ACameraThatCannotStartWhileRunningIsAnsweredAndTheOldOneGoesOn) {
  pt::VideoDeviceSpec a, b;
  a.name = "Cam A";
  b.name = "Pulled";
  pt::set_video_devices({a, b});
  pt::DeviceTraits pulled;
  pulled.unplugged = true;
  pt::set_video_device_traits(1, pulled);
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartPreview(s), noErr);
  Run(s, 100ms);
  EXPECT_EQ(Select(v, "Pulled"), noDeviceForChannel);
  const size_t before = col.got.size();
  Run(s, 200ms);
  EXPECT_GT(col.got.size(), before);
  SGDeviceList list = nullptr;
  ASSERT_EQ(SGGetChannelDeviceList(v, 0, &list), noErr);
  EXPECT_EQ((*list)->selectedIndex, 0);
  SGDisposeDeviceList(0, list);
  // Stopped and started again, the run streams from it as before.
  EXPECT_EQ(SGStop(s), noErr);
  ASSERT_EQ(SGStartPreview(s), noErr);
  Run(s, 100ms);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A recording whose camera cannot start (busy) leaves its file unused: once the camera
// is free, the next start records into it.
TEST_F(Devices, ARecordingThatCouldNotStartLeavesItsFileForTheNext) {
  pt::VideoDeviceSpec a;
  a.name = "Cam A";
  pt::set_video_devices({a});
  pt::DeviceTraits exclusive;
  exclusive.exclusive = true;
  pt::set_video_device_traits(0, exclusive);
  SeqGrabComponent other = OpenGrabber(), s = OpenGrabber();
  NewChannel(other, VideoMediaType);
  NewChannel(s, VideoMediaType);
  const std::string dir = ::testing::TempDir() + "busy-start-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/take.mov";
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath(path.c_str(), &spec), noErr);
  ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
  ASSERT_EQ(SGStartPreview(other), noErr);
  EXPECT_EQ(SGStartRecord(s), deviceCantMeetRequest);
  ASSERT_EQ(SGStop(other), noErr);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 1s);
  ASSERT_EQ(SGStop(s), noErr);
  Movie m = SGGetMovie(s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetMovieTrackCount(m), 1);
  EXPECT_EQ(GetMovieDuration(m), GetMovieTimeScale(m));  // the second's frames
  EXPECT_EQ(CloseComponent(s), noErr);
  EXPECT_EQ(CloseComponent(other), noErr);
  std::filesystem::remove_all(dir);
}

// A real camera streams for one grabber at a time: to every other grabber it is busy
// (refused with the reason in the device log, and unavailable in its lists) until
// that grabber stops, closes the channel or closes. Channels of the one grabber share
// it, and a camera that is not exclusive is shared by all.
TEST_F(Devices, AnExclusiveCameraIsBusyForOtherGrabbersUntilFreed) {
  pt::VideoDeviceSpec a, b, shared;
  a.name = "Cam A";
  b.name = "Cam B";
  shared.name = "Shared";
  pt::set_video_devices({a, b, shared});
  pt::DeviceTraits exclusive;
  exclusive.exclusive = true;
  pt::set_video_device_traits(0, exclusive);
  pt::set_video_device_traits(1, exclusive);

  SeqGrabComponent first = OpenGrabber(), second = OpenGrabber();
  SGChannel v1 = NewChannel(first, VideoMediaType), v2 = NewChannel(second, VideoMediaType);
  // Streams from Cam A alongside v1, so the camera stays held by the first grabber until both
  // channels have let go of it.
  SGChannel v1b = NewChannel(first, VideoMediaType);  // the first grabber's own second channel
  Collector c1, c2;
  Arm(first, c1);
  Arm(second, c2);
  ASSERT_EQ(SGStartPreview(first), noErr);
  // Both grabbers' channels are on Cam A, the first device, and the first grabber is already
  // streaming from it.
  EXPECT_EQ(SGStartPreview(second), deviceCantMeetRequest);
  const auto log = pt::device_messages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Cam A is busy: another grabber streams from it (it is free once that grabber stops)");
  Run(second, 200ms);
  EXPECT_TRUE(c2.got.empty());

  // Returns the flags of each entry as seen from one channel. They are copied out before the list
  // is disposed of, because the record lives inside its handle.
  auto listed = [](SGChannel v, int32_t flags) {
    SGDeviceList list = nullptr;
    EXPECT_EQ(SGGetChannelDeviceList(v, flags, &list), noErr);
    std::vector<int32_t> out;
    for (int i = 0; i < (*list)->count; ++i) out.push_back((*list)->entry[i].flags);
    SGDisposeDeviceList(0, list);
    return out;
  };
  EXPECT_EQ(listed(v2, 0), (std::vector<int32_t>{sgDeviceNameFlagDeviceUnavailable, 0, 0}));
  EXPECT_EQ(listed(v2, sgDeviceListDontCheckAvailability), (std::vector<int32_t>{0, 0, 0}));
  // The grabber that holds the camera does not see it as busy.
  EXPECT_EQ(listed(v1, 0), (std::vector<int32_t>{0, 0, 0}));

  // Another camera, and the shared one, serve the second grabber meanwhile.
  for (const char* other : {"Cam B", "Shared"}) {
    SCOPED_TRACE(other);
    ASSERT_EQ(Select(v2, other), noErr);
    ASSERT_EQ(SGStartPreview(second), noErr);
    EXPECT_EQ(Select(v2, "Cam A"), deviceCantMeetRequest);  // nor while running
    c1.got.clear(), c2.got.clear();
    // One step of the clock serves both grabbers, which are then idled in turn, so both must
    // deliver frames for the same stretch of time.
    pt::advance_clock(200ms);
    EXPECT_EQ(SGIdle(first), noErr);
    EXPECT_EQ(SGIdle(second), noErr);
    EXPECT_FALSE(c1.of(v1).empty());
    EXPECT_FALSE(c1.of(v1b).empty());
    EXPECT_FALSE(c2.got.empty());
    ASSERT_EQ(SGStop(second), noErr);
  }
  ASSERT_EQ(Select(v1, "Shared"), noErr);
  // The second grabber is still on Shared from the last pass of the loop, so here two grabbers
  // stream from one camera that is not exclusive.
  ASSERT_EQ(SGStartPreview(second), noErr);  // everything on the shared camera
  ASSERT_EQ(SGStop(second), noErr);
  ASSERT_EQ(Select(v1, "Cam A"), noErr);
  EXPECT_EQ(Select(v2, "Cam A"), deviceCantMeetRequest);

  // Freed by each of the ways the first grabber lets go of it.
  struct Release {
    const char* how;
    // Arrange leaves the first grabber holding Cam A, and act lets go of it. The entries depend on
    // their order: the first relies on the preview started above, and the third replaces the
    // grabber whose channels the second disposed of.
    std::function<void()> arrange, act;
  } releases[] = {
      {"stopping", [] {}, [&] { EXPECT_EQ(SGStop(first), noErr); }},
      {"disposing its channels", [&] { ASSERT_EQ(SGStartPreview(first), noErr); },
       [&] {
         EXPECT_EQ(SGDisposeChannel(first, v1), noErr);
         EXPECT_EQ(SGDisposeChannel(first, v1b), noErr);
       }},
      {"closing",
       [&] {
         EXPECT_EQ(CloseComponent(first), noErr);
         first = OpenGrabber();
         NewChannel(first, VideoMediaType);
         Arm(first, c1);
         ASSERT_EQ(SGStartPreview(first), noErr);
       },
       [&] { EXPECT_EQ(CloseComponent(first), noErr); }},
  };
  for (auto& r : releases) {
    SCOPED_TRACE(r.how);
    // Moves the second grabber off Cam A, where the previous pass left it, so that selecting Cam A
    // again is a real change of device.
    ASSERT_EQ(Select(v2, "Cam B"), noErr);
    r.arrange();
    EXPECT_EQ(Select(v2, "Cam A"), deviceCantMeetRequest);
    r.act();
    ASSERT_EQ(Select(v2, "Cam A"), noErr);
    ASSERT_EQ(SGStartPreview(second), noErr);
    c2.got.clear();
    Run(second, 200ms);
    EXPECT_FALSE(c2.got.empty());
    ASSERT_EQ(SGStop(second), noErr);
  }
  // The last release has already closed the first grabber.
  EXPECT_EQ(CloseComponent(second), noErr);
}

}  // namespace
