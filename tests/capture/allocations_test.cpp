// After the first frame, neither the grabber's delivery nor a decompression sequence
// allocates: every operator new of this program is counted.
#include "fixture.h"
#include "jpeg.h"

#include <platform/movies.h>

#include <turbojpeg.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <new>

namespace {
// Atomic because threads other than the test's may allocate. It is constant-initialised, so it
// already works for allocations made before main.
std::atomic<long> g_news{0};
}

// Replaces the global operator for the whole program. The memory comes from malloc, since using
// new here would call itself. Zero bytes are asked for as one, because malloc(0) may return null
// and this form must never do so.
void* operator new(size_t n) {
  ++g_news;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array counts once, not twice.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  ++g_news;
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The four deletes all use free, the partner of the malloc above; the sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Allocations = CaptureTest;

struct Last {
  int64_t calls = 0;
  int32_t len = 0;
};
// Allocates nothing itself, so that it adds nothing to the count. It ignores the channel, so
// `calls` counts sound blocks as well as frames.
OSErr Note(SGChannel, Ptr, int32_t len, int32_t*, intptr_t, TimeValue, int16_t, intptr_t ref) {
  auto* l = reinterpret_cast<Last*>(ref);
  ++l->calls;
  l->len = len;
  return noErr;
}

TEST_F(Allocations, NoneWhileDeliveringOrDecoding) {
  for (OSType type : {FourCC("jpeg"), FourCC("raw "), FourCC("2vuy")}) {
    SCOPED_TRACE(type);
    pt::set_call_log(false);  // the log itself grows with every call
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    NewChannel(s, SoundMediaType);
    ASSERT_EQ(SGSetVideoCompressorType(v, type), noErr);
    Last last;
    ASSERT_EQ(SGSetDataProc(s, Note, reinterpret_cast<intptr_t>(&last)), noErr);
    ASSERT_EQ(SGStartRecord(s), noErr);
    // A warm-up before the count is read: buffers made for the first frames are not held against
    // the steady state.
    Run(s, 200ms);
    ASSERT_GT(last.calls, 0);
    long before = g_news;
    Run(s, 2s);
    EXPECT_EQ(g_news - before, 0);
    // Guards against a zero count that only means nothing was delivered. `calls` also includes the
    // warm-up.
    EXPECT_GT(last.calls, 30);

    // One frame, decoded again and again: whole, scaled down, and clipped by the port.
    std::vector<uint8_t> frame;
    // Collector stores what it is given and so allocates; it takes over only once the counted
    // stretch has ended.
    Collector col;
    ASSERT_EQ(SGSetDataProc(s, Collect, reinterpret_cast<intptr_t>(&col)), noErr);
    Run(s, 100ms);
    ASSERT_FALSE(col.of(v).empty());
    frame = col.of(v).back().data;
    // Read while the channel is still open; the decoding below needs only this copy and `frame`.
    ImageDescription d = Description(v);
    CloseComponent(s);
    // Rect is top, left, bottom, right. The last one is 290 + 30 = 320 wide and 220 + 20 = 240
    // high, hanging out of the port by 30 columns on the left and 20 rows above.
    for (Rect dst : {Rect{0, 0, 240, 320}, Rect{0, 0, 100, 150}, Rect{-20, -30, 220, 290}}) {
      GWorldPtr g = NewGWorld(320, 240);
      ImageSequence seq = 0;
      ASSERT_EQ(BeginSequence(d, g, dst, &seq), noErr);
      Ptr p = reinterpret_cast<Ptr>(frame.data());
      // The sequence's first frame may set up its scratch memory, so it is decoded before the
      // count is read.
      ASSERT_EQ(DecompressSequenceFrameS(seq, p, int32_t(frame.size()), 0, nullptr, nullptr), noErr);
      before = g_news;
      for (int i = 0; i < 10; ++i)
        ASSERT_EQ(DecompressSequenceFrameS(seq, p, int32_t(frame.size()), 0, nullptr, nullptr), noErr);
      EXPECT_EQ(g_news - before, 0) << dst.left;
      CDSequenceEnd(seq);
    }
  }
}

// Camera frames of every subsampling, into destinations that take each way of decoding.
TEST_F(Allocations, NoneWhileDecodingAnySubsampling) {
  pt::set_call_log(false);
  for (int sub : {TJSAMP_444, TJSAMP_422, TJSAMP_420, TJSAMP_GRAY}) {
    std::vector<uint8_t> jpeg = capture_test::Jpeg(640, 360, sub, pt::kColourBars, 85, 1);
    ASSERT_FALSE(jpeg.empty());
    const ImageDescription d = capture_test::JpegDescription(640, 360);
    // From 640 x 360 these are 1/2 across and 2/3 down, an uneven reduction, the full size cut off
    // by the 320 x 240 port, and a rectangle clipped at the top left.
    for (Rect dst : {Rect{0, 0, 240, 320}, Rect{0, 0, 150, 250}, Rect{0, 0, 360, 640}, Rect{-20, -30, 220, 290}}) {
      SCOPED_TRACE(testing::Message() << "subsampling " << sub << ", width " << dst.right - dst.left);
      GWorldPtr g = NewGWorld(320, 240);
      ImageSequence seq = 0;
      ASSERT_EQ(BeginSequence(d, g, dst, &seq), noErr);
      Ptr p = reinterpret_cast<Ptr>(jpeg.data());
      ASSERT_EQ(DecompressSequenceFrameS(seq, p, int32_t(jpeg.size()), 0, nullptr, nullptr), noErr);
      const long before = g_news;
      for (int i = 0; i < 5; ++i)
        ASSERT_EQ(DecompressSequenceFrameS(seq, p, int32_t(jpeg.size()), 0, nullptr, nullptr), noErr);
      EXPECT_EQ(g_news - before, 0);
      CDSequenceEnd(seq);
    }
  }
}

}  // namespace

// Recording to a movie allocates only when a sample table (or the journal's buffer)
// outgrows its capacity: a handful of times over minutes, never once per frame.
TEST_F(Allocations, RecordingGrowsOnlyItsSampleTables) {
  pt::set_call_log(false);
  char tmpl[] = "/tmp/capvox-alloc-XXXXXX";
  // mkdtemp writes the folder's real name into `tmpl`, which therefore has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string movie = std::string(tmpl) + "/rec.mov";
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  NewChannel(s, SoundMediaType);
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath(movie.c_str(), &spec), noErr);
  ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 2s);
  long before = g_news;
  Run(s, 30s);  // 450 frames and 300 sound blocks
  const long over30s = g_news - before;
  before = g_news;
  Run(s, 60s);
  const long over60s = g_news - before;
  // At 15 frames a second a table holds 30 samples after the warm-up, 480 after this stretch and
  // 1380 after the next. If it doubled each time, that would take about four steps and then two,
  // while one allocation per frame would give 450.
  EXPECT_LE(over30s, 8);
  EXPECT_LE(over60s, 8) << "growth is geometric, so twice the frames add a step or two";
  CloseComponent(s);
  std::filesystem::remove_all(tmpl);
}
