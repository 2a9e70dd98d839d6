// The repair of a recording cut off (CapvoxRepairMovie), salvage included, on a journal
// and damaged files from the input. Layout: a flags byte, u32 journal length, the
// journal, u32 movie length, the movie file, then the bytes of the segment files
// "take-001.mov" and "take-002.mov" (the names real chained recordings use); flag bit
// 0 makes every whole journal record's checksum right, so that mutations reach past
// the checksums. Checks: after noErr the journal is gone, after repairIncompleteErr
// it stays; after either the movie file is its old bytes (but the media atom's size)
// followed by whole top-level atoms that end with the movie resource, and the report
// adds up; after any other answer the files and the journal are as they were and the
// report is zeros; no file descriptor stays open.
#include "input.h"

#include <platform/movies.h>
#include <platform/testing.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using capvox::fuzz::Input;
namespace pt = capvox::platform::testing;

namespace {

std::string g_dir;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void put(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = g_dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot write an input file");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("short write");
  std::fclose(f);
}

std::vector<uint8_t> get(const std::string& name) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen((g_dir + "/" + name).c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// Records: u32 type, u32 length, payload, u32 CRC-32 of the three, after an 8-byte head.
void fix_checksums(std::vector<uint8_t>& j) {
  size_t at = 8;
  while (at + 12 <= j.size()) {
    uint32_t len = uint32_t(j[at + 4]) << 24 | uint32_t(j[at + 5]) << 16 | uint32_t(j[at + 6]) << 8 | j[at + 7];
    if (len > j.size() - at - 12) break;
    uint32_t c = crc32(&j[at], 8 + size_t(len));
    for (int i = 0; i < 4; ++i) j[at + 8 + len + size_t(i)] = uint8_t(c >> (24 - 8 * i));
    at += 12 + len;
  }
}

uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/capvox-fuzz-repair-XXXXXX";
  if (!mkdtemp(tmpl)) fail("no temporary folder");
  g_dir = tmpl;
  pt::set_call_log(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool fix = in.u8() & 1;
  auto journal = in.bytes(in.u32());
  if (fix) fix_checksums(journal);
  auto movie = in.bytes(in.u32());
  auto segment = in.rest();
  put("cut.mov.journal", journal);
  put("cut.mov", movie);
  put("take-001.mov", segment);
  put("take-002.mov", segment);

  const int fds = open_fds();
  CapvoxRepairReport r;
  std::memset(&r, 0xA5, sizeof r);
  const OSErr err = CapvoxRepairMovie((g_dir + "/cut.mov").c_str(), &r);
  if (open_fds() != fds) fail("a file descriptor stayed open");
  const bool journalLeft = access((g_dir + "/cut.mov.journal").c_str(), F_OK) == 0;
  if (err == noErr || err == repairIncompleteErr) {
    if (err == noErr && journalLeft) fail("journal left after a repair");
    if (err == repairIncompleteErr && (!journalLeft || get("cut.mov.journal") != journal))
      fail("the journal of an incomplete repair changed");
    if (r.videoFrames < 0 || r.soundFrames < 0 || r.videoFrames + r.soundFrames == 0) fail("frame counts");
    if (r.salvagedVideoFrames < 0 || r.salvagedVideoFrames > r.videoFrames || r.salvagedSoundFrames < 0 ||
        r.salvagedSoundFrames > r.soundFrames)
      fail("salvaged counts");
    if (r.unreadBytes < 0 || r.cutBytes < 0 || r.lostFiles < 0) fail("negative losses");
    if ((err == repairIncompleteErr) != (r.unreadBytes > 0 || r.lostFiles > 0)) fail("incomplete without a loss");
    if (r.salvagedVideoFrames && !(r.salvageFrameRate > 0)) fail("salvaged video without a rate");
    auto out = get("cut.mov");
    if (out.size() < movie.size()) fail("the movie file got shorter");
    for (size_t i = 0; i < movie.size(); ++i)
      if (out[i] != movie[i] && !(i >= 28 && i < 36)) fail("a byte of the old movie file changed");
    size_t at = 0;
    uint32_t last = 0;
    while (at + 8 <= out.size()) {
      uint64_t n = be(&out[at], 4);
      last = uint32_t(be(&out[at + 4], 4));
      if (n == 1) {
        if (at + 16 > out.size()) fail("cut 64-bit atom header");
        n = be(&out[at + 8], 8);
      }
      if (n < 8 || n > out.size() - at) fail("an atom runs past the end of the movie file");
      at += size_t(n);
    }
    if (at != out.size()) fail("trailing bytes after the last atom");
    if (last != 0x6D6F6F76) fail("the movie file does not end with its movie resource");
  } else {
    // Zeros but for the name of the movie a journal of another one names.
    const CapvoxRepairReport zero{};
    if (std::memcmp(&r, &zero, offsetof(CapvoxRepairReport, journalName)) != 0) fail("a report after a failed repair");
    if (!std::memchr(r.journalName, 0, sizeof r.journalName)) fail("a journal name without its end");
    if (err != codecBadDataErr && r.journalName[0]) fail("a journal name after another failure");
    // A write of the repaired movie itself may fail half way; nothing else changes a file.
    if (err != ioErr && err != dskFulErr && err != permErr) {
      if (get("cut.mov") != movie) fail("the movie file changed after a failed repair");
      if (!journalLeft || get("cut.mov.journal") != journal) fail("the journal changed after a failed repair");
    }
  }
  if (get("take-001.mov").size() < segment.size()) fail("a segment got shorter");
  return 0;
}
