// Repair of a recording cut off: the journal says where every sample flushed before
// the cut lies; samples whose bytes are all on disk are kept, each file's "mdat"
// grows to the whole file, and a new movie resource goes at the end of the movie file
// (and of a segment the recorder had not finished, one of its own).
#include "movie/atoms.h"
#include "movie/builder.h"
#include "movie/file_io.h"
#include "movie/journal.h"
#include "movie/model.h"
#include "movie/avc_salvage.h"
#include "movie/reader.h"
#include "movie/salvage.h"

#include "fd.h"
#include "trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

namespace capvox::platform::movie {
namespace {

constexpr size_t kMaxJournal = size_t(1) << 30;
constexpr size_t kMaxDescription = 4096;

// One file of the recording as the repair reads it.
struct RepairFile {
  std::string path;
  Fd fd;
  int64_t size = 0;
  const uint8_t* map = nullptr;  // the whole file, read-only
  bool usable = false;
};

// The files of a recording, by index, each opened and mapped whole when it is one a
// recording wrote; unmapped and closed by close() or at the latest when it goes.
struct RepairFiles {
  explicit RepairFiles(const std::vector<std::string>& paths);
  RepairFiles(const RepairFiles&) = delete;
  RepairFiles& operator=(const RepairFiles&) = delete;
  ~RepairFiles() { close(); }
  void close();

