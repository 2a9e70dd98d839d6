// The movie resource: header, one track per medium and file, edit lists, sample
// tables and data references; alias records; the movies handed out.
#include "movie/atoms.h"
#include "movie/model.h"

#include "capture/table.h"
#include "trace.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>

namespace capvox::platform::movie {
namespace {

constexpr uint32_t kUnity = 0x00010000;

void matrix(AtomWriter& w) {
  const uint32_t m[9] = {kUnity, 0, 0, 0, kUnity, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

int64_t to_movie(int64_t t, TimeScale scale) {
  return scale > 0 ? int64_t(__int128(t) * kMovieTimeScale / scale) : 0;
}

int64_t media_duration(const Track& t) {
  if (t.samples.empty()) return 0;
  const Sample& first = t.samples.front();
  const Sample& last = t.samples.back();
  int64_t tail = t.info.media == VideoMediaType ? std::max<int64_t>(1, t.info.frame_duration) : last.frames;
  return last.time - first.time + tail;
}

uint32_t clamp32(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, 0xFFFFFFFFll)); }

// Video: each frame lasts until the next one begins. Sound: each frame one unit.
void write_stts(AtomWriter& w, const Track& t) {
  size_t at = w.begin_full(Tag("stts"), 0);
  size_t countAt = w.size();
  w.u32(0);
  uint32_t entries = 0;
  if (t.info.media == SoundMediaType) {
    uint64_t frames = 0;
    for (const Sample& s : t.samples) frames += s.frames;
    while (frames) {
      uint32_t n = uint32_t(std::min<uint64_t>(frames, 0x7FFFFFFF));
      w.u32(n), w.u32(1), ++entries;
      frames -= n;
    }
  } else {
    uint32_t run = 0, delta = 0;
    for (size_t i = 0; i < t.samples.size(); ++i) {
      int64_t d = i + 1 < t.samples.size() ? t.samples[i + 1].time - t.samples[i].time
                                           : int64_t(t.info.frame_duration);
      uint32_t du = uint32_t(std::clamp<int64_t>(d, 1, 0x7FFFFFFF));
      if (run && du == delta) {
        ++run;
        continue;
      }
      if (run) w.u32(run), w.u32(delta), ++entries;
      run = 1, delta = du;
    }
    if (run) w.u32(run), w.u32(delta), ++entries;
  }
  w.patch32(countAt, entries);
  w.end(at);
}

void write_sample_tables(AtomWriter& w, const Track& t) {
  size_t stbl = w.begin(Tag("stbl"));
  size_t stsd = w.begin_full(Tag("stsd"), 0);
  w.u32(1);
  w.bytes(t.info.description.data(), t.info.description.size());
  w.end(stsd);
  write_stts(w, t);

  // One chunk per sample; runs of equal frame counts share an entry.
  size_t stsc = w.begin_full(Tag("stsc"), 0);
  size_t countAt = w.size();
  w.u32(0);
  uint32_t entries = 0, last = 0;
  for (size_t i = 0; i < t.samples.size(); ++i) {
    if (i == 0 || t.samples[i].frames != last) {
      last = t.samples[i].frames;
      w.u32(uint32_t(i + 1)), w.u32(last), w.u32(1), ++entries;
    }
  }
  w.patch32(countAt, entries);
  w.end(stsc);

  size_t stsz = w.begin_full(Tag("stsz"), 0);
  if (t.info.media == SoundMediaType) {
    const Sample& s = t.samples.front();
    uint64_t frames = 0;
    for (const Sample& x : t.samples) frames += x.frames;
    w.u32(s.frames ? s.size / s.frames : 1);
    w.u32(clamp32(int64_t(frames)));
  } else {
    w.u32(0);
    w.u32(uint32_t(t.samples.size()));
    for (const Sample& s : t.samples) w.u32(s.size);
  }
  w.end(stsz);

  bool wide = false;
  for (const Sample& s : t.samples) wide |= s.offset + s.size > 0xFFFFFFFFll;
  size_t stco = w.begin_full(wide ? Tag("co64") : Tag("stco"), 0);
  w.u32(uint32_t(t.samples.size()));
  for (const Sample& s : t.samples) wide ? w.u64(uint64_t(s.offset)) : w.u32(uint32_t(s.offset));
  w.end(stco);
  w.end(stbl);
}

void write_track(AtomWriter& w, const Model& m, const Track& t, uint32_t id) {
  const bool video = t.info.media == VideoMediaType;
  const int64_t start = m.track_start(t);
  const int64_t mediaDur = media_duration(t);
  const int64_t mediaDurMovie = to_movie(mediaDur, t.info.time_scale);
  size_t trak = w.begin(Tag("trak"));

  size_t tkhd = w.begin_full(Tag("tkhd"), 0x0F);
  w.u32(0), w.u32(0), w.u32(id), w.u32(0);
  w.u32(clamp32(start + mediaDurMovie));
  w.zeros(8);
  w.u16(0), w.u16(0);  // layer, alternate group: tracks of one medium follow one another
  w.u16(video ? 0 : 0x0100), w.u16(0);
  matrix(w);
  w.u32(uint32_t(t.info.width) << 16), w.u32(uint32_t(t.info.height) << 16);
  w.end(tkhd);

  size_t edts = w.begin(Tag("edts"));
  size_t elst = w.begin_full(Tag("elst"), 0);
  w.u32(start > 0 ? 2 : 1);
  if (start > 0) w.u32(clamp32(start)), w.u32(0xFFFFFFFF), w.u32(kUnity);
  w.u32(clamp32(mediaDurMovie)), w.u32(0), w.u32(kUnity);
  w.end(elst);
  w.end(edts);

  size_t mdia = w.begin(Tag("mdia"));
  size_t mdhd = w.begin_full(Tag("mdhd"), 0);
  w.u32(0), w.u32(0), w.u32(uint32_t(t.info.time_scale)), w.u32(clamp32(mediaDur));
  w.u16(0), w.u16(0);
  w.end(mdhd);
  size_t hdlr = w.begin_full(Tag("hdlr"), 0);
  w.fourcc(Tag("mhlr")), w.fourcc(t.info.media), w.u32(0), w.u32(0), w.u32(0);
  const char* name = video ? "Capvox video" : "Capvox sound";
  w.u8(uint32_t(strlen(name))), w.bytes(name, strlen(name));
  w.end(hdlr);

  size_t minf = w.begin(Tag("minf"));
  if (video) {
    size_t vmhd = w.begin_full(Tag("vmhd"), 1);
    w.u16(0x40), w.u16(0x8000), w.u16(0x8000), w.u16(0x8000);
    w.end(vmhd);
  } else {
    size_t smhd = w.begin_full(Tag("smhd"), 0);
    w.u16(0), w.u16(0);
    w.end(smhd);
  }
  size_t dh = w.begin_full(Tag("hdlr"), 0);
  w.fourcc(Tag("dhlr")), w.fourcc(Tag("alis")), w.u32(0), w.u32(0), w.u32(0);
  const char* dname = "Capvox alias";
  w.u8(uint32_t(strlen(dname))), w.bytes(dname, strlen(dname));
  w.end(dh);
  size_t dinf = w.begin(Tag("dinf"));
  size_t dref = w.begin_full(Tag("dref"), 0);
  w.u32(1);
  if (t.info.file == 0) {
    size_t self = w.begin_full(Tag("alis"), 1);  // the media are in the movie's own file
    w.end(self);
  } else {
    size_t alis = w.begin_full(Tag("alis"), 0);
    auto rec = alias_record(m.files[t.info.file], m.movie_path);
    w.bytes(rec.data(), rec.size());
    w.end(alis);
  }
  w.end(dref);
  w.end(dinf);
  write_sample_tables(w, t);
  w.end(minf);
  w.end(mdia);
  w.end(trak);
}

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

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void tag(AtomWriter& w, uint32_t type, const std::string& s) {
  w.u16(type), w.u16(uint32_t(s.size()));
  w.bytes(s.data(), s.size());
  if (s.size() & 1) w.u8(0);
}

struct Movies {
  capture::Table<const Model> table{capture::Kind::Movie};
};
Movies& movies() {
  static auto* m = new Movies;
  return *m;
}

const bool registered = (on_reset([] {
                           for (auto& [id, model] : movies().table.items()) {
                             movies().table.remove(id);
                             count_live("movie", -1);
                           }
                         }),
                         true);

}  // namespace

void file_header(uint8_t (&out)[kMediaStart], uint64_t mdatSize) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  w.u32(uint32_t(kFtypSize)), w.fourcc(Tag("ftyp")), w.fourcc(Tag("qt  ")), w.u32(0x20050300), w.fourcc(Tag("qt  "));
  w.u32(1), w.fourcc(Tag("mdat")), w.u64(mdatSize);
  std::copy(b.begin(), b.end(), out);
}

