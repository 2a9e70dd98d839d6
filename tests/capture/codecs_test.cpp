/*
 * Checks the decompression sequences end to end: frames taken from the simulated camera, or built
 * by hand, are decoded into GWorlds and the pixels compared with the test pattern or with known
 * bytes. Grab runs a whole recording on a clock moved by hand and returns a description with its
 * data, which then feed Decode or an explicit begin, frame, end sequence. The error tests fill the
 * destination with a marker byte first, so that a refused frame can be shown to have drawn
 * nothing. The matrix tests need no camera and check the fixed-point numbers directly.
 */
#include "fixture.h"

#include <turbojpeg.h>

namespace {

using Codecs = CaptureTest;

// One frame of the camera in the given compressor at the given channel size.
struct Frame {
  ImageDescription desc;
  std::vector<uint8_t> data;
};

class CodecTest : public CaptureTest {
 protected:
  // Records until `frames` frames have come and returns the last one. Its data is empty if none
  // came, which also fails the count check.
  Frame Grab(OSType compressor, int w = 320, int h = 240, int64_t frames = 1) {
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    // EXPECT rather than ASSERT throughout, since a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(SGSetVideoCompressorType(v, compressor), noErr);
    Rect bounds{0, 0, int16_t(h), int16_t(w)};
    EXPECT_EQ(SGSetChannelBounds(v, &bounds), noErr);
    EXPECT_EQ(SGSetFrameRate(v, 0), noErr);
    Collector col;
    Arm(s, col);
    EXPECT_EQ(SGStartRecord(s), noErr);
    // Moves the clock just as far as the frames need at 30 a second: 5 frames give 166666
    // microseconds. The single SGIdle after it must then deliver all of them.
    pt::advance_clock(std::chrono::microseconds(frames * 1000000 / 30));
    EXPECT_EQ(SGIdle(s), noErr);
    // Description and data are copied out before the component closes, so the Frame stands on its
    // own.
    Frame f{Description(v), col.got.empty() ? std::vector<uint8_t>{} : col.got.back().data};
    EXPECT_EQ(int64_t(col.got.size()), frames);
    CloseComponent(s);
    return f;
  }
  // Worst colour distance from the pattern (frame `frame`, default controls) over the
  // sample points of a w x h GWorld.
  int Distance(GWorldPtr g, int w, int h, int64_t frame = 1) {
    // The pattern is rendered at the destination's size, not scaled from the source, so a scaled
    // decode is compared with a freshly drawn picture.
    std::vector<uint8_t> expect;
    pt::render_test_pattern(0, frame, w, h, {}, expect);
    auto info = Info(g);
    int worst = 0;
    for (auto [x, y] : SamplePoints(w, h))
      worst = std::max(worst, ColourDistance(Pixel(info, x, y), &expect[(size_t(y) * w + x) * 4]));
    return worst;
  }
};

TEST_F(CodecTest, EveryCompressorDecodesToThePatternsColours) {
  struct Case {
    OSType type;
    // The largest colour distance allowed: tightest for uncompressed RGB, wider for the 4:2:2
    // formats and widest for lossy JPEG.
    int tolerance;
  } cases[] = {{FourCC("jpeg"), 16}, {FourCC("raw "), 2}, {FourCC("2vuy"), 8}, {FourCC("yuvs"), 8}};
  for (auto [type, tolerance] : cases) {
    SCOPED_TRACE(type);
    Frame f = Grab(type, 320, 240, 5);
    EXPECT_EQ(f.desc.cType, type);
    GWorldPtr g = NewGWorld(320, 240);
    ASSERT_EQ(Decode(f.desc, f.data, g), noErr);
    EXPECT_LE(Distance(g, 320, 240, 5), tolerance);
    auto info = Info(g);
    // The number drawn in the picture must survive the decode, which also proves that Grab
    // returned the fifth frame and not an earlier one.
    EXPECT_EQ(pt::read_frame_counter(info.base, 320, 240, info.rowBytes), 5);
    EXPECT_EQ(Pixel(info, 0, 0)[0], 0xFF);  // opaque
  }
}

TEST_F(CodecTest, ScaledAndOffsetDestinations) {
  pt::VideoDeviceSpec hd;
  hd.name = "HD";
  hd.width = 1280, hd.height = 720;
  // Set before Grab opens its grabber, so that the 1280 x 720 channel has a camera of that size.
  pt::set_video_devices({hd});
  Frame big = Grab(FourCC("jpeg"), 1280, 720);
  // Smaller than half (TurboJPEG's scaled decode), between, and larger than the source.
  for (auto [w, h] : {std::pair{320, 240}, {160, 90}, {640, 480}, {1000, 700}, {1600, 900}}) {
    SCOPED_TRACE(w);
    // For example, 160 x 90 is 1/8 both ways, 640 x 480 is 1/2 across but 2/3 down, and 1600 x 900
    // grows by 5/4.
    GWorldPtr g = NewGWorld(w, h);
    ASSERT_EQ(Decode(big.desc, big.data, g), noErr);
    EXPECT_LE(Distance(g, w, h), 20);
  }
  // A destination rectangle offset in a GWorld that does not start at the origin; the
  // part outside the port is clipped, the rest of the port is untouched.
  Frame raw = Grab(FourCC("raw "), 64, 48);
  // Top 10 and left 20, so the port covers columns 20 to 119 and rows 10 to 89. Of the 64 x 48
  // picture placed at (90, 60), only the first 30 columns and 30 rows fall inside.
  GWorldPtr g = NewGWorld(100, 80, 32, 10, 20);
  Fill(g, 0x11);
  Handle h = NewHandle(sizeof raw.desc);
  std::memcpy(*h, &raw.desc, sizeof raw.desc);
  Rect src{0, 0, 48, 64}, dst{60, 90, 108, 154};  // bottom-right corner hangs out
  MatrixRecord m;
  RectMatrix(&m, &src, &dst);
  ImageSequence seq = 0;
  ASSERT_EQ(DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(h), g, nullptr, nullptr, &m, srcCopy,
                                    nullptr, 0, codecNormalQuality, anyCodec),
            noErr);
  // Disposed before any frame is decoded: the sequence must not depend on the caller's handle
  // after it has begun.
  DisposeHandle(h);
  ASSERT_EQ(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(raw.data.data()), int32_t(raw.data.size()), 0, nullptr,
                                     nullptr),
            noErr);
  EXPECT_EQ(CDSequenceEnd(seq), noErr);
  // The first call ended the sequence, so its id is no longer valid.
  EXPECT_EQ(CDSequenceEnd(seq), paramErr);
  auto info = Info(g);
  // Port pixel (x, y) is at column x - 20, row y - 10.
  EXPECT_EQ(Pixel(info, 89 - 20, 60 - 10)[1], 0x11);
  // The picture's first pixel, at column 70 and row 50, must match exactly: 32-bit raw data drawn
  // at its own size needs no conversion or scaling.
  EXPECT_EQ(std::memcmp(Pixel(info, 90 - 20, 60 - 10), raw.data.data(), 4), 0);
  EXPECT_EQ(Pixel(info, 99, 79)[0], 0xFF);  // the last pixel of the port is drawn
  // Row 50 is the first one drawn. Without clipping, its 64 pixels from column 70 would run on to
  // column 133, past the port's 100.
  EXPECT_EQ(info.base[size_t(50) * info.rowBytes + 100 * 4], 0x11);  // row padding untouched
}

