// User data and its flattened form, the grabber's and a channel's settings, the
// settings dialog, and sound input (rates, formats, the driver and its levels).
#include "fixture.h"

#include <platform/movies.h>
#include <platform/settings.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
Bytes Atom(const char (&type)[5], const Bytes& payload) {
  Bytes b;
  Put32(b, uint32_t(payload.size() + 8));
  Put32(b, FourCC(type));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Handle HandleOf(const Bytes& b) {
  Handle h = NewHandle(Size(b.size()));
  if (!b.empty()) std::memcpy(*h, b.data(), b.size());
  return h;
}
Bytes BytesOf(Handle h) { return Bytes(*h, *h + GetHandleSize(h)); }

// Flattened form of user data; empty on failure.
Bytes Flatten(UserData ud) {
  Handle h = NewHandle(0);
  EXPECT_EQ(PutUserDataIntoHandle(ud, h), noErr);
  Bytes b = BytesOf(h);
  DisposeHandle(h);
  return b;
}
OSErr Parse(const Bytes& b, UserData* ud) {
  Handle h = HandleOf(b);
  OSErr e = NewUserDataFromHandle(h, ud);
  DisposeHandle(h);
  return e;
}

class Settings : public CaptureTest {
 protected:
  Bytes GrabberSettings(SeqGrabComponent s) {
    UserData ud = nullptr;
    EXPECT_EQ(SGGetSettings(s, &ud, 0), noErr);
    Bytes b = Flatten(ud);
    DisposeUserData(ud);
    return b;
  }
  Bytes ChannelSettings(SeqGrabComponent s, SGChannel c) {
    UserData ud = nullptr;
    EXPECT_EQ(SGGetChannelSettings(s, c, &ud, 0), noErr);
    Bytes b = Flatten(ud);
    DisposeUserData(ud);
    return b;
  }
  ComponentResult SetGrabber(SeqGrabComponent s, const Bytes& b) {
    UserData ud = nullptr;
    if (OSErr e = Parse(b, &ud)) return e;
    ComponentResult r = SGSetSettings(s, ud, 0);
    DisposeUserData(ud);
    return r;
  }
  ComponentResult SetChannel(SeqGrabComponent s, SGChannel c, const Bytes& b) {
    UserData ud = nullptr;
    if (OSErr e = Parse(b, &ud)) return e;
    ComponentResult r = SGSetChannelSettings(s, c, ud, 0);
    DisposeUserData(ud);
    return r;
  }
  std::vector<std::pair<SGChannel, OSType>> Channels(SeqGrabComponent s) {
    std::vector<std::pair<SGChannel, OSType>> out;
    SGChannel c;
    OSType t;
    for (int16_t i = 1; SGGetIndChannel(s, i, &c, &t) == noErr; ++i) out.push_back({c, t});
    return out;
  }
};

TEST_F(Settings, FlattenedUserDataRoundTripsAndItemsKeepTheirOrder) {
  UserData ud = nullptr;
  ASSERT_EQ(NewUserData(&ud), noErr);
  EXPECT_EQ(pt::live("userdata"), 1);
  EXPECT_TRUE(Flatten(ud).empty());
  Handle a = HandleOf({1, 2, 3}), b = HandleOf({}), nested = HandleOf(Atom("x   ", {9}));
  ASSERT_EQ(AddUserData(ud, a, FourCC("abcd")), noErr);
  ASSERT_EQ(AddUserData(ud, b, FourCC("wxyz")), noErr);
  ASSERT_EQ(AddUserData(ud, a, FourCC("abcd")), noErr);
  ASSERT_EQ(AddUserData(ud, nested, kSettingsChannelAtom), noErr);
  // A nested list must itself be well formed.
  EXPECT_EQ(AddUserData(ud, a, kSettingsChannelAtom), paramErr);
  EXPECT_EQ(CountUserDataType(ud, FourCC("abcd")), 2);
  EXPECT_EQ(GetNextUserDataType(ud, 0), FourCC("abcd"));
  EXPECT_EQ(GetNextUserDataType(ud, FourCC("abcd")), FourCC("wxyz"));
  EXPECT_EQ(GetNextUserDataType(ud, kSettingsChannelAtom), 0u);

  const Bytes flat = Flatten(ud);
  EXPECT_EQ(flat, Cat({Atom("abcd", {1, 2, 3}), Atom("wxyz", {}), Atom("abcd", {1, 2, 3}),
                       Atom("sgch", Atom("x   ", {9}))}));
  UserData back = nullptr;
  ASSERT_EQ(Parse(flat, &back), noErr);
  EXPECT_EQ(Flatten(back), flat);
  Handle out = NewHandle(0);
  EXPECT_EQ(GetUserData(back, out, FourCC("wxyz"), 1), noErr);
  EXPECT_EQ(GetHandleSize(out), 0);
  EXPECT_EQ(GetUserData(back, out, FourCC("abcd"), 3), userDataItemNotFound);
  EXPECT_EQ(RemoveUserData(back, FourCC("abcd"), 1), noErr);
  EXPECT_EQ(CountUserDataType(back, FourCC("abcd")), 1);

  for (Handle h : {a, b, nested, out}) DisposeHandle(h);
  EXPECT_EQ(DisposeUserData(ud), noErr);
  EXPECT_EQ(DisposeUserData(back), noErr);
  EXPECT_EQ(DisposeUserData(back), paramErr);  // disposed: refused, not freed twice
  EXPECT_EQ(pt::live("userdata"), 0);
}

TEST_F(Settings, ParserRefusesEveryMalformedShape) {
  const Bytes good = Atom("abcd", {1, 2});
  Bytes deep = Atom("leaf", {});
  for (int i = 0; i < kUserDataMaxDepth; ++i) deep = Atom("sgch", deep);  // one level too many
  Bytes deepest = Atom("leaf", {});
  for (int i = 0; i < kUserDataMaxDepth - 1; ++i) deepest = Atom("sgch", deepest);
  Bytes pastEnd = good;
  pastEnd[3] = 11;
  Bytes belowHeader = good;
  belowHeader[3] = 7;
  Bytes zero = good;
  zero[3] = 0;
  Bytes huge = good;
  huge[0] = 0xFF;
  struct Case {
    const char* what;
    Bytes bytes;
    OSErr want;
  } cases[] = {
      {"empty", {}, noErr},
      {"one atom", good, noErr},
      {"nesting at the limit", deepest, noErr},
      {"size past the end", pastEnd, paramErr},
      {"size below the header", belowHeader, paramErr},
      {"size 0", zero, paramErr},
      {"size near 4 GB", huge, paramErr},
      {"trailing byte", Cat({good, {0}}), paramErr},
      {"trailing seven bytes", Cat({good, {0, 0, 0, 8, 'a', 'b', 'c'}}), paramErr},
      {"header only, cut", {0, 0, 0, 8}, paramErr},
      {"nesting past the limit", deep, paramErr},
      {"nested size past its atom", Atom("sgch", pastEnd), paramErr},
      {"nested trailing bytes", Atom("sgch", Cat({good, {1, 2}})), paramErr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h = HandleOf(c.bytes);
    UserData ud = reinterpret_cast<UserData>(1);
    EXPECT_EQ(NewUserDataFromHandle(h, &ud), c.want);
    EXPECT_EQ(BytesOf(h), c.bytes);  // the input is left as it was
    if (c.want == noErr) {
      EXPECT_EQ(Flatten(ud), c.bytes);
      DisposeUserData(ud);
    } else {
      EXPECT_EQ(ud, nullptr);
    }
    DisposeHandle(h);
    EXPECT_EQ(pt::live("userdata"), 0);
  }
  UserData ud = nullptr;
  EXPECT_EQ(NewUserDataFromHandle(nullptr, &ud), nilHandleErr);
}

TEST_F(Settings, GrabberSettingsRestoreEveryValueByteForByte) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType), a = NewChannel(s, SoundMediaType);
  const Bytes first = GrabberSettings(s);
  ASSERT_FALSE(first.empty());

  // Change everything settings carry.
  ASSERT_EQ(SGSetChannelDeviceInput(v, 1), noErr);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("raw ")), noErr);
  ASSERT_EQ(SGSetFrameRate(v, 5 << 16), noErr);
  ASSERT_EQ(SGSetChannelUsage(v, seqGrabRecordUsage), noErr);
  Rect bounds{0, 0, 120, 160}, rect{10, 20, 110, 220};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ASSERT_EQ(SGSetVideoRect(v, &rect), noErr);
  uint16_t bright = 40000;
  ASSERT_EQ(VDSetBrightness(SGGetVideoDigitizerComponent(v), &bright), noErr);
  ASSERT_EQ(SGSetChannelVolume(a, 0x0080), noErr);
  ASSERT_EQ(SGSetSoundInputRate(a, Fixed(22050u << 16)), noErr);
  ASSERT_EQ(SGSetSoundInputParameters(a, 8, 2, FourCC("raw ")), noErr);
  ASSERT_EQ(SGSetSoundRecordChunkSize(a, 1 << 16), noErr);
  const Bytes changed = GrabberSettings(s);
  EXPECT_NE(changed, first);

  ASSERT_EQ(SetGrabber(s, first), noErr);
  EXPECT_EQ(GrabberSettings(s), first);
  auto chans = Channels(s);
  ASSERT_EQ(chans.size(), 2u);
  EXPECT_EQ(chans[0].second, VideoMediaType);
  EXPECT_EQ(chans[1].second, SoundMediaType);
  // New channels; the old ones are gone.
  EXPECT_EQ(SGGetChannelUsage(v, nullptr), badSGChannel);
  v = chans[0].first, a = chans[1].first;
  OSType type;
  EXPECT_EQ(SGGetVideoCompressorType(v, &type), noErr);
  EXPECT_EQ(type, FourCC("jpeg"));
  EXPECT_EQ(pt::digitizer_values(0), pt::ImageControls{});
  EXPECT_EQ(uint32_t(SGGetSoundInputRate(a)), 44100u << 16);
  int16_t size, count;
  EXPECT_EQ(SGGetSoundInputParameters(a, &size, &count, &type), noErr);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(count, 1);

  // And the changed state comes back just as well.
  ASSERT_EQ(SetGrabber(s, changed), noErr);
  EXPECT_EQ(GrabberSettings(s), changed);
  EXPECT_EQ(pt::digitizer_values(0).brightness, 40000);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A fit other than the default bars is saved as the video channel's last item and comes
