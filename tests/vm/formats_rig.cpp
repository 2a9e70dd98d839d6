// The pixel formats cameras and capture cards hand out, in the rig: vivid set to each
// format (and to padded rows), one frame taken raw from it here, then the capture tool
// capturing that format; the frames are compared on the host side with ffmpeg's own
// decode of the raw one (tests/vm/check_formats.sh). vivid's picture stands still once
// its text is off, so both are the same frame. And the MJPEG loopback camera recorded:
// frames without Huffman tables, and 1280x720 passed through byte for byte
// (tests/vm/check_mjpeg_movies.sh).
#include "rig.h"

#include "platform/src/capture/devices/v4l2.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

namespace {

using namespace rig;
namespace v4l2 = capvox::platform::capture::v4l2;

constexpr int kWidth = 640, kHeight = 480;

// Sets the control of that name (as the driver names it); false when there is none.
bool SetControl(int fd, const std::string& name, int value) {
  v4l2_queryctrl q{};
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  while (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
    if (name == reinterpret_cast<const char*>(q.name)) {
      v4l2_control c{q.id, value};
      return ioctl(fd, VIDIOC_S_CTRL, &c) == 0;
    }
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  return false;
}

// The colour vivid gives its Y'CbCr frames, through its controls: the indices of its
// "Colorspace" menu (2: sRGB, 1: Rec. 709, 4: BT.2020), and the V4L2 values of its
// "Y'CbCr Encoding" and "Quantization" (0: DEFAULT); with the names ffmpeg gives the
// matrix and range, and what the tool's mode line says of them.
struct Colour {
  int colorspace = 2, encoding = 0, quantization = 0;
  const char* ffmpeg_matrix = "-";  // "-": ffmpeg's own default
  const char* ffmpeg_range = "-";
  const char* mode = "";
};
const Colour kSrgb;
const Colour kRec709{1, 0, 0, "bt709", "tv", ", BT.709 limited range"};
const Colour kRec709Full{1, 0, 1, "bt709", "pc", ", BT.709 full range"};
const Colour kSrgbFull{2, 0, 1, "smpte170m", "pc", ", BT.601 full range"};
const Colour kSrgbEncoded709{2, 2, 0, "bt709", "tv", ", BT.709 limited range"};
const Colour kBt2020{4, 0, 0, "bt2020nc", "tv", ", BT.2020 limited range"};

struct Format {
  const char* name;  // of the files in /out
  const char* code;  // as --pixel-format takes it
  uint32_t fourcc;
  int pad;             // bytes added to the first plane's rows (half that to the others')
  const char* ffmpeg;  // ffmpeg's name of the layout, and a filter that reorders it
  const char* filter;
  double psnr;  // the least against ffmpeg's decode
  Colour colour = kSrgb;
  const char* compressor = nullptr;  // recorded into NAME.mov with it, not snapshot
};

// A run of rows of a frame as stored: plane `buffer` from `offset`; of CbCr pairs only
// the bytes at `pick` (0 or 1) and every other after, where ffmpeg reads no such layout.
struct Part {
  int buffer;
  size_t offset, row_bytes;
  int rows;
  uint32_t stride;
  int pick = -1;
};

// Where a format keeps its samples, with the strides the driver gave.
std::vector<Part> Parts(uint32_t fourcc, const uint32_t* bpl) {
  const int w = kWidth, h = kHeight;
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
      return {{0, 0, size_t(w), h, bpl[0]}, {0, size_t(bpl[0]) * h, size_t(w), h / 2, bpl[0]}};
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_NV21M: return {{0, 0, size_t(w), h, bpl[0]}, {1, 0, size_t(w), h / 2, bpl[1]}};
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420: {
      const size_t luma = size_t(bpl[0]) * h, chroma = size_t(bpl[0] / 2) * (h / 2);
      return {{0, 0, size_t(w), h, bpl[0]},
              {0, luma, size_t(w / 2), h / 2, bpl[0] / 2},
              {0, luma + chroma, size_t(w / 2), h / 2, bpl[0] / 2}};
    }
    case V4L2_PIX_FMT_YUV420M:
    case V4L2_PIX_FMT_YVU420M:
      return {{0, 0, size_t(w), h, bpl[0]}, {1, 0, size_t(w / 2), h / 2, bpl[1]}, {2, 0, size_t(w / 2), h / 2, bpl[2]}};
    case V4L2_PIX_FMT_NV16:  // written as planar 4:2:2 (ffmpeg reads no 4:2:2 pairs), Cb first
    case V4L2_PIX_FMT_NV61: {
      const int cb = fourcc == V4L2_PIX_FMT_NV16 ? 0 : 1;
      const size_t chroma = size_t(bpl[0]) * h;
      return {{0, 0, size_t(w), h, bpl[0]}, {0, chroma, size_t(w), h, bpl[0], cb}, {0, chroma, size_t(w), h, bpl[0], 1 - cb}};
    }
    case V4L2_PIX_FMT_NV24:
    case V4L2_PIX_FMT_NV42:
      return {{0, 0, size_t(w), h, bpl[0]}, {0, size_t(bpl[0]) * h, size_t(w) * 2, h, bpl[0] * 2}};
    case V4L2_PIX_FMT_NV16M:
    case V4L2_PIX_FMT_NV61M: {
      const int cb = fourcc == V4L2_PIX_FMT_NV16M ? 0 : 1;
      return {{0, 0, size_t(w), h, bpl[0]}, {1, 0, size_t(w), h, bpl[1], cb}, {1, 0, size_t(w), h, bpl[1], 1 - cb}};
    }
    case V4L2_PIX_FMT_YUV422P: {
      const size_t luma = size_t(bpl[0]) * h, chroma = size_t(bpl[0] / 2) * h;
      return {{0, 0, size_t(w), h, bpl[0]},
              {0, luma, size_t(w / 2), h, bpl[0] / 2},
              {0, luma + chroma, size_t(w / 2), h, bpl[0] / 2}};
    }
    case V4L2_PIX_FMT_YUV422M:
    case V4L2_PIX_FMT_YVU422M:
      return {{0, 0, size_t(w), h, bpl[0]}, {1, 0, size_t(w / 2), h, bpl[1]}, {2, 0, size_t(w / 2), h, bpl[2]}};
    case V4L2_PIX_FMT_YUV444M:
    case V4L2_PIX_FMT_YVU444M:
      return {{0, 0, size_t(w), h, bpl[0]}, {1, 0, size_t(w), h, bpl[1]}, {2, 0, size_t(w), h, bpl[2]}};
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: return {{0, 0, size_t(w) * 3, h, bpl[0]}};
    case V4L2_PIX_FMT_GREY: return {{0, 0, size_t(w), h, bpl[0]}};
    default: return {{0, 0, size_t(w) * 2, h, bpl[0]}};  // YUYV, UYVY, 16-bit greys
  }
}

// The strides of the device's format, if it is `fourcc` at 640x480.
bool Strides(int fd, bool mplane, uint32_t fourcc, uint32_t* bpl, uint32_t* planes) {
  v4l2_format v{};
  v.type = mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ioctl(fd, VIDIOC_G_FMT, &v) < 0) return false;
  if (mplane) {
    const auto& m = v.fmt.pix_mp;
    *planes = m.num_planes;
    for (unsigned i = 0; i < m.num_planes && i < 3; ++i) bpl[i] = m.plane_fmt[i].bytesperline;
    return m.pixelformat == fourcc && m.width == kWidth && m.height == kHeight;
  }
  *planes = 1;
  bpl[0] = v.fmt.pix.bytesperline;
  return v.fmt.pix.pixelformat == fourcc && v.fmt.pix.width == kWidth && v.fmt.pix.height == kHeight;
}

