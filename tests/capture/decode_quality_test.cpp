// The picture of every "jpeg" decode path against a full-precision reference: the
// frame decoded whole with the accurate IDCT and smooth upsampling, then area-scaled
// in double precision. Sources of each subsampling and of odd sizes; every pixel
// drawn opaque, nothing drawn outside the destination.
#include "fixture.h"
#include "jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace {

using capture_test::Jpeg;
using capture_test::JpegDescription;

// R, G, B of the frame at w x h: each output sample the mean of the source area it covers.
std::vector<double> Reference(const std::vector<uint8_t>& jpeg, int w, int h) {
  tjhandle tj = tjInitDecompress();
  int sw, sh, sub, cs;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &sw, &sh, &sub, &cs), 0);
  std::vector<uint8_t> rgb(size_t(sw) * sh * 3);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), sw, sw * 3, sh, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  // Weights of source samples 0..n-1 for output sample i of m.
  auto cover = [](int n, int m, int i, std::vector<std::pair<int, double>>& out) {
    out.clear();
    const double a = double(i) * n / m, b = double(i + 1) * n / m;
    for (int s = int(a); s < n && s < b; ++s) out.push_back({s, (std::min(b, s + 1.0) - std::max(a, double(s))) / (b - a)});
  };
  std::vector<double> across(size_t(w) * sh * 3), out(size_t(w) * h * 3);
  std::vector<std::pair<int, double>> c;
  for (int x = 0; x < w; ++x) {
    cover(sw, w, x, c);
    for (int y = 0; y < sh; ++y)
      for (auto [s, k] : c)
        for (int ch = 0; ch < 3; ++ch) across[(size_t(y) * w + x) * 3 + ch] += k * rgb[(size_t(y) * sw + s) * 3 + ch];
  }
  for (int y = 0; y < h; ++y) {
    cover(sh, h, y, c);
    for (auto [s, k] : c)
      for (int i = 0; i < w * 3; ++i) out[size_t(y) * w * 3 + i] += k * across[size_t(s) * w * 3 + i];
  }
  return out;
}

// A frame of sw x sh at a subsampling decoded into w x h, and the PSNR it must reach.
struct Case {
  const char* what;
  int sub, sw, sh, w, h;
  double dB;
};

class DecodeQuality : public CaptureTest {
 protected:
  // The frame decoded into a GWorld of the case's size: at least the case's PSNR
  // against `reference`, every pixel opaque.
  void ExpectClose(const Case& c, const std::vector<uint8_t>& jpeg,
                   std::vector<double> (*reference)(const std::vector<uint8_t>&, int, int)) {
    GWorldPtr g = NewGWorld(c.w, c.h);
    ASSERT_EQ(Decode(JpegDescription(c.sw, c.sh), jpeg, g), noErr);
    int transparent = 0;
    EXPECT_GE(Psnr(g, reference(jpeg, c.w, c.h), c.w, c.h, &transparent), c.dB);
    EXPECT_EQ(transparent, 0);
  }

  // PSNR of the GWorld's R, G, B against the reference; counts pixels not opaque.
  static double Psnr(GWorldPtr g, const std::vector<double>& ref, int w, int h, int* transparent) {
    auto info = Info(g);
    double sum = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = Pixel(info, x, y);
        *transparent += p[0] != 0xFF;
        for (int ch = 0; ch < 3; ++ch) {
          const double d = p[1 + ch] - ref[(size_t(y) * w + x) * 3 + ch];
          sum += d * d;
        }
      }
    return 10 * std::log10(255.0 * 255.0 / (sum / (double(w) * h * 3)));
  }
};