// back; at bars none is written, so the bytes are those of earlier builds, and settings
// without one set bars again. A fit out of range refuses the settings.
TEST_F(Settings, TheFitIsSavedAfterEveryOtherItemUnlessItIsBars) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  const Bytes bars = ChannelSettings(s, v);
  ASSERT_EQ(CapvoxSetChannelFit(v, kCapvoxFitStretch), noErr);
  const Bytes stretch = ChannelSettings(s, v);
  const Bytes item = Atom("fitm", {0, 0, 0, 2});
  ASSERT_EQ(stretch.size(), bars.size() + item.size());
  EXPECT_TRUE(std::equal(item.begin(), item.end(), stretch.end() - item.size()));
  int32_t fit = -1;
  ASSERT_EQ(SetChannel(s, v, bars), noErr);
  ASSERT_EQ(CapvoxGetChannelFit(v, &fit), noErr);
  EXPECT_EQ(fit, kCapvoxFitBars);
  ASSERT_EQ(SetChannel(s, v, stretch), noErr);
  ASSERT_EQ(CapvoxGetChannelFit(v, &fit), noErr);
  EXPECT_EQ(fit, kCapvoxFitStretch);

  const Bytes grabber = GrabberSettings(s);
  SeqGrabComponent other = OpenGrabber();
  ASSERT_EQ(SetGrabber(other, grabber), noErr);
  ASSERT_EQ(Channels(other).size(), 1u);
  ASSERT_EQ(CapvoxGetChannelFit(Channels(other)[0].first, &fit), noErr);
  EXPECT_EQ(fit, kCapvoxFitStretch);

  Bytes wrong = stretch;
  wrong.back() = 7;
  EXPECT_EQ(SetChannel(s, v, wrong), paramErr);
  ASSERT_EQ(CapvoxGetChannelFit(v, &fit), noErr);
  EXPECT_EQ(fit, kCapvoxFitStretch);
  CloseComponent(other);
  CloseComponent(s);
}

