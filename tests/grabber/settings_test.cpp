// Settings strings and the settings dialogs, as host code uses them.
#include "host_fixture.h"

#include "platform/src/qd_exports.h"

#include <platform/settings.h>

namespace grabber_test {
namespace {

// The string helpers go through the plug-in's properties as host code would, while ChannelsOf asks
// the platform directly. The tests can therefore compare the handles the plug-in reports with the
// grabber's own channel list.
class SettingsHost : public HostTest {
 protected:
  Object Full() {
    Object g = VideoGrabber();
    Call(g, "InitSound");
    EXPECT_EQ(LastError(g), 0);
    return g;
  }
  // The string property's value: its bytes, or nullopt for nil.
  std::optional<std::string> Get(const Object& g, const char* property) {
    // A value that is not an object and a nil object both become nullopt, so a caller tells nil
    // from a string with a plain truth test. The bytes are returned as they are, because settings
    // hold embedded zeros.
    Value v = rt->get(g, property);
    if (!std::holds_alternative<Object>(v) || !std::get<Object>(v)) return std::nullopt;
    EXPECT_EQ(rt->encoding(std::get<Object>(v)), 0xFFFFu);
    return rt->bytes(std::get<Object>(v));
  }
  void Set(const Object& g, const char* property, const std::string& bytes) {
    rt->set(g, property, rt->string(bytes, 0xFFFF));
  }
  std::vector<SGChannel> ChannelsOf(int32_t grabber) {
    std::vector<SGChannel> out;
    SGChannel c;
    OSType t;
    // Indexes start at 1 and the first error ends the walk, so out[0] is the channel at index 1.
    // This calls the same routine whose calls some tests count, so such a test reads its count
    // before calling here.
    for (int16_t i = 1; SGGetIndChannel(uint32_t(grabber), i, &c, &t) == noErr; ++i) out.push_back(c);
    return out;
  }
};

TEST_F(SettingsHost, SettingsRoundTripByteForByteAndRenameTheChannels) {
  Load();
  Object g = Full();
  auto first = Get(g, "Settings");
  ASSERT_TRUE(first);
  const int32_t video = Int(g, "VideoChannelHandle"), audio = Int(g, "AudioChannelHandle");
  // Both channels are changed after the snapshot, so that applying it later has something to undo;
  // the assertion below on the two strings proves that the changes show in the settings.
  ASSERT_EQ(SGSetVideoCompressorType(uint32_t(video), FourCC("raw ")), noErr);
  ASSERT_EQ(SGSetSoundInputRate(uint32_t(audio), Fixed(22050u << 16)), noErr);
  auto changed = Get(g, "Settings");
  ASSERT_NE(changed, first);

  pt::clear_calls();
  Set(g, "Settings", *first);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(pt::count_calls("SGSetSettings"), 1);
  EXPECT_EQ(Get(g, "Settings"), first);
  auto now = ChannelsOf(Int(g, "SequenceGrabberHandle"));
  ASSERT_EQ(now.size(), 2u);
  // Applying whole-grabber settings replaces the channels, so the handles held before are stale.
  // The plug-in has to report the new ones, in the grabber's order: video first, then sound.
  EXPECT_EQ(uint32_t(Int(g, "VideoChannelHandle")), now[0]);
  EXPECT_EQ(uint32_t(Int(g, "AudioChannelHandle")), now[1]);
  EXPECT_NE(Int(g, "VideoChannelHandle"), video);
  EXPECT_EQ(Double(g, "AudioInputRate"), 44100.0);

  // The channel strings round-trip on the same channels.
  auto videoSettings = Get(g, "VideoSettings"), audioSettings = Get(g, "AudioSettings");
  ASSERT_TRUE(videoSettings && audioSettings);
  const int32_t v2 = Int(g, "VideoChannelHandle");
  // The compressor is changed again so that the restore is not a no-op. Unlike the whole-grabber
  // settings above, channel settings are applied in place and the handle must stay the same.
  ASSERT_EQ(SGSetVideoCompressorType(uint32_t(v2), FourCC("2vuy")), noErr);
  Set(g, "VideoSettings", *videoSettings);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(Int(g, "VideoChannelHandle"), v2);
  EXPECT_EQ(Get(g, "VideoSettings"), videoSettings);
  Set(g, "AudioSettings", *audioSettings);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(Get(g, "AudioSettings"), audioSettings);
}

TEST_F(SettingsHost, EmptyNilAndMalformedStringsApplyNothing) {
  Load();
  Object g = Full();
  const auto before = Get(g, "Settings");
  const int32_t video = Int(g, "VideoChannelHandle"), audio = Int(g, "AudioChannelHandle");
  // Four ways to break the atom sizes: a size of 7, less than the 8 bytes that size and type take;
  // a size of 12 with 8 bytes present; good settings short of their last byte; and good settings
  // with one byte too many. The explicit length of 8 keeps the leading zeros from ending the
  // string.
  const std::string malformed[] = {std::string("\0\0\0\x07junk", 8), std::string("\0\0\0\x0Cjunk", 8),
                                   before->substr(0, before->size() - 1), *before + "x"};
  for (const char* property : {"Settings", "VideoSettings", "AudioSettings"}) {
    SCOPED_TRACE(property);
    pt::clear_calls();
    rt->set(g, property, Value{});
    EXPECT_EQ(LastError(g), -1);
    Set(g, property, "");
    EXPECT_EQ(LastError(g), -1);
    for (auto& bytes : malformed) {
      Set(g, property, bytes);
      EXPECT_EQ(LastError(g), -1);
    }
    // Neither count can be negative, so a zero sum means that neither routine was called: the
    // strings were turned down before they reached the grabber.
    EXPECT_EQ(pt::count_calls("SGSetSettings") + pt::count_calls("SGSetChannelSettings"), 0);
    EXPECT_EQ(pt::count_calls("SGGetIndChannel"), 0);  // nothing re-read either
  }
  // Well-formed atoms with a value the grabber refuses: its code, and re-read channels.
  std::string bad("\0\0\0\x0C" "cmprzzzz", 12);
  // The size of 12 covers 4 bytes of size, 4 of type and 4 of value, so the string passes the
  // shape check and reaches the grabber. The literal is in two pieces because the "c" of "cmpr"
  // would otherwise be read as another digit of the hex escape.
  Set(g, "VideoSettings", bad);
  EXPECT_EQ(LastError(g), paramErr);
  // The last pass of the loop left this count at zero, so what is counted here comes after it: a
  // refused value still causes a re-read, unlike a malformed string.
  EXPECT_GT(pt::count_calls("SGGetIndChannel"), 0);
  EXPECT_EQ(Get(g, "Settings"), before);
  EXPECT_EQ(Int(g, "VideoChannelHandle"), video);
  EXPECT_EQ(Int(g, "AudioChannelHandle"), audio);

  // The grabber goes on capturing after all of it.
  int frames = 0;
  rt->on_event(g, "NewFrame", [&] { ++frames; });
  Call(g, "StartPreview");
  rt->run_for(300ms);
  EXPECT_GT(frames, 0);
  Call(g, "Stop");

  // Without a grabber or a channel: nil and -1.
  Object bare = rt->make("CapvoxKTZ");
  for (const char* property : {"Settings", "VideoSettings", "AudioSettings"}) {
    EXPECT_FALSE(Get(bare, property));
    EXPECT_EQ(LastError(bare), -1);
    Set(bare, property, *before);
    EXPECT_EQ(LastError(bare), -1);
  }
  // A grabber with no channels has empty settings: nil, although the call succeeded.
  Call(bare, "InitGrabber");
  EXPECT_FALSE(Get(bare, "Settings"));
  EXPECT_EQ(LastError(bare), 0);
  Call(bare, "Close");
}

TEST_F(SettingsHost, SettingsThatCannotBeFlattenedAreNotReportedAsEmpty) {
  Load();
  Object g = Full();
  // Nil alone would read as "no settings" (as a grabber without channels has): the
  // reason is in LastError, and nothing is left alive.
  for (const char* routine : {"PutUserDataIntoHandle", "NewHandle"})
    for (const char* property : {"Settings", "VideoSettings", "AudioSettings"}) {
      SCOPED_TRACE(testing::Message() << routine << " " << property);
      // The failure applies to one call, so the second read must succeed and set LastError back to
      // 0. The live count between them checks that the error path released its user data.
      pt::fail_next(routine, memFullErr);
      EXPECT_FALSE(Get(g, property));
      EXPECT_EQ(LastError(g), memFullErr);
      EXPECT_EQ(pt::live("userdata"), 0);
      EXPECT_TRUE(Get(g, property));
      EXPECT_EQ(LastError(g), 0);
    }
  Call(g, "Close");
}

TEST_F(SettingsHost, VideoSettingsEndTheDecompressionSequenceEvenWhenNothingApplies) {
  Load();
  Object g = Full();
  Call(g, "StartPreview");
  rt->run_for(300ms);
  ASSERT_EQ(pt::live("sequence"), 1);
  Set(g, "AudioSettings", "");
  EXPECT_EQ(pt::live("sequence"), 1);
  Set(g, "Settings", "");
  EXPECT_EQ(pt::live("sequence"), 1);
  // No time passes between these sets, so no frame can begin a new sequence and hide the end of
  // the old one. The two properties that must leave it alone come first.
  Set(g, "VideoSettings", "");
  EXPECT_EQ(pt::live("sequence"), 0);
  // The next frame begins a new one, at the size the applied settings give.
  rt->run_for(300ms);
  EXPECT_EQ(pt::live("sequence"), 1);
  Call(g, "Stop");
}

TEST_F(SettingsHost, SettingsWithoutSoundLeaveNoAudioChannel) {
  Load();
  Object g = VideoGrabber();
  // Taken before InitSound, so these settings describe a video channel and no sound channel.
  const auto videoOnly = Get(g, "Settings");
  Call(g, "InitSound");
  ASSERT_NE(Int(g, "AudioChannelHandle"), 0);
  Set(g, "Settings", *videoOnly);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(Int(g, "AudioChannelHandle"), 0);
  EXPECT_NE(Int(g, "VideoChannelHandle"), 0);
  EXPECT_EQ(Double(g, "AudioInputRate"), 0.0);
  // This is the error of the AudioInputRate read just above, not of the Set, which succeeded.
  EXPECT_EQ(LastError(g), -1);
  EXPECT_FALSE(Get(g, "AudioSettings"));
}

TEST_F(SettingsHost, OnlyTheFirstTenChannelsAreReRead) {
  Load();
  Object g = VideoGrabber(0);
  Call(g, "InitSound");
  for (int i = 0; i < 10; ++i) Call(g, "InitVideo");  // sound first, then ten video channels
  const auto twelve = Get(g, "Settings");
  const auto before = ChannelsOf(Int(g, "SequenceGrabberHandle"));
  ASSERT_EQ(before.size(), 12u);
  pt::clear_calls();
  Set(g, "Settings", *twelve);
  EXPECT_EQ(LastError(g), 0);
  // With twelve channels present, ten calls mean that the walk stopped at its limit and not at an
  // error from the grabber.
  EXPECT_EQ(pt::count_calls("SGGetIndChannel"), 10);
  const auto now = ChannelsOf(Int(g, "SequenceGrabberHandle"));
  ASSERT_EQ(now.size(), 12u);
  // Index 2 is the sound channel; the video channels at 1 and 3 to 10 replace each
  // other; 11 and 12 are never looked at.
  EXPECT_EQ(uint32_t(Int(g, "AudioChannelHandle")), now[1]);
  // Index 10 is now[9], the last video channel the walk reaches, and the last one found wins.
  EXPECT_EQ(uint32_t(Int(g, "VideoChannelHandle")), now[9]);
}

// The dialog sees the flag, the grabber detached from any port, and frames going on.
TEST_F(SettingsHost, DialogCancelledAndAcceptedRestoreThePorts) {
  Load();
  Object g = Full();
  int frames = 0;
  rt->on_event(g, "NewFrame", [&] { ++frames; });
  Call(g, "StartPreview");
  rt->run_for(200ms);
  const uint32_t grabber = uint32_t(Int(g, "SequenceGrabberHandle"));
  CGrafPtr grabberPort = nullptr, port = nullptr;
  GDHandle dev = nullptr;
  SGGetGWorld(grabber, &grabberPort, nullptr);
  CapvoxQD_GetGWorld(&port, &dev);

  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    bool openInside = false;
    int framesInside = 0;
    pt::set_settings_dialog_handler([&](pt::SettingsDialog& d) {
      openInside = Bool(g, "SettingsDialogOpen");
      const int before = frames;
      for (int i = 0; i < 5; ++i) {
        pt::advance_clock(100ms);
        d.idle();
      }
      framesInside = frames - before;
      d.frame_rate = 10 << 16;
      return accept;
    });
    Call(g, "AskVideoSettings");
    EXPECT_EQ(LastError(g), accept ? 0 : userCanceledErr);
    EXPECT_TRUE(openInside);
    EXPECT_FALSE(Bool(g, "SettingsDialogOpen"));
    EXPECT_GT(framesInside, 0);
    Fixed rate = 0;
    SGGetFrameRate(uint32_t(Int(g, "VideoChannelHandle")), &rate);
    EXPECT_EQ(rate, accept ? 10 << 16 : 30 << 16);  // cancelled: the camera's own 30
    CGrafPtr afterGrabber = nullptr, afterPort = nullptr;
    SGGetGWorld(grabber, &afterGrabber, nullptr);
    CapvoxQD_GetGWorld(&afterPort, nullptr);
    EXPECT_EQ(afterGrabber, grabberPort);
    EXPECT_EQ(afterPort, port);
    // The dialog detached the grabber from its port before it opened.
    auto sets = pt::calls_of("SGSetGWorld");
    ASSERT_GE(sets.size(), 2u);
    EXPECT_EQ(sets[sets.size() - 2].values, (std::vector<int64_t>{grabber, 0, 0}));
  }
  // Frames go on after the dialog, through a new decompression sequence.
  const int after = frames;
  rt->run_for(300ms);
  EXPECT_GT(frames, after);

