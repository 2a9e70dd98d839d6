// The movie resource read back into a model. Every size and count is checked against
// the atom holding it, so a damaged file gives a reason, never a read out of bounds.
#include "movie/reader.h"

#include "movie/aliases.h"
#include "movie/atoms.h"
#include "movie/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace capvox::platform::movie {
namespace {

constexpr uint64_t kMaxResource = uint64_t(256) << 20;
// Far more than a day of video at any rate a camera gives.
constexpr uint64_t kMaxSamples = uint64_t(1) << 26;
// Times beyond this in any scale are damage; it keeps the sums far from overflowing.
constexpr int64_t kMaxTime = int64_t(1) << 50;

using be::get16;
using be::get32;
using be::get64;

// An atom's payload.
struct Span {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  size_t size() const { return size_t(end - begin); }
  explicit operator bool() const { return begin != nullptr; }
};

// The child atom of `type` that follows `after` (or the first) inside `in`.
Span child(Span in, uint32_t type, const uint8_t* after = nullptr) {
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

bool fail(std::string* why, const char* reason) {
  *why = reason;
  return false;
}

// Reads whole bytes at `at`; false when the file ends first.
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
  uint32_t last_delta() const { return runs_ ? get32(stts_.begin + 8 + (runs_ - 1) * 8 + 4) : 0; }

 private:
  Span stts_;
  size_t runs_ = 0, run_ = 0;
  uint64_t in_run_ = 0;
};

bool read_track(Span trak, uint32_t movieScale, Model* m, std::string* why) {
  Span hdlr = path(trak, {Tag("mdia"), Tag("hdlr")});
  if (!hdlr || hdlr.size() < 12) return fail(why, "a track without its handler");
  const OSType media = get32(hdlr.begin + 8);
  if (media != VideoMediaType && media != SoundMediaType) return true;  // text, timecode: not copied
  Span mdhd = path(trak, {Tag("mdia"), Tag("mdhd")});
  Span stbl = path(trak, {Tag("mdia"), Tag("minf"), Tag("stbl")});
  if (!mdhd || mdhd.size() < 24 || !stbl) return fail(why, "a track without its media header or sample table");
  Track t;
  t.info.media = media;
  const bool v1 = mdhd.begin[0] == 1;
  if (v1 && mdhd.size() < 32) return fail(why, "a media header cut short");
  t.info.time_scale = TimeScale(get32(mdhd.begin + (v1 ? 20 : 12)));
  if (t.info.time_scale <= 0) return fail(why, "a track with a time scale of 0");
  if (Span tkhd = child(trak, Tag("tkhd")); tkhd && tkhd.size() >= (tkhd.begin[0] == 1 ? 96u : 84u)) {
    const size_t at = tkhd.begin[0] == 1 ? 88 : 76;
    t.info.width = int32_t(get32(tkhd.begin + at) >> 16);
    t.info.height = int32_t(get32(tkhd.begin + at + 4) >> 16);
  }

  // The file of the media: the movie's own, or the one an alias names.
  Span dref = path(trak, {Tag("mdia"), Tag("minf"), Tag("dinf"), Tag("dref")});
  if (!dref || dref.size() < 8 + 12 || get32(dref.begin + 4) < 1) return fail(why, "a track without a data reference");
  const uint8_t* entry = dref.begin + 8;
  const uint64_t entrySize = get32(entry);
  if (entrySize < 12 || entrySize > uint64_t(dref.end - entry)) return fail(why, "a data reference cut short");
  if (!(get32(entry + 8) & 1)) {
    std::string file;
    if (get32(entry + 4) != rAliasType || !alias_path(entry + 12, size_t(entrySize - 12), &file))
      return fail(why, "a data reference of a kind it cannot follow");
    // A chain moved or renamed with its folder: its segments are beside the movie.
    if (const std::string beside = dir_of(m->movie_path) + "/" + base_of(file);
        beside != file && access(file.c_str(), F_OK) != 0 && access(beside.c_str(), F_OK) == 0)
      file = beside;
    auto it = std::find(m->files.begin(), m->files.end(), file);
    t.info.file = uint32_t(it - m->files.begin());
    if (it == m->files.end()) m->files.push_back(file);
  }

  // Where the media begin in the movie: its empty edits, less a media start.
  int64_t startMovie = 0, mediaStart = 0;
  if (Span elst = path(trak, {Tag("edts"), Tag("elst")}); elst && elst.size() >= 8) {
    const bool wide = elst.begin[0] == 1;
    const size_t size = wide ? 20 : 12;
    const uint64_t n = get32(elst.begin + 4);
    const uint8_t* e = elst.begin + 8;
    for (uint64_t i = 0; i < n && size_t(elst.end - e) >= size; ++i, e += size) {
      const uint64_t dur = wide ? get64(e) : get32(e);
      const int64_t at = wide ? int64_t(get64(e + 8)) : int64_t(int32_t(get32(e + 4)));
      if (at == -1) {
        startMovie += int64_t(std::min<uint64_t>(dur, uint64_t(1) << 40));
        continue;
      }
      mediaStart = std::max<int64_t>(0, at);
      break;
    }
  }

  Span stsd = child(stbl, Tag("stsd")), stts = child(stbl, Tag("stts")), stsc = child(stbl, Tag("stsc"));
  Span stsz = child(stbl, Tag("stsz")), stco = child(stbl, Tag("stco"));
  bool wide = false;
  if (!stco) stco = child(stbl, Tag("co64")), wide = true;
  if (!stsd || stsd.size() < 16 || !stts || !stsc || stsc.size() < 8 || !stsz || stsz.size() < 12 || !stco ||
      stco.size() < 8)
    return fail(why, "an incomplete sample table");
  const uint64_t descSize = get32(stsd.begin + 8);
  if (descSize < 16 || descSize > stsd.size() - 8) return fail(why, "a sample description cut short");
  t.info.description.assign(stsd.begin + 8, stsd.begin + 8 + descSize);
  if (media == SoundMediaType && descSize < 36) return fail(why, "a sound description cut short");
  // AAC's edit skips the encoder's delay, which a model's track puts back.
  if (compressed_sound(t.info)) {
    t.info.priming = uint32_t(std::min<int64_t>(mediaStart, kAacPriming));
    mediaStart -= t.info.priming + lead(t);
  }
  const __int128 shifted = __int128(startMovie) * t.info.time_scale / movieScale - mediaStart;
  if (shifted > kMaxTime) return fail(why, "a track that starts beyond any recording's end");
  if (shifted < 0) return fail(why, "edits that start inside the media, which are not read here");
  const int64_t origin = int64_t(shifted);

  const uint64_t chunks = get32(stco.begin + 4), runs = get32(stsc.begin + 4);
  if ((stco.size() - 8) / (wide ? 8 : 4) < chunks) return fail(why, "a chunk table cut short");
  if ((stsc.size() - 8) / 12 < runs) return fail(why, "a chunk map cut short");
  const uint32_t fixed = get32(stsz.begin + 4);
  const uint64_t count = get32(stsz.begin + 8);
  if (!fixed && (stsz.size() - 12) / 4 < count) return fail(why, "a size table cut short");
  // PCM stored one sound frame a sample: a chunk is one block of frames.
  const bool blocks = media == SoundMediaType && fixed;
  if (!blocks && count > kMaxSamples) return fail(why, "more samples than a movie of a day holds");

  Times times(stts);
  int64_t time = 0;
  uint64_t sample = 0;
  size_t run = 0;
  for (uint64_t c = 0; c < chunks && sample < count; ++c) {
    while (run + 1 < runs && get32(stsc.begin + 8 + (run + 1) * 12) <= c + 1) ++run;
    if (!runs || get32(stsc.begin + 8) > c + 1) return fail(why, "a chunk map that misses a chunk");
    const uint64_t per = std::min<uint64_t>(get32(stsc.begin + 8 + run * 12 + 4), count - sample);
    uint64_t at = wide ? get64(stco.begin + 8 + c * 8) : get32(stco.begin + 8 + c * 4);
    if (blocks) {
      if (per * fixed > UINT32_MAX) return fail(why, "a chunk of sound too big");
      if (t.samples.size() >= kMaxSamples) return fail(why, "more samples than a movie of a day holds");
      t.samples.push_back({int64_t(at), origin + time, uint32_t(per * fixed), uint32_t(per)});
      time += times.advance(per);
      sample += per;
      if (time > kMaxTime) return fail(why, "sample times beyond any recording's end");
      continue;
    }
    for (uint64_t k = 0; k < per; ++k, ++sample) {
      const uint32_t size = fixed ? fixed : get32(stsz.begin + 12 + sample * 4);
      const int64_t d = times.advance(1);
      // A sound packet holds the frames it lasts.
      const uint32_t frames = media == SoundMediaType ? uint32_t(std::clamp<int64_t>(d, 1, UINT32_MAX)) : 1;
      t.samples.push_back({int64_t(at), origin + time, size, frames});
      at += size;
      time += d;
    }
    if (time > kMaxTime) return fail(why, "sample times beyond any recording's end");
  }
  if (sample < count) return fail(why, "a sample table with fewer chunks than samples");
  // Sync samples (all of them without the table) and composition offsets.
  if (Span stss = child(stbl, Tag("stss")); stss && stss.size() >= 8 && !blocks) {
    for (Sample& x : t.samples) x.sync = false;
    const uint64_t n = std::min<uint64_t>(get32(stss.begin + 4), (stss.size() - 8) / 4);
    for (uint64_t i = 0; i < n; ++i)
      if (const uint64_t k = get32(stss.begin + 8 + i * 4); k >= 1 && k <= t.samples.size()) t.samples[k - 1].sync = true;
  }
  if (Span ctts = child(stbl, Tag("ctts")); ctts && ctts.size() >= 8 && !blocks) {
    const uint64_t n = std::min<uint64_t>(get32(ctts.begin + 4), (ctts.size() - 8) / 8);
    size_t k = 0;
    for (uint64_t i = 0; i < n && k < t.samples.size(); ++i)
      for (uint32_t j = get32(ctts.begin + 8 + i * 8); j > 0 && k < t.samples.size(); --j)
        t.samples[k++].composition = int32_t(get32(ctts.begin + 12 + i * 8));
  }
  t.info.frame_duration = times.last_delta();
  m->tracks.push_back(std::move(t));
  return true;
}

}  // namespace