// Saved settings are strings hosts keep: those of earlier builds load as they are, and
// a grabber set up as they say saves the very same bytes. Both strings, at the defaults
// and with every value changed, were saved before the settings code was last reshaped.
TEST_F(Settings, SavedSettingsOfEarlierBuildsLoadAndSaveByteForByte) {
  auto hex = [](const Bytes& b) {
    std::string out;
    char two[3];
    for (uint8_t x : b) std::snprintf(two, sizeof two, "%02x", x), out += two;
    return out;
  };
  auto bytes = [](const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  const std::string atDefaults =
      "000000c273676368"
      "0000000c6374797076696465"
      "0000001a6465766e436170766f7820546573742043616d657261"
      "0000000a64696e700000"
      "0000000c7573616700000003"
      "0000000c706c666c00000000"
      "00000010626e64730000000000f00140"
      "0000000c6472617400000000"
      "00000010767263740000000001e00280"
      "0000000c636d70726a706567"
      "0000000c66726174000f0000"
      "0000000c6d66726dffffffff"
      "00000022696d676380008000800080008000ffff0000000100000001000000010000"
      "000000ba73676368"
      "0000000c63747970736f756e"
      "0000001e6465766e436170766f782054657374204d6963726f70686f6e65"
      "0000000a64696e700000"
      "0000000c7573616700000003"
      "0000000c706c666c00000000"
      "00000010626e64730000000000f00140"
      "0000000c6472617400000000"
      "0000000a766f6c750100"
      "0000000c7372617400000000"
      "0000000a7373697a0010"
      "0000000a6e63686e0001"
      "0000000c636f6d70736f7774"
      "0000000c63686e6b0000199a"
      "0000000878726174";
  const std::string changed =
      "000000c273676368"
      "0000000c6374797076696465"
      "0000001a6465766e436170766f7820546573742043616d657261"
      "0000000a64696e700001"
      "0000000c7573616700000001"
      "0000000c706c666c00000003"
      "00000010626e647300000000007800a0"
      "0000000c6472617400000000"
      "0000001076726374000a0014006e00dc"
      "0000000c636d707272617720"
      "0000000c6672617400050000"
      "0000000c6d66726d0000005a"
      "00000022696d67639c40800004d280008000ffff0000000100000002000000030000"
      "000000c273676368"
      "0000000c63747970736f756e"
      "0000001e6465766e436170766f782054657374204d6963726f70686f6e65"
      "0000000a64696e700000"
      "0000000c7573616700000003"
      "0000000c706c666c00000000"
      "00000010626e64730000000000f00140"
      "0000000c6472617400000000"
      "0000000a766f6c750080"
      "0000000c7372617456220000"
      "0000000a7373697a0008"
      "0000000a6e63686e0002"
      "0000000c636f6d7072617720"
      "0000000c63686e6b00010000"
      "00000010787261742ee000005dc00000";

  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType), a = NewChannel(s, SoundMediaType);
  // A new channel now runs at its camera's 30 frames a second where earlier builds
  // started at 15: that item alone differs from the string saved at their defaults.
  std::string now = atDefaults;
  const std::string rate15 = "0000000c66726174000f0000";
  ASSERT_NE(now.find(rate15), std::string::npos);
  now.replace(now.find(rate15), rate15.size(), "0000000c66726174001e0000");
  EXPECT_EQ(hex(GrabberSettings(s)), now);
  ASSERT_EQ(SGSetChannelDeviceInput(v, 1), noErr);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("raw ")), noErr);
  ASSERT_EQ(SGSetFrameRate(v, 5 << 16), noErr);
  ASSERT_EQ(SGSetChannelUsage(v, seqGrabRecordUsage), noErr);
  ASSERT_EQ(SGSetChannelPlayFlags(v, 3), noErr);
  ASSERT_EQ(SGSetChannelMaxFrames(v, 90), noErr);
  Rect bounds{0, 0, 120, 160}, rect{10, 20, 110, 220};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ASSERT_EQ(SGSetVideoRect(v, &rect), noErr);
  const VideoDigitizerComponent vd = SGGetVideoDigitizerComponent(v);
  uint16_t bright = 40000, hue = 1234;
  ASSERT_EQ(VDSetBrightness(vd, &bright), noErr);
  ASSERT_EQ(VDSetHue(vd, &hue), noErr);
  ASSERT_EQ(VDSetInputGammaValue(vd, 1 << 16, 2 << 16, 3 << 16), noErr);
  ASSERT_EQ(SGSetChannelVolume(a, 0x0080), noErr);
  ASSERT_EQ(SGSetSoundInputRate(a, Fixed(22050u << 16)), noErr);
  ASSERT_EQ(SGSetSoundInputParameters(a, 8, 2, FourCC("raw ")), noErr);
  ASSERT_EQ(SGSetSoundRecordChunkSize(a, 1 << 16), noErr);
  const uint32_t rates[] = {12000u << 16, 24000u << 16};
  Handle h = NewHandle(sizeof rates);
  std::memcpy(*h, rates, sizeof rates);
  ASSERT_EQ(SGSetAdditionalSoundRates(a, h), noErr);
  DisposeHandle(h);
  EXPECT_EQ(hex(GrabberSettings(s)), changed);
  EXPECT_EQ(CloseComponent(s), noErr);

  // Loaded on a fresh grabber, each gives back its own bytes and its values.
  for (const std::string* saved : {&atDefaults, &changed}) {
    s = OpenGrabber();
    ASSERT_EQ(SetGrabber(s, bytes(*saved)), noErr);
    EXPECT_EQ(hex(GrabberSettings(s)), *saved);
    EXPECT_EQ(CloseComponent(s), noErr);
  }
  s = OpenGrabber();
  ASSERT_EQ(SetGrabber(s, bytes(changed)), noErr);
  auto chans = Channels(s);
  ASSERT_EQ(chans.size(), 2u);
  OSType type;
  EXPECT_EQ(SGGetVideoCompressorType(chans[0].first, &type), noErr);
  EXPECT_EQ(type, FourCC("raw "));
  EXPECT_EQ(pt::digitizer_values(0).hue, 1234);
  EXPECT_EQ(uint32_t(SGGetSoundInputRate(chans[1].first)), 22050u << 16);
  int16_t size, count;
  EXPECT_EQ(SGGetSoundInputParameters(chans[1].first, &size, &count, &type), noErr);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// Settings saved on a camera that is gone leave the channel on the camera it was on,
