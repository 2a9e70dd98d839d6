// Journal records: framing, check sums, and the payload of each type.
#include "movie/journal.h"

#include "bigendian.h"

#include <array>
#include <cstdio>

namespace capvox::platform::movie::journal {
namespace {

void begin_record(std::vector<uint8_t>& out, uint32_t type, size_t* at) {
  *at = out.size();
  be::Writer w(out);
  w.u32(type), w.u32(0);
}

void end_record(std::vector<uint8_t>& out, size_t at) {
  be::put32(out.data() + at + 4, uint32_t(out.size() - at - 8));
  uint32_t c = crc32(out.data() + at, out.size() - at);
  be::Writer(out).u32(c);
}

}  // namespace

// "<movie>.journal"; when that would pass the file system's 255-byte names, the movie's
// name is cut and a hash of the whole of it keeps journals of different movies apart.
std::string path_for(const std::string& moviePath) {
  constexpr size_t kNameMax = 255;
  const std::string suffix = ".journal";
  const size_t slash = moviePath.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = moviePath.substr(start);
  if (name.size() + suffix.size() <= kNameMax) return moviePath + suffix;
  const uint32_t hash = crc32(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  char tag[16];
  std::snprintf(tag, sizeof tag, "#%08X", hash);
  return moviePath.substr(0, start) + name.substr(0, kNameMax - suffix.size() - 9) + tag + suffix;
}

uint32_t crc32(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void append_header(std::vector<uint8_t>& out) {
  be::Writer w(out);
  w.u32(kMagic), w.u32(kVersion);
}

void append_file(std::vector<uint8_t>& out, uint32_t index, const std::string& name) {
  size_t at;
  begin_record(out, File, &at);
  be::Writer w(out);
  w.u32(index);
  w.bytes(name.data(), name.size());
  end_record(out, at);
}

namespace {

// Track and Format records: the same fields, a Format record with the sound's block size too.
void append_info(std::vector<uint8_t>& out, uint32_t type, uint32_t index, const TrackInfo& i) {
  size_t at;
  begin_record(out, type, &at);
  be::Writer w(out);
  w.u32(index), w.u32(i.file), w.u32(i.media), w.u32(uint32_t(i.time_scale));
  w.u32(uint32_t(i.width)), w.u32(uint32_t(i.height)), w.u32(i.frame_duration);
  if (type == Format) w.u32(i.block_frames);
  w.bytes(i.description.data(), i.description.size());
  end_record(out, at);
}

bool decode_info(const Record& r, uint32_t* index, TrackInfo* info) {
  be::Reader p(r.payload, r.size);
  *index = p.u32();
  info->file = p.u32();
  info->media = p.u32();
  info->time_scale = TimeScale(p.u32());
  info->width = int32_t(p.u32());
  info->height = int32_t(p.u32());
  info->frame_duration = p.u32();
  if (r.type == Format) info->block_frames = p.u32();
  if (p.failed()) return false;
  info->description.assign(p.here(), p.here() + p.left());
  return true;
}

}  // namespace

void append_track(std::vector<uint8_t>& out, uint32_t index, const TrackInfo& i) {
  append_info(out, TrackRecord, index, i);
  if (!i.priming) return;
  size_t at;
  begin_record(out, TrackFlags, &at);
  be::Writer w(out);
  w.u32(index), w.u32(i.priming);
  end_record(out, at);
}

void append_format(std::vector<uint8_t>& out, uint32_t channel, const TrackInfo& i) {
  append_info(out, Format, channel, i);
}

void append_sample(std::vector<uint8_t>& out, uint32_t track, const Sample& s) {
  size_t at;
  begin_record(out, Samples, &at);
  be::Writer w(out);
  w.u32(track), w.u64(uint64_t(s.offset)), w.u32(s.size), w.u64(uint64_t(s.time)), w.u32(s.frames);
  end_record(out, at);
  if (s.sync && s.composition == 0) return;
  begin_record(out, SampleFlags, &at);
  be::Writer f(out);
  f.u32(track), f.u64(uint64_t(s.offset)), f.u32(s.sync ? 1 : 0), f.u32(uint32_t(s.composition));
  end_record(out, at);
}

bool has_header(const uint8_t* p, size_t n) {
  be::Reader r(p, n);
  return r.u32() == kMagic && r.u32() == kVersion;
}

RecordReader::RecordReader(const uint8_t* p, size_t n) : p_(p), n_(n), at_(std::min(n, kHeaderBytes)) {}

// A record whose bytes fail its check is skipped: the walk goes on at the next place
// where a whole record of a known type passes its check, so one damaged byte loses
// the record it hit and nothing after it.
bool RecordReader::next(Record* out) {
  for (; at_ + 12 <= n_; ++at_)
    if (whole_at(out)) return true;
  return false;
}

bool RecordReader::whole_at(Record* out) {
  be::Reader r(p_ + at_, n_ - at_);
  if (r.left() < 12) return false;
  uint32_t type = r.u32(), len = r.u32();
  if (type < File || type > TrackFlags || len > r.left() - 4) return false;
  const uint8_t* payload = r.here();
  r.skip(len);
  uint32_t crc = r.u32();
  if (crc32(p_ + at_, 8 + size_t(len)) != crc) return false;
  at_ += r.at();
  *out = Record{type, payload, len};
  return true;
}

bool decode_file(const Record& r, uint32_t* index, std::string* name) {
  be::Reader p(r.payload, r.size);
  *index = p.u32();
  if (r.size < 5) return false;
  name->assign(reinterpret_cast<const char*>(p.here()), p.left());
  return true;
}

bool decode_track(const Record& r, uint32_t* index, TrackInfo* info) { return r.type == TrackRecord && decode_info(r, index, info); }

bool decode_format(const Record& r, uint32_t* channel, TrackInfo* info) { return r.type == Format && decode_info(r, channel, info); }

bool decode_sample(const Record& r, uint32_t* track, Sample* s) {
  be::Reader p(r.payload, r.size);
  *track = p.u32();
  s->offset = int64_t(p.u64());
  s->size = p.u32();
  s->time = int64_t(p.u64());
  s->frames = p.u32();
  return !p.failed() && !p.left();
}

}  // namespace capvox::platform::movie::journal

namespace capvox::platform::movie::journal {

bool decode_sample_flags(const Record& r, uint32_t* track, int64_t* offset, Sample* flags) {
  be::Reader p(r.payload, r.size);
  *track = p.u32();
  *offset = int64_t(p.u64());
  const uint32_t bits = p.u32();
  flags->composition = int32_t(p.u32());
  flags->sync = (bits & 1) != 0;
  return r.type == SampleFlags && !p.failed() && !p.left();
}

bool decode_track_flags(const Record& r, uint32_t* track, uint32_t* priming) {
  be::Reader p(r.payload, r.size);
  *track = p.u32();
  *priming = p.u32();
  return r.type == TrackFlags && !p.failed() && !p.left();
}

}  // namespace capvox::platform::movie::journal