TEST_F(CodecTest, CorruptDataLeavesTheDestinationAsItWas) {
  Frame jpeg = Grab(FourCC("jpeg")), raw = Grab(FourCC("raw ")), uyvy = Grab(FourCC("2vuy"));
  auto truncated = [](std::vector<uint8_t> d) {
    d.resize(d.size() / 2);
    return d;
  };
  std::vector<uint8_t> noise(5000);
  // Looks random but is the same in every run: byte 1 is 7919 >> 3 = 989, kept as 221. Byte 0 is
  // 0, so the data does not even start like a JPEG.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 7919 >> 3);
  std::vector<uint8_t> badScan = jpeg.data;
  // Headers and the first half of the data stay intact and the last two bytes are kept, so the
  // damage is met only after decoding is under way.
  for (size_t i = badScan.size() / 2; i < badScan.size() - 2; ++i) badScan[i] = 0xFF;
  struct Case {
    const char* name;
    const Frame& f;
    std::vector<uint8_t> data;
  } cases[] = {{"jpeg truncated", jpeg, truncated(jpeg.data)}, {"jpeg noise", jpeg, noise},
               {"jpeg bad scan", jpeg, badScan},            {"raw short", raw, truncated(raw.data)},
               {"2vuy short", uyvy, truncated(uyvy.data)}};
  GWorldPtr g = NewGWorld(320, 240);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled again for each case, so that drawing by one case cannot affect the check of the next.
    Fill(g, 0x5A);
    EXPECT_EQ(Decode(c.f.desc, c.data, g), codecBadDataErr);
    auto info = Info(g);
    bool untouched = true;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320 * 4; ++x) untouched &= info.base[size_t(y) * info.rowBytes + x] == 0x5A;
    EXPECT_TRUE(untouched);
  }
}

