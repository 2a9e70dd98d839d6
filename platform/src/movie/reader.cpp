// The movie resource read back: its tracks' tables, and the model the builder can
// write again. Every size and count is checked against the atom holding it, so a
// damaged file gives a reason, never a read out of bounds.
#include "movie/reader.h"

#include "movie/aliases.h"
#include "movie/atoms.h"
#include "movie/file_io.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace capvox::platform::movie {
namespace {

constexpr uint64_t kMaxResource = uint64_t(256) << 20;
// More than a day of video at 190 frames a second, and 512 MiB of samples: a table
// that lists more is damage, and would cost gigabytes to hold.
constexpr uint64_t kMaxSamples = uint64_t(1) << 24;
// Times beyond this in any scale are damage; it keeps the sums far from overflowing.
constexpr int64_t kMaxTime = int64_t(1) << 50;
// Chunk offsets beyond this are damage: with the samples after them (at most 2^24 of
// 4 GiB) they stay offsets a signed 64-bit file position holds.
constexpr uint64_t kMaxOffset = uint64_t(1) << 62;

using be::get16;
using be::get32;
using be::get64;

bool fail(std::string* why, const char* reason) {
  *why = reason;
  return false;
}

// Durations of stts: the time after the first `n` samples, found by runs.
class Times {
 public:
  Times(Span stts) : stts_(stts) {
    const uint64_t entries = stts.size() >= 8 ? get32(stts.begin + 4) : 0;
    runs_ = size_t(std::min<uint64_t>(entries, (stts.size() - std::min<size_t>(stts.size(), 8)) / 8));
  }
  // Advances over `n` samples; their total duration (kept far from overflowing).
  int64_t advance(uint64_t n) {
    __int128 total = 0;
    while (n && run_ < runs_) {
      const uint8_t* e = stts_.begin + 8 + run_ * 8;
      const uint64_t left = get32(e) - in_run_;
      const uint64_t take = std::min(left, n);
      total += __int128(take) * get32(e + 4);
      n -= take, in_run_ += take;
      if (in_run_ == get32(e)) ++run_, in_run_ = 0;
    }
    return int64_t(std::min<__int128>(total, kMaxTime));
  }
  // The duration of the next sample.
  int64_t next() {
    while (run_ < runs_) {
      const uint8_t* e = stts_.begin + 8 + run_ * 8;
      if (in_run_ < get32(e)) {
        if (++in_run_ == get32(e)) ++run_, in_run_ = 0;
        return get32(e + 4);
      }
      ++run_, in_run_ = 0;  // a run of no samples
    }
    return 0;
  }
  uint32_t last_delta() const { return runs_ ? get32(stts_.begin + 8 + (runs_ - 1) * 8 + 4) : 0; }