// with that camera's picture: not on the first one listed, and not refused for a
// rectangle of the other camera's size.
TEST_F(Settings, SettingsOfACameraNotPresentKeepTheChannelOnItsOwn) {
  pt::VideoDeviceSpec a, gone, b;
  a.name = "A", gone.name = "Gone", b.name = "B";
  a.inputs = gone.inputs = b.inputs = {"In"};
  gone.width = 1280, gone.height = 720;
  b.width = 320, b.height = 240;
  pt::set_video_devices({a, gone});
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Str255 name = {4, 'G', 'o', 'n', 'e'};
  ASSERT_EQ(SGSetChannelDevice(v, name), noErr);
  const Bytes saved = GrabberSettings(s);
  EXPECT_EQ(CloseComponent(s), noErr);

  pt::set_video_devices({a, b});
  s = OpenGrabber();
  v = NewChannel(s, VideoMediaType);
  Str255 bName = {1, 'B'};
  ASSERT_EQ(SGSetChannelDevice(v, bName), noErr);
  ASSERT_EQ(SetGrabber(s, saved), noErr);
  v = Channels(s).at(0).first;
  Str255 now = {};
  ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, now, nullptr, nullptr), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(now + 1), now[0]), "B");
  Rect r{};
  ASSERT_EQ(SGGetVideoRect(v, &r), noErr);
  EXPECT_EQ(r.right - r.left, 320);
  EXPECT_EQ(r.bottom - r.top, 240);
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Settings, ChannelSettingsApplyToTheSameChannelAndOnlyWhenAllValuesAreGood) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType), a = NewChannel(s, SoundMediaType);
  const Bytes video = ChannelSettings(s, v), sound = ChannelSettings(s, a);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("2vuy")), noErr);
  ASSERT_EQ(SetChannel(s, v, video), noErr);
  EXPECT_EQ(ChannelSettings(s, v), video);
  EXPECT_EQ(Channels(s).size(), 2u);

  const Bytes before = ChannelSettings(s, v);
  auto withItem = [](const Bytes& atom) { return Cat({Atom("usag", {0, 0, 0, 1}), atom}); };
  struct Case {
    const char* what;
    Bytes bytes;
  } bad[] = {
      {"unknown compressor", withItem(Atom("cmpr", {'z', 'z', 'z', 'z'}))},
      {"item of the wrong size", withItem(Atom("frat", {0, 5}))},
      {"item twice", Cat({Atom("usag", {0, 0, 0, 1}), Atom("usag", {0, 0, 0, 2})})},
      {"unknown item", withItem(Atom("what", {}))},
      {"sound item on video", withItem(Atom("ssiz", {0, 16}))},
      {"other channel type", withItem(Atom("ctyp", {'s', 'o', 'u', 'n'}))},
      {"rectangle outside the source", withItem(Atom("vrct", {0, 0, 0, 0, 0x10, 0, 0x10, 0}))},
      {"empty bounds", withItem(Atom("bnds", {0, 0, 0, 0, 0, 0, 0, 0}))},
      {"gamma 0", withItem(Atom("imgc", Bytes(26, 0)))},
      {"no such input", withItem(Atom("dinp", {0, 9}))},
      {"negative frame rate", withItem(Atom("frat", {0xFF, 0xFF, 0, 0}))},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetChannel(s, v, c.bytes), paramErr);
    EXPECT_EQ(ChannelSettings(s, v), before);
  }
  struct SoundCase {
    const char* what;
    Bytes bytes;
  } badSound[] = {
      {"sample size 0", Atom("ssiz", {0, 0})},
      {"255 channels", Atom("nchn", {0, 255})},
      {"unknown compression", Atom("comp", {'m', 'p', '3', ' '})},
      {"rate not offered", Atom("srat", {0x56, 0x22, 0xB3, 0x33})},
      {"chunk of 0", Atom("chnk", {0, 0, 0, 0})},
  };
  const Bytes soundBefore = ChannelSettings(s, a);
  for (auto& c : badSound) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetChannel(s, a, c.bytes), paramErr);
    EXPECT_EQ(ChannelSettings(s, a), soundBefore);
  }
  // A whole grabber's settings with one bad channel change nothing either.
  const Bytes all = GrabberSettings(s);
  EXPECT_EQ(SetGrabber(s, Cat({Atom("sgch", video), Atom("sgch", Atom("ctyp", {'t', 'e', 'x', 't'}))})), paramErr);
  EXPECT_EQ(SetGrabber(s, Atom("abcd", {})), paramErr);
  EXPECT_EQ(GrabberSettings(s), all);
  EXPECT_EQ(Channels(s)[0].first, v);

  // A device no longer listed keeps the channel's device.
  Bytes moved = Cat({Atom("devn", {'g', 'o', 'n', 'e'}), Atom("usag", {0, 0, 0, 2})});
  EXPECT_EQ(SetChannel(s, v, moved), noErr);
  int32_t usage;
  SGGetChannelUsage(v, &usage);
  EXPECT_EQ(usage, 2);
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Settings, SettingsWithoutASoundChannelLeaveNone) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  const Bytes videoOnly = GrabberSettings(s);
  NewChannel(s, SoundMediaType);
  ASSERT_EQ(SetGrabber(s, videoOnly), noErr);
  auto chans = Channels(s);
  ASSERT_EQ(chans.size(), 1u);
  EXPECT_NE(chans[0].first, v);
  EXPECT_EQ(chans[0].second, VideoMediaType);
  EXPECT_EQ(pt::live("channel"), 1);
  EXPECT_EQ(pt::live("component"), 2);  // the grabber and the new channel's digitizer
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Settings, ApplyingWhilePreviewingGoesOnPreviewingAndIsRefusedWhileRecording) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  const Bytes first = ChannelSettings(s, v);
  ASSERT_EQ(SGStartPreview(s), noErr);
  Run(s, 500ms);
  const size_t before = col.got.size();
  ASSERT_GT(before, 0u);
  ASSERT_EQ(SetChannel(s, v, Cat({Atom("cmpr", {'r', 'a', 'w', ' '})})), noErr);
  Run(s, 500ms);
  ASSERT_GT(col.got.size(), before);
  EXPECT_EQ(Description(v).cType, FourCC("raw "));
  EXPECT_EQ(col.got.back().data.size(), size_t(320 * 240 * 4));
  ASSERT_EQ(SetGrabber(s, Atom("sgch", first)), noErr);
  Run(s, 200ms);
  // Recording without a movie starts again too.
  ASSERT_EQ(SGStop(s), noErr);
  ASSERT_EQ(SGStartRecord(s), noErr);
  v = Channels(s)[0].first;
  EXPECT_EQ(SetChannel(s, v, Atom("cmpr", {'r', 'a', 'w', ' '})), noErr);
  Run(s, 200ms);
  EXPECT_EQ(SGStop(s), noErr);

  // Not while a movie is recorded: it goes on as it was, in its one file.
  const std::string dir = ::testing::TempDir() + "settings-movie-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/take.mov").c_str(), &spec), noErr);
  ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
  ASSERT_EQ(SGStartRecord(s), noErr);
  const Bytes recording = ChannelSettings(s, v);
  EXPECT_EQ(SetChannel(s, v, Atom("cmpr", {'j', 'p', 'e', 'g'})), cantDoThatInCurrentMode);
  EXPECT_EQ(SetGrabber(s, Atom("sgch", first)), cantDoThatInCurrentMode);
  EXPECT_EQ(ChannelSettings(s, v), recording);
  const size_t n = col.got.size();
  Run(s, 300ms);
  EXPECT_GT(col.got.size(), n);
  EXPECT_EQ(SGStop(s), noErr);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// Applying stops the run and starts it again: a camera that cannot start again (pulled
