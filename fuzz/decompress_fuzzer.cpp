// A decompression sequence over an image description and frames from the input, into
// a GWorld whose size and place come from the input. Every call must answer noErr or
// one of its listed errors; a frame that fails leaves the destination as it was, a
// frame that succeeds never writes into row padding; nothing stays live afterwards.
#include "decompress_input.h"

#include <platform/base.h>
#include <platform/capture.h>
#include <platform/testing.h>

#include "platform/src/qd_exports.h"
#include "platform/src/qd_internal.h"

#include <turbojpeg.h>

#include <cstring>
#include <initializer_list>

namespace pt = capvox::platform::testing;
namespace qd = capvox::platform::qd;
using namespace capvox::fuzz;

namespace {

bool one_of(OSErr e, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes)
    if (e == c) return true;
  return false;
}

// The separate type word counts only for a codec above 2, the same condition under which read()
// takes it from the input.
OSType type_of(const DecompressCase& c) {
  switch (c.codec) {
    case 0: return FourCC("raw ");
    case 1: return FourCC("jpeg");
    case 2: return FourCC("2vuy");
    default: return c.type;
  }
}

int16_t depth_of(const DecompressCase& c) {
  static const int16_t picks[] = {32, 24, 16, 8, 0};
  return c.depthSel < 5 ? picks[c.depthSel] : c.depth;
}

OSType format_of(uint8_t v) {
  switch (v) {
    case 253: return k24RGBPixelFormat;
    case 254: return k16BE555PixelFormat;
    case 255: return k8IndexedPixelFormat;
    default: return k32ARGBPixelFormat;
  }
}

// Rect fields are 16-bit, so a sum such as top plus height is limited before it is narrowed.
// Values from read() stay well inside: at most 300 + 1024 = 1324.
int16_t clamp16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// Expects a zero count for each kind, so it can run only after the sequence, handle and world are
// gone. The kind is printed first because fail() aborts without naming it.
void check_nothing_live() {
  for (auto& [kind, n] : pt::live_all())
    if (n != 0) {
      std::fprintf(stderr, "live %s: %lld\n", kind.c_str(), static_cast<long long>(n));
      fail("something stays live");
    }
}

// Pixel bytes and row padding of a world.
struct Snapshot {
  std::vector<uint8_t> bytes;
  // Copies rowBytes * height bytes, padding included, straight from the world's memory. The world
  // must still exist when this is called.
  static Snapshot of(const qd::GWorldInfo& i) {
    return {std::vector<uint8_t>(i.base, i.base + size_t(i.rowBytes) * i.height)};
  }
};