TEST_F(DecodeQuality, EveryPathIsCloseToTheFullPrecisionPicture) {
  const Case cases[] = {  // each about 2 dB under what it measured
      {"4:2:2 halved across, 3/2 down", TJSAMP_422, 1280, 720, 640, 480, 44},
      {"4:2:0, chroma stretched down", TJSAMP_420, 1280, 720, 640, 480, 44},
      {"4:4:4", TJSAMP_444, 1280, 720, 640, 480, 44},
      {"grey", TJSAMP_GRAY, 1280, 720, 640, 480, 48},
      {"4:2:2 at a 1/2 decode", TJSAMP_422, 1280, 720, 320, 240, 53},
      {"4:2:0 at a 1/2 decode", TJSAMP_420, 1280, 720, 320, 240, 46},
      {"grey at a 1/2 decode", TJSAMP_GRAY, 1280, 720, 320, 240, 58},
      {"4:4:4 at a 1/4 decode", TJSAMP_444, 1280, 720, 160, 90, 51},
      {"4:2:0 at a 1/4 decode, planar", TJSAMP_420, 1280, 720, 160, 90, 50},
      {"same size", TJSAMP_422, 640, 480, 640, 480, 44},
      {"odd sizes, the fast ratio", TJSAMP_444, 642, 360, 321, 240, 44},
      {"odd sizes", TJSAMP_422, 641, 359, 317, 231, 40},
      {"odd sizes, 4:2:0", TJSAMP_420, 333, 177, 331, 175, 39},
      {"1920x1080 into 1280x720, 2/3 both ways, 4:2:2 chroma grown 3 to 4", TJSAMP_422, 1920, 1080, 1280, 720, 44},
      {"1920x1080 into 640x480", TJSAMP_422, 1920, 1080, 640, 480, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectClose(c, Jpeg(c.sw, c.sh, c.sub), Reference);
  }
}

// Colour detail, as a camera's picture of small coloured things has it: cells of 4 x 4
// pixels, each a level and a colour of moderate saturation, at random.
std::vector<uint8_t> ColourCells(int w, int h, int subsamp) {
  constexpr int kCell = 4;  // whole chroma samples of every subsampling
  const int cols = (w + kCell - 1) / kCell;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  std::vector<double> cells(size_t(cols) * ((h + kCell - 1) / kCell) * 3);
  uint32_t seed = 1;
  for (double& c : cells) c = double((seed = seed * 1103515245 + 12345) >> 24) / 255.0 - 0.5;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double* c = &cells[(size_t(y / kCell) * cols + x / kCell) * 3];
      const double l = 128 + 120 * c[0], cb = 100 * c[1], cr = 100 * c[2];
      const double v[3] = {l + 1.402 * cr, l - 0.344136 * cb - 0.714136 * cr, l + 1.772 * cb};
      for (int ch = 0; ch < 3; ++ch) rgb[(size_t(y) * w + x) * 3 + ch] = uint8_t(std::clamp(v[ch], 0.0, 255.0));
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, subsamp, 90, 0), 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// R, G, B of the frame at w x h with each plane area-scaled on its own, in double
// precision, from the planes as stored (chroma at its own resolution), and only then
// converted: no detail of any plane is lost before the destination's size.
std::vector<double> PlanesReference(const std::vector<uint8_t>& jpeg, int w, int h) {
  tjhandle tj = tjInitDecompress();
  int sw, sh, sub, cs;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &sw, &sh, &sub, &cs), 0);
  std::vector<std::vector<uint8_t>> planes(3);
  int pw[3], ph[3], strides[3];
  unsigned char* to[3];
  for (int i = 0; i < 3; ++i) {
    pw[i] = tjPlaneWidth(i, sw, sub), ph[i] = tjPlaneHeight(i, sh, sub), strides[i] = pw[i];
    planes[i].resize(size_t(pw[i]) * ph[i]);
    to[i] = planes[i].data();
  }
  EXPECT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), to, sw, strides, sh, 0), 0);
  tjDestroy(tj);
  // The mean of plane i over the area output (x, y) covers.
  auto area = [&](int i, int x, int y) {
    const std::vector<uint8_t>& p = planes[size_t(i)];
    const double x0 = double(x) * pw[i] / w, x1 = double(x + 1) * pw[i] / w;
    const double y0 = double(y) * ph[i] / h, y1 = double(y + 1) * ph[i] / h;
    double sum = 0;
    for (int sy = int(y0); sy < ph[i] && sy < y1; ++sy)
      for (int sx = int(x0); sx < pw[i] && sx < x1; ++sx)
        sum += p[size_t(sy) * pw[i] + sx] * (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) *
               (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
    return sum / ((x1 - x0) * (y1 - y0));
  };
  std::vector<double> out(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double l = area(0, x, y), cb = area(1, x, y) - 128, cr = area(2, x, y) - 128;
      const double v[3] = {l + 1.402 * cr, l - 0.344136 * cb - 0.714136 * cr, l + 1.772 * cb};
      for (int ch = 0; ch < 3; ++ch) out[(size_t(y) * w + x) * 3 + ch] = std::clamp(v[ch], 0.0, 255.0);
    }
  return out;
}

