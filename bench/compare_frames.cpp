// The Capvox side of bench/compare, and the tools it needs around it.
//
//   bench_compare_frames encode WIDTH HEIGHT SUBSAMP QMIN QMAX < rgb24 frames > stream.mjpeg
//   bench_compare_frames decode MODE STREAM WIDTH HEIGHT [FRAME OUT.rgb]
//
// encode makes a stream of JPEG frames (SUBSAMP 444, 422, 420 or grey; the quality
// steps through QMIN..QMAX frame by frame, as a camera's does). decode runs every
// frame of STREAM, single-threaded, and prints the CPU milliseconds per frame:
//   capvox    a preview through the platform's clip camera into a WIDTHxHEIGHT frame
//             buffer, NewFrame reading CurrentFrame;
//   tjscaled  TurboJPEG's packed decode alone at the scale Capvox would decode at;
//   tj8       TurboJPEG's 1/8 decode, close to the cost of entropy decoding alone.
// With FRAME and OUT, that frame's picture is written as R, G, B bytes.
//
//   bench_compare_frames cameras WIDTH HEIGHT SECONDS BOUNDS CLIP...
//
// cameras plays each CLIP as a camera at its own rate on the real clock, one grabber
// each previewing into a WIDTHxHEIGHT frame buffer with NewFrame reading CurrentFrame,
// for SECONDS, and prints the CPU time of the process as a percentage of one core and
// the frames per second each grabber got (slowest, mean). BOUNDS "frame" sets each
// channel's bounds to the camera's frames; "default" leaves them as a new channel has
// them.
#include "plugin/entry.h"

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/capture.h>
#include <platform/testing.h>

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using capvox::host::AppKind;
using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;
namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;
// CPU time of this thread: the machines these run on are shared, and time spent
// waiting for a core is no part of a decode.
struct Clock {
  static double now_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  }
};

struct Span {
  const uint8_t* data;
  size_t size;
};

// Frames of a stream of concatenated JPEG images, split at their end-of-image markers
// (entropy-coded data stuffs every 0xFF it holds, so a marker inside it is real).
std::vector<Span> SplitFrames(const std::vector<uint8_t>& s) {
  std::vector<Span> out;
  size_t i = 0;
  while (i + 4 <= s.size()) {
    if (s[i] != 0xFF || s[i + 1] != 0xD8) {
      ++i;
      continue;
    }
    size_t start = i, p = i + 2;
    bool done = false;
    while (!done && p + 4 <= s.size()) {
      if (s[p] != 0xFF) return out;  // not a marker where one must be
      uint8_t m = s[p + 1];
      if (m == 0xFF) {
        ++p;
        continue;
      }
      size_t len = size_t(s[p + 2]) << 8 | s[p + 3];
      p += 2 + len;
      if (m != 0xDA) continue;
      // Entropy-coded data up to the next marker that is not a restart or a stuffed byte.
      while (p + 1 < s.size()) {
        if (s[p] == 0xFF && s[p + 1] != 0 && (s[p + 1] < 0xD0 || s[p + 1] > 0xD7)) break;
        ++p;
      }
      if (p + 1 < s.size() && s[p + 1] == 0xD9) {
        out.push_back({s.data() + start, p + 2 - start});
        i = p + 2;
        done = true;
      }
    }
    if (!done) break;
  }
  return out;
}

int Encode(int w, int h, const std::string& sub, int qmin, int qmax) {
  const int samp = sub == "444" ? TJSAMP_444 : sub == "422" ? TJSAMP_422 : sub == "420" ? TJSAMP_420 : TJSAMP_GRAY;
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int n = 0; std::fread(rgb.data(), 1, rgb.size(), stdin) == rgb.size(); ++n) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int q = qmin + (qmax > qmin ? (n * 7) % (qmax - qmin + 1) : 0);
    if (tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &jpeg, &size, samp, q, 0) != 0) {
      std::cerr << "encode: " << tjGetErrorStr2(tj) << "\n";
      return 1;
    }
    std::fwrite(jpeg, 1, size, stdout);
    tjFree(jpeg);
  }
  tjDestroy(tj);
  return 0;
}

void WriteRgb(const std::string& path, const std::vector<uint8_t>& rgb) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
}

// The scale Capvox picks for a w x h destination: the smallest of 1/2, 1/4, 1/8 that covers it.
tjscalingfactor ScaleFor(int sw, int sh, int w, int h) {
  tjscalingfactor best{1, 1};
  for (int d : {2, 4, 8})
    if (w * 2 <= sw && h * 2 <= sh && TJSCALED(sw, (tjscalingfactor{1, d})) >= w &&
        TJSCALED(sh, (tjscalingfactor{1, d})) >= h)
      best = {1, d};
  return best;
}