OSErr read_movie(const std::string& file, Model* m, std::string* why) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? OSErr(fnfErr) : file_error(errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st{};
  if (fstat(fd, &st) != 0) return file_error(errno);
  if (!S_ISREG(st.st_mode)) return *why = "not a regular file", codecBadDataErr;
  const uint64_t size = uint64_t(st.st_size);

  std::vector<uint8_t> moov, head;
  for (uint64_t at = 0; at + 8 <= size;) {
    if (!read_at(fd, at, size - at >= 16 ? 16 : 8, &head)) break;
    uint64_t len = get32(head.data()), header = 8;
    if (len == 1 && head.size() == 16) len = get64(head.data() + 8), header = 16;
    if (len == 0) len = size - at;
    if (len < header || len > size - at) break;
    if (get32(head.data() + 4) == Tag("moov")) {
      if (len > kMaxResource) return *why = "a movie resource too big to be one", codecBadDataErr;
      if (!read_at(fd, at + header, size_t(len - header), &moov)) return file_error(EIO);
      break;
    }
    at += len;
  }
  if (moov.empty()) return *why = "it holds no movie resource", codecBadDataErr;

  m->movie_path = file;
  m->files = {file};
  m->tracks.clear();
  Span root{moov.data(), moov.data() + moov.size()};
  Span mvhd = child(root, Tag("mvhd"));
  uint32_t movieScale = kMovieTimeScale;
  if (mvhd && mvhd.size() >= 24) movieScale = get32(mvhd.begin + (mvhd.begin[0] == 1 ? 20 : 12));
  if (!movieScale) return *why = "a movie time scale of 0", codecBadDataErr;
  for (Span trak = child(root, Tag("trak")); trak; trak = child(root, Tag("trak"), trak.end))
    if (!read_track(trak, movieScale, m, why)) return codecBadDataErr;
  return noErr;
}

}  // namespace capvox::platform::movie