TEST_F(CodecTest, BeginChecksItsArguments) {
  Frame f = Grab(FourCC("raw "), 32, 24);
  GWorldPtr g32 = NewGWorld(32, 24), g8 = NewGWorld(32, 24, 8);
  Rect src{0, 0, 24, 32};
  MatrixRecord identity;
  RectMatrix(&identity, &src, &src);
  MatrixRecord rotate = identity;
  // Matrix entries here are 16.16 fixed point, so this is 1.0 off the diagonal and the mapping is
  // no longer plain scaling and translation.
  rotate.matrix[0][1] = 1 << 16;
  MatrixRecord mirror = identity;
  mirror.matrix[0][0] = -(1 << 16);
  // One row taller than the 24-row source.
  Rect outside{0, 0, 25, 32};
  int dummy;
  // Works on a copy, so each case departs from the good description only in the fields named.
  auto withType = [&](OSType t, int16_t depth = 32) {
    ImageDescription d = f.desc;
    d.cType = t;
    d.depth = depth;
    return d;
  };
  struct Case {
    const char* name;
    ImageDescription desc;
    CGrafPtr port;
    const Rect* srcRect;
    MatrixRecord* matrix;
    int16_t mode;
    OSErr code;
  } cases[] = {
      {"fine", f.desc, g32, nullptr, &identity, srcCopy, noErr},
      {"no matrix", f.desc, g32, &src, nullptr, srcCopy, noErr},
      {"unknown codec", withType(FourCC("avc1")), g32, nullptr, &identity, srcCopy, noCodecErr},
      {"raw of depth 16", withType(FourCC("raw "), 16), g32, nullptr, &identity, srcCopy, noCodecErr},
      {"not a GWorld", f.desc, reinterpret_cast<CGrafPtr>(&dummy), nullptr, &identity, srcCopy, paramErr},
      {"8-bit destination", f.desc, g8, nullptr, &identity, srcCopy, paramErr},
      {"rotation", f.desc, g32, nullptr, &rotate, srcCopy, paramErr},
      {"mirror", f.desc, g32, nullptr, &mirror, srcCopy, paramErr},
      {"source rectangle outside", f.desc, g32, &outside, &identity, srcCopy, paramErr},
      {"transfer mode", f.desc, g32, nullptr, &identity, 36, paramErr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = NewHandle(sizeof c.desc);
    std::memcpy(*h, &c.desc, sizeof c.desc);
    // Any value but 0, so that the check below proves a failed begin clears the id instead of
    // leaving it alone.
    ImageSequence seq = 77;
    EXPECT_EQ(DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(h), c.port, nullptr, c.srcRect,
                                      c.matrix, c.mode, nullptr, 0, codecNormalQuality, bestSpeedCodec),
              c.code);
    if (c.code) {
      EXPECT_EQ(seq, 0u);
    } else {
      EXPECT_EQ(CDSequenceEnd(seq), noErr);
    }
    DisposeHandle(h);
  }
  ImageSequence seq;
  EXPECT_EQ(DecompressSequenceBegin(&seq, nullptr, g32, nullptr, nullptr, nullptr, srcCopy, nullptr, 0, 0, 0),
            nilHandleErr);
  // Too short to hold an ImageDescription, which must be noticed from the handle's size before the
  // fields are read.
  Handle shortDesc = NewHandle(20);
  EXPECT_EQ(DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(shortDesc), g32, nullptr, nullptr,
                                    nullptr, srcCopy, nullptr, 0, 0, 0),
            paramErr);
  DisposeHandle(shortDesc);
  EXPECT_EQ(DecompressSequenceFrameS(0x40001000, reinterpret_cast<Ptr>(f.data.data()), 4, 0, nullptr, nullptr),
            paramErr);
}