// The device's format set to `f` at 640x480, rows padded; the strides it gave in `bpl`.
bool SetFormat(int fd, bool mplane, const Format& f, uint32_t* bpl, uint32_t* planes) {
  v4l2_format v{};
  v.type = mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (mplane) {
    auto& m = v.fmt.pix_mp;
    m.width = kWidth, m.height = kHeight, m.pixelformat = f.fourcc, m.field = V4L2_FIELD_NONE;
    if (ioctl(fd, VIDIOC_TRY_FMT, &v) < 0) return false;  // the least strides, then padded
    for (unsigned i = 0; i < m.num_planes; ++i) m.plane_fmt[i].bytesperline += uint32_t(i ? f.pad / 2 : f.pad);
  } else {
    auto& p = v.fmt.pix;
    p.width = kWidth, p.height = kHeight, p.pixelformat = f.fourcc, p.field = V4L2_FIELD_NONE;
    if (ioctl(fd, VIDIOC_TRY_FMT, &v) < 0) return false;
    p.bytesperline += uint32_t(f.pad);
  }
  if (ioctl(fd, VIDIOC_S_FMT, &v) < 0) return false;
  return Strides(fd, mplane, f.fourcc, bpl, planes);
}

// The third frame the device gives in its current format, each plane's payload as it
// came: what this side's own capture sees, independent of the platform's.
bool CaptureRaw(int fd, bool mplane, uint32_t planeCount, std::vector<std::vector<uint8_t>>* out) {
  const uint32_t type = mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = type;
  req.memory = V4L2_MEMORY_MMAP;
  if (ioctl(fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 1) return false;
  struct Map {
    void* mem;
    size_t length;
  };
  std::vector<std::vector<Map>> maps(req.count);
  auto buffer = [&](v4l2_plane* planes) {
    v4l2_buffer b{};
    b.type = type;
    b.memory = V4L2_MEMORY_MMAP;
    if (mplane) b.m.planes = planes, b.length = planeCount;
    return b;
  };
  bool ok = true;
  for (uint32_t i = 0; ok && i < req.count; ++i) {
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer b = buffer(planes);
    b.index = i;
    ok = ioctl(fd, VIDIOC_QUERYBUF, &b) == 0;
    for (uint32_t p = 0; ok && p < (mplane ? planeCount : 1); ++p) {
      const size_t length = mplane ? planes[p].length : b.length;
      void* m = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, mplane ? planes[p].m.mem_offset : b.m.offset);
      ok = m != MAP_FAILED;
      if (ok) maps[i].push_back({m, length});
    }
    ok = ok && ioctl(fd, VIDIOC_QBUF, &b) == 0;
  }
  int t = int(type);
  ok = ok && ioctl(fd, VIDIOC_STREAMON, &t) == 0;
  for (int n = 0; ok && n < 3; ++n) {
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer b = buffer(planes);
    ok = ioctl(fd, VIDIOC_DQBUF, &b) == 0 && b.index < req.count;
    if (ok && n == 2) {
      out->clear();
      for (uint32_t p = 0; p < (mplane ? planeCount : 1); ++p) {
        const auto* mem = static_cast<const uint8_t*>(maps[b.index][p].mem);
        const size_t used = mplane ? planes[p].bytesused : b.bytesused, at = mplane ? planes[p].data_offset : 0;
        out->emplace_back(mem + at, mem + used);
      }
    }
    ok = ok && ioctl(fd, VIDIOC_QBUF, &b) == 0;
  }
  ioctl(fd, VIDIOC_STREAMOFF, &t);
  for (auto& m : maps)
    for (auto& p : m) munmap(p.mem, p.length);
  req.count = 0;
  ioctl(fd, VIDIOC_REQBUFS, &req);
  return ok;
}