bool is_file_header(const uint8_t* p, size_t n) {
  if (n < size_t(kMediaStart)) return false;
  Reader r(p, n);
  return r.u32() == kFtypSize && r.u32() == Tag("ftyp") && r.u32() == Tag("qt  ") && r.skip(8) && r.u32() == 1 &&
         r.u32() == Tag("mdat");
}

int64_t Model::track_start(const Track& t) const {
  return t.samples.empty() ? 0 : to_movie(t.samples.front().time, t.info.time_scale);
}
int64_t Model::track_end(const Track& t) const {
  return track_start(t) + to_movie(media_duration(t), t.info.time_scale);
}
int64_t Model::duration() const {
  int64_t d = 0;
  for (const Track& t : tracks)
    if (!t.samples.empty()) d = std::max(d, track_end(t));
  return d;
}

std::vector<uint8_t> build_movie_resource(const Model& m) {
  std::vector<uint8_t> out;
  size_t bytes = 4096;
  for (const Track& t : m.tracks) bytes += 1024 + t.samples.size() * 12;
  out.reserve(bytes);
  AtomWriter w(out);
  size_t moov = w.begin(Tag("moov"));
  uint32_t used = 0;
  for (const Track& t : m.tracks) used += !t.samples.empty();
  size_t mvhd = w.begin_full(Tag("mvhd"), 0);
  w.u32(0), w.u32(0), w.u32(kMovieTimeScale), w.u32(clamp32(m.duration()));
  w.u32(kUnity), w.u16(0x0100), w.zeros(10);
  matrix(w);
  w.zeros(24);
  w.u32(used + 1);
  w.end(mvhd);
  uint32_t id = 0;
  for (const Track& t : m.tracks)
    if (!t.samples.empty()) write_track(w, m, t, ++id);
  w.end(moov);
  return out;
}