 private:
  Span stts_;
  size_t runs_ = 0, run_ = 0;
  uint64_t in_run_ = 0;
};

// The data reference entry `index` (from 1; 0 is taken for 1) of a "dref" payload.
bool reference(Span dref, uint32_t index, TrackTables* t, std::string* why) {
  if (!dref || dref.size() < 8 + 12 || get32(dref.begin + 4) < 1) return fail(why, "a track without a data reference");
  const uint8_t* entry = dref.begin + 8;
  for (uint32_t i = 1;; ++i) {
    if (dref.end - entry < 12) return fail(why, "a data reference cut short");
    const uint64_t size = get32(entry);
    if (size < 12 || size > uint64_t(dref.end - entry)) return fail(why, "a data reference cut short");
    if (i >= std::max<uint32_t>(index, 1)) {
      t->self_contained = get32(entry + 8) & 1;
      t->reference_type = get32(entry + 4);
      t->reference.assign(entry + 12, entry + size);
      return true;
    }
    entry += size;
  }
}

// The edits: empty ones first, then where the media begin.
void edits(Span elst, TrackTables* t) {
  if (!elst || elst.size() < 8) return;
  const bool wide = elst.begin[0] == 1;
  const size_t size = wide ? 20 : 12;
  const uint64_t n = get32(elst.begin + 4);
  const uint8_t* e = elst.begin + 8;
  for (uint64_t i = 0; i < n && size_t(elst.end - e) >= size; ++i, e += size) {
    const uint64_t dur = wide ? get64(e) : get32(e);
    const int64_t at = wide ? int64_t(get64(e + 8)) : int64_t(int32_t(get32(e + 4)));
    if (at == -1) {
      t->empty_edits = std::min<int64_t>(kMaxTime, t->empty_edits + int64_t(std::min<uint64_t>(dur, uint64_t(1) << 40)));
      continue;
    }
    t->media_start = at;
    return;
  }
}

bool read_track(Span trak, TrackTables* t, std::string* why) {
  *t = TrackTables{};
  Span hdlr = path(trak, {FourCC("mdia"), FourCC("hdlr")});
  if (!hdlr || hdlr.size() < 12) return fail(why, "a track without its handler");
  t->media = get32(hdlr.begin + 8);
  if (t->media != VideoMediaType && t->media != SoundMediaType) return true;  // text, timecode: not read
  Span mdhd = path(trak, {FourCC("mdia"), FourCC("mdhd")});
  Span stbl = path(trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
  if (!mdhd || mdhd.size() < 24 || !stbl) return fail(why, "a track without its media header or sample table");
  const bool v1 = mdhd.begin[0] == 1;
  if (v1 && mdhd.size() < 32) return fail(why, "a media header cut short");
  t->time_scale = TimeScale(get32(mdhd.begin + (v1 ? 20 : 12)));
  if (t->time_scale <= 0) return fail(why, "a track with a time scale of 0");
  if (Span tkhd = child(trak, FourCC("tkhd")); tkhd && tkhd.size() >= (tkhd.begin[0] == 1 ? 96u : 84u)) {
    const size_t at = tkhd.begin[0] == 1 ? 88 : 76;
    t->width = int32_t(get32(tkhd.begin + at) >> 16);
    t->height = int32_t(get32(tkhd.begin + at + 4) >> 16);
  }
  edits(path(trak, {FourCC("edts"), FourCC("elst")}), t);

  Span stsd = child(stbl, FourCC("stsd")), stts = child(stbl, FourCC("stts")), stsc = child(stbl, FourCC("stsc"));
  Span stsz = child(stbl, FourCC("stsz")), stco = child(stbl, FourCC("stco"));
  bool wide = false;
  if (!stco) stco = child(stbl, FourCC("co64")), wide = true;
  if (!stsd || stsd.size() < 16 || !stts || !stsc || stsc.size() < 8 || !stsz || stsz.size() < 12 || !stco ||
      stco.size() < 8)
    return fail(why, "an incomplete sample table");
  const uint64_t descSize = get32(stsd.begin + 8);
  if (descSize < 16 || descSize > stsd.size() - 8) return fail(why, "a sample description cut short");
  t->description.assign(stsd.begin + 8, stsd.begin + 8 + descSize);
  if (t->media == SoundMediaType && descSize < 36) return fail(why, "a sound description cut short");
  if (!reference(path(trak, {FourCC("mdia"), FourCC("minf"), FourCC("dinf"), FourCC("dref")}),
                 get16(t->description.data() + 14), t, why))
    return false;

  const uint64_t chunks = get32(stco.begin + 4), runs = get32(stsc.begin + 4);
  if ((stco.size() - 8) / (wide ? 8 : 4) < chunks) return fail(why, "a chunk table cut short");
  if ((stsc.size() - 8) / 12 < runs) return fail(why, "a chunk map cut short");
  const uint32_t fixed = get32(stsz.begin + 4);
  const uint64_t count = get32(stsz.begin + 8);
  if (!fixed && (stsz.size() - 12) / 4 < count) return fail(why, "a size table cut short");
  // PCM stored one sound frame a sample: a chunk is one block of frames.
  const bool blocks = t->media == SoundMediaType && fixed;
  // A size a sample: the table holds them all, so room for them costs what it did.
  if (!fixed) t->samples.reserve(size_t(std::min(count, kMaxSamples)));

  Times times(stts);
  int64_t time = 0;
  uint64_t sample = 0;
  size_t run = 0;
  for (uint64_t c = 0; c < chunks && sample < count; ++c) {
    while (run + 1 < runs && get32(stsc.begin + 8 + (run + 1) * 12) <= c + 1) ++run;
    if (!runs || get32(stsc.begin + 8) > c + 1) return fail(why, "a chunk map that misses a chunk");
    const uint64_t per = std::min<uint64_t>(get32(stsc.begin + 8 + run * 12 + 4), count - sample);
    uint64_t at = wide ? get64(stco.begin + 8 + c * 8) : get32(stco.begin + 8 + c * 4);
    if (at > kMaxOffset) return fail(why, "a chunk beyond the end of any file");
    if (blocks) {
      if (per * fixed > UINT32_MAX) return fail(why, "a chunk of sound too big");
      if (t->samples.size() >= kMaxSamples) return fail(why, "more samples than a movie of a day holds");
      t->samples.push_back({int64_t(at), time, uint32_t(per * fixed), uint32_t(per)});
      time += times.advance(per);
      sample += per;
      if (time > kMaxTime) return fail(why, "sample times beyond any recording's end");
      continue;
    }
    if (t->samples.size() + per > kMaxSamples) return fail(why, "more samples than a movie of a day holds");
    const size_t first = t->samples.size();
    t->samples.resize(first + size_t(per));
    Sample* out = t->samples.data() + first;
    for (uint64_t k = 0; k < per; ++k, ++sample) {
      const uint32_t size = fixed ? fixed : get32(stsz.begin + 12 + sample * 4);
      const int64_t d = times.next();
      // A sound packet holds the frames it lasts.
      const uint32_t frames = t->media == SoundMediaType ? uint32_t(std::clamp<int64_t>(d, 1, UINT32_MAX)) : 1;
      out[k] = {int64_t(at), time, size, frames};
      at += size;
      time += d;
    }
    if (time > kMaxTime) return fail(why, "sample times beyond any recording's end");
  }
  t->chunks_short = sample < count;
  t->end_time = time;
  // Sync samples (all of them without the table) and composition offsets.
  if (Span stss = child(stbl, FourCC("stss")); stss && stss.size() >= 8 && !blocks) {
    for (Sample& x : t->samples) x.sync = false;
    const uint64_t n = std::min<uint64_t>(get32(stss.begin + 4), (stss.size() - 8) / 4);
    for (uint64_t i = 0; i < n; ++i)
      if (const uint64_t k = get32(stss.begin + 8 + i * 4); k >= 1 && k <= t->samples.size()) t->samples[k - 1].sync = true;
  }
  if (Span ctts = child(stbl, FourCC("ctts")); ctts && ctts.size() >= 8 && !blocks) {
    const uint64_t n = std::min<uint64_t>(get32(ctts.begin + 4), (ctts.size() - 8) / 8);
    size_t k = 0;
    for (uint64_t i = 0; i < n && k < t->samples.size(); ++i)
      for (uint32_t j = get32(ctts.begin + 8 + i * 8); j > 0 && k < t->samples.size(); --j)
        t->samples[k++].composition = int32_t(get32(ctts.begin + 12 + i * 8));
  }
  t->last_duration = times.last_delta();
  return true;
}

// A model's track from its tables: its file, and times that place it in the movie.
bool model_track(TrackTables&& tables, uint32_t movieScale, Model* m, std::string* why) {
  Track t;
  t.info.media = tables.media;
  t.info.time_scale = tables.time_scale;
  t.info.width = tables.width, t.info.height = tables.height;
  t.info.description = std::move(tables.description);
  t.info.frame_duration = tables.last_duration;
  if (!tables.self_contained) {
    std::string file;
    if (tables.reference_type != rAliasType || !alias_path(tables.reference.data(), tables.reference.size(), &file))
      return fail(why, "a data reference of a kind it cannot follow");
    // A chain moved or renamed with its folder: its segments are beside the movie.
    if (const std::string beside = dir_of(m->movie_path) + "/" + base_of(file);
        beside != file && access(file.c_str(), F_OK) != 0 && access(beside.c_str(), F_OK) == 0)
      file = beside;
    auto it = std::find(m->files.begin(), m->files.end(), file);
    t.info.file = uint32_t(it - m->files.begin());
    if (it == m->files.end()) m->files.push_back(file);
  }
  // Where the media begin in the movie: its empty edits, less a media start. AAC's
  // edit skips the encoder's delay, which a model's track puts back.
  int64_t mediaStart = std::max<int64_t>(0, tables.media_start);
  if (compressed_sound(t.info)) {
    t.info.priming = uint32_t(std::min<int64_t>(mediaStart, kAacPriming));
    mediaStart -= t.info.priming + lead(t);
  }
  const __int128 shifted = __int128(tables.empty_edits) * t.info.time_scale / movieScale - mediaStart;
  if (shifted > kMaxTime) return fail(why, "a track that starts beyond any recording's end");
  if (shifted < 0) return fail(why, "edits that start inside the media, which are not read here");
  const int64_t origin = int64_t(shifted);
  if (tables.chunks_short) return fail(why, "a sample table with fewer chunks than samples");
  t.samples = std::move(tables.samples);
  for (Sample& s : t.samples) s.time += origin;
  m->tracks.push_back(std::move(t));
  return true;
}

}  // namespace

bool read_at(int fd, uint64_t at, size_t n, std::vector<uint8_t>* out) {
  out->resize(n);
  for (size_t got = 0; got < n;) {
    ssize_t r = pread(fd, out->data() + got, n - got, off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

Span child(Span in, uint32_t type, const uint8_t* after) {
  for (const uint8_t* p = after ? after : in.begin; p && in.end - p >= 8;) {
    uint64_t size = get32(p), header = 8;
    if (size == 1) {
      if (in.end - p < 16) break;
      size = get64(p + 8), header = 16;
    } else if (size == 0) {
      size = uint64_t(in.end - p);
    }
    if (size < header || size > uint64_t(in.end - p)) break;
    if (get32(p + 4) == type) return {p + header, p + size};
    p += size;
  }
  return {};
}

Span path(Span in, std::initializer_list<uint32_t> types) {
  for (uint32_t t : types)
    if (!(in = child(in, t))) break;
  return in;
}

bool Resource::track(size_t i, TrackTables* out, std::string* why) const {
  return i < tracks.size() ? read_track(tracks[i], out, why) : fail(why, "no such track");
}

OSErr read_resource(int fd, Resource* out, std::string* why, uint64_t* fileSize) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return *why = std::strerror(errno), file_error(errno);
  if (!S_ISREG(st.st_mode)) return *why = "not a regular file", codecBadDataErr;
  const uint64_t size = uint64_t(st.st_size);
  if (fileSize) *fileSize = size;

  *out = Resource{};
  std::vector<uint8_t> head;
  for (uint64_t at = 0; at + 8 <= size;) {
    if (!read_at(fd, at, size - at >= 16 ? 16 : 8, &head)) break;
    uint64_t len = get32(head.data()), header = 8;
    if (len == 1 && head.size() == 16) len = get64(head.data() + 8), header = 16;
    if (len == 0) len = size - at;
    if (len < header || len > size - at) break;
    if (get32(head.data() + 4) == FourCC("moov")) {
      if (len > kMaxResource) return *why = "a movie resource too big to be one", codecBadDataErr;
      if (!read_at(fd, at + header, size_t(len - header), &out->bytes))
        return *why = "its movie resource cannot be read", file_error(EIO);
      break;
    }
    at += len;
  }
  if (out->bytes.empty()) return *why = "it holds no movie resource", codecBadDataErr;

  const Span root{out->bytes.data(), out->bytes.data() + out->bytes.size()};
  if (Span mvhd = child(root, FourCC("mvhd")); mvhd && mvhd.size() >= 24)
    out->time_scale = get32(mvhd.begin + (mvhd.begin[0] == 1 ? 20 : 12));
  if (!out->time_scale) return *why = "a movie time scale of 0", codecBadDataErr;
  for (Span trak = child(root, FourCC("trak")); trak; trak = child(root, FourCC("trak"), trak.end))
    out->tracks.push_back(trak);
  return noErr;
}

OSErr read_movie(const std::string& file, Model* m, std::string* why) {
  const Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd < 0) return errno == ENOENT ? OSErr(fnfErr) : file_error(errno);
  Resource r;
  if (OSErr e = read_resource(fd, &r, why)) return e;
  m->movie_path = file;
  m->files = {file};
  m->tracks.clear();
  TrackTables t;
  for (size_t i = 0; i < r.tracks.size(); ++i) {
    if (!r.track(i, &t, why)) return codecBadDataErr;
    if ((t.media == VideoMediaType || t.media == SoundMediaType) && !model_track(std::move(t), r.time_scale, m, why))
      return codecBadDataErr;
  }
  return noErr;
}

OSType format_of(const std::vector<uint8_t>& d) { return d.size() >= 8 ? get32(d.data() + 4) : 0; }

bool sound_layout(const std::vector<uint8_t>& d, int* channels, int* bits) {
  if (d.size() < 28) return false;
  *channels = int(get16(d.data() + 24)), *bits = int(get16(d.data() + 26));
  return true;
}

std::vector<uint8_t> description_atom(const std::vector<uint8_t>& d, size_t fixed, uint32_t type) {
  for (size_t at = fixed; at + 8 <= d.size();) {
    const size_t n = get32(d.data() + at);
    if (n < 8 || n > d.size() - at) break;
    if (get32(d.data() + at + 4) == type) return std::vector<uint8_t>(d.begin() + long(at) + 8, d.begin() + long(at + n));
    at += n;
  }
  return {};
}

namespace {
// An MPEG-4 descriptor of `tag` at p: its body's bounds, p moved into it.
bool descriptor(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t** bodyEnd) {
  if (p >= end || *p++ != tag) return false;
  size_t n = 0;
  for (int i = 0; i < 4 && p < end; ++i) {
    const uint8_t b = *p++;
    n = n << 7 | (b & 0x7F);
    if (!(b & 0x80)) {
      if (n > size_t(end - p)) return false;
      *bodyEnd = p + n;
      return true;
    }
  }
  return false;
}
}  // namespace

Esds read_esds(const std::vector<uint8_t>& payload) {
  Esds out;
  if (payload.size() < 4) return out;
  const uint8_t* p = payload.data() + 4;  // after version and flags
  const uint8_t* end = payload.data() + payload.size();
  if (!descriptor(p, end, 0x03, &end) || end - p < 3) return out;
  const uint8_t flags = p[2];
  p += 3;
  if (flags & 0x80) p += 2;                           // depends on another stream
  if (flags & 0x40 && p < end) p += 1 + size_t(*p);   // a URL
  if (flags & 0x20) p += 2;                           // OCR stream
  if (p > end || !descriptor(p, end, 0x04, &end) || p >= end) return out;
  out.object_type = *p;
  if (end - p < 13) return out;
  p += 13;
  if (descriptor(p, end, 0x05, &end)) out.config.assign(p, end);
  return out;
}

bool resource_at(const uint8_t* p, uint64_t n, bool* whole) {
  if (n < 8 || get32(p + 4) != FourCC("moov")) return false;
  const uint64_t size = get32(p);
  *whole = size >= 8 && size == n;
  return true;
}

}  // namespace capvox::platform::movie