// out) leaves the grabber idle, and the grabber's and a channel's settings both say so.
TEST_F(Settings, ApplyingWhilePreviewingAnswersACameraThatCannotStartAgain) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  const Bytes settings = ChannelSettings(s, v);
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "SGSetSettings" : "SGSetChannelSettings");
    ASSERT_EQ(SGStartPreview(s), noErr);
    pt::DeviceTraits pulled;
    pulled.unplugged = true;
    pt::set_video_device_traits(0, pulled);
    v = Channels(s)[0].first;
    EXPECT_EQ(whole ? SetGrabber(s, Atom("sgch", settings)) : SetChannel(s, v, settings), noDeviceForChannel);
    // Idle: a running grabber would refuse a new channel.
    SGChannel sound = 0;
    EXPECT_EQ(SGNewChannel(s, SoundMediaType, &sound), noErr);
    EXPECT_EQ(SGDisposeChannel(s, sound), noErr);
    EXPECT_EQ(SGStop(s), noErr);
    pt::set_video_device_traits(0, pt::DeviceTraits{});
  }
  // Plugged in again, the settings apply while previewing and the preview goes on.
  ASSERT_EQ(SGStartPreview(s), noErr);
  EXPECT_EQ(SetGrabber(s, Atom("sgch", settings)), noErr);
  SGChannel sound = 0;
  EXPECT_EQ(SGNewChannel(s, SoundMediaType, &sound), cantDoThatInCurrentMode);
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Settings, DialogWithoutAHandlerCancelsAtOnce) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  const Bytes before = ChannelSettings(s, v);
  EXPECT_EQ(SGSettingsDialog(s, v, 0, nullptr, 0, nullptr, 0), userCanceledErr);
  EXPECT_EQ(ChannelSettings(s, v), before);
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Settings, DialogAppliesWhatTheUserChoseOnOkOnly) {
  pt::set_video_devices({{"Cam A", 0, {"One", "Two"}}, {"Cam B", 0, {"Only"}, 0, 320, 240}});
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartPreview(s), noErr);
  const Bytes before = ChannelSettings(s, v);

  bool ok = false;
  size_t seenWhileOpen = 0;
  pt::set_settings_dialog_handler([&](pt::SettingsDialog& d) {
    EXPECT_EQ(d.channel_type, VideoMediaType);
    EXPECT_EQ(d.devices, (std::vector<std::string>{"Cam A", "Cam B"}));
    EXPECT_EQ(d.device, "Cam A");
    EXPECT_EQ(d.inputs_of("Cam B"), (std::vector<std::string>{"Only"}));
    EXPECT_EQ(d.compressor, FourCC("jpeg"));
    d.device = "Cam B";
    d.input = 0;
    d.compressor = FourCC("raw ");
    d.frame_rate = 10 << 16;
    d.controls.contrast = 50000;
    for (int i = 0; i < 10; ++i) {
      pt::advance_clock(100ms);
      EXPECT_EQ(d.idle(), noErr);
    }
    seenWhileOpen = col.got.size();
    return ok;
  });
  EXPECT_EQ(SGSettingsDialog(s, v, 0, nullptr, 0, nullptr, 0), userCanceledErr);
  EXPECT_GT(seenWhileOpen, 5u);  // the preview went on
  EXPECT_EQ(ChannelSettings(s, v), before);

  ok = true;
  EXPECT_EQ(SGSettingsDialog(s, v, 0, nullptr, 0, nullptr, 0), noErr);
  Fixed rate;
  SGGetFrameRate(v, &rate);
  EXPECT_EQ(rate, 10 << 16);
  Str255 device, input;
  SGGetChannelDeviceAndInputNames(v, device, input, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(device + 1), device[0]), "Cam B");
  EXPECT_EQ(pt::digitizer_values(1).contrast, 50000);
  Rect r;
  SGGetVideoRect(v, &r);
  EXPECT_EQ(r, (Rect{0, 0, 240, 320}));  // the whole of the new camera
  const size_t n = col.got.size();
  Run(s, 300ms);
  EXPECT_GT(col.got.size(), n);  // still previewing
  EXPECT_EQ(col.got.back().data.size(), size_t(320 * 240 * 4));

  // A value the channel cannot take refuses the whole.
  pt::set_settings_dialog_handler([](pt::SettingsDialog& d) {
    d.frame_rate = 1 << 16;
    d.compressor = FourCC("what");
    return true;
  });
  EXPECT_EQ(SGSettingsDialog(s, v, 0, nullptr, 0, nullptr, 0), paramErr);
  SGGetFrameRate(v, &rate);
  EXPECT_EQ(rate, 10 << 16);
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Settings, DialogSurvivesTheGrabberClosingInsideIt) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  pt::set_settings_dialog_handler([&](pt::SettingsDialog&) {
    CloseComponent(s);
    return true;
  });
  EXPECT_EQ(SGSettingsDialog(s, v, 0, nullptr, 0, nullptr, 0), badSGChannel);
}

