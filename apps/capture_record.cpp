// Recording from capvox-capture: a movie with the default camera and, when there is
// one, the default microphone; optionally a chain of segment files of a given size;
// the repair of a recording cut off; and a chain joined into one movie.
#include "capture_record.h"

#include "capture_run.h"
#include "messages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/movies.h>
#include <platform/settings.h>

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace capture_record {

using capvox::host::Object;
using capvox::host::Value;
namespace fs = std::filesystem;

const char kUsage[] =
    "  -o, --record FILE record a .mov movie (video, and sound when a microphone\n"
    "                    is there) while previewing\n"
    "  --audio-codec aac|pcm  with --record: the movie's sound, AAC or PCM (default)\n"
    "  --segment BYTES   with --record: media in a chain of files of at most BYTES\n"
    "                    each (FILE-001.mov, ...; k, M and G multiply); FILE then\n"
    "                    holds the movie that refers to them\n"
    "  --repair FILE     rebuild the movie of a recording that was cut off, from the\n"
    "                    journal beside it (or its media alone when that is gone)\n"
    "  --check-sync FILE find the flashes and beeps of a recording (the synthetic\n"
    "                    devices' \"Sync marker\" inputs, or a flash and a clap) and\n"
    "                    print how far apart each pair is, and the worst\n"
    "  --join FILE OUT   write OUT, one movie of the whole chain FILE refers to\n"
    "                    (its segments' media copied as they are, one video and\n"
    "                    one sound track)\n";

namespace {

// The smallest segment still holds a frame of the largest size and its header.
constexpr int64_t kMinSegment = 64 * 1024;
// Files and Session::Start share this limit, so the list of names covers every segment that Start
// can create. The number 1000 itself gives a four-digit suffix, which still fits the buffer in
// SegmentPath.
constexpr int kMaxSegments = 1000;

// Reads a whole decimal number with at most one suffix letter and writes *out only on success.
// "64k" gives 64 * 1024 = 65536, exactly kMinSegment, and is taken; "63k" gives 64512 and is
// refused.
bool ParseBytes(const char* s, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  // errno catches a number too large for long long, end == s catches text without leading digits,
  // and v < 1 catches zero and negative sizes.
  if (errno || end == s || v < 1) return false;
  int64_t scale = 1;
  // Both cases of k are taken, but M and G only as capitals: with "10m" the letter stays unread
  // and the check for trailing text refuses it.
  if (*end == 'k' || *end == 'K') scale = 1024, ++end;
  else if (*end == 'M') scale = 1024 * 1024, ++end;
  else if (*end == 'G') scale = 1024 * 1024 * 1024, ++end;
  // Anything left after the suffix, as in "64kb", is refused. The limit is divided by the scale
  // before v is multiplied, so the product in the last test cannot overflow.
  if (*end || v > INT64_MAX / scale || v * scale < kMinSegment) return false;
  *out = v * scale;
  return true;
}

std::string Reason(int32_t err) { return app_messages::Explain(err); }

// Whether a recording holds the journal's lock now: one being made, not one cut off.
bool BeingRecorded(const std::string& journal) {
  const int fd = open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

// FILE-001.mov beside FILE.mov. A name the file system cannot hold so is cut (at a
// character) and ends with a hash of the whole name, so each movie keeps its own.
std::string SegmentPath(const std::string& movie, int index) {
  constexpr size_t kNameMax = 255;
  fs::path p(movie);
  char num[16];
  std::snprintf(num, sizeof num, "-%03d", index);
  std::string ext = p.extension().string(), stem = p.stem().string();
  if (ext.empty()) ext = ".mov";
  if (stem.size() + std::strlen(num) + ext.size() > kNameMax) {
    uint32_t h = 2166136261u;
    for (unsigned char c : p.filename().string()) h = (h ^ c) * 16777619u;
    char tag[16];
    std::snprintf(tag, sizeof tag, "#%08X", h);
    if (ext.size() > 16) ext = ".mov";
    size_t keep = kNameMax - std::strlen(num) - ext.size() - std::strlen(tag);
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep) + tag;
  }
  return (p.parent_path() / (stem + num + ext)).string();
}

// Expects the property to hold an int32_t; std::get throws if the host value has another type.
int32_t LastError(capvox::host::Runtime& rt, const Object& o) { return std::get<int32_t>(rt.get(o, "LastError")); }

// Segments to keep ahead of the one being written: room for 32 MiB, or for eight times
// the most written between two looks at the chain, whichever is more (a burst of frames
// after a stall comes within one idle call); three at least.
size_t Ahead(int64_t segment, int64_t peak) {
  const int64_t bytes = std::max<int64_t>(int64_t(32) << 20, 8 * peak);
  return size_t(std::max<int64_t>(3, (bytes + segment - 1) / segment));
}

}  // namespace

const std::vector<capture_options::Option> kOptions = {
    {"--record", 'o', capture_options::Takes::File},
    {"--segment", 0, capture_options::Takes::Value},
    {"--audio-codec", 0, capture_options::Takes::Value},
    {"--repair", 0, capture_options::Takes::File},
    {"--check-sync", 0, capture_options::Takes::File},
    {"--join", 0, capture_options::Takes::File},
};

int Parse(const std::string& arg, const std::string& value, Options* o, std::string* why) {
  if (arg == "--record" || arg == "--repair" || arg == "--check-sync" || arg == "--join") {
    if (value.empty()) return *why = arg + " needs a file name", 0;
    (arg == "--record" ? o->file : arg == "--repair" ? o->repair : arg == "--join" ? o->join : o->check_sync) = value;
    return 1;
  }
  if (arg == "--audio-codec") {
    if (value != "aac" && value != "pcm") return *why = "--audio-codec is aac or pcm, not '" + value + "'", 0;
    return o->aac = value == "aac", 1;
  }
  if (arg == "--segment") {
    if (ParseBytes(value.c_str(), &o->segment)) return 1;
    return *why = "--segment needs a size of at least 64k (k, M and G multiply), not '" + value + "'", 0;
  }
  return -1;
}

// The 64 spare bytes leave room for what the library adds to the name. If the call fails, a plain
// ".journal" suffix is used instead, so callers still get a path to test.
std::string JournalOf(const std::string& movie) {
  std::vector<char> path(movie.size() + 64);
  return CapvoxJournalPath(movie.c_str(), path.data(), path.size()) == noErr ? path.data() : movie + ".journal";
}

// Lists the names a recording could use, whether or not the files exist. With segments that is the
// movie, its journal and all kMaxSegments names, because the number really needed is worked out
// only in Session::Start.
std::vector<std::string> Files(const Options& o) {
  std::vector<std::string> files{o.file, JournalOf(o.file)};
  if (o.segment > 0)
    for (int i = 1; i <= kMaxSegments; ++i) files.push_back(SegmentPath(o.file, i));
  return files;
}

// What a repair salvaged from the media beyond the journal, and at what rate.
std::string Salvaged(const CapvoxRepairReport& r) {
  std::string s;
  char line[256];
  const bool none = r.journalState == capvoxJournalMissing;
  const char* where = none ? "" : " past the journal";
  if (r.salvagedVideoFrames) {
    std::snprintf(line, sizeof line, "; %lld video frames found in the media%s, timed at %.4g a second (%s)",
                  (long long)r.salvagedVideoFrames, where, r.salvageFrameRate,
                  r.rateFromJournal ? "the recording's rate"
                  : none            ? "the default: only the journal gave the recording's rate"
                                    : "the default: the journal lost the recording's rate");
    s += line;
  }
  if (r.salvagedSoundFrames) {
    std::snprintf(line, sizeof line, "; %lld sound frames found in the media%s", (long long)r.salvagedSoundFrames, where);
    s += line;
  }
  if (r.formatlessBytes) {
    std::snprintf(line, sizeof line, "; %lld bytes of sound between the frames are left out (its format was in the %s)",
                  (long long)r.formatlessBytes, none ? "journal, which is gone" : "part of the journal that is lost");
    s += line;
  }
  if (r.cutBytes) {
    std::snprintf(line, sizeof line, "; the last %lld bytes (a sample cut short, or never written) are left out",
                  (long long)r.cutBytes);
    s += line;
  }
  return s;
}

int Repair(const std::string& file) {
  CapvoxRepairReport r{};
  const OSErr err = CapvoxRepairMovie(file.c_str(), &r);
  std::error_code ec;
  // Where the repair's account of the recording came from, when not its own journal.
  const char* from = "";
  if (r.journalState == capvoxJournalMissing) from = " from its media alone (no journal beside it)";
  if (r.journalState == capvoxJournalRenamed) from = " from the journal it was renamed with";
  if (r.journalState == capvoxJournalHeaderDamaged)
    from = " (the journal's header was damaged; its intact records were read)";
  if (err == noErr && r.journalState == capvoxJournalStale) {
    std::fprintf(capture_run::Results(),
                 "%s needs no repair: it was finished (%lld video frames, %lld sound frames); the journal a power cut "
                 "left beside it is removed\n",
                 file.c_str(), (long long)r.videoFrames, (long long)r.soundFrames);
    return 0;
  }
  if (err == noErr) {
    std::fprintf(capture_run::Results(), "repaired %s%s: %lld video frames, %lld sound frames%s\n", file.c_str(), from,
                 (long long)r.videoFrames, (long long)r.soundFrames, Salvaged(r).c_str());
    return 0;
  }
  if (err == repairIncompleteErr) {
    std::fprintf(capture_run::Results(), "repaired %s in part%s: %lld video frames, %lld sound frames%s\n", file.c_str(),
                 from, (long long)r.videoFrames, (long long)r.soundFrames, Salvaged(r).c_str());
    std::string lost;
    if (r.unreadBytes) lost += std::to_string(r.unreadBytes) + " bytes of its media could not be read as frames or sound";
    if (r.lostFiles)
      lost += (lost.empty() ? "" : ", and ") + std::to_string(r.lostFiles) + " of its files are named by no intact journal record";
    std::fprintf(stderr, "capvox-capture: %s plays, but %s%s\n", file.c_str(), lost.c_str(),
                 r.journalState == capvoxJournalMissing ? "" : "; the journal is kept");
    return 1;
  }
  if (err == fnfErr && fs::is_regular_file(file, ec)) {
    std::fprintf(capture_run::Results(), "%s needs no repair (it plays, and no journal is beside it)\n", file.c_str());
    return 0;
  }
  if (err == fnfErr || fs::is_directory(file, ec)) {
    std::fprintf(stderr, "capvox-capture: cannot repair %s: %s\n", file.c_str(),
                 fs::is_directory(file, ec) ? "it is a folder; name the movie in it" : "no such file");
    return 1;
  }
  if (err == fBsyErr) {
    std::fprintf(stderr, "capvox-capture: cannot repair %s: it is being recorded now; nothing was changed\n",
                 file.c_str());
    return 1;
  }
  if (err == repairFoundNothingErr) {
    std::fprintf(stderr,
                 "capvox-capture: cannot repair %s: neither its journal nor its media hold a whole frame or sound; the files and "
                 "the journal are kept as they are\n",
                 file.c_str());
    return 1;
  }
  if (err == codecBadDataErr && *r.journalName) {
    std::fprintf(stderr,
                 "capvox-capture: cannot repair %s: the journal beside it is that of a recording named %s, whose "
                 "media are not in this file; nothing was changed\n",
                 file.c_str(), r.journalName);
    return 1;
  }
  if (err == codecBadDataErr) {
    std::fprintf(stderr, "capvox-capture: cannot repair %s: %s\n", file.c_str(),
                 fs::is_directory(file, ec)           ? "it is a folder, not a movie"
                 : fs::exists(JournalOf(file), ec) ? "it and its journal are not a recording of this tool"
                                                   : "it is not a recording of this tool, and no journal is beside it");
    return 1;
  }
  std::fprintf(stderr, "capvox-capture: cannot repair %s: %s\n", file.c_str(), Reason(err).c_str());
  return 1;
}

int Join(const std::string& movie, const std::string& out, bool overwrite) {
  CapvoxJoinReport r;
  // SIGINT, SIGTERM and SIGHUP stop the copy; nothing is written then.
  const OSErr err = CapvoxJoinMovieFile(movie.c_str(), out.c_str(), overwrite ? capvoxJoinReplace : 0,
                                        [](void*) -> Boolean { return capture_run::StopRequested(); }, nullptr, &r);
  const char* detail = r.detail;
  if (err == noErr) {
    std::fprintf(capture_run::Results(), "joined %s into %s: %lld video frames, %lld sound frames\n", movie.c_str(),
                 out.c_str(), (long long)r.videoFrames, (long long)r.soundFrames);
    return 0;
  }
  if (err == userCanceledErr) {
    std::fprintf(stderr, "capvox-capture: stopped joining %s; %s was not written\n", movie.c_str(), out.c_str());
    return 1;
  }
  if (err == dupFNErr) {
    std::fprintf(stderr, "capvox-capture: %s exists; -y (--overwrite) replaces it\n", out.c_str());
    return 1;
  }
  std::string why;
  std::error_code ec;
  if (err == fnfErr) {
    why = *detail ? "its segment " + std::string(detail) + " is missing" : "no such file";
  } else if (err == joinNotAChainErr) {
    why = "it is no chain (its media are all in the file itself), so it plays as it is";
  } else if (err == codecBadDataErr || err == paramErr) {
    why = *detail ? detail : "it is not a movie this tool reads";
    // What is wrong with the output: "it is ..." names it.
    if (err == paramErr && why.rfind("it is ", 0) == 0) why = out + why.substr(2);
    // A movie with a journal beside it is being recorded, or was cut off.
    if (fs::exists(JournalOf(movie), ec))
      why += "; it is still being recorded, or was cut off (capvox-capture --repair " + movie + " recovers it)";
  } else {
    why = Reason(err);
    if (*detail) why += ": " + std::string(detail);
  }
  std::fprintf(stderr, "capvox-capture: cannot join %s: %s\n", movie.c_str(), why.c_str());
  return 1;
}

Session::Session(capvox::host::Runtime& rt, const Object& grabber, const Options& o) : rt_(rt), g_(grabber), o_(o) {}

namespace {

using Before = Session::FileState;

// What a file was before the run: a start that fails takes away only what it made.
Before Look(const std::string& path) {
  Before b;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return b;
  return {true, uint64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
bool Changed(const Before& b, const std::string& path) {
  const Before now = Look(path);
  return now.exists && (!b.exists || now.ino != b.ino || now.size != b.size || now.mtime_ns != b.mtime_ns);
}

}  // namespace

bool Session::AddSegments(size_t count) {
  while (count-- > 0 && segments_.size() < size_t(kMaxSegments)) {
    const std::string path = SegmentPath(o_.file, int(segments_.size()) + 1);
    Value v = rt_.call(g_, "NewOutput", {rt_.folder_item(path), 0});
    const char* what = nullptr;
    int32_t err = 0;
    if (!std::holds_alternative<Object>(v)) {
      what = "cannot make segment ", err = LastError(rt_, g_);
    } else {
      rt_.set(std::get<Object>(v), "MaximumSegmentSize", double(o_.segment));
      if ((err = LastError(rt_, std::get<Object>(v)))) what = "the segment size was refused for ";
      // Chained while recording too: the grabber follows the chain as it writes.
      if (!what && !segments_.empty()) rt_.set(segments_.back(), "NextOutput", std::get<Object>(v));
      if (!what && !segments_.empty() && (err = LastError(rt_, segments_.back()))) what = "cannot chain segment ";
    }
    if (what) {
      std::fprintf(stderr, "capvox-capture: cannot record to %s: %s%s: %s\n", o_.file.c_str(), what,
                   path.c_str(), Reason(err).c_str());
      return false;
    }
    segments_.push_back(std::get<Object>(v));
    paths_.push_back(path);
  }
  return true;
}

void Session::Grow() {
  if (o_.segment <= 0 || paths_.empty()) return;
  std::error_code ec;
  while (in_use_ + 1 < paths_.size() && fs::exists(paths_[in_use_ + 1], ec)) ++in_use_;
  const auto size = fs::file_size(paths_[in_use_], ec);
  const int64_t written = int64_t(in_use_) * o_.segment + (ec ? 0 : int64_t(size));
  peak_ = std::max(peak_, written - written_);
  written_ = written;
  const size_t want = in_use_ + 1 + Ahead(o_.segment, peak_);
  // A segment that could not be made was said once; the chain ends where it is.
  if (want > paths_.size() && !stuck_) stuck_ = !AddSegments(want - paths_.size());
}

bool Session::Start(int width, int height) {
  auto call = [&](const char* m, std::vector<Value> args = {}) { return rt_.call(g_, m, args); };
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "capvox-capture: cannot record to %s: %s\n", o_.file.c_str(), what.c_str());
    return false;
  };
  std::error_code ec;
  fs::path parent = fs::path(o_.file).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec)) return fail(Reason(dirNFErr));

  // Settings loaded before may have brought the sound channel already.
  if (std::get<int32_t>(rt_.get(g_, "AudioChannelHandle")) == 0) call("InitSound");
  sound_ = std::get<int32_t>(rt_.get(g_, "AudioChannelHandle")) != 0;
  if (!sound_) std::fprintf(stderr, "no microphone: recording video only\n");
  if (sound_ && o_.aac) {
    std::vector<Value> format{0, 0, rt_.string("")};
    rt_.call(g_, "GetAudioInputParameters", format);  // fills the arguments
    call("SetAudioInputParameters", {16, format[1], rt_.string("mp4a")});
    if (LastError(rt_, g_) != 0) return fail("the sound channel takes no AAC: " + Reason(LastError(rt_, g_)));
  }
  call("SetVideoChannelSize", {0, 0, width, height});
  if (LastError(rt_, g_) != 0) return fail("the camera cannot record at that size: " + Reason(LastError(rt_, g_)));
  // Arms the data procedure without starting, so NewFrame goes on while recording.
  call("Stop");
  call("SetDataOutput", {rt_.folder_item(o_.file), 0});
  if (LastError(rt_, g_) != 0) return fail(Reason(LastError(rt_, g_)));

  if (o_.segment > 0) {
    // The chain begins with room for a burst of frames; Grow makes it longer as it fills.
    if (!AddSegments(Ahead(o_.segment, 0))) return false;
    rt_.set(g_, "VideoOutput", segments_.front());
    if (sound_) rt_.set(g_, "AudioOutput", segments_.front());
    if (LastError(rt_, g_) != 0) return fail("the segments were refused: " + Reason(LastError(rt_, g_)));
  }
  const std::string journal = JournalOf(o_.file);
  const Before movie = Look(o_.file), journalBefore = Look(journal);
  std::vector<Before> segments;
  for (const auto& p : paths_) segments.push_back(Look(p));
  if (o_.segment > 0)
    for (int i = 1; i <= kMaxSegments; ++i) before_.push_back(Look(SegmentPath(o_.file, i)));
  ClearMoviesStickyError();
  call("StartRecord");
  const int32_t err = LastError(rt_, g_);
  if (err == 0) return true;
  // The files are another run's, which goes on writing them: they change under us, and
  // are not ours to take away.
  if (err == fBsyErr || (err == dupFNErr && BeingRecorded(journal)))
    return fail("it is being recorded now by another run; record to another name (error " + std::to_string(err) + ")");
  // A start that failed leaves nothing of its own: no stub movie, journal or segment.
  if (Changed(movie, o_.file)) unlink(o_.file.c_str());
  if (Changed(journalBefore, journal)) unlink(journal.c_str());
  for (size_t i = 0; i < paths_.size(); ++i)
    if (Changed(segments[i], paths_[i])) unlink(paths_[i].c_str());
  if (err == dupFNErr)
    return fail("a recording to it was cut off and its journal " + journal + " is still there; capvox-capture --repair " +
                o_.file + " recovers it first (error " + std::to_string(err) + ")");
  return fail(Reason(err));
}