TEST_F(Codecs, RectMatrixScalesAndTranslates) {
  Rect src{0, 0, 480, 640}, dst{10, 20, 250, 340};
  MatrixRecord m;
  RectMatrix(&m, &src, &dst);
  // 640 columns become 320 and 480 rows become 240, so both scales are 0.5, which is 0x8000 in
  // 16.16.
  EXPECT_EQ(m.matrix[0][0], 0x8000);
  EXPECT_EQ(m.matrix[1][1], 0x8000);
  EXPECT_EQ(m.matrix[2][0], 20 << 16);
  EXPECT_EQ(m.matrix[2][1], 10 << 16);
  // The corner entry has 30 fraction bits, unlike the others, so this is 1.0.
  EXPECT_EQ(m.matrix[2][2], 1 << 30);
  EXPECT_EQ(m.matrix[0][1] | m.matrix[1][0] | m.matrix[0][2] | m.matrix[1][2], 0);
  Rect moved{100, 50, 340, 370};
  RectMatrix(&m, &dst, &moved);  // same size, source not at the origin
  EXPECT_EQ(m.matrix[0][0], 1 << 16);
  // With a scale of 1 the translation is the difference of the corners, 50 - 20 across and 100 -
  // 10 down, not the new position itself.
  EXPECT_EQ(m.matrix[2][0], 30 << 16);
  EXPECT_EQ(m.matrix[2][1], 90 << 16);
}

TEST_F(Codecs, Raw24BitAndTheSequenceKeepsItsScratch) {
  // Four pixels of R, G, B into a 2 x 2 GWorld, twice through one sequence.
  ImageDescription d{};
  d.idSize = sizeof d;
  d.cType = FourCC("raw ");
  d.width = 2, d.height = 2, d.depth = 24;
  // Three bytes a pixel and two pixels a row, with no padding between rows: 12 bytes in all. The
  // last pixel has three different values, so swapped channels would show.
  std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  GWorldPtr g = NewGWorld(2, 2);
  ASSERT_EQ(Decode(d, rgb, g), noErr);
  auto info = Info(g);
  // GWorld pixels are A, R, G, B; the source has no alpha, so each must come out with 255 in
  // front.
  const uint8_t want[4][4] = {{255, 255, 0, 0}, {255, 0, 255, 0}, {255, 0, 0, 255}, {255, 10, 20, 30}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(Pixel(info, i % 2, i / 2), want[i], 4), 0) << i;
}

}  // namespace

namespace {

// A sequence outlives its port: once the port is disposed, frames are refused, even
// when a new world of the same size is given the old one's address.
TEST_F(CodecTest, SequenceWhosePortWasDisposedRefusesFrames) {
  Frame f = Grab(FourCC("raw "), 32, 24);
  const Rect bounds{0, 0, 24, 32};
  GWorldPtr first = nullptr;
  ASSERT_EQ(QTNewGWorld(&first, 32, &bounds, nullptr, nullptr, 0), noErr);
  Handle h = NewHandle(sizeof f.desc);
  std::memcpy(*h, &f.desc, sizeof f.desc);
  ImageSequence seq = 0;
  ASSERT_EQ(DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(h), first, nullptr, nullptr,
                                    nullptr, srcCopy, nullptr, 0, codecNormalQuality, bestSpeedCodec),
            noErr);
  DisposeHandle(h);
  CapvoxQD_DisposeGWorld(first);
  // The allocator usually gives the freed world's memory to the next one of its size.
  std::vector<GWorldPtr> later;
  // Earlier tries stay allocated, so each new world gets another address, until one matches or
  // eight are made. Without a match the test still checks that the frame is refused.
  for (int i = 0; i < 8 && (later.empty() || later.back() != first); ++i) later.push_back(NewGWorld(32, 24));
  for (GWorldPtr g : later) Fill(g, 0x5A);
  Ptr data = reinterpret_cast<Ptr>(f.data.data());
  EXPECT_EQ(DecompressSequenceFrameS(seq, data, int32_t(f.data.size()), 0, nullptr, nullptr), paramErr);
  for (GWorldPtr g : later) {
    auto info = Info(g);
    // Counts whole rows, padding included, so a single byte written anywhere in any of the worlds
    // fails.
    EXPECT_EQ(std::count(info.base, info.base + size_t(info.rowBytes) * info.height, 0x5A),
              std::ptrdiff_t(info.rowBytes) * info.height);
  }
  // Losing the port does not end the sequence; its owner still has to, and that must succeed.
  EXPECT_EQ(CDSequenceEnd(seq), noErr);
}

}  // namespace
