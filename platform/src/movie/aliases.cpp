// Alias records, and the aliases host code makes and resolves.
#include "movie/aliases.h"

#include "movie/atoms.h"
#include "movie/file_io.h"

#include "handles_internal.h"

#include <platform/movies.h>
#include "trace.h"

#include <algorithm>
#include <cstring>

namespace capvox::platform::movie {
namespace {

// The folders above the last component, which is itself dropped. Empty parts are skipped, so
// "/a//b/f.mov" gives a, b.
std::vector<std::string> split_dir(const std::string& path) {
  std::vector<std::string> parts;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  size_t i = 0;
  while (i < dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j > i) parts.push_back(dir.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The length written is that of the data alone. An odd length gets one pad byte, so 5 bytes of
// data take 2 + 2 + 5 + 1 = 10; alias_path skips the same pad.
void tag(AtomWriter& w, uint32_t type, const std::string& s) {
  w.u16(type), w.u16(uint32_t(s.size()));
  w.bytes(s.data(), s.size());
  if (s.size() & 1) w.u8(0);
}

}  // namespace

std::vector<uint8_t> alias_record(const std::string& target, const std::string& from) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  w.u32(0), w.u16(0), w.u16(2), w.u16(0);
  w.pascal("Capvox", 28);
  w.u32(0), w.u16(0x482B), w.u16(0), w.u32(0);
  w.pascal(base_of(target), 64);
  w.u32(0), w.u32(0), w.fourcc(FourCC("MooV")), w.fourcc(FourCC("TVOD"));
  // Levels: from the referring file's folder up to the common folder, and down
  // from there to the target, each counting the last step.
  uint32_t up = 0xFFFF, down = 0xFFFF;
  if (!from.empty()) {
    auto a = split_dir(from), t = split_dir(target);
    size_t common = 0;
    while (common < a.size() && common < t.size() && a[common] == t[common]) ++common;
    up = uint32_t(a.size() - common + 1);
    down = uint32_t(t.size() - common + 1);
  }
  w.u16(up), w.u16(down);
  w.zeros(16);
  size_t slash = target.rfind('/');
  tag(w, 0, slash == std::string::npos ? std::string() : base_of(target.substr(0, slash)));
  tag(w, 2, target);
  w.u16(0xFFFF), w.u16(0);
  size_t total = std::min<size_t>(b.size(), 0xFFFF);
  b[4] = uint8_t(total >> 8), b[5] = uint8_t(total);
  return b;
}

bool alias_path(const uint8_t* p, size_t n, std::string* path) {
  Reader r(p, n);
  // Skips 6 bytes, reads the 2-byte version, then skips 142 more, to reach the tags at offset 150.
  if (!r.skip(6) || r.u16() != 2 || !r.skip(150 - 8)) return false;
  while (!r.failed()) {
    uint32_t type = r.u16(), len = r.u16();
    if (r.failed() || type == 0xFFFF) break;
    const uint8_t* data = r.here();
    if (!r.skip(len + (len & 1))) break;
    if (type == 2) {
      // Only an absolute path is accepted. An embedded NUL is refused too, since callers pass the
      // path on as a C string, which would end early.
      if (len == 0 || data[0] != '/') return false;
      path->assign(reinterpret_cast<const char*>(data), len);
      return path->find('\0') == std::string::npos;
    }
  }
  return false;
}

}  // namespace capvox::platform::movie

using namespace capvox::platform;
using namespace capvox::platform::movie;

extern "C" {

// The record is built without a referring file, so it holds no relative levels. The caller owns
// the new handle; minimal is traced but changes nothing.
OSErr QTNewAlias(const FSSpec* fss, AliasHandle* alias, Boolean minimal) {
  PLATFORM_ENTER(OSErr, "QTNewAlias", v(fss), v(alias), v(minimal));
  if (!fss || !alias) return paramErr;
  std::string path;
  if (OSErr e = path_of(fss, &path)) return e;
  std::vector<uint8_t> rec = alias_record(path, "");
  Handle h = NewHandle(Size(rec.size()));
  if (!h) return memFullErr;
  std::memcpy(*h, rec.data(), rec.size());
  *alias = h;
  return noErr;
}

OSErr ResolveAlias(const FSSpec* fromFile, AliasHandle alias, FSSpec* target, Boolean* wasChanged) {
  PLATFORM_ENTER(OSErr, "ResolveAlias", v(fromFile), v(alias), v(target), v(wasChanged));
  // Must come before the handle is dereferenced below: a disposed or foreign handle is answered
  // with an error instead of being read.
  if (!alias || !is_live_handle(alias)) return nilHandleErr;
  if (!target) return paramErr;
  Size n = GetHandleSize(alias);
  std::string path;
  if (n <= 0 || !alias_path(reinterpret_cast<const uint8_t*>(*alias), size_t(n), &path)) return paramErr;
  if (wasChanged) *wasChanged = 0;
  // Requires the target's parent folder to exist, but not the target itself. The path comes from
  // the record alone; fromFile is only traced.
  return CapvoxFSSpecFromPath(path.c_str(), target);
}

}  // extern "C"