// Each format set on vivid and taken raw here, then captured by the tool in it; the
// tool keeps the device's strides, so padded rows are what it decodes.
void CaptureEachFormat(const std::vector<Format>& formats) {
  int fd = open("/dev/video0", O_RDWR);
  ASSERT_GE(fd, 0);
  v4l2_capability cap{};
  ASSERT_EQ(ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
  const uint32_t caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
  const bool mplane = !(caps & V4L2_CAP_VIDEO_CAPTURE);
  ASSERT_TRUE(SetControl(fd, "OSD Text Mode", 2));  // "None": nothing in the picture moves
  std::ofstream list("/out/formats.txt");
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(SetControl(fd, "Colorspace", f.colour.colorspace));
    ASSERT_TRUE(SetControl(fd, "Y'CbCr Encoding", f.colour.encoding));
    ASSERT_TRUE(SetControl(fd, "Quantization", f.colour.quantization));
    uint32_t bpl[3] = {}, planes = 0;
    ASSERT_TRUE(SetFormat(fd, mplane, f, bpl, &planes)) << std::strerror(errno);
    EXPECT_EQ(bpl[0] > Parts(f.fourcc, bpl)[0].row_bytes, f.pad > 0);  // padded as asked
    std::vector<std::vector<uint8_t>> raw;
    ASSERT_TRUE(CaptureRaw(fd, mplane, planes, &raw)) << std::strerror(errno);
    std::ofstream file(std::string("/out/") + f.name + ".raw", std::ios::binary);
    for (const Part& p : Parts(f.fourcc, bpl)) {
      ASSERT_LT(size_t(p.buffer), raw.size());
      ASSERT_LE(p.offset + size_t(p.stride) * (p.rows - 1) + p.row_bytes, raw[size_t(p.buffer)].size());
      for (int r = 0; r < p.rows; ++r) {
        const uint8_t* row = raw[size_t(p.buffer)].data() + p.offset + size_t(r) * p.stride;
        if (p.pick < 0) {
          file.write(reinterpret_cast<const char*>(row), std::streamsize(p.row_bytes));
          continue;
        }
        for (size_t i = size_t(p.pick); i < p.row_bytes; i += 2) file.put(char(row[i]));
      }
    }
    file.close();
    std::string out;
    // The tool's frames kept as they were converted: 32-bit pixels, no codec between.
    const std::string take = f.compressor ? std::string("--set 'VideoCompressor=") + f.compressor +
                                                "' --seconds 1 -y --record /out/" + f.name + ".mov"
                                          : std::string("--set 'VideoCompressor=raw ' --frames 3 -y --snapshot /out/") +
                                                f.name + ".png";
    ASSERT_EQ(Tool(std::string("--pixel-format ") + f.code + " --size 640x480 " + take, &out), 0) << out;
    const std::string mode = "vivid, input 0: " + v4l2::fourcc_name(f.fourcc) + " 640x480 at ";
    const size_t at = out.find(mode);
    EXPECT_NE(at, std::string::npos) << out;
    // The colour named after the rate, or nothing for BT.601 limited.
    if (at != std::string::npos) {
      const std::string line = out.substr(at, out.find('\n', at) - at);
      const size_t fps = line.find(" fps");
      EXPECT_EQ(fps == std::string::npos ? "" : line.substr(fps + 4), f.colour.mode) << line;
    }
    // The tool took the format as the device had it, strides and all.
    uint32_t after[3] = {}, planesAfter = 0;
    ASSERT_TRUE(Strides(fd, mplane, f.fourcc, after, &planesAfter));
    EXPECT_EQ(std::vector<uint32_t>(after, after + planesAfter), std::vector<uint32_t>(bpl, bpl + planes));
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", kWidth, kHeight);
    list << f.name << ' ' << f.ffmpeg << ' ' << size << ' ' << f.psnr << ' ' << f.colour.ffmpeg_matrix << ' '
         << f.colour.ffmpeg_range << ' ' << f.filter << '\n';
  }
  // vivid's colour as it was, for the tests after.
  SetControl(fd, "Colorspace", kSrgb.colorspace);
  SetControl(fd, "Y'CbCr Encoding", 0);
  SetControl(fd, "Quantization", 0);
  close(fd);
}