class SoundInput : public CaptureTest {};

TEST_F(SoundInput, RatesFormatsAndChunksShapeTheDeliveredBlocks) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel a = NewChannel(s, SoundMediaType);
  EXPECT_EQ(uint32_t(SGGetSoundInputRate(a)), 0xAC440000u);
  EXPECT_EQ(SGSetSoundInputRate(a, Fixed(0x5622B333u)), paramErr);  // 22050.7: no such rate
  EXPECT_EQ(SGSetSoundInputRate(a, Fixed(0xBB800000u)), noErr);     // 48000
  EXPECT_EQ(SGSetSoundInputRate(a, Fixed(22050u << 16)), noErr);
  EXPECT_EQ(SGSetSoundInputRate(a, Fixed(12345u << 16)), paramErr);
  Handle extra = HandleOf({});
  uint32_t r = 12345u << 16;
  SetHandleSize(extra, 4);
  std::memcpy(*extra, &r, 4);
  ASSERT_EQ(SGSetAdditionalSoundRates(a, extra), noErr);
  DisposeHandle(extra);
  EXPECT_EQ(SGSetSoundInputRate(a, Fixed(12345u << 16)), noErr);
  EXPECT_EQ(SGSetSoundInputRate(a, Fixed(22050u << 16)), noErr);

  struct Format {
    int16_t size, channels;
    OSType type;
    OSErr want;
  } formats[] = {
      {0, 1, FourCC("twos"), paramErr},  {16, 0, FourCC("twos"), paramErr}, {16, 255, FourCC("twos"), paramErr},
      {16, 1, FourCC("mp3 "), paramErr}, {8, 1, FourCC("sowt"), paramErr},  {24, 1, FourCC("twos"), paramErr},
      {8, 2, FourCC("raw "), noErr},
  };
  for (auto& f : formats) EXPECT_EQ(SGSetSoundInputParameters(a, f.size, f.channels, f.type), f.want) << f.size;
  EXPECT_EQ(SGSetSoundRecordChunkSize(a, 0), paramErr);
  EXPECT_EQ(SGSetSoundRecordChunkSize(a, 11 << 16), paramErr);
  EXPECT_EQ(SGSetSoundRecordChunkSize(a, 1 << 15), noErr);  // half a second
  EXPECT_EQ(SGGetSoundRecordChunkSize(a), 1 << 15);
  TimeScale scale;
  SGGetChannelTimeScale(a, &scale);
  EXPECT_EQ(scale, 22050);

  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  EXPECT_EQ(SGSetSoundInputRate(a, Fixed(44100u << 16)), cantDoThatInCurrentMode);
  EXPECT_EQ(SGSetSoundInputParameters(a, 16, 1, FourCC("twos")), cantDoThatInCurrentMode);
  Run(s, 1100ms);
  auto blocks = col.of(a);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data.size(), size_t(11025 * 2));  // 0.5 s of 8-bit stereo
  EXPECT_EQ(blocks[1].time, 11025);
  // 8-bit offset binary around 128; the right channel is the left one repeated.
  int lo = 255, hi = 0;
  for (size_t i = 0; i < blocks[1].data.size(); i += 2) {
    EXPECT_EQ(blocks[1].data[i], blocks[1].data[i + 1]);
    lo = std::min<int>(lo, blocks[1].data[i]), hi = std::max<int>(hi, blocks[1].data[i]);
  }
  // Level 0.5: half of full scale either side of 128.
  EXPECT_NEAR(hi, 128 + 64, 2);
  EXPECT_NEAR(lo, 128 - 64, 2);
  EXPECT_EQ(SGStop(s), noErr);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// The meter follows the device, not the record chunks: with 2 s chunks it is read
