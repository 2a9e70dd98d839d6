// A minimal host for white-box tests of the picture editor and the conversion: the
// picture services only, each picture scripted by the test (which description types
// it grants, what it hands back, whether it has an alpha channel), every call counted.
#pragma once

#include "core/globals.h"
#include "plugin/entry.h"

#include <capvox/abi.h>
#include <platform/base.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace scripted {

// A console picture record: the three fields the plug-in reads, at their offsets.
struct ConsoleRecord {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kConsoleImageRowsOffset + sizeof(void*), 0);
  std::vector<std::vector<uint32_t>> rows;  // separate blocks: rows are not contiguous
  std::vector<uint32_t*> table;
  void set_palette(void* p) { std::memcpy(&bytes[kConsoleImagePaletteOffset], &p, sizeof p); }
  void set_true_color(int32_t v) { std::memcpy(&bytes[kConsoleImageTrueColorOffset], &v, sizeof v); }
  void set_rows(uint32_t** t) { std::memcpy(&bytes[kConsoleImageRowsOffset], &t, sizeof t); }
  ConsoleRecord(int width, int height) {
    for (int y = 0; y < height; ++y) rows.emplace_back(size_t(width), 0xDEADBEEFu);
    for (auto& r : rows) table.push_back(r.data());
    set_true_color(1);
    set_rows(table.data());
  }
};

struct Picture {
  int refs = 1;
  int width = 0, height = 0;
  bool has_alpha = false;
  // Granted description types and the description handed back for each.
  bool grants8 = false, grants10 = false;
  REALpictureDescription desc8{}, desc10{};
  std::vector<uint32_t> lock_requests;  // types asked for, in order
  int granted = 0, unlocks = 0, clears = 0;
  CGContextRef context = nullptr;
  std::unique_ptr<ConsoleRecord> console;
  ~Picture() {
    if (context) CGContextRelease(context);
  }
  REALpicture handle() { return reinterpret_cast<REALpicture>(this); }
};

// A desktop picture over a platform bitmap context.
inline std::unique_ptr<Picture> desktop_picture(int w, int h, uint32_t alpha_info, bool has_alpha = false,
                                                size_t bits_per_component = 8) {
  auto p = std::make_unique<Picture>();
  p->width = w;
  p->height = h;
  p->has_alpha = has_alpha;
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  p->context = CGBitmapContextCreate(nullptr, size_t(w), size_t(h), bits_per_component,
                                     size_t(w) * 4 * (bits_per_component / 8) + 8, space, alpha_info);
  CGColorSpaceRelease(space);
  p->grants8 = true;
  p->desc8 = {kREALPictureDescriptionBitmapContext, p->context, uintptr_t(w), uintptr_t(h), {}};
  return p;
}

inline std::unique_ptr<Picture> console_picture(int w, int h, bool has_alpha = false) {
  auto p = std::make_unique<Picture>();
  p->width = w;
  p->height = h;
  p->has_alpha = has_alpha;
  p->console = std::make_unique<ConsoleRecord>(w, h);
  p->grants10 = true;
  p->desc10 = {kREALPictureDescriptionConsoleImage, p->console->bytes.data(), uintptr_t(w), uintptr_t(h), {}};
  return p;
}

struct Host {
  std::set<std::string> classes;  // what "pluginObjectType" knows
  int class_lookups = 0;
  bool answers_alpha = true;       // "REALGetPropValueBool" answers at all
  // Makes the picture "newPicture" hands out; null: the host makes none.
  std::function<std::unique_ptr<Picture>(int w, int h)> make;
  int new_pictures = 0;
  std::vector<std::unique_ptr<Picture>> pictures;  // made by newPicture, kept for inspection

  static Host*& current() {
    static Host* h;
    return h;
  }

  explicit Host(std::set<std::string> known) : classes(std::move(known)) {
    current() = this;
    gResolver = &Resolve;
  }
  ~Host() { current() = nullptr; }

  static Picture* P(REALpicture p) { return reinterpret_cast<Picture*>(p); }

  static void* Resolve(const char* name) {
    const std::string n = name;
    if (n == "pluginObjectType") return reinterpret_cast<void*>(&ClassRef);
    if (n == "REALGetPropValueBool") return reinterpret_cast<void*>(&GetBool);
    if (n == "REALLockPictureDescription") return reinterpret_cast<void*>(&Lock);
    if (n == "unlockPictureDescription") return reinterpret_cast<void*>(&Unlock);
    if (n == "REALPictureClearCache") return reinterpret_cast<void*>(&Clear);
    if (n == "newPicture") return reinterpret_cast<void*>(&NewPicture);
    if (n == "REALLockObject") return reinterpret_cast<void*>(&Retain);
    if (n == "REALUnlockObject") return reinterpret_cast<void*>(&Release);
    return nullptr;
  }
  static uintptr_t ClassRef(const char* name) {
    ++current()->class_lookups;
    return current()->classes.count(name) ? 0x1000 + current()->class_lookups : 0;
  }
  static uint8_t GetBool(REALobject obj, const char* prop, bool* out) {
    if (!current()->answers_alpha || std::string(prop) != "HasAlphaChannel") return 0;
    *out = P(reinterpret_cast<REALpicture>(obj))->has_alpha;
    return 1;
  }
  static uint8_t Lock(REALpicture pic, REALpictureDescription* d, uint32_t type) {
    Picture* p = P(pic);
    p->lock_requests.push_back(type);
    if (type == 8 && p->grants8) *d = p->desc8;
    else if (type == 10 && p->grants10) *d = p->desc10;
    else return 0;
    ++p->granted;
    return 1;
  }
  static void Unlock(REALpicture pic) { ++P(pic)->unlocks; }
  static void Clear(REALpicture pic) { ++P(pic)->clears; }
  static void Retain(REALobject obj) { ++P(reinterpret_cast<REALpicture>(obj))->refs; }
  static void Release(REALobject obj) { --P(reinterpret_cast<REALpicture>(obj))->refs; }
  static REALpicture NewPicture(int32_t w, int32_t h, int32_t depth) {
    Host* host = current();
    ++host->new_pictures;
    if (depth != 32 || !host->make) return nullptr;
    auto p = host->make(w, h);
    if (!p) return nullptr;
    host->pictures.push_back(std::move(p));
    return host->pictures.back()->handle();
  }
};

}  // namespace scripted