using Formats = Rig;

TEST_F(Formats, EachPixelFormatCapturedLikeFfmpegsDecodeOfTheSameFrame) {
  const char* none = "";
  const char* vu = "shuffleplanes=0:2:1";  // V before U
  CaptureEachFormat({
      {"yuyv", "YUYV", V4L2_PIX_FMT_YUYV, 0, "yuyv422", none, 40},
      {"yuyv-padded", "YUYV", V4L2_PIX_FMT_YUYV, 96, "yuyv422", none, 40},
      {"uyvy", "UYVY", V4L2_PIX_FMT_UYVY, 0, "uyvy422", none, 40},
      {"nv12-padded", "NV12", V4L2_PIX_FMT_NV12, 64, "nv12", none, 40},
      {"nv21", "NV21", V4L2_PIX_FMT_NV21, 0, "nv21", none, 40},
      {"yu12-padded", "YU12", V4L2_PIX_FMT_YUV420, 64, "yuv420p", none, 40},
      {"yv12", "YV12", V4L2_PIX_FMT_YVU420, 0, "yuv420p", vu, 40},
      {"rgb24-padded", "RGB3", V4L2_PIX_FMT_RGB24, 36, "rgb24", none, 60},
      {"bgr24", "BGR3", V4L2_PIX_FMT_BGR24, 0, "bgr24", none, 60},
      {"grey", "GREY", V4L2_PIX_FMT_GREY, 0, "gray", none, 60},
      {"y16", "Y16", V4L2_PIX_FMT_Y16, 0, "gray16le", none, 60},
      {"y16-be", "Y16-BE", V4L2_PIX_FMT_Y16_BE, 0, "gray16be", none, 60},
  });
}