// Only reads the sticky error and does not clear it, so Finish can still find and explain the same
// failure.
bool Session::Failed() const { return GetMoviesStickyError() != noErr; }

std::string FrameNotes(capvox::host::Runtime& rt, const Object& g, bool final) {
  const int32_t channel = std::get<int32_t>(rt.get(g, "VideoChannelHandle"));
  CapvoxFrameCounts c{};
  if (channel == 0 || CapvoxGetChannelFrameCounts(SGChannel(channel), &c) != noErr) return "";
  std::string notes;
  char b[96];
  if (c.lost + c.unencoded > 0) {
    std::snprintf(b, sizeof b, "   dropped %lld", (long long)(c.lost + c.unencoded));
    notes += b;
  }
  if (!final && c.waiting_us >= 1000000) {
    std::snprintf(b, sizeof b, "   the camera stopped: no frame for %.0f s", c.waiting_us / 1e6);
    notes += b;
  } else if (final && c.holes_us > 0) {
    std::snprintf(b, sizeof b, "   no frames for %.1f s in all", c.holes_us / 1e6);
    notes += b;
  }
  return notes;
}

int Session::Finish(long frames) {
  std::error_code ec;
  const OSErr err = GetMoviesStickyError();
  // What the movie holds: the frames of the run's end reach it after the last NewFrame.
  int64_t soundFrames = 0;
  bool counted = false;
  Value movie = rt_.call(g_, "GetMovie", {});
  if (std::holds_alternative<Object>(movie))
    if (Movie m = static_cast<Movie>(rt_.movie(std::get<Object>(movie)))) {
      frames = long(CapvoxGetMovieSampleCount(m, VideoMediaType));
      soundFrames = CapvoxGetMovieSampleCount(m, SoundMediaType);
      counted = true;
    }
  // Segments this run wrote; any others of the name are an older chain's, gone stale
  // once the movie no longer refers to them (only with -y were they there to find).
  int used = 0;
  std::vector<std::pair<int, std::string>> stale;
  for (int i = 1; i <= int(before_.size()); ++i) {
    const std::string p = SegmentPath(o_.file, i);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (size_t(i) <= paths_.size() && Changed(before_[size_t(i - 1)], p)) used = i;
    else if (S_ISREG(st.st_mode)) stale.emplace_back(i, p);
  }
  for (const auto& [i, p] : stale)
    if (i > used) unlink(p.c_str());
  const bool journal = fs::exists(JournalOf(o_.file), ec);
  // The grabber says "no space" at a chain's end too: that is told apart here.
  std::string why = Reason(err);
  if (err == dskFulErr && o_.segment > 0) {
    const auto space = fs::space(fs::absolute(o_.file, ec).parent_path(), ec);
    if (fs::exists(paths_.back(), ec))
      why = paths_.size() >= size_t(kMaxSegments)
                ? "the chain is full: its " + std::to_string(paths_.size()) +
                      " segments (the most it makes) are written; a larger --segment makes room for more"
                : "its last segment is full, and no more could be made (error " + std::to_string(err) + ")";
    else if (struct rlimit limit{}; space.available > uintmax_t(2 * o_.segment + (16 << 20)) &&
                                     getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY)
      why = "a sample is larger than a segment; a larger --segment holds it (error " + std::to_string(err) + ")";
  }
  if (err) {
    std::fprintf(stderr, "capvox-capture: recording to %s stopped: %s\n", o_.file.c_str(), why.c_str());
    if (journal) {
      std::fprintf(stderr, "capvox-capture: run capvox-capture --repair %s once there is room\n", o_.file.c_str());
    } else if (counted && frames == 0) {
      // Not one frame: the movie that was begun plays nothing, and is not kept.
      unlink(o_.file.c_str());
      for (int i = 1; i <= used; ++i) unlink(SegmentPath(o_.file, i).c_str());
      std::fprintf(stderr, "capvox-capture: nothing was recorded, so %s was not kept\n", o_.file.c_str());
    } else {
      std::fprintf(stderr, "capvox-capture: what was recorded before stays playable in %s\n", o_.file.c_str());
    }
    return 1;
  }
  // Frames the source gave damaged were skipped, those the camera lost never came:
  // the movie holds the others.
  CapvoxFrameCounts counts{};
  const int32_t channel = std::get<int32_t>(rt_.get(g_, "VideoChannelHandle"));
  if (channel == 0 || CapvoxGetChannelFrameCounts(SGChannel(channel), &counts) != noErr) counts = {};
  const int64_t damaged = counts.damaged;
  // A sound device on a clock of its own: how far it ran from the capture clock.
  double nominal = 0, measured = 0;
  if (sound_ && CapvoxGetSoundClock(SGChannel(std::get<int32_t>(rt_.get(g_, "AudioChannelHandle"))), &nominal,
                                    &measured) == noErr && measured > 0 && nominal > 0)
    std::fprintf(stderr, "capvox-capture: the sound device's clock ran at %.2f Hz for %.0f Hz (%+.1f ppm); its "
                 "sound was resampled to the capture clock\n", measured, nominal, (measured / nominal - 1) * 1e6);
  const bool withSound = counted ? soundFrames > 0 : sound_;
  FILE* out = capture_run::Results();
  std::fprintf(out, "recorded %ld frame%s%s to %s", frames, frames == 1 ? "" : "s", withSound ? " with sound" : "",
               o_.file.c_str());
  if (o_.segment > 0) std::fprintf(out, " (media in %d segment%s)", used, used == 1 ? "" : "s");
  if (damaged > 0)
    std::fprintf(out, "; %lld damaged frame%s of the source skipped", (long long)damaged, damaged == 1 ? "" : "s");
  if (counts.lost > 0)
    std::fprintf(out, "; %lld frame%s dropped by the camera", (long long)counts.lost, counts.lost == 1 ? "" : "s");
  if (counts.thinned > 0)
    std::fprintf(out, "; %lld frame%s left out for the frame rate asked", (long long)counts.thinned,
                 counts.thinned == 1 ? "" : "s");
  if (counts.unencoded > 0)
    std::fprintf(out, "; %lld frame%s left out because the encoder could not keep up", (long long)counts.unencoded,
                 counts.unencoded == 1 ? "" : "s");
  if (counts.holes_us > 0)
    std::fprintf(out, "; the camera sent no frames for %.1f s in all (the longest stretch %.1f s)",
                 counts.holes_us / 1e6, counts.longest_hole_us / 1e6);
  std::fprintf(out, "\n");
  return 0;
}

}  // namespace capture_record
