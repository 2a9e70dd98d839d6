// Capture tests: a fresh platform on the virtual clock, helpers to open a grabber,
// collect what its data procedure receives and decode frames into GWorlds.
#pragma once

#include <gtest/gtest.h>
#include <platform/base.h>
#include <platform/capture.h>
#include <platform/testing.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/src/qd_exports.h"
#include "platform/src/qd_internal.h"

namespace pt = capvox::platform::testing;
namespace qd = capvox::platform::qd;
using namespace std::chrono_literals;

struct Delivery {
  SGChannel channel;
  std::vector<uint8_t> data;
  TimeValue time;
  intptr_t refCon;
};

struct Collector {
  std::vector<Delivery> got;
  OSErr result = noErr;
  std::function<void(Collector&, SGChannel)> then;  // runs after each delivery
  std::vector<Delivery> of(SGChannel c) const {
    std::vector<Delivery> out;
    for (auto& d : got)
      if (d.channel == c) out.push_back(d);
    return out;
  }
};

inline OSErr Collect(SGChannel c, Ptr p, int32_t len, int32_t*, intptr_t, TimeValue t, int16_t, intptr_t ref) {
  auto* col = reinterpret_cast<Collector*>(ref);
  col->got.push_back({c, std::vector<uint8_t>(p, p + len), t, ref});
  if (col->then) col->then(*col, c);
  return col->result;
}

inline bool operator==(const Rect& a, const Rect& b) {
  return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::reset();
    pt::use_virtual_clock(true);
  }
  void TearDown() override {
    for (GWorldPtr g : gworlds_) CapvoxQD_DisposeGWorld(g);
    for (auto& [kind, n] : pt::live_all()) EXPECT_EQ(n, live_kept[kind]) << "live " << kind;
  }
  // Objects a test leaves on purpose, by kind (a loaded plug-in keeps its shared port).
  std::map<std::string, int64_t> live_kept;

  SeqGrabComponent OpenGrabber() {
    ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
    Component comp = FindNextComponent(0, &d);
    EXPECT_NE(comp, 0u);
    SeqGrabComponent s = OpenComponent(comp);
    EXPECT_NE(s, 0u);
    EXPECT_EQ(SGInitialize(s), noErr);
    return s;
  }
  SGChannel NewChannel(SeqGrabComponent s, OSType type) {
    SGChannel c = 0;
    EXPECT_EQ(SGNewChannel(s, type, &c), noErr);
    return c;
  }
  // Records into the collector without making a movie.
  void Arm(SeqGrabComponent s, Collector& col) {
    ASSERT_EQ(SGSetDataProc(s, Collect, reinterpret_cast<intptr_t>(&col)), noErr);
    ASSERT_EQ(SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie), noErr);
  }
  // Advances the virtual clock in steps, idling after each.
  void Run(SeqGrabComponent s, std::chrono::microseconds total, std::chrono::microseconds step = 50ms) {
    for (auto t = 0us; t < total; t += step) {
      pt::advance_clock(step);
      ASSERT_EQ(SGIdle(s), noErr);
    }
  }

  GWorldPtr NewGWorld(int w, int h, OSType format = 32, int16_t top = 0, int16_t left = 0) {
    GWorldPtr g = nullptr;
    Rect r{top, left, int16_t(top + h), int16_t(left + w)};
    EXPECT_EQ(QTNewGWorld(&g, format, &r, nullptr, nullptr, 0), noErr);
    gworlds_.push_back(g);
    return g;
  }
  static qd::GWorldInfo Info(GWorldPtr g) {
    qd::GWorldInfo i{};
    EXPECT_TRUE(qd::info(g, &i));
    return i;
  }
  static const uint8_t* Pixel(const qd::GWorldInfo& i, int x, int y) {
    return i.base + size_t(y) * i.rowBytes + size_t(x) * 4;
  }
  static void Fill(GWorldPtr g, uint8_t value) {
    auto i = Info(g);
    std::memset(i.base, value, size_t(i.rowBytes) * i.height);
  }

  // The channel's sample description, copied out of a handle.
  static ImageDescription Description(SGChannel c) {
    Handle h = NewHandle(0);
    ImageDescription d{};
    EXPECT_EQ(SGGetChannelSampleDescription(c, h), noErr);
    EXPECT_EQ(GetHandleSize(h), Size(sizeof d));
    std::memcpy(&d, *h, sizeof d);
    DisposeHandle(h);
    return d;
  }

  // A sequence that draws frames described by `d`, whole, into `dst` of `g`.
  static OSErr BeginSequence(const ImageDescription& d, GWorldPtr g, Rect dst, ImageSequence* seq) {
    Handle h = NewHandle(sizeof d);
    std::memcpy(*h, &d, sizeof d);
    Rect src{0, 0, d.height, d.width};
    MatrixRecord m;
    RectMatrix(&m, &src, &dst);
    *seq = 0;
    OSErr e = DecompressSequenceBegin(seq, reinterpret_cast<ImageDescriptionHandle>(h), g, nullptr, nullptr, &m,
                                      srcCopy, nullptr, 0, codecNormalQuality, bestSpeedCodec);
    DisposeHandle(h);
    return e;
  }

  // Decodes one frame described by `d` so that it fills `g`.
  static OSErr Decode(const ImageDescription& d, const std::vector<uint8_t>& data, GWorldPtr g) {
    Rect dst;
    CapvoxQD_GetPortBounds(g, &dst);
    ImageSequence seq = 0;
    OSErr e = BeginSequence(d, g, dst, &seq);
    if (e) return e;
    CodecFlags out;
    e = DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(const_cast<uint8_t*>(data.data())), int32_t(data.size()),
                                 0, &out, nullptr);
    CDSequenceEnd(seq);
    return e;
  }

 private:
  std::vector<GWorldPtr> gworlds_;
};

// Largest difference of R, G, B between a GWorld pixel and an expected pixel.
inline int ColourDistance(const uint8_t* a, const uint8_t* b) {
  int m = 0;
  for (int i = 1; i < 4; ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// Points well inside the pattern's areas at any size: bar centres, the band's left
// edge (the block has moved on by frame 1), and counter cells.
inline std::vector<std::pair<int, int>> SamplePoints(int w, int h) {
  std::vector<std::pair<int, int>> p;
  for (int bar = 0; bar < 8; ++bar) p.push_back({(2 * bar + 1) * w / 16, h / 3});
  p.push_back({w - 2, h * 3 / 4});
  for (int cell = 0; cell < 16; cell += 5) p.push_back({(2 * cell + 1) * w / 32, h * 11 / 12});
  return p;
}
