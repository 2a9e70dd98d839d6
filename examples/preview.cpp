// A host program of Capvox: lists the video devices, previews 30 frames from the
// selected one and writes the last frame to a PNG file.
//
//   capvox-preview [FILE.png [WIDTHxHEIGHT [bars|crop|stretch]]]
//
// The default is frame.png at the camera's own size. A size of another shape than the
// camera's keeps the picture's aspect with black bars, unless crop (filled, the middle
// kept) or stretch is given.
#include <capvox/host.h>
#include <platform/capture.h>

#include <gd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;

namespace {

constexpr int kFrames = 30;

std::string Text(Runtime& rt, const Value& v) {
  return std::holds_alternative<Object>(v) ? rt.bytes(std::get<Object>(v)) : std::string();
}

// The grabber's video devices, the selected one marked with '*'.
void ListDevices(Runtime& rt, const Object& grabber) {
  Value v = rt.call(grabber, "VideoDeviceList");
  if (!std::holds_alternative<Object>(v)) {
    std::printf("no video device list\n");
    return;
  }
  Object list = std::get<Object>(v);
  const int32_t count = std::get<int32_t>(rt.get(list, "Count"));
  const int32_t selected = std::get<int32_t>(rt.get(list, "Selected"));
  std::printf("video devices: %d\n", count);
  for (int32_t i = 0; i < count; ++i) {
    Value item = rt.call(list, "Item", {i});
    if (!std::holds_alternative<Object>(item)) continue;
    std::printf("%c %s\n", i == selected ? '*' : ' ', Text(rt, rt.get(std::get<Object>(item), "Name")).c_str());
  }
}

bool WritePng(Runtime& rt, const Object& picture, const char* path) {
  const auto info = rt.picture_info(picture);
  gdImagePtr img = gdImageCreateTrueColor(info.width, info.height);
  if (!img) return false;
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) gdImageSetPixel(img, x, y, int(rt.pixel(picture, x, y) & 0xFFFFFF));
  bool ok = false;
  if (FILE* f = std::fopen(path, "wb")) {
    gdImagePng(img, f);
    ok = std::fclose(f) == 0;
  }
  gdImageDestroy(img);
  return ok;
}

int Preview(const char* png, int32_t width, int32_t height, int32_t fit) {
  Runtime rt({.kind = capvox::host::AppKind::Console});
  if (!rt.load()) {  // libcapvox.so beside libcapvox_host.so
    std::fprintf(stderr, "capvox-preview: %s\n", rt.error().c_str());
    return 1;
  }
  Object grabber = rt.make("CapvoxKTZ");
  // Every operation leaves its result in LastError; 0 is success.
  auto failed = [&](const char* what) {
    const int32_t error = std::get<int32_t>(rt.get(grabber, "LastError"));
    if (error != 0) std::fprintf(stderr, "capvox-preview: %s failed (error %d)\n", what, error);
    return error != 0;
  };
  rt.call(grabber, "InitGrabber");
  if (failed("InitGrabber")) return 1;
  rt.call(grabber, "InitVideo");
  if (failed("InitVideo")) return 1;
  ListDevices(rt, grabber);
  // The channel and the frame buffer at the size asked, else the camera's own: its
  // picture unstretched.
  if (width <= 0 || height <= 0) {
    width = std::get<int32_t>(rt.get(grabber, "MaximumVideoWidth"));
    height = std::get<int32_t>(rt.get(grabber, "MaximumVideoHeight"));
  }
  if (width <= 0 || height <= 0) width = 640, height = 480;
  rt.call(grabber, "SetVideoChannelSize", {0, 0, width, height});
  if (failed("SetVideoChannelSize")) return 1;
  // How the picture fills a size of another shape: the platform's call on the channel.
  if (fit != kCapvoxFitBars) {
    const int32_t channel = std::get<int32_t>(rt.get(grabber, "VideoChannelHandle"));
    if (CapvoxSetChannelFit(SGChannel(channel), fit) != noErr) {
      std::fprintf(stderr, "capvox-preview: the channel takes no such fit\n");
      return 1;
    }
  }
  if (!std::get<bool>(rt.call(grabber, "InitFrameBuffer", {width, height}))) {
    std::fprintf(stderr, "capvox-preview: no frame buffer\n");
    return 1;
  }

  int frames = 0;
  rt.on_event(grabber, "NewFrame", [&] {
    if (++frames == kFrames) rt.call(grabber, "Stop");  // the last frame stays in CurrentFrame
  });
  rt.call(grabber, "StartPreview");
  if (failed("StartPreview")) return 1;
  // The host's event loop: runs the plug-in's timer, which idles the grabber.
  rt.run_until([&] { return frames >= kFrames; }, std::chrono::seconds(30));
  rt.call(grabber, "Stop");
  std::printf("frames: %d\n", frames);

  Value frame = rt.get(grabber, "CurrentFrame");
  const bool written = frames > 0 && std::holds_alternative<Object>(frame) && WritePng(rt, std::get<Object>(frame), png);
  rt.call(grabber, "Close");
  if (!written) {
    std::fprintf(stderr, "capvox-preview: no frame written to %s\n", png);
    return 1;
  }
  std::printf("wrote %s\n", png);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0;
  if (argc > 2 && (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 1 || height < 1)) {
    std::fprintf(stderr, "capvox-preview: the size is WIDTHxHEIGHT, not '%s'\n", argv[2]);
    return 2;
  }
  int32_t fit = kCapvoxFitBars;
  if (argc > 3) {
    if (std::strcmp(argv[3], "crop") == 0) fit = kCapvoxFitCrop;
    else if (std::strcmp(argv[3], "stretch") == 0) fit = kCapvoxFitStretch;
    else if (std::strcmp(argv[3], "bars") != 0) {
      std::fprintf(stderr, "capvox-preview: the fit is bars, crop or stretch, not '%s'\n", argv[3]);
      return 2;
    }
  }
  try {
    return Preview(argc > 1 ? argv[1] : "frame.png", width, height, fit);
  } catch (const std::exception& e) {  // a host-code error: unknown method, wrong arguments
    std::fprintf(stderr, "capvox-preview: %s\n", e.what());
    return 1;
  }
}