// twenty times a second and shows each second's 100 ms beep as it happens, long before
// the first block is delivered; and reading it leaves the recorded sound as it was,
// for a microphone the grabber clocks and for one on its own clock (drift corrected).
TEST_F(SoundInput, MeterFollowsTheLatestSamplesWhateverTheChunkAndRecordsNothingDifferent) {
  for (double ppm : {0.0, 100.0}) {
    SCOPED_TRACE(ppm);
    auto record = [&](bool meter, std::vector<int16_t>* readings) {
      pt::reset();
      pt::use_virtual_clock(true);
      pt::SoundDeviceSpec mic{"Marker", 0, {"Tone", pt::kSyncMarkerInput}, 1, 44100};
      mic.rate_error_ppm = ppm;
      pt::set_sound_devices({mic});
      SeqGrabComponent s = OpenGrabber();
      SGChannel a = NewChannel(s, SoundMediaType);
      EXPECT_EQ(SGSetSoundRecordChunkSize(a, 2 << 16), noErr);
      SGSoundInputDriver drv = SGGetSoundInputDriver(a);
      int16_t on = meter;
      EXPECT_EQ(SPBSetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &on), noErr);
      Collector col;
      Arm(s, col);
      EXPECT_EQ(SGStartRecord(s), noErr);
      for (int i = 0; i < 100; ++i) {
        pt::advance_clock(50ms);
        EXPECT_EQ(SGIdle(s), noErr);
        LevelMeterInfo info{-1, -1};
        EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &info), noErr);
        if (readings) readings->push_back(info.meterLevel);
        if (i == 38) {
          EXPECT_TRUE(col.got.empty());  // 1.95 s: no block yet
        }
      }
      EXPECT_EQ(SGStop(s), noErr);
      EXPECT_EQ(CloseComponent(s), noErr);
      std::vector<uint8_t> sound;
      for (auto& d : col.got) sound.insert(sound.end(), d.data.begin(), d.data.end());
      EXPECT_EQ(sound.size(), size_t(4 * 44100 * 2));  // two whole blocks in 5 s
      return sound;
    };
    std::vector<int16_t> readings;
    const auto metered = record(true, &readings);
    EXPECT_TRUE(metered == record(false, nullptr));
    // Read at the end of each 50 ms step, over the latest 100 ms: the beep of second k
    // ([k, k + 0.1 s)) shows in the readings at k + 0.05, k + 0.1 and k + 0.15 s only.
    ASSERT_EQ(readings.size(), 100u);
    for (size_t i = 0; i < readings.size(); ++i) {
      const int in_second = int(i + 1) % 20;  // steps of 50 ms into the second
      if (in_second >= 1 && in_second <= 3) {
        EXPECT_NEAR(readings[i], 128, 2) << "at " << (i + 1) * 50 << " ms";
      } else if (in_second >= 5) {
        EXPECT_EQ(readings[i], 0) << "at " << (i + 1) * 50 << " ms";
      }
    }
  }
}

// A sound card captures on its own clock; an idle that comes late, after the record
// time limit, finds more than the run's sound ready, and takes only the run's.
TEST_F(SoundInput, ALateIdleTakesNoSoundPastTheRecordTimeLimit) {
  pt::SoundDeviceSpec mic{"Card", 0, {}, 0, 44100};
  mic.rate_error_ppm = 50;
  pt::set_sound_devices({mic});
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, SoundMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGSetMaximumRecordTime(s, 60), noErr);  // a second
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 900ms, 100ms);
  pt::advance_clock(400ms);
  EXPECT_EQ(SGIdle(s), noErr);
  size_t bytes = 0;
  for (auto& d : col.got) bytes += d.data.size();
  EXPECT_EQ(bytes, size_t(44100 * 2));  // ten blocks of 0.1 s, not thirteen
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A card on its own clock is read at every idle, also once its next block would end
// past the record time limit: unread for the last second of a 3 s recording in 2 s
// blocks, its buffer overran and the run's last part block, taken at the stop, was lost.
TEST_F(SoundInput, TheCardIsReadUntilTheRecordTimeLimitTakesTheLastPartBlock) {
  pt::SoundDeviceSpec mic{"Card", 0, {}, 0, 44100};
  mic.rate_error_ppm = 100;
  pt::set_sound_devices({mic});
  const std::string dir = ::testing::TempDir() + "part-block-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  SeqGrabComponent s = OpenGrabber();
  SGChannel a = NewChannel(s, SoundMediaType);
  ASSERT_EQ(SGSetSoundRecordChunkSize(a, 2 << 16), noErr);
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/part.mov").c_str(), &spec), noErr);
  ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
  ASSERT_EQ(SGSetMaximumRecordTime(s, 180), noErr);  // 3 s
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 3500ms);
  EXPECT_EQ(pt::capture_counters().sound_overruns, 0);
  Movie m = SGGetMovie(s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CapvoxGetMovieSampleCount(m, SoundMediaType), 3 * 44100);
  EXPECT_EQ(CloseComponent(s), noErr);
  std::filesystem::remove_all(dir);
}