void run(const DecompressCase& c) {
  GWorldPtr g = nullptr;
  Rect bounds{clamp16(c.gwTop), clamp16(c.gwLeft), clamp16(c.gwTop + c.gwH), clamp16(c.gwLeft + c.gwW)};
  QDErr qe = QTNewGWorld(&g, format_of(c.format), &bounds, nullptr, nullptr, 0);
  if (qe != noErr || !g) fail("QTNewGWorld", qe);
  qd::GWorldInfo info{};
  if (!qd::info(g, &info)) fail("no GWorld info");
  const int bpp = info.depth / 8;
  std::memset(info.base, 0x5A, size_t(info.rowBytes) * info.height);

  ImageDescription d{};
  // With the high bit set the claimed size runs from 40 to 167: 0xC0 gives 40 + 64 = 104. The
  // handle itself does not grow to match.
  d.idSize = (c.idSize & 0x80) ? 40 + (c.idSize & 0x7F) : int32_t(sizeof d);
  d.cType = type_of(c);
  d.width = int16_t(c.width);
  d.height = int16_t(c.height);
  d.depth = depth_of(c);
  d.hRes = d.vRes = 72 << 16;
  // The header's size replaces the input's only if it parses and is at most 320 by 240. Otherwise
  // the width and height read from the input stay.
  if ((c.flags & kDimsFromJpeg) && d.cType == FourCC("jpeg") && !c.frames.empty()) {
    tjhandle tj = tjInitDecompress();
    int jw, jh, sub, cs;
    auto& f = c.frames[0].data;
    if (tj && !f.empty() && tjDecompressHeader3(tj, f.data(), f.size(), &jw, &jh, &sub, &cs) == 0 && jw <= 320 &&
        jh <= 240)
      d.width = int16_t(jw), d.height = int16_t(jh);
    if (tj) tjDestroy(tj);
  }
  Size handleSize = (c.flags & kShortHandle) ? Size(sizeof d) - 2 : Size(sizeof d);
  Handle h = NewHandle(handleSize);
  if (!h) fail("NewHandle");
  // Copies handleSize bytes rather than the whole record, since the short handle has room for two
  // bytes less.
  std::memcpy(*h, &d, size_t(handleSize));

  Rect src{clamp16(c.src[0]), clamp16(c.src[1]), clamp16(c.src[2]), clamp16(c.src[3])};
  const Rect* srcp = (c.flags & kSrcRect) ? &src : nullptr;
  MatrixRecord m{};
  MatrixRecord* mp = nullptr;
  if (c.flags & kRawMatrix) {
    m.matrix[0][0] = DecompressCase::scale_of(c.scale[0]);
    // The vertical limit depends on the horizontal scale just stored, so this order matters. With
    // 60.0 across, the vertical scale can be at most 1.0.
    m.matrix[1][1] = DecompressCase::scale_of(c.scale[1], DecompressCase::vertical_limit(m.matrix[0][0]));
    m.matrix[2][0] = DecompressCase::trans_of(c.trans[0]);
    m.matrix[2][1] = DecompressCase::trans_of(c.trans[1]);
    m.matrix[2][2] = (c.flags2 & kFixedW) ? 1 << 16 : 1 << 30;
    mp = &m;
  } else if (c.flags & kRectMatrix) {
    // The whole image is taken from d, not c, because the JPEG header may have replaced the
    // dimensions.
    Rect from = srcp ? src : Rect{0, 0, d.height, d.width};
    Rect to{clamp16(c.dst[0]), clamp16(c.dst[1]), clamp16(c.dst[0] + c.dst[2]), clamp16(c.dst[1] + c.dst[3])};
    RectMatrix(&m, &from, &to);
    if (c.flags2 & kFixedW) m.matrix[2][2] = 1 << 16;
    mp = &m;
  }
  // Skew words go over a finished matrix, so they have no effect unless kRawMatrix or kRectMatrix
  // made one.
  if (mp && (c.flags2 & kSkew)) {
    mp->matrix[0][(c.skewAt & 1) ? 2 : 1] = Fixed(c.skew[0]);
    mp->matrix[1][(c.skewAt & 2) ? 2 : 0] = Fixed(c.skew[1]);
  }
  if (mp && (c.flags2 & kAnyW)) mp->matrix[2][2] = Fixed(c.w);
  static const int16_t modes[] = {srcCopy, 64, 1, 99};
  int16_t mode = modes[(c.flags2 >> kModeShift) & 3];
  static const DecompressorComponent components[] = {anyCodec, bestSpeedCodec, 0xFFFFFFFEu, 0};
  int sel = (c.flags2 >> kCodecShift) & 3;
  DecompressorComponent component = sel == kCodecRaw ? c.component : components[sel];
  char maskRecord[16] = {};
  RgnHandle mask = (c.flags & kMask) ? reinterpret_cast<RgnHandle>(maskRecord) : nullptr;
  CGrafPtr port = g;
  // The call gets a null port, and the current port is first set either to the world or to null.
  if (c.flags & kCurrentPort) {
    port = nullptr;
    CapvoxQD_SetGWorld((c.flags2 & kCurrentIsWorld) ? g : nullptr, nullptr);
  }

  // Starts out nonzero so that a failing begin which forgets to clear it is noticed below.
  ImageSequence seq = 0xDEAD;
  OSErr e = DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(h), port, nullptr, srcp, mp, mode,
                                    mask, 0, codecNormalQuality, component);
  // The description goes before the first frame, so the sequence has to manage without the
  // caller's handle.
  DisposeHandle(h);
  if (trace()) std::fprintf(stderr, "begin %dx%d depth %d -> %d\n", d.width, d.height, d.depth, e);
  if (!one_of(e, {noErr, paramErr, nilHandleErr, noCodecErr, memFullErr})) fail("DecompressSequenceBegin", e);
  if (e != noErr && seq != 0) fail("failed begin left a sequence", seq);
  if (e == noErr && seq == 0) fail("begin answered no sequence");

  bool disposed = false;
  if (c.flags & kDisposeEarly) {
    // The world may be the current port, so that is cleared before the world is disposed. From
    // here info.base must not be read, which is what disposed guards.
    CapvoxQD_SetGWorld(nullptr, nullptr);
    CapvoxQD_DisposeGWorld(g);
    disposed = true;
  }
  for (const Frame& f : c.frames) {
    Snapshot before;
    if (!disposed) before = Snapshot::of(info);
    Ptr data = reinterpret_cast<Ptr>(const_cast<uint8_t*>(f.data.data()));
    int32_t size = int32_t(f.data.size());
    switch (f.kind) {
      case 1: data = nullptr; break;
      // Negative even for no data: 0 becomes -1 and 100 becomes -101.
      case 2: size = -size - 1; break;
      case 3: size = 0; break;
      default: break;
    }
    if (f.data.empty()) data = nullptr;
    CodecFlags out = 0xFFFFFFFFu;
    // After a failed begin the frames go to sequence 0, and paramErr is then the one accepted
    // answer.
    OSErr fe = DecompressSequenceFrameS(e == noErr ? seq : 0, data, size, 0, &out, nullptr);
    if (trace()) std::fprintf(stderr, "frame kind %d, %d bytes -> %d\n", f.kind, size, fe);
    if (!one_of(fe, {noErr, paramErr, codecBadDataErr, memFullErr, codecErr})) fail("DecompressSequenceFrameS", fe);
    if (e != noErr && fe != paramErr) fail("a frame of no sequence", fe);
    if (disposed) {
      if (fe == noErr) fail("a frame into a disposed GWorld");
      continue;
    }
    Snapshot after = Snapshot::of(info);
    if (fe != noErr) {
      // Compares everything, padding too, so a partly drawn picture counts as a change.
      if (after.bytes != before.bytes) fail("a failed frame changed the destination", fe);
      continue;
    }
    // Row padding stays as it was.
    size_t packed = size_t(info.width) * bpp;
    // Padding starts after width * bpp bytes: a 24-bit row 5 pixels wide has 15 bytes of pixels,
    // and each later byte up to rowBytes must be unchanged.
    for (int y = 0; y < info.height; ++y)
      for (size_t x = packed; x < size_t(info.rowBytes); ++x) {
        size_t at = size_t(y) * info.rowBytes + x;
        if (after.bytes[at] != before.bytes[at]) fail("a frame wrote into row padding", y, x);
      }
  }

  if (e == noErr) {
    if (OSErr ee = CDSequenceEnd(seq)) fail("CDSequenceEnd", ee);
    // The first end must retire the number, so the same one is refused the second time.
    if (CDSequenceEnd(seq) != paramErr) fail("second CDSequenceEnd");
  }
  if (CDSequenceEnd(0) != paramErr) fail("CDSequenceEnd(0)");
  CapvoxQD_SetGWorld(nullptr, nullptr);
  if (!disposed) CapvoxQD_DisposeGWorld(g);
  check_nothing_live();
}

}  // namespace

// Runs once per process, so the live counts carry over from run to run and each run has to bring
// them back to zero.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pt::reset();
  pt::set_call_log(false);  // it would grow with every run
  return 0;
}

// An empty input is a full case as well: all reads give zero, which means raw, width and height
// -2, a 1 by 1 world at (-64, -64) and no frames.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  DecompressCase c;
  c.read(in);
  run(c);
  return 0;
}