// HD capture cards' colour: vivid set to BT.709 (by its colorspace, and by the encoding
// alone), to full range, and to BT.2020; both sides decode in that colour, ffmpeg told
// it through its input options. And the 4:2:2 and 4:4:4 layouts, padded and not.
TEST_F(Formats, InTheMatrixAndRangeTheDriverGivesAnd422And444Layouts) {
  const char* none = "";
  CaptureEachFormat({
      {"yuyv-709", "YUYV", V4L2_PIX_FMT_YUYV, 0, "yuyv422", none, 40, kRec709},
      {"uyvy-709-encoding", "UYVY", V4L2_PIX_FMT_UYVY, 0, "uyvy422", none, 40, kSrgbEncoded709},
      {"nv12-709-full", "NV12", V4L2_PIX_FMT_NV12, 64, "nv12", none, 40, kRec709Full},
      {"yuyv-601-full", "YUYV", V4L2_PIX_FMT_YUYV, 0, "yuyv422", none, 40, kSrgbFull},
      {"yu12-2020", "YU12", V4L2_PIX_FMT_YUV420, 0, "yuv420p", none, 40, kBt2020},
      {"422p-padded", "422P", V4L2_PIX_FMT_YUV422P, 64, "yuv422p", none, 40},
      {"nv16", "NV16", V4L2_PIX_FMT_NV16, 0, "yuv422p", none, 40},
      {"nv61-709-padded", "NV61", V4L2_PIX_FMT_NV61, 32, "yuv422p", none, 40, kRec709},
      {"nv24", "NV24", V4L2_PIX_FMT_NV24, 0, "nv24", none, 40},
      {"nv42-709-full-padded", "NV42", V4L2_PIX_FMT_NV42, 32, "nv42", none, 40, kRec709Full},
      // Recorded as packed 4:2:2, which its readers take as BT.601 limited: such frames
      // go into the movie as they came, the others converted to it.
      {"yuyv-movie", "YUYV", V4L2_PIX_FMT_YUYV, 0, "yuyv422", none, 40, kSrgb, "yuvs"},
      {"yuyv-709-full-movie", "YUYV", V4L2_PIX_FMT_YUYV, 0, "yuyv422", none, 40, kRec709Full, "yuvs"},
      {"uyvy-709-movie", "UYVY", V4L2_PIX_FMT_UYVY, 0, "uyvy422", none, 40, kRec709, "2vuy"},
  });
}

using Multiplanar = Rig;

// vivid with multiplanar=2: buffers of the multi-planar interface, chroma planes in
// buffers of their own, each plane with its own stride.
TEST_F(Multiplanar, EachLayoutAndItsPlanesStridesCapturedLikeFfmpegsDecode) {
  std::string out;
  ASSERT_EQ(Tool("--list-formats", &out), 0) << out;
  EXPECT_EQ(out.rfind("ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture Multiplanar\n", 0), 0u) << out;
  EXPECT_NE(out.find("'NM12'"), std::string::npos) << out;
  const char* none = "";
  const char* vu = "shuffleplanes=0:2:1";
  CaptureEachFormat({
      {"mp-yuyv-padded", "YUYV", V4L2_PIX_FMT_YUYV, 96, "yuyv422", none, 40},
      {"mp-nv12", "NV12", V4L2_PIX_FMT_NV12, 64, "nv12", none, 40},
      {"mp-nm12-padded", "NM12", V4L2_PIX_FMT_NV12M, 64, "nv12", none, 40},
      {"mp-nm21", "NM21", V4L2_PIX_FMT_NV21M, 0, "nv21", none, 40},
      {"mp-ym12-padded", "YM12", V4L2_PIX_FMT_YUV420M, 64, "yuv420p", none, 40},
      {"mp-ym21", "YM21", V4L2_PIX_FMT_YVU420M, 32, "yuv420p", vu, 40},
      {"mp-grey", "GREY", V4L2_PIX_FMT_GREY, 16, "gray", none, 60},
      {"mp-nm12-709-full", "NM12", V4L2_PIX_FMT_NV12M, 0, "nv12", none, 40, kRec709Full},
      {"mp-nm16-padded", "NM16", V4L2_PIX_FMT_NV16M, 64, "yuv422p", none, 40},
      {"mp-nm61", "NM61", V4L2_PIX_FMT_NV61M, 0, "yuv422p", none, 40},
      {"mp-ym61-709", "YM61", V4L2_PIX_FMT_YVU422M, 32, "yuv422p", vu, 40, kRec709},
      {"mp-ym24", "YM24", V4L2_PIX_FMT_YUV444M, 0, "yuv444p", none, 40},
      {"mp-ym42-padded", "YM42", V4L2_PIX_FMT_YVU444M, 32, "yuv444p", vu, 40},
  });
}