// Two or three grabbers on one microphone on its own clock, as on one sound card, each
// in a format of its own: every run gets the device's samples from its start to its
// stop and no others, whenever the others start and stop. The microphone beeps at each
// second of its clock, so a beep's place in a recording says which of the device's
// samples it holds; a run that got the samples of another's start, or lost time while
// another started, has its beeps elsewhere or too few frames.
TEST_F(SoundInput, GrabbersSharingACardEachGetTheCardsSamplesOfTheirOwnRun) {
  struct Take {
    uint32_t rate;
    int16_t channels, bits;
    int start_ms, stop_ms;
  };
  const struct {
    const char* what;
    std::vector<Take> takes;
  } cases[] = {
      {"both at once", {{44100, 2, 16, 0, 3000}, {48000, 1, 8, 0, 3000}}},
      {"the second starts while the first runs", {{44100, 2, 16, 0, 4000}, {48000, 1, 16, 1250, 4000}}},
      {"the first stops while the second goes on", {{48000, 1, 8, 0, 2000}, {44100, 2, 16, 0, 4000}}},
      {"one stops and another joins", {{44100, 1, 16, 0, 1500}, {44100, 2, 8, 0, 4000}, {48000, 2, 16, 2500, 4000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pt::reset();
    pt::use_virtual_clock(true);
    pt::SoundDeviceSpec mic{"Card", 0, {"Tone", pt::kSyncMarkerInput}, 1, 44100};
    mic.channels = 2;
    mic.rate_error_ppm = 100;
    pt::set_sound_devices({mic});
    struct Run {
      SeqGrabComponent s;
      SGChannel a;
      SGSoundInputDriver drv;
      Collector col;
      bool on = false;
    };
    std::vector<Run> runs(c.takes.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      const Take& t = c.takes[i];
      Run& r = runs[i];
      r.s = OpenGrabber();
      r.a = NewChannel(r.s, SoundMediaType);
      ASSERT_EQ(SGSetSoundInputRate(r.a, Fixed(t.rate << 16)), noErr);
      ASSERT_EQ(SGSetSoundInputParameters(r.a, t.bits, t.channels, t.bits == 8 ? FourCC("raw ") : FourCC("sowt")),
                noErr);
      r.drv = SGGetSoundInputDriver(r.a);
      int16_t on = 1;
      ASSERT_EQ(SPBSetDeviceInfo(int32_t(r.drv), siLevelMeterOnOff, &on), noErr);
      Arm(r.s, r.col);
    }
    for (int ms = 0; ms <= 4000; ms += 50) {
      for (size_t i = 0; i < runs.size(); ++i) {
        Run& r = runs[i];
        if (ms == c.takes[i].start_ms) {
          ASSERT_EQ(SGStartRecord(r.s), noErr);
          r.on = true;
        }
        if (ms == c.takes[i].stop_ms) {
          ASSERT_EQ(SGStop(r.s), noErr);
          r.on = false;
        }
      }
      pt::advance_clock(50ms);
      std::vector<int16_t> meters;
      for (Run& r : runs) {
        if (!r.on) continue;
        ASSERT_EQ(SGIdle(r.s), noErr);
        LevelMeterInfo info{-1, -1};
        ASSERT_EQ(SPBGetDeviceInfo(int32_t(r.drv), siLevelMeterOnOff, &info), noErr);
        meters.push_back(info.meterLevel);
      }
      // Every meter on the card reads the card.
      for (int16_t m : meters) EXPECT_EQ(m, meters.front()) << "at " << ms + 50 << " ms";
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      const Take& t = c.takes[i];
      // The first channel of what was recorded, 16-bit.
      std::vector<int> left;
      const size_t frame = size_t(t.channels * t.bits / 8);
      for (auto& d : runs[i].col.got)
        for (size_t at = 0; at + frame <= d.data.size(); at += frame)
          left.push_back(t.bits == 8 ? (int(d.data[at]) - 128) * 256 : int16_t(d.data[at] | d.data[at + 1] << 8));
      // All of the run's, but the last block which the card had not quite made at the
      // stop (a collector makes no movie, so nothing is taken at the stop).
      const int64_t frames = int64_t(t.rate) * (t.stop_ms - t.start_ms) / 1000;
      EXPECT_LE(int64_t(left.size()), frames);
      EXPECT_GE(int64_t(left.size()), frames - t.rate / 10);
      // The beeps begin at the card's seconds, as far into the run as those are.
      std::vector<double> beeps, want;
      for (size_t f = 0, quiet = 0; f < left.size(); ++f) {
        if (std::abs(left[f]) > 1000 && quiet > t.rate / 20) beeps.push_back(double(f) / t.rate);
        quiet = std::abs(left[f]) > 1000 ? 0 : quiet + 1;
      }
      for (int k = 1; k * 1000 < t.stop_ms; ++k)
        if (k * 1000 > t.start_ms) want.push_back((k * 1000 - t.start_ms) / 1000.0);
      ASSERT_EQ(beeps.size(), want.size()) << ::testing::PrintToString(beeps);
      for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(beeps[k], want[k], 0.001) << "beep " << k;
    }
    for (Run& r : runs) EXPECT_EQ(CloseComponent(r.s), noErr);
  }
}

TEST_F(SoundInput, DriverMetersTheSamplesCaptured) {
  pt::set_sound_devices({{"Stereo", 0, {}, 0, 44100, 440.0, 0.8, 2}, {"Silent", 0, {}, 0, 44100, 440.0, 0.0, 0}});
  SeqGrabComponent s = OpenGrabber();
  SGChannel a = NewChannel(s, SoundMediaType);
  SGSoundInputDriver drv = SGGetSoundInputDriver(a);
  ASSERT_NE(drv, 0u);
  EXPECT_EQ(SGGetSoundInputDriver(a), drv);
  int16_t n = 0;
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siNumberChannels, &n), noErr);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), FourCC("what"), &n), siUnknownInfoType);
  EXPECT_EQ(SPBSetDeviceInfo(int32_t(drv), siNumberChannels, &n), siUnknownInfoType);
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siLevelMeterOnOff, nullptr), paramErr);

  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartPreview(s), noErr);
  Run(s, 300ms);
  LevelMeterInfo info{-1, -1};
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &info), noErr);
  EXPECT_EQ(info.meterState, 0);
  EXPECT_EQ(info.meterLevel, 0);  // off: nothing measured

  int16_t on = 1;
  ASSERT_EQ(SPBSetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &on), noErr);
  Run(s, 300ms);
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &info), noErr);
  EXPECT_EQ(info.meterState, 1);
  // 0.8 of full scale on the left, half that on the right.
  EXPECT_NEAR(info.meterLevel, 204, 2);
  int16_t levels[2] = {0, 0};
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siLevelMeterAllChannels, levels), noErr);
  EXPECT_NEAR(levels[0], 204, 2);
  EXPECT_NEAR(levels[1], 102, 2);
  // The channel volume is only the monitor level: the meter reads what was captured.
  SGSetChannelVolume(a, 0x0040);
  Run(s, 300ms);
  SPBGetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &info);
  EXPECT_NEAR(info.meterLevel, 204, 2);

  int16_t through = 8;
  EXPECT_EQ(SPBSetDeviceInfo(int32_t(drv), siPlayThruOnOff, &through), paramErr);
  through = 3;
  EXPECT_EQ(SPBSetDeviceInfo(int32_t(drv), siPlayThruOnOff, &through), noErr);
  through = 0;
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siPlayThruOnOff, &through), noErr);
  EXPECT_EQ(through, 3);
  EXPECT_EQ(SGStop(s), noErr);

  // Another device: the old driver goes stale, the new one reports its channels.
  Str255 name = {6, 'S', 'i', 'l', 'e', 'n', 't'};
  ASSERT_EQ(SGSetChannelDevice(a, name), noErr);
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(drv), siNumberChannels, &n), siBadRefNum);
  SGSoundInputDriver silent = SGGetSoundInputDriver(a);
  EXPECT_NE(silent, drv);
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(silent), siNumberChannels, &n), noErr);
  EXPECT_EQ(n, 0);
  SGDisposeChannel(s, a);
  EXPECT_EQ(SPBGetDeviceInfo(int32_t(silent), siNumberChannels, &n), siBadRefNum);
  EXPECT_EQ(SGGetSoundInputDriver(a), 0u);
  EXPECT_EQ(CloseComponent(s), noErr);
}

}  // namespace
