// Fault injection across the capture routines: every routine answers an injected fault
// with its code, and a run that meets one at any point ends cleanly with nothing live.
#include "fixture.h"

#include <set>

namespace {

constexpr int32_t kCode = -4242;
constexpr int32_t kNoValue = 1;  // a routine that returns an object returned none
// Releases and pure computations only log their calls.
const std::set<std::string> kNeverFail = {"CloseComponent", "CDSequenceEnd", "RectMatrix", "DisposeHandle",
                                          "GetHandleSize"};

struct Scenario {
  explicit Scenario(GWorldPtr g) : gw(g) {}
  GWorldPtr gw = nullptr;
  SeqGrabComponent s = 0;
  ImageSequence seq = 0;
  std::vector<Handle> handles;
  Collector col;

  int32_t Run() {
#define STEP(call) \
  if (int32_t r_ = (call)) return r_
#define VALUE(x, call) \
  if (!((x) = (call))) return kNoValue
    ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
    Component comp;
    VALUE(comp, FindNextComponent(0, &d));
    VALUE(s, OpenComponent(comp));
    STEP(SGInitialize(s));
    SGChannel v = 0, a = 0;
    STEP(SGNewChannel(s, VideoMediaType, &v));
    STEP(SGNewChannel(s, SoundMediaType, &a));
    STEP(SGSetVideoCompressorType(v, FourCC("jpeg")));
    Rect bounds{0, 0, 120, 160};
    STEP(SGSetChannelBounds(v, &bounds));
    STEP(SGSetFrameRate(v, 15 << 16));
    STEP(SGSetChannelUsage(v, seqGrabRecordUsage));
    STEP(SGSetChannelUsage(a, seqGrabRecordUsage | seqGrabPreviewUsage));
    STEP(SGSetChannelVolume(a, 16));
    Handle rates;
    VALUE(rates, NewHandleClear(20));
    handles.push_back(rates);
    for (int i = 0; i < 5; ++i) reinterpret_cast<Fixed*>(*rates)[i] = (8000 + 4000 * i) << 16;
    STEP(SGSetAdditionalSoundRates(a, rates));
    STEP(SGSetGWorld(s, gw, nullptr));
    STEP(SGSetDataProc(s, Collect, reinterpret_cast<intptr_t>(&col)));
    STEP(SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie));
    STEP(SGStartRecord(s));
    pt::advance_clock(200ms);
    STEP(SGIdle(s));
    STEP(SGStop(s));
    VideoDigitizerComponent vd;
    VALUE(vd, SGGetVideoDigitizerComponent(v));
    uint16_t level = 40000;
    STEP(VDSetContrast(vd, &level));
    STEP(VDGetContrast(vd, &level));
    Fixed g1, g2, g3;
    STEP(VDGetInputGammaValue(vd, &g1, &g2, &g3));
    STEP(VDSetInputGammaValue(vd, g1, 70000, g3));
    Handle desc;
    VALUE(desc, NewHandle(0));
    handles.push_back(desc);
    STEP(SGGetChannelSampleDescription(v, desc));
    Rect src{0, 0, 120, 160}, dst{0, 0, 240, 320};
    MatrixRecord m;
    RectMatrix(&m, &src, &dst);
    STEP(DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(desc), gw, nullptr, nullptr, &m,
                                 srcCopy, nullptr, 0, codecNormalQuality, bestSpeedCodec));
    auto frames = col.of(v);
    if (frames.empty()) return kNoValue;
    STEP(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(frames.back().data.data()),
                                  int32_t(frames.back().data.size()), 0, nullptr, nullptr));
    return 0;
#undef STEP
#undef VALUE
  }

  void CleanUp() {
    pt::clear_faults();
    if (seq) CDSequenceEnd(seq);
    for (Handle h : handles) DisposeHandle(h);
    if (s) {
      EXPECT_EQ(CloseComponent(s), noErr);
    }
    seq = 0, s = 0;
    handles.clear();
    col.got.clear();
  }
};

class Faults : public CaptureTest {
 protected:
  // Every kind of object the capture routines make or lend.
  static void ExpectNothingLive() {
    for (const char* kind : {"component", "channel", "sequence", "handle"}) EXPECT_EQ(pt::live(kind), 0) << kind;
  }
  void Fresh() {
    pt::reset();
    pt::use_virtual_clock(true);
  }
};

TEST_F(Faults, AFaultAtAnyCallEndsCleanly) {
  GWorldPtr gw = NewGWorld(320, 240);
  Scenario clean(gw);
  Fresh();
  ASSERT_EQ(clean.Run(), 0);
  int failable = 0;
  for (auto& c : pt::calls()) failable += !kNeverFail.count(c.name);
  clean.CleanUp();
  ExpectNothingLive();

  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE(k);
    Fresh();
    Scenario sc(gw);
    pt::fail_kth_call(k, kCode);
    int32_t r = sc.Run();
    bool fired = pt::faults_fired() > 0;
    sc.CleanUp();
    ExpectNothingLive();
    if (!fired) {
      EXPECT_EQ(r, 0);
      break;
    }
    // Either the routine that met the fault answered with its code, or it returned
    // no object; a fault inside the idle call may also cost only that frame.
    EXPECT_TRUE(r == kCode || r == kNoValue || r == 0) << r;
  }
  EXPECT_EQ(k - 1, failable);  // the sweep reached every call of the run
}

TEST_F(Faults, EveryRoutineAnswersAPersistentFaultWithItsCode) {
  GWorldPtr gw = NewGWorld(320, 240);
  Fresh();
  Scenario clean(gw);
  ASSERT_EQ(clean.Run(), 0);
  std::set<std::string> routines;
  for (auto& c : pt::calls()) routines.insert(c.name);
  clean.CleanUp();
  // Routines that return objects answer with none; the rest with the code itself.
  const std::set<std::string> objects = {"FindNextComponent", "OpenComponent", "NewHandle", "NewHandleClear",
                                         "SGGetVideoDigitizerComponent"};
  int tried = 0;
  for (const std::string& name : routines) {
    if (kNeverFail.count(name)) continue;
    SCOPED_TRACE(name);
    Fresh();
    Scenario sc(gw);
    pt::fail_next(name, kCode, -1);
    int32_t r = sc.Run();
    int fired = pt::faults_fired();
    sc.CleanUp();
    ExpectNothingLive();
    if (!fired) continue;  // reached only through a routine that failed first
    ++tried;
    EXPECT_EQ(r, objects.count(name) ? kNoValue : kCode);
  }
  EXPECT_GT(tried, 25);
}

}  // namespace