  pt::set_settings_dialog_handler([&](pt::SettingsDialog& d) {
    EXPECT_EQ(d.channel_type, SoundMediaType);
    d.num_channels = 2;
    return true;
  });
  Call(g, "Stop");
  Call(g, "AskAudioSettings");
  EXPECT_EQ(LastError(g), 0);
  std::vector<Value> args{0, 0, Value{}};
  rt->call(g, "GetAudioInputParameters", args);
  EXPECT_EQ(std::get<int32_t>(args[1]), 2);
}

TEST_F(SettingsHost, DialogWithoutHandlerOrChannelShowsNothing) {
  Load();
  Object g = VideoGrabber();
  pt::clear_calls();
  Call(g, "AskVideoSettings");
  // With no handler installed the platform answers as if the user had cancelled.
  EXPECT_EQ(LastError(g), userCanceledErr);
  EXPECT_FALSE(Bool(g, "SettingsDialogOpen"));
  bool opened = false;
  pt::set_settings_dialog_handler([&](pt::SettingsDialog&) { return opened = true; });
  // A handler that would accept is installed by now, so the flag staying false shows that the call
  // gave up before any dialog opened.
  Call(g, "AskAudioSettings");  // no sound channel
  EXPECT_EQ(LastError(g), -1);
  EXPECT_FALSE(opened);
  Object bare = rt->make("CapvoxKTZ");
  Call(bare, "AskVideoSettings");
  EXPECT_EQ(LastError(bare), -1);
  EXPECT_FALSE(opened);
}

TEST_F(SettingsHost, HostCodeClosingTheGrabberInsideTheDialog) {
  Load();
  Object g = Full();
  rt->on_event(g, "NewFrame", [&] { Call(g, "Close"); });
  Call(g, "StartPreview");
  pt::set_settings_dialog_handler([&](pt::SettingsDialog& d) {
    // Idling goes on after a frame has closed the grabber, so the dialog's later idle calls and
    // the code that runs when AskVideoSettings resumes must cope with a grabber that is gone.
    for (int i = 0; i < 5; ++i) {
      pt::advance_clock(100ms);
      d.idle();
    }
    return true;
  });
  Call(g, "AskVideoSettings");
  EXPECT_EQ(Int(g, "SequenceGrabberHandle"), 0);
  EXPECT_FALSE(Bool(g, "SettingsDialogOpen"));
}

}  // namespace
}  // namespace grabber_test