int DecodeTurbo(const std::vector<Span>& frames, int w, int h, bool eighth) {
  tjhandle tj = tjInitDecompress();
  int jw, jh, sub, cs;
  tjDecompressHeader3(tj, frames[0].data, frames[0].size, &jw, &jh, &sub, &cs);
  const tjscalingfactor f = eighth ? tjscalingfactor{1, 8} : ScaleFor(jw, jh, w, h);
  const int dw = TJSCALED(jw, f), dh = TJSCALED(jh, f);
  std::vector<uint8_t> pixels(size_t(dw) * dh * 4);
  const double t0 = Clock::now_ms();
  for (const Span& s : frames)
    if (tjDecompress2(tj, s.data, s.size, pixels.data(), dw, dw * 4, dh, TJPF_BGRA, TJFLAG_FASTDCT) != 0)
      return std::cerr << "decode: " << tjGetErrorStr2(tj) << "\n", 1;
  const double ms = (Clock::now_ms() - t0) / double(frames.size());
  std::printf("%.4f\n", ms);
  tjDestroy(tj);
  return 0;
}

// The stream played by the platform's clip camera, unpaced (a frame each idle), into
// a grabber previewing into a w x h frame buffer with NewFrame reading CurrentFrame, as
// host code does. Each Idle call delivers one frame; the time counted is that call's
// (the camera hands its JPEG on as stored, so nearly all of it is the frame path).
int DecodeCapvox(const std::string& stream, const Span& first, int w, int h, int dump, const std::string& out) {
  int jw, jh, sub, cs;
  tjhandle tj = tjInitDecompress();
  tjDecompressHeader3(tj, first.data, first.size, &jw, &jh, &sub, &cs);
  tjDestroy(tj);
  pt::reset();
  pt::set_call_log(false);
  pt::MovieCamera how;
  how.paced = false, how.loop = false, how.first = true;
  std::string error;
  if (pt::add_movie_camera(stream, how, &error) < 0) return std::cerr << stream << ": " << error << "\n", 1;
  auto rt = std::make_unique<Runtime>(capvox::host::Options{});
  if (!ht::load_entry(*rt, &REALPluginMain)) return std::cerr << rt->error() << "\n", 1;
  Object g = rt->make("CapvoxKTZ");
  std::vector<Value> none;
  rt->call(g, "InitGrabber", none);
  rt->call(g, "InitVideo", none);
  std::vector<Value> size = {w, h};
  rt->call(g, "InitFrameBuffer", size);
  const auto channel = SGChannel(std::get<int32_t>(rt->get(g, "VideoChannelHandle")));
  const Rect whole = {0, 0, int16_t(jh), int16_t(jw)};
  SGSetChannelBounds(channel, &whole);
  SGSetVideoRect(channel, &whole);
  SGSetVideoCompressorType(channel, FourCC("jpeg"));
  SGSetFrameRate(channel, 0);  // every frame the camera has, none thinned out

  std::vector<uint8_t> rgb;
  double dumping = 0;
  int frames = 0;
  rt->on_event(g, "NewFrame", [&] {
    Value frame = rt->get(g, "CurrentFrame");
    if (frames++ != dump) return;
    const double t0 = Clock::now_ms();
    const Object& pic = std::get<Object>(frame);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t p = rt->pixel(pic, x, y);
        rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
      }
    dumping += Clock::now_ms() - t0;
  });
  rt->call(g, "StartPreview", none);
  double total = 0;
  for (int before = -1; frames != before;) {
    before = frames;
    const double t0 = Clock::now_ms();
    rt->call(g, "Idle", none);
    total += Clock::now_ms() - t0;
  }
  rt->call(g, "Close", none);
  if (frames == 0) return std::cerr << stream << ": no frame decoded\n", 1;
  // Each frame should have reached the data procedure as stored, not decoded and
  // encoded again on the way.
  if (pt::capture_counters().frames_passed_through != frames)
    return std::cerr << stream << ": frames were converted on the way\n", 1;
  // The last idle found the clip at its end.
  std::printf("%.4f\n", (total - dumping) / double(frames));
  if (!rgb.empty()) WriteRgb(out, rgb);
  return 0;
}

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int Cameras(int w, int h, double seconds, bool frameBounds, const std::vector<std::string>& clips) {
  pt::reset();
  pt::set_call_log(false);
  pt::MovieCamera how;
  how.paced = true, how.loop = true;
  std::vector<std::string> names;
  for (const std::string& clip : clips) {
    std::string error;
    const int index = pt::add_movie_camera(clip, how, &error);
    if (index < 0) return std::cerr << clip << ": " << error << "\n", 1;
    names.push_back(pt::video_device_info()[size_t(index)].name);
  }
  auto rt = std::make_unique<Runtime>(capvox::host::Options{});
  if (!ht::load_entry(*rt, &REALPluginMain)) return std::cerr << rt->error() << "\n", 1;
  std::vector<Value> none;
  std::vector<Object> grabbers;
  std::vector<int64_t> frames(clips.size());
  for (size_t i = 0; i < clips.size(); ++i) {
    Object g = rt->make("CapvoxKTZ");
    rt->call(g, "InitGrabber", none);
    rt->call(g, "InitVideo", none);
    rt->set(g, "VideoDevice", Value(rt->string(names[i])));
    if (rt->bytes(std::get<Object>(rt->get(g, "VideoDeviceName"))) != names[i])
      return std::cerr << names[i] << ": not selected\n", 1;
    std::vector<Value> size = {w, h};
    rt->call(g, "InitFrameBuffer", size);
    const auto channel = SGChannel(std::get<int32_t>(rt->get(g, "VideoChannelHandle")));
    if (frameBounds) {
      const auto& info = pt::video_device_info();
      auto it = std::find_if(info.begin(), info.end(), [&](auto& d) { return d.name == names[i]; });
      const Rect whole = {0, 0, int16_t(it->height), int16_t(it->width)};
      SGSetChannelBounds(channel, &whole);
    }
    SGSetVideoCompressorType(channel, FourCC("jpeg"));
    SGSetFrameRate(channel, 0);  // the clip's own rate
    rt->on_event(g, "NewFrame", [&rt, g, &count = frames[i]] {
      Value frame = rt->get(g, "CurrentFrame");
      if (std::holds_alternative<Object>(frame) && std::get<Object>(frame)) ++count;
    });
    grabbers.push_back(g);
  }
  for (Object& g : grabbers) rt->call(g, "StartPreview", none);
  // The first second warms up (files mapped, pictures pooled); the rest is measured.
  rt->run_for(std::chrono::seconds(1));
  std::vector<int64_t> before = frames;
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  rt->run_for(std::chrono::microseconds(int64_t(seconds * 1e6)));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = ProcessCpuSeconds() - cpu0;
  double slowest = 1e9, sum = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const double fps = double(frames[i] - before[i]) / wall;
    slowest = std::min(slowest, fps);
    sum += fps;
  }
  for (Object& g : grabbers) rt->call(g, "Close", none);
  std::printf("%.2f %.2f %.2f\n", cpu / wall * 100.0, slowest, sum / double(frames.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if ((a.size() == 5 || a.size() == 6) && a[0] == "encode")
    return Encode(std::stoi(a[1]), std::stoi(a[2]), a[3], std::stoi(a[4]), std::stoi(a.back()));
  if ((a.size() == 5 || a.size() == 7) && a[0] == "decode") {
    std::ifstream in(a[2], std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Span> frames = SplitFrames(stream);
    if (frames.empty()) return std::cerr << a[2] << ": no JPEG frames\n", 1;
    const int w = std::stoi(a[3]), h = std::stoi(a[4]);
    const int dump = a.size() == 7 ? std::stoi(a[5]) : -1;
    const std::string out = a.size() == 7 ? a[6] : "";
    if (a[1] == "capvox") return DecodeCapvox(a[2], frames[0], w, h, dump, out);
    if (a[1] == "tjscaled" || a[1] == "tj8") return DecodeTurbo(frames, w, h, a[1] == "tj8");
  }
  if (a.size() >= 6 && a[0] == "cameras" && (a[4] == "frame" || a[4] == "default"))
    return Cameras(std::stoi(a[1]), std::stoi(a[2]), std::stod(a[3]), a[4] == "frame",
                   std::vector<std::string>(a.begin() + 5, a.end()));
  std::cerr << "usage: bench_compare_frames encode W H 444|422|420|grey QMIN [QMAX] < rgb24 > stream.mjpeg\n"
               "       bench_compare_frames decode capvox|tjscaled|tj8 STREAM W H [FRAME OUT.rgb]\n"
               "       bench_compare_frames cameras W H SECONDS frame|default CLIP...\n";
  return 2;
}