// Until the loopback's capture side has the feed's format: the feed program encodes
// its pictures first, which an emulated machine takes its time over.

// The frames a recording kept, as the tool's last words say: "recorded N frames ...".
long Recorded(const std::string& out) {
  const size_t at = out.rfind("recorded ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 9);
}

// The loopback shares its buffers with the feed, which writes into the oldest: eight
// of them, so that a frame is not overwritten while the emulated machine records it.
using MjpegMovies = Rig;

// Frames without Huffman tables recorded: the movie holds them with the standard tables
// (the host side checks every sample and has ffmpeg decode it).
TEST_F(MjpegMovies, FramesWithoutHuffmanTablesRecordedWithTheStandardOnes) {
  if (access("/dev/video1", F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (/dev/video1)";
  mkdir("/out/bare", 0755);
  Feed feed({"/dev/video1", "640", "480", "15", "kernel", "--no-huffman", "--save", "/out/bare", "--buffers", "8"});
  ASSERT_TRUE(feed.running());
  ASSERT_TRUE(WaitFed(640, 480));
  std::string out;
  ASSERT_EQ(Tool("--device MJPEG-loop --size 640x480 --seconds 3 -y --record /out/bare.mov", &out), 0) << out;
  EXPECT_NE(out.find("MJPEG-loop, input 0: MJPG 640x480"), std::string::npos) << out;
  EXPECT_GE(Recorded(out), 5) << out;
}

// A 1280x720 MJPEG camera recorded at the tool's defaults: the movie is 1280x720 and
// its samples are the fed frames, byte for byte (compared on the host side).
TEST_F(MjpegMovies, At1280x720RecordedAsFedByteForByte) {
  if (access("/dev/video1", F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (/dev/video1)";
  mkdir("/out/fed", 0755);
  Feed feed({"/dev/video1", "1280", "720", "10", "kernel", "--save", "/out/fed", "--buffers", "8"});
  ASSERT_TRUE(feed.running());
  ASSERT_TRUE(WaitFed(1280, 720));
  std::string out;
  // The camera stalls three times, 0.4 s each: the frames after each pause are still
  // whole, not rewritten while the tool records them.
  std::thread stall([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      kill(feed.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      kill(feed.pid(), SIGCONT);
    }
  });
  // At the defaults: the camera's own size, so its frames go into the movie as fed.
  ASSERT_EQ(Tool("--device MJPEG-loop --seconds 3 -y --record /out/hd.mov", &out), 0) << out;
  stall.join();
  EXPECT_NE(out.find("MJPEG-loop, input 0: MJPG 1280x720"), std::string::npos) << out;
  EXPECT_GE(Recorded(out), 5) << out;
}

// The same 16:9 camera recorded at an asked 640x480: the picture keeps its shape, with
// black bars above and below (measured on the host side).
TEST_F(MjpegMovies, At1280x720IntoA640x480SizeKeepsItsShapeWithBars) {
  if (access("/dev/video1", F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (/dev/video1)";
  Feed feed({"/dev/video1", "1280", "720", "10", "kernel", "--buffers", "8"});
  ASSERT_TRUE(feed.running());
  ASSERT_TRUE(WaitFed(1280, 720));
  std::string out;
  ASSERT_EQ(Tool("--device MJPEG-loop --size 640x480 --seconds 2 -y --record /out/bars.mov", &out), 0) << out;
  EXPECT_GE(Recorded(out), 5) << out;
}

}  // namespace