// The scale a frame is decoded at keeps the detail of every plane that the destination
// can show, chroma included: a 1/2 decode of 4:2:2 1920x1080 leaves its chroma 480
// across, for a destination 640 across.
TEST_F(DecodeQuality, ColourDetailTheDestinationShowsIsKept) {
  // Each about 2 dB under what it measured; a 1/2 decode of the 4:2:2 1920x1080 frames
  // measured 34 and 19 dB.
  const Case cases[] = {
      {"4:2:2 1920x1080 into 640x480", TJSAMP_422, 1920, 1080, 640, 480, 44},
      {"4:2:0 1920x1080 into 640x480", TJSAMP_420, 1920, 1080, 640, 480, 45},
      {"4:4:4 1920x1080 into 640x480", TJSAMP_444, 1920, 1080, 640, 480, 44},
      {"4:2:2 1280x720 into 320x240", TJSAMP_422, 1280, 720, 320, 240, 45},
      {"4:2:2 1920x1080 into 480x270", TJSAMP_422, 1920, 1080, 480, 270, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectClose(c, ColourCells(c.sw, c.sh, c.sub), PlanesReference);
  }
}

// Blocks of one level throughout skip libjpeg's transform; each must still come out
// exactly as libjpeg decodes it, at every scale and quantizer, the levels at the ends
// of the range included, beside blocks that take the transform.
TEST_F(DecodeQuality, FlatBlocksComeOutAsLibjpegDecodesThem) {
  constexpr int kW = 256, kH = 64;
  std::vector<uint8_t> grey(size_t(kW) * kH);
  for (int by = 0; by < kH / 8; ++by)
    for (int bx = 0; bx < kW / 8; ++bx) {
      const int i = by * (kW / 8) + bx, level = i % 7 == 1 ? 0 : i % 7 == 2 ? 255 : i * 37 % 256;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          grey[size_t(by * 8 + y) * kW + bx * 8 + x] = uint8_t(i % 5 == 0 ? level ^ ((x + y) & 1) * 0x55 : level);
    }
  tjhandle tj = tjInitCompress();
  tjhandle un = tjInitDecompress();
  for (int quality : {100, 85, 40, 5}) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, grey.data(), kW, kW, kH, TJPF_GRAY, &out, &size, TJSAMP_GRAY, quality, 0), 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    for (int scale : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << "quality " << quality << ", 1/" << scale);
      const int w = kW / scale, h = kH / scale;
      std::vector<uint8_t> want(size_t(w) * h);
      ASSERT_EQ(tjDecompress2(un, jpeg.data(), jpeg.size(), want.data(), w, w, h, TJPF_GRAY, TJFLAG_FASTDCT), 0);
      GWorldPtr g = NewGWorld(w, h);
      ASSERT_EQ(Decode(JpegDescription(kW, kH), jpeg, g), noErr);
      auto info = Info(g);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = Pixel(info, x, y);
          const uint8_t v = want[size_t(y) * w + x];
          wrong += p[0] != 0xFF || p[1] != v || p[2] != v || p[3] != v;
        }
      EXPECT_EQ(wrong, 0);
    }
  }
  tjDestroy(un);
  tjDestroy(tj);
}

// A camera that changes its subsampling while a sequence runs: each frame decodes as
// it is, with no chroma left over from the frames before.
TEST_F(DecodeQuality, FramesOfAnotherSubsamplingInOneSequence) {
  GWorldPtr g = NewGWorld(640, 480);
  ImageSequence seq = 0;
  ASSERT_EQ(BeginSequence(JpegDescription(1280, 720), g, Rect{0, 0, 480, 640}, &seq), noErr);
  for (int sub : {TJSAMP_422, TJSAMP_GRAY, TJSAMP_420, TJSAMP_444}) {
    SCOPED_TRACE(sub);
    std::vector<uint8_t> jpeg = Jpeg(1280, 720, sub);
    ASSERT_EQ(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(jpeg.data()), int32_t(jpeg.size()), 0, nullptr,
                                       nullptr),
              noErr);
    int transparent = 0;
    EXPECT_GE(Psnr(g, Reference(jpeg, 640, 480), 640, 480, &transparent), 35);
  }
  CDSequenceEnd(seq);
}

// A destination rectangle inside the port, clear of its edges: the pixels around it,
// the last column of each row included, stay as they were.
TEST_F(DecodeQuality, DrawsOnlyTheDestinationRectangle) {
  for (int sub : {TJSAMP_422, TJSAMP_420, TJSAMP_GRAY}) {
    SCOPED_TRACE(sub);
    std::vector<uint8_t> jpeg = Jpeg(128, 96, sub, pt::kColourBars);
    ImageDescription d = JpegDescription(128, 96);
    GWorldPtr g = NewGWorld(100, 80);
    Fill(g, 0x11);
    ImageSequence seq = 0;
    ASSERT_EQ(BeginSequence(d, g, Rect{10, 7, 74, 92} /* 85 x 64 */, &seq), noErr);
    ASSERT_EQ(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(jpeg.data()), int32_t(jpeg.size()), 0, nullptr,
                                       nullptr),
              noErr);
    CDSequenceEnd(seq);
    auto info = Info(g);
    int wrong = 0;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < info.rowBytes / 4; ++x) {
        const uint8_t* p = info.base + size_t(y) * info.rowBytes + size_t(x) * 4;
        const bool inside = x >= 7 && x < 92 && y >= 10 && y < 74;
        if (inside ? p[0] != 0xFF : (p[0] != 0x11 || p[1] != 0x11 || p[2] != 0x11 || p[3] != 0x11)) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