std::vector<uint8_t> video_description(OSType codec, int width, int height) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  size_t at = w.begin(codec);
  w.zeros(6), w.u16(1);
  w.u16(1), w.u16(1), w.fourcc(Tag("cpvx"));
  w.u32(0), w.u32(codecNormalQuality);
  w.u16(uint32_t(width)), w.u16(uint32_t(height));
  w.u32(72 << 16), w.u32(72 << 16), w.u32(0), w.u16(1);
  w.pascal(codec == Tag("jpeg") ? "Photo - JPEG" : codec == Tag("raw ") ? "None" : "Component Y'CbCr 8-bit 4:2:2",
           32);
  w.u16(codec == Tag("raw ") ? 32 : 24), w.u16(0xFFFF);
  w.end(at);
  return b;
}

std::vector<uint8_t> sound_description(OSType format, int channels, int sample_size, uint32_t rate_16_16) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  size_t at = w.begin(format);
  w.zeros(6), w.u16(1);
  w.u16(0), w.u16(0), w.u32(0);
  w.u16(uint32_t(channels)), w.u16(uint32_t(sample_size)), w.u16(0), w.u16(0), w.u32(rate_16_16);
  w.end(at);
  return b;
}

std::vector<uint8_t> alias_record(const std::string& target, const std::string& from) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  w.u32(0), w.u16(0), w.u16(2), w.u16(0);
  w.pascal("Capvox", 28);
  w.u32(0), w.u16(0x482B), w.u16(0), w.u32(0);
  w.pascal(base_name(target), 64);
  w.u32(0), w.u32(0), w.fourcc(Tag("MooV")), w.fourcc(Tag("TVOD"));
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
  tag(w, 0, slash == std::string::npos ? std::string() : base_name(target.substr(0, slash)));
  tag(w, 2, target);
  w.u16(0xFFFF), w.u16(0);
  size_t total = std::min<size_t>(b.size(), 0xFFFF);
  b[4] = uint8_t(total >> 8), b[5] = uint8_t(total);
  return b;
}

bool alias_path(const uint8_t* p, size_t n, std::string* path) {
  Reader r(p, n);
  if (!r.skip(6) || r.u16() != 2 || !r.skip(150 - 8)) return false;
  while (!r.failed()) {
    uint32_t type = r.u16(), len = r.u16();
    if (r.failed() || type == 0xFFFF) break;
    const uint8_t* data = r.here();
    if (!r.skip(len + (len & 1))) break;
    if (type == 2) {
      if (len == 0 || data[0] != '/') return false;
      path->assign(reinterpret_cast<const char*>(data), len);
      return path->find('\0') == std::string::npos;
    }
  }
  return false;
}

Movie issue_movie(std::shared_ptr<const Model> model) {
  uint32_t id = movies().table.add(std::move(model));
  if (!id) return nullptr;
  count_live("movie", 1);
  return reinterpret_cast<Movie>(uintptr_t(id));
}

void retire_movie(Movie m) {
  if (m && movies().table.remove(uint32_t(reinterpret_cast<uintptr_t>(m)))) count_live("movie", -1);
}

std::shared_ptr<const Model> find_movie(Movie m) {
  uintptr_t v = reinterpret_cast<uintptr_t>(m);
  if (v > 0xFFFFFFFFu) return nullptr;
  return movies().table.get(uint32_t(v));
}

OSErr file_error(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return dskFulErr;
    case EACCES:
    case EPERM:
    case EROFS: return permErr;
    case ENOENT:
    case ENOTDIR: return dirNFErr;
    case ENAMETOOLONG: return bdNamErr;
    default: return ioErr;
  }
}

namespace journal {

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

void begin_record(std::vector<uint8_t>& out, uint32_t type, size_t* at) {
  *at = out.size();
  AtomWriter w(out);
  w.u32(type), w.u32(0);
}

void end_record(std::vector<uint8_t>& out, size_t at) {
  AtomWriter::put32(out, at + 4, uint32_t(out.size() - at - 8));
  uint32_t c = crc32(out.data() + at, out.size() - at);
  AtomWriter(out).u32(c);
}

void append(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& payload) {
  size_t at;
  begin_record(out, type, &at);
  out.insert(out.end(), payload.begin(), payload.end());
  end_record(out, at);
}

std::string path_for(const std::string& moviePath) { return moviePath + ".journal"; }

}  // namespace journal
}  // namespace capvox::platform::movie
