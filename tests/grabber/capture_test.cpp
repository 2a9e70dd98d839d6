// Starting and stopping: with a video channel frames flow to the data procedure, with
// only a sound channel the platform previews on its own.
#include "host_fixture.h"

namespace grabber_test {
namespace {

using Capture = HostTest;

std::vector<std::string> Names(const std::vector<pt::Call>& calls, std::initializer_list<const char*> of) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    for (const char* n : of)
      if (c.name == n) out.push_back(c.name);
  return out;
}

TEST_F(Capture, WithVideoPreviewRecordsNothingAndFeedsTheDataProcedure) {
  Load();
  Object g = VideoGrabber(160, 120);
  const int64_t grabber = uint32_t(Int(g, "SequenceGrabberHandle"));
  int fired = 0;
  rt->on_event(g, "NewFrame", [&] { ++fired; });
  pt::clear_calls();
  Call(g, "StartPreview");
  EXPECT_EQ(LastError(g), 0);
  EXPECT_TRUE(Bool(g, "Previewing"));
  EXPECT_FALSE(Bool(g, "Recording"));
  const std::initializer_list<const char*> arming = {"SGSetDataProc", "SGSetGWorld", "SGSetDataRef",
                                                     "SGStartRecord", "SGStartPreview", "SGStop"};
  EXPECT_EQ(Names(pt::calls(), arming),
            (std::vector<std::string>{"SGSetDataProc", "SGSetGWorld", "SGSetDataRef", "SGStartRecord"}));
  const auto ref = pt::calls_of("SGSetDataRef").at(0).values;
  EXPECT_EQ(ref, (std::vector<int64_t>{grabber, 0, 0, seqGrabDontMakeMovie}));
  EXPECT_NE(pt::calls_of("SGSetDataProc").at(0).values.at(1), 0);
  rt->run_for(500ms);
  EXPECT_GT(fired, 0);

  // Stop takes the data procedure away first, then re-arms it for the next start.
  pt::clear_calls();
  Call(g, "Stop");
  EXPECT_EQ(LastError(g), 0);  // SGSetDataRef's answer
  EXPECT_FALSE(Bool(g, "Previewing"));
  EXPECT_EQ(Names(pt::calls(), arming), (std::vector<std::string>{"SGSetDataProc", "SGStop", "SGSetDataProc",
                                                                  "SGSetGWorld", "SGSetDataRef"}));
  EXPECT_EQ(pt::calls_of("SGSetDataProc").at(0).values.at(1), 0);
  const int at = fired;
  rt->run_for(300ms);
  EXPECT_EQ(fired, at);

  // StartRecord after Stop: the re-armed procedure gets the frames, no movie is made.
  Call(g, "StartRecord");
  EXPECT_EQ(LastError(g), 0);
  EXPECT_TRUE(Bool(g, "Recording"));
  EXPECT_FALSE(Bool(g, "Previewing"));
  rt->run_for(300ms);
  EXPECT_GT(fired, at);
  EXPECT_EQ(pt::live("file"), 0);
  Call(g, "Close");
}

TEST_F(Capture, WithOnlySoundThePlatformPreviews) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  Call(g, "InitSound");
  pt::clear_calls();
  Call(g, "StartPreview");
  EXPECT_EQ(LastError(g), 0);
  EXPECT_TRUE(Bool(g, "Previewing"));
  EXPECT_EQ(pt::count_calls("SGStartPreview"), 1);
  EXPECT_EQ(pt::count_calls("SGStartRecord"), 0);
  EXPECT_EQ(pt::count_calls("SGSetDataProc"), 0);

  Call(g, "Stop");
  EXPECT_EQ(pt::count_calls("SGStop"), 1);
  EXPECT_EQ(LastError(g), -1);  // nothing to re-arm without a video channel
  EXPECT_FALSE(Bool(g, "Previewing"));
  EXPECT_EQ(pt::count_calls("SGSetDataProc"), 0);
  Call(g, "Close");
}

TEST_F(Capture, FailuresLeaveTheModeAndStopAlwaysEndsIt) {
  Load();
  Object g = VideoGrabber(0);
  pt::fail_next("SGStartRecord", cantDoThatInCurrentMode);
  Call(g, "StartPreview");
  EXPECT_EQ(LastError(g), cantDoThatInCurrentMode);
  EXPECT_FALSE(Bool(g, "Previewing"));
  pt::fail_next("SGStartRecord", -108);
  Call(g, "StartRecord");
  EXPECT_EQ(LastError(g), -108);
  EXPECT_FALSE(Bool(g, "Recording"));

  Call(g, "StartRecord");
  ASSERT_TRUE(Bool(g, "Recording"));
  pt::fail_next("SGStop", -50);
  Call(g, "Stop");
  EXPECT_FALSE(Bool(g, "Recording"));
  EXPECT_EQ(pt::count_calls("SGSetDataRef"), 2);  // still re-armed
  Call(g, "Close");
}

TEST_F(Capture, APreviewEndedWithoutStopIsStillReportedUnderTheNextGrabber) {
  Load();
  Object g = VideoGrabber(0);
  Call(g, "StartPreview");
  ASSERT_TRUE(Bool(g, "Previewing"));
  Call(g, "InitGrabber");
  EXPECT_NE(Int(g, "SequenceGrabberHandle"), 0);
  EXPECT_TRUE(Bool(g, "Previewing"));  // the mode is only changed by starts and Stop
  Call(g, "Close");
  EXPECT_FALSE(Bool(g, "Previewing"));  // no grabber
}

}  // namespace
}  // namespace grabber_test