  std::vector<RepairFile> files;
};

RepairFiles::RepairFiles(const std::vector<std::string>& paths) : files(paths.size()) {
  for (size_t i = 0; i < files.size(); ++i) {
    RepairFile& f = files[i];
    f.path = paths[i];
    if (f.path.empty()) continue;
    f.fd = Fd(open(f.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) continue;
    struct stat st{};
    uint8_t header[kMediaStart];
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || pread(f.fd, header, sizeof header, 0) != kMediaStart ||
        !is_file_header(header, sizeof header)) {
      f.fd.reset();
      continue;
    }
    f.size = st.st_size;
    void* map = mmap(nullptr, size_t(f.size), PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (map == MAP_FAILED) {
      f.fd.reset();
      continue;
    }
    f.map = static_cast<const uint8_t*>(map);
    f.usable = true;
  }
}

void RepairFiles::close() {
  for (auto& f : files) {
    if (f.map) munmap(const_cast<uint8_t*>(f.map), size_t(f.size));
    f.fd.reset();
    f.map = nullptr;
  }
}

bool plain_name(const std::string& n) {
  return !n.empty() && n.size() <= 255 && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// Reads the journal while holding its lock, which is kept in *lockFd until the repair
// is done: a recorder still writing holds it, and a second repair waits for none.
bool read_journal(const std::string& path, std::vector<uint8_t>* out, OSErr* err, Fd* lockFd) {
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd < 0) {
    *err = errno == ENOENT ? OSErr(fnfErr) : file_error(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *err = fBsyErr;
    return false;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxJournal) {
    *err = codecBadDataErr;
    return false;
  }
  out->resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = pread(fd, out->data() + done, out->size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  *lockFd = std::move(fd);
  out->resize(done);
  return true;
}

bool valid_description(const std::vector<uint8_t>& d, OSType media) {
  if (d.size() < 16 || d.size() > kMaxDescription) return false;
  Reader r(d.data(), d.size());
  if (r.u32() != d.size()) return false;
  OSType format = r.u32();
  if (media == VideoMediaType) return d.size() >= 86 && format != 0;
  return d.size() >= 36 && (format == FourCC("sowt") || format == FourCC("twos") || format == FourCC("mp4a"));
}

bool valid_info(const TrackInfo& i) {
  if (i.media != VideoMediaType && i.media != SoundMediaType) return false;
  if (i.time_scale <= 0 || i.time_scale > 1000000 || i.width < 0 || i.width > 65535 || i.height < 0 ||
      i.height > 65535)
    return false;
  return valid_description(i.description, i.media);
}

constexpr uint32_t kMaxFiles = 1u << 16;
constexpr uint32_t kMaxTracks = 1u << 20;
// Salvaged video with no rate in the journal: the recorder's video time scale, 30
// frames a second.
constexpr TimeScale kVideoScale = 90000;
constexpr uint32_t kDefaultFrameDuration = 3000;

// What the journal's intact records say.
struct Journal {
  std::map<uint32_t, std::string> files;  // by index, as recorded
  std::map<uint32_t, Track> tracks;
  std::map<uint32_t, TrackInfo> formats;  // by channel
};

// Each record that is torn, fails its check or does not follow from those before it
// is skipped; the samples of a track whose record is lost are left to the salvage.
void parse(const std::vector<uint8_t>& j, Journal* out) {
  journal::RecordReader records(j.data(), j.size());
  journal::Record rec;
  while (records.next(&rec)) {
    uint32_t index;
    if (rec.type == journal::File) {
      std::string name;
      if (journal::decode_file(rec, &index, &name) && index < kMaxFiles) out->files.emplace(index, name);
    } else if (rec.type == journal::TrackRecord) {
      Track t;
      if (journal::decode_track(rec, &index, &t.info) && index < kMaxTracks && t.info.file < kMaxFiles &&
          valid_info(t.info))
        out->tracks.emplace(index, std::move(t));
    } else if (rec.type == journal::Format) {
      TrackInfo info;
      if (journal::decode_format(rec, &index, &info) && valid_info(info)) out->formats.emplace(index, info);
    } else if (rec.type == journal::Samples) {
      Sample s{};
      if (!journal::decode_sample(rec, &index, &s)) continue;
      auto it = out->tracks.find(index);
      if (it == out->tracks.end()) continue;
      Track& t = it->second;
      bool video = t.info.media == VideoMediaType;
      if (s.size == 0 || s.frames == 0 || (video && s.frames != 1) || s.offset < kMediaStart ||
          s.offset > INT64_MAX / 2 || s.time < 0 || s.time > INT64_MAX / 4)
        continue;
      if (!t.samples.empty()) {
        const Sample& last = t.samples.back();
        if (s.time < last.time + (video ? 1 : int64_t(last.frames))) continue;
      }
      t.samples.push_back(s);
    } else if (rec.type == journal::TrackFlags) {
      uint32_t priming;
      auto it = journal::decode_track_flags(rec, &index, &priming) ? out->tracks.find(index) : out->tracks.end();
      if (it != out->tracks.end() && it->second.samples.empty() && priming <= kAacPriming) it->second.info.priming = priming;
    } else if (rec.type == journal::SampleFlags) {
      // Follows its sample's record: a flag whose sample was lost is dropped with it.
      Sample flags{};
      int64_t offset;
      if (!journal::decode_sample_flags(rec, &index, &offset, &flags)) continue;
      auto it = out->tracks.find(index);
      if (it == out->tracks.end() || it->second.samples.empty() || it->second.samples.back().offset != offset) continue;
      it->second.samples.back().sync = flags.sync;
      it->second.samples.back().composition = flags.composition;
    }
  }
}

OSType codec_of(const TrackInfo& i) { return format_of(i.description); }

// The 'avcC' payload of an "avc1" description: the atom after its 86 fixed bytes.
std::vector<uint8_t> avc_config(const TrackInfo& i) { return description_atom(i.description, 86, FourCC("avcC")); }

// Bytes of one sound frame of a description (PCM), 0 when it makes no sense.
uint32_t frame_bytes(const TrackInfo& i) {
  int channels = 0, bits = 0;
  if (!sound_layout(i.description, &channels, &bits)) return 0;
  const uint32_t n = uint32_t(channels) * ((uint32_t(bits) + 7) / 8);
  return n > 0 && n <= 64 ? n : 0;
}

// The one channel of a medium: its Format record, else a track of it (one in file
// `file` first). Null when there is none, and when the recording has more than one
// channel of it (*several), whose media could not be told apart.
const TrackInfo* info_of(const Journal& j, const Model& m, OSType media, uint32_t file, bool* several) {
  const TrackInfo* found = nullptr;
  int n = 0;
  for (const auto& [ch, info] : j.formats)
    if (info.media == media) found = &info, ++n;
  if (n == 0) {
    for (const Track& t : m.tracks)
      if (t.info.media == media && t.info.file == file) found = &t.info, ++n;
    if (n == 0)
      for (const Track& t : m.tracks)
        if (t.info.media == media && !found) found = &t.info;
  }
  *several = n > 1;
  return *several ? nullptr : found;
}

struct Salvaged {
  size_t track;
  Sample sample;
};

// Times for salvaged samples of one medium, from the known samples around them in the
// order of the media (files in the order the recording made them, then offsets): sound
// follows on from the block before it; video goes on at the frame rate, squeezed to
// fit before the next known frame. Salvaged frames that cannot fit are dropped.
void time_salvaged(const Model& m, OSType media, uint32_t frameDuration, std::vector<Salvaged>& salvaged) {
  struct Entry {
    uint32_t file;
    int64_t offset;
    Sample* s;
    bool found;
  };
  std::vector<Entry> all;
  for (const Track& t : m.tracks)
    if (t.info.media == media)
      for (const Sample& s : t.samples) all.push_back(Entry{t.info.file, s.offset, const_cast<Sample*>(&s), false});
  for (Salvaged& x : salvaged)
    if (m.tracks[x.track].info.media == media) all.push_back(Entry{m.tracks[x.track].info.file, x.sample.offset, &x.sample, true});
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return a.file != b.file ? a.file < b.file : a.offset < b.offset;
  });
  const bool video = media == VideoMediaType;
  for (size_t i = 0; i < all.size();) {
    if (!all[i].found) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < all.size() && all[end].found) ++end;
    const int64_t n = int64_t(end - i);
    const Sample* prev = i > 0 ? all[i - 1].s : nullptr;
    const Sample* next = end < all.size() ? all[end].s : nullptr;
    if (!video) {
      int64_t frames = 0;
      for (size_t k = i; k < end; ++k) frames += all[k].s->frames;
      int64_t t = prev ? prev->time + prev->frames : next ? std::max<int64_t>(0, next->time - frames) : 0;
      for (size_t k = i; k < end; ++k) all[k].s->time = t, t += all[k].s->frames;
    } else {
      const int64_t d = frameDuration;
      int64_t first = prev ? prev->time + d : next ? next->time - n * d : 0;
      int64_t step = d;
      if (next && (first < 0 || first + (n - 1) * d >= next->time)) {
        // Squeezed between the known frames (or between the start and the next one).
        const int64_t from = prev ? prev->time : -1;
        step = (next->time - from) / (n + 1);
        first = from + step;
      }
      for (size_t k = i; k < end; ++k) all[k].s->time = step > 0 ? first + step * int64_t(k - i) : -1;
    }
    i = end;
  }
  salvaged.erase(std::remove_if(salvaged.begin(), salvaged.end(),
                                [&](const Salvaged& x) { return m.tracks[x.track].info.media == media && x.sample.time < 0; }),
                 salvaged.end());
}

// The segment being written when the recording was cut off gets its own movie
// resource after all it holds, so that it plays alone like the others.
OSErr finish_segment(const Model& m, uint32_t file, const RepairFile& f) {
  bool any = false;
  for (const Track& t : m.tracks) any |= t.info.file == file && !t.samples.empty();
  if (!any) return noErr;
  const std::vector<uint8_t> moov = build_segment_resource(m, file);
  return write_all(f.fd, moov.data(), moov.size(), f.size);
}

struct FileScan {
  std::vector<salvage::Piece> pieces;
  int64_t unread = 0, cut = 0;
  int64_t formatless = 0;  // of unread, sound of a lost format between frames
  int64_t media_end = 0;   // where its media end
  bool own_resource = false;  // a whole movie resource of its own follows them
};

bool all_zero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// H.264 frames are found by an AvcScanner rather than as JPEG: `avc` with the file's
// known frames in file order, decoded from the last key frame before each range first.
// The sound between them is PCM, whole sound frames of `pcm_frame_bytes`, or AAC,
// which has no bounds of its own: passed over and counted as cut.
struct AvcFile {
  salvage::AvcScanner* scanner = nullptr;
  std::vector<Sample> frames;
  bool sound = false;
  uint32_t pcm_frame_bytes = 0;
};

// The PCM of [from, to) as pieces of whole sound frames; the bytes taken.
int64_t pcm_pieces(int64_t from, int64_t to, uint32_t frameBytes, std::vector<salvage::Piece>* out) {
  constexpr int64_t kPiece = 1 << 20;
  const int64_t n = (to - from) / frameBytes * frameBytes;
  for (int64_t at = from; at < from + n;) {
    const int64_t size = std::min<int64_t>(from + n - at, kPiece / frameBytes * frameBytes);
    out->push_back(salvage::Piece{at, uint32_t(size), false, uint32_t(size / frameBytes)});
    at += size;
  }
  return n;
}

// Fills the file's holes between known samples and its end with salvaged samples.
// `zeroLimit`: bytes of zeros at the end taken for silence at most, where the file
// holds video (`knownVideo`: the journal's samples hold some); 0: no limit.
FileScan scan_file(const uint8_t* p, int64_t size, std::vector<std::pair<int64_t, int64_t>> known, bool knownVideo,
                   salvage::Kinds kinds, int64_t zeroLimit, const AvcFile& avc = {}) {
  FileScan out;
  std::sort(known.begin(), known.end());
  // What a scan up to `to` found: its samples, and where the media end (at a movie
  // resource found past them, in the file's tail) or how much it left unread or cut.
  auto take = [&](const salvage::Found& f, int64_t to, bool tail) {
    out.pieces.insert(out.pieces.end(), f.pieces.begin(), f.pieces.end());
    bool whole = false;
    // A movie resource where the media end: the recorder's, written as it finished
    // (whole or cut short), or an earlier repair's.
    if (tail && f.end < to && resource_at(p + f.end, uint64_t(size - f.end), &whole)) {
      out.media_end = f.end;
      out.own_resource = whole;
      return;
    }
    out.media_end = tail ? f.end : out.media_end;
    (f.cut ? out.cut : out.unread) += to - f.end;
  };
  auto run = [&](int64_t from, int64_t to, bool tail) {
    if (avc.scanner) {
      size_t last = 0, key = 0;
      while (last < avc.frames.size() && avc.frames[last].offset < from) key = avc.frames[last].sync ? last : key, ++last;
      for (size_t i = key; i < last; ++i) avc.scanner->prime(p + avc.frames[i].offset, avc.frames[i].size);
      int64_t skipped = 0;
      salvage::Found f = avc.scanner->scan(p, from, to, tail, avc.sound, &skipped);
      if (avc.pcm_frame_bytes) {
        std::vector<salvage::Piece> with;
        int64_t at = from;
        for (const salvage::Piece& v : f.pieces) {
          skipped -= pcm_pieces(at, v.offset, avc.pcm_frame_bytes, &with);
          with.push_back(v);
          at = v.offset + v.size;
        }
        skipped -= pcm_pieces(at, to, avc.pcm_frame_bytes, &with);  // after the last frame
        f.pieces = std::move(with);
      }
      out.cut += skipped;
      return take(f, to, tail);
    }
    salvage::Kinds k = kinds;
    salvage::Found f = salvage::scan(p, from, to, tail, &k);
    kinds.width = k.width, kinds.height = k.height;
    out.unread += f.formatless;
    out.formatless += f.formatless;
    take(f, to, tail);
  };
  int64_t cursor = kMediaStart;
  for (const auto& [at, end] : known) {
    if (at > cursor) run(cursor, at, false);
    cursor = std::max(cursor, end);
  }
  if (cursor < size) run(cursor, size, true);
  else out.media_end = cursor;
  // A file system that lost the end of a file in a power cut may leave zeros there.
  // More of them than a second of sound past the last frame is no sound the recorder
  // wrote: sound never runs that far ahead of the picture.
  bool video = knownVideo;
  for (const salvage::Piece& piece : out.pieces) video |= piece.video;
  size_t first = out.pieces.size();
  int64_t zeros = 0;
  while (first > 0 && !out.pieces[first - 1].video &&
         all_zero(p + out.pieces[first - 1].offset, out.pieces[first - 1].size))
    zeros += out.pieces[--first].size;
  if (video && zeroLimit > 0 && zeros > zeroLimit) {
    out.cut += zeros;
    out.pieces.resize(first);
  }
  return out;
}

// The journal beside a movie, as far as it can be read: its intact records, whatever
// its header says. `found` is false when there is none.
struct JournalFile {
  bool found = false;
  bool header = false;
  Journal records;
  Fd lock;  // held until the repair is done
};

OSErr open_journal(const std::string& path, JournalFile* out) {
  std::vector<uint8_t> j;
  OSErr err = noErr;
  if (!read_journal(path, &j, &err, &out->lock)) return err == fnfErr ? OSErr(noErr) : err;
  out->found = true;
  out->header = journal::has_header(j.data(), j.size());
  parse(j, &out->records);
  return noErr;
}

bool any_record(const Journal& j) { return !j.files.empty() || !j.tracks.empty() || !j.formats.empty(); }

// A movie file as a recording finished it (or a repair that read all of its media):
// a whole movie resource at its end, after media its tables cover end to end, and each
// segment the same with a resource of its own. Its tables are in *m.
bool finished(const std::string& path, Model* m) {
  std::string why;
  if (read_movie(path, m, &why) != noErr) return false;
  for (uint32_t fi = 0; fi < m->files.size(); ++fi) {
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const Track& t : m->tracks)
      if (t.info.file == fi)
        for (const Sample& s : t.samples) spans.emplace_back(s.offset, s.size);
    if (fi > 0 && spans.empty()) continue;
    std::sort(spans.begin(), spans.end());
    int64_t end = kMediaStart;
    for (const auto& [at, size] : spans) {
      if (at != end) return false;
      end += size;
    }
    const Fd fd(open(m->files[fi].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd < 0) return false;
    struct stat st{};
    uint8_t head[8];
    bool whole = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < end || pread(fd, head, 8, end) != 8 ||
        !resource_at(head, uint64_t(st.st_size - end), &whole) || !whole)
      return false;
  }
  return true;
}

// Every sample the journal knows is in the movie's tables (files matched by name).
bool journal_within(const Journal& j, const Model& m) {
  std::set<std::tuple<std::string, int64_t, uint32_t>> have;
  for (const Track& t : m.tracks)
    for (const Sample& s : t.samples) have.emplace(base_of(m.files[t.info.file]), s.offset, s.size);
  for (const auto& [index, t] : j.tracks) {
    auto name = j.files.find(t.info.file);
    if (t.samples.empty()) continue;
    if (name == j.files.end() && t.info.file != 0) return false;
    const std::string base = t.info.file == 0 ? base_of(m.movie_path) : base_of(name->second);
    for (const Sample& s : t.samples)
      if (!have.count({base, s.offset, s.size})) return false;
  }
  return true;
}

// A journal that names another movie is this one's when its samples are in this
// one's files: the first, middle and last of a video track's samples that lie in its
// file are each a whole frame of just that size there (two recordings from one camera
// begin with the same frame). False when no frame could be checked (no video, or a
// codec whose frames cannot be told).
bool describes(const Journal& j, const std::vector<RepairFile>& files) {
  int checked = 0;
  for (const auto& [index, t] : j.tracks) {
    if (t.info.media != VideoMediaType || t.info.file >= files.size() || !files[t.info.file].usable) continue;
    const RepairFile& f = files[t.info.file];
    size_t in = 0;
    while (in < t.samples.size() && t.samples[in].offset + int64_t(t.samples[in].size) <= f.size) ++in;
    if (in == 0) continue;
    for (size_t i : {size_t(0), in / 2, in - 1}) {
      const int whole = salvage::whole_frame(codec_of(t.info), f.map + t.samples[i].offset, t.samples[i].size);
      if (whole == 0) return false;
      checked += whole > 0;
    }
  }
  return checked > 0;
}

// Where the movie is: its folder resolved (links and all), its name as given.
struct MoviePath {
  std::string dir;      // resolved; empty for the root
  std::string base;     // the file's name
  std::string path;     // dir/base
  std::string journal;  // beside the movie as given
};

OSErr locate(const char* moviePath, MoviePath* out) {
  if (!moviePath || !*moviePath) return paramErr;
  const std::string given = moviePath;
  const size_t slash = given.rfind('/');
  const std::string dirGiven = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
  out->base = slash == std::string::npos ? given : given.substr(slash + 1);
  if (!plain_name(out->base)) return bdNamErr;
  char resolved[PATH_MAX];
  if (!realpath(dirGiven.c_str(), resolved)) return dirNFErr;
  out->dir = resolved;
  if (out->dir == "/") out->dir.clear();
  out->path = out->dir + "/" + out->base;
  out->journal = journal::path_for(given);
  return noErr;
}

// A movie that plays needs no repair: without a journal the answer is fnfErr (none
// to repair from). Beside one as its recording finished it, a journal is the one that
// recording removed and a power cut brought back: it goes, and *r says so. True when
// that settles it, with the answer in *err.
bool needs_no_repair(const MoviePath& mp, const JournalFile& jf, CapvoxRepairReport* r, OSErr* err) {
  Model whole;
  std::string why;
  if (!jf.found) {
    if (read_movie(mp.path, &whole, &why) != noErr) return false;
    *err = fnfErr;
    return true;
  }
  if (!finished(mp.path, &whole) || !journal_within(jf.records, whole)) return false;
  unlink(mp.journal.c_str());
  sync_dir(dir_of(mp.journal));
  r->journalState = capvoxJournalStale;
  for (const Track& t : whole.tracks)
    for (const Sample& s : t.samples) (t.info.media == VideoMediaType ? r->videoFrames : r->soundFrames) += s.frames;
  *err = noErr;
  return true;
}

// The paths of the recording's files, by index: the movie file first, also when its
// record is lost; empty for one whose name is lost or lies outside the movie's
// folder, counted in *lost.
std::vector<std::string> file_paths(const Journal& j, const MoviePath& mp, int32_t* lost) {
  uint32_t fileCount = j.files.empty() ? 1 : j.files.rbegin()->first + 1;
  for (const auto& [index, t] : j.tracks) fileCount = std::max(fileCount, t.info.file + 1);
  std::vector<std::string> paths(fileCount);
  for (uint32_t i = 0; i < fileCount; ++i) {
    auto it = j.files.find(i);
    if (i == 0) paths[0] = mp.path;
    else if (it != j.files.end() && plain_name(it->second)) paths[i] = mp.dir + "/" + it->second;
    else ++*lost;
  }
  return paths;
}

// A track keeps its samples up to the first whose bytes are not all there.
void keep_whole_samples(Model& m, const RepairFiles& rf) {
  for (Track& t : m.tracks) {
    const RepairFile& f = rf.files[t.info.file];
    size_t keep = 0;
    while (keep < t.samples.size() && f.usable && t.samples[keep].offset + t.samples[keep].size <= f.size) ++keep;
    t.samples.resize(keep);
  }
}

// The rest of file `fi`'s media, salvaged into *salvaged (untimed), with a track made
// for a medium the file has none of. Its losses go to *r; where its media end, the
// return.
int64_t salvage_file(const Journal& j, Model& m, uint32_t fi, const RepairFile& f, std::vector<Salvaged>* salvaged,
                     CapvoxRepairReport* r) {
  bool severalVideo = false, severalSound = false;
  salvage::Kinds kinds;
  const TrackInfo* video = info_of(j, m, VideoMediaType, fi, &severalVideo);
  kinds.video = !severalVideo && (!video || codec_of(*video) == FourCC("jpeg"));
  if (video) kinds.width = video->width, kinds.height = video->height;
  const TrackInfo* sound = info_of(j, m, SoundMediaType, fi, &severalSound);
  // Sound between frames that cannot be told apart (not JPEG) has no known bounds.
  // AAC packets have no bounds of their own in the media either.
  if (sound && kinds.video && !compressed_sound(*sound)) {
    kinds.sound_frame_bytes = frame_bytes(*sound);
    const uint64_t block = uint64_t(sound->block_frames) * kinds.sound_frame_bytes;
    kinds.sound_block_bytes = block <= (1u << 26) ? uint32_t(block) : 0;
  }
  std::vector<std::pair<int64_t, int64_t>> known;
  bool knownVideo = false;
  for (const Track& t : m.tracks)
    if (t.info.file == fi) {
      for (const Sample& s : t.samples) known.emplace_back(s.offset, s.offset + s.size);
      knownVideo |= t.info.media == VideoMediaType && !t.samples.empty();
    }
  const int64_t second = sound ? int64_t(sound->time_scale) * kinds.sound_frame_bytes : 0;
  AvcFile avc;
  std::unique_ptr<salvage::AvcScanner> scanner;
  if (video && !severalVideo && codec_of(*video) == FourCC("avc1") && (scanner = salvage::AvcScanner::open(avc_config(*video)))) {
    avc.scanner = scanner.get();
    avc.sound = sound != nullptr;
    if (sound && !compressed_sound(*sound)) avc.pcm_frame_bytes = frame_bytes(*sound);
    for (const Track& t : m.tracks)
      if (t.info.file == fi && t.info.media == VideoMediaType) avc.frames.insert(avc.frames.end(), t.samples.begin(), t.samples.end());
    std::sort(avc.frames.begin(), avc.frames.end(), [](const Sample& a, const Sample& b) { return a.offset < b.offset; });
  }
  FileScan scan = scan_file(f.map, f.size, std::move(known), knownVideo, kinds, second, avc);
  r->unreadBytes += scan.unread;
  r->formatlessBytes += scan.formatless;
  r->cutBytes += scan.cut;
  for (const salvage::Piece& p : scan.pieces) {
    const OSType media = p.video ? VideoMediaType : SoundMediaType;
    size_t track = m.tracks.size();
    for (size_t i = 0; i < m.tracks.size() && track == m.tracks.size(); ++i)
      if (m.tracks[i].info.media == media && m.tracks[i].info.file == fi) track = i;
    if (track == m.tracks.size()) {
      Track t;
      const TrackInfo* like = p.video ? video : sound;
      if (like) {
        t.info = *like;
      } else {
        t.info.media = VideoMediaType;
        t.info.time_scale = kVideoScale;
        t.info.width = kinds.width, t.info.height = kinds.height;
        t.info.frame_duration = kDefaultFrameDuration;
        t.info.description = video_description(FourCC("jpeg"), kinds.width, kinds.height);
      }
      t.info.file = fi;
      m.tracks.push_back(std::move(t));
      video = info_of(j, m, VideoMediaType, fi, &severalVideo);
      sound = info_of(j, m, SoundMediaType, fi, &severalSound);
    }
    Sample s{p.offset, -1, p.size, p.frames};
    if (p.video && codec_of(m.tracks[track].info) == FourCC("avc1")) s.sync = salvage::avc_key_frame(f.map + p.offset, p.size);
    salvaged->push_back(Salvaged{track, s});
  }
  return fi > 0 && scan.own_resource ? scan.media_end : f.size;
}

// The salvaged samples timed and put in their tracks, every track in the order of its
// media; the frames counted in *r.
void add_salvaged(Model& m, std::vector<Salvaged> salvaged, uint32_t frameDuration, CapvoxRepairReport* r) {
  time_salvaged(m, VideoMediaType, frameDuration, salvaged);
  time_salvaged(m, SoundMediaType, 0, salvaged);
  for (const Salvaged& x : salvaged) {
    Track& t = m.tracks[x.track];
    t.samples.push_back(x.sample);
    (t.info.media == VideoMediaType ? r->salvagedVideoFrames : r->salvagedSoundFrames) += x.sample.frames;
  }
  for (Track& t : m.tracks) {
    std::sort(t.samples.begin(), t.samples.end(), [](const Sample& a, const Sample& b) { return a.offset < b.offset; });
    for (const Sample& s : t.samples) (t.info.media == VideoMediaType ? r->videoFrames : r->soundFrames) += s.frames;
  }
}

// Each file's "mdat" grown to `mdatEnd`, a segment without a whole resource of its own
// after its media given one, the movie resource after the movie file's end; all of it
// on disk before the answer.
OSErr write_repair(const Model& m, const RepairFiles& rf, const std::vector<int64_t>& mdatEnd) {
  OSErr err = noErr;
  for (size_t i = 0; i < rf.files.size(); ++i) {
    const RepairFile& f = rf.files[i];
    if (!f.usable) continue;
    uint8_t size[8];
    mdat_size(size, mdatEnd[i]);
    if (pwrite(f.fd, size, 8, kMdatSizeAt) != 8) err = file_error(errno);
    if (i > 0 && mdatEnd[i] == f.size && !err) err = finish_segment(m, uint32_t(i), f);
  }
  std::vector<uint8_t> moov = build_movie_resource(m);
  const RepairFile& movieFile = rf.files[0];
  for (size_t done = 0; !err && done < moov.size();) {
    ssize_t n = pwrite(movieFile.fd, moov.data() + done, moov.size() - done, off_t(movieFile.size + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = file_error(n < 0 ? errno : ENOSPC);
    else done += size_t(n);
  }
  for (const RepairFile& f : rf.files)
    if (!err && f.usable && fsync(f.fd) != 0) err = file_error(errno);
  return err;
}

}  // namespace
}  // namespace capvox::platform::movie

using namespace capvox::platform;
using namespace capvox::platform::movie;

extern "C" OSErr CapvoxJournalPath(const char* moviePath, char* journalPath, size_t capacity) {
  PLATFORM_ENTER(OSErr, "CapvoxJournalPath", v(moviePath), v(journalPath), v(capacity));
  if (!moviePath || !journalPath || capacity == 0) return paramErr;
  const std::string path = journal::path_for(moviePath);
  journalPath[0] = 0;
  if (path.size() >= capacity) return paramErr;
  std::memcpy(journalPath, path.c_str(), path.size() + 1);
  return noErr;
}

extern "C" OSErr CapvoxRepairMovieFile(const char* moviePath, int64_t* videoFrames, int64_t* soundFrames) {
  PLATFORM_ENTER(OSErr, "CapvoxRepairMovieFile", v(moviePath), v(videoFrames), v(soundFrames));
  CapvoxRepairReport report;
  const OSErr err = CapvoxRepairMovie(moviePath, &report);
  if (videoFrames) *videoFrames = report.videoFrames;
  if (soundFrames) *soundFrames = report.soundFrames;
  return err;
}

// In phases: the journal read (under its lock), the files opened, the samples it knows
// kept where their bytes are whole, the rest of the media salvaged and timed, then the
// files written. No file of the movie is written before the last phase.
extern "C" OSErr CapvoxRepairMovie(const char* moviePath, CapvoxRepairReport* report) {
  PLATFORM_ENTER(OSErr, "CapvoxRepairMovie", v(moviePath), v(report));
  CapvoxRepairReport none{};
  if (report) *report = none;
  MoviePath mp;
  if (OSErr e = locate(moviePath, &mp)) return e;

  JournalFile jf;
  if (OSErr e = open_journal(mp.journal, &jf)) return e;
  CapvoxRepairReport r{};
  {
    struct stat st{};
    if (stat(mp.path.c_str(), &st) != 0) return fnfErr;
    if (!S_ISREG(st.st_mode)) return codecBadDataErr;
  }
  OSErr settled = noErr;
  if (needs_no_repair(mp, jf, &r, &settled)) {
    if (settled == noErr && report) *report = r;
    return settled;
  }
  // A journal whose header is damaged still has its intact records; one with none is
  // as good as none.
  Journal journal;
  if (jf.found && (jf.header || any_record(jf.records))) {
    journal = std::move(jf.records);
    r.journalState = jf.header ? capvoxJournalUsed : capvoxJournalHeaderDamaged;
  } else {
    r.journalState = capvoxJournalMissing;
  }
  // A journal of another movie (renamed, or copied beside this one) is used only when
  // its samples are found in this one's files.
  auto first = journal.files.find(0);
  const bool renamed =
      first != journal.files.end() && (!plain_name(first->second) || mp.dir + "/" + first->second != mp.path);
  if (renamed) std::snprintf(r.journalName, sizeof r.journalName, "%s", base_of(first->second).c_str());
  Model m;
  m.movie_path = mp.path;
  m.files = file_paths(journal, mp, &r.lostFiles);
  RepairFiles rf(m.files);
  if (!rf.files[0].usable) return codecBadDataErr;
  if (renamed) {
    if (!describes(journal, rf.files)) {
      if (report) std::snprintf(report->journalName, sizeof report->journalName, "%s", r.journalName);
      return codecBadDataErr;
    }
    r.journalState = capvoxJournalRenamed;
  }
  for (auto& [index, t] : journal.tracks) m.tracks.push_back(std::move(t));
  keep_whole_samples(m, rf);

  // Video goes at the recording's rate when the journal still gives it.
  bool severalVideo = false;
  const TrackInfo* rated = info_of(journal, m, VideoMediaType, 0, &severalVideo);
  const bool rateKnown = rated && rated->frame_duration > 0;
  const uint32_t frameDuration = rateKnown ? rated->frame_duration : kDefaultFrameDuration;
  const TimeScale videoScale = rateKnown ? rated->time_scale : kVideoScale;
  std::vector<Salvaged> salvaged;
  std::vector<int64_t> mdatEnd(rf.files.size(), 0);
  for (uint32_t fi = 0; fi < rf.files.size(); ++fi)
    if (rf.files[fi].usable) mdatEnd[fi] = salvage_file(journal, m, fi, rf.files[fi], &salvaged, &r);
  add_salvaged(m, std::move(salvaged), frameDuration, &r);
  if (r.salvagedVideoFrames) {
    r.salvageFrameRate = double(videoScale) / frameDuration;
    r.rateFromJournal = rateKnown;
  }
  // A movie of nothing would be no better than the files as they are; the journal
  // stays for a later look.
  if (r.videoFrames == 0 && r.soundFrames == 0) return repairFoundNothingErr;

  const OSErr err = write_repair(m, rf, mdatEnd);
  rf.close();
  if (err) return err;
  if (report) *report = r;
  // What could not be read stays described by the journal, for another try.
  if (r.unreadBytes > 0 || r.lostFiles > 0) return repairIncompleteErr;
  if (jf.found) {
    unlink(mp.journal.c_str());
    sync_dir(dir_of(mp.journal));
  }
  return noErr;
}
