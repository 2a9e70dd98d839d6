// The recorder. Media go to the files with pwrite as they arrive; the sample tables
// grow in memory; with the first sample, and then every 0.4 s on a fixed
// cadence (the grabber's idling, once it has written the sound captured so far), the
// files are synced and the journal gets what was written since, so a crash loses about
// half a second of each track at most.
// The journal is locked (flock) while the recording runs, so that a repair cannot
// take a live recording for one cut off.
#include "movie/recorder.h"

#include "movie/atoms.h"
#include "movie/builder.h"
#include "movie/file_io.h"
#include "movie/journal.h"
#include "storage.h"
#include "trace.h"


#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace capvox::platform::movie {
namespace {

// Within half a second of a cut, with room for the idle call that is late to sync and
// the sync itself.
constexpr uint64_t kFlushIntervalUs = 400000;

constexpr size_t kResourcePiece = 4096;  // a page: the hook sees a resource half written
// Room kept free for the movie resource: its fixed part and the tables' share per sample.
constexpr int64_t kResourceReserve = 256 * 1024;
constexpr int64_t kResourcePerSample = 32;

std::function<void(const std::string&, int64_t)>& hook() {
  static auto* h = new std::function<void(const std::string&, int64_t)>;
  return *h;
}

}  // namespace

OSErr& sticky_error() {
  static OSErr e = noErr;
  return e;
}

namespace {

const bool registered = (on_reset([] {
                           hook() = nullptr;
                           sticky_error() = noErr;
                         }),
                         true);

}  // namespace

void note_error(OSErr e) {
  if (!sticky_error()) sticky_error() = e;
}

void set_recording_hook(std::function<void(const std::string& stage, int64_t value)> h) { hook() = std::move(h); }

void recording_event(const char* stage, int64_t value) {
  if (hook()) hook()(stage, value);
}

OSErr Recorder::start(const std::string& moviePath, OutputLookup outputs, std::unique_ptr<Recorder>* out) {
  std::unique_ptr<Recorder> r(new Recorder);
  r->outputs_ = std::move(outputs);
  r->model_ = std::make_shared<Model>();
  r->model_->movie_path = moviePath;
  r->journal_path_ = journal::path_for(moviePath);
  r->pending_.reserve(64 * 1024);
  // The journal is made first, and only where there is none: one there belongs to a
  // recording being made now (it holds the lock) or cut off and not yet repaired, and
  // either way the movie is not touched. Made exclusively, two recordings started at
  // once into one file cannot both get past this.
  r->journal_fd_ = Fd(open(r->journal_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (r->journal_fd_ < 0) {
    if (errno != EEXIST) return file_error(errno);
    const int fd = open(r->journal_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool live = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) close(fd);
    return live ? OSErr(fBsyErr) : OSErr(dupFNErr);
  }
  // A start that fails after this leaves no journal that would ask for a repair.
  struct Undo {
    Recorder* r;
    bool armed = true;
    ~Undo() {
      if (armed) unlink(r->journal_path_.c_str());
    }
  } undo{r.get()};
  if (flock(r->journal_fd_, LOCK_EX | LOCK_NB) != 0) return fBsyErr;
  uint32_t index;
  if (OSErr e = r->open_file(moviePath, false, &index)) return e;
  sync_dir(dir_of(r->journal_path_));
  std::vector<uint8_t> head;
  journal::append_header(head);
  r->pending_.insert(r->pending_.begin(), head.begin(), head.end());
  if (OSErr e = r->flush()) return e;
  undo.armed = false;
  *out = std::move(r);
  recording_event("started", 0);
  return noErr;
}

Recorder::~Recorder() = default;

OSErr Recorder::open_file(const std::string& path, bool ownResource, uint32_t* index) {
  for (uint32_t i = 0; i < files_.size(); ++i)
    if (files_[i].path == path) {
      *index = i;
      if (files_[i].fd >= 0) return noErr;
      // Closed when no channel could reach it; a chain changed since leads here.
      Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (fd < 0) return file_error(errno);
      files_[i].fd = std::move(fd);
      return noErr;
    }
  Fd opened(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (opened < 0) return file_error(errno);
  const int fd = opened;
  files_.push_back(File{path, dir_of(path), std::move(opened), kMediaStart, true, ownResource, 0});
  model_->files.push_back(path);
  *index = uint32_t(files_.size() - 1);
  uint8_t header[kMediaStart];
  file_header(header, 16);
  if (OSErr e = write_all(fd, header, sizeof header, 0)) return e;
  sync_dir(dir_of(path));
  // The journal names files in the movie's folder by name alone.
  std::string name = dir_of(path) == dir_of(model_->movie_path) ? base_of(path) : path;
  journal::append_file(pending_, *index, name);
  return noErr;
}

void Recorder::add_channel(uint32_t channel, TrackInfo info, uint32_t output) {
  journal::append_format(pending_, uint32_t(channels_.size()), info);
  channels_.push_back(ChannelState{channel, output, -1, std::move(info)});
}

std::vector<uint32_t> Recorder::used_outputs() const { return outputs_used_; }

// The file of the channel's current output that has room for `size` more bytes,
// following the chain; dskFulErr at its end.
OSErr Recorder::place(ChannelState& c, uint32_t size, int64_t time, bool sync, uint32_t* file, int64_t* limitOut) {
  // Asked to: the sync sample goes on to the next file as if this one were full, once
  // the channel has media here (a first key frame stays where it is).
  bool advance = false;
  if (c.next_at_sync && sync) {
    c.next_at_sync = false;
    advance = c.output && c.track >= 0;
    // The channels writing to the same file follow with their next sample, so that the
    // segment's tracks end together.
    if (advance)
      for (ChannelState& other : channels_)
        if (&other != &c && other.output == c.output) other.next_at_sync = true;
  }
  for (int step = 0; step < 4096; ++step) {
    const std::string* path = &model_->movie_path;
    int64_t limit = INT64_MAX;
    std::shared_ptr<const Output> out;
    if (c.output) {
      out = outputs_(c.output);
      if (!out) return dskFulErr;  // disposed while recording: the chain ends here
      path = &out->path;
      limit = out->max_offset;
    }
    uint32_t index = UINT32_MAX;
    for (uint32_t i = 0; i < files_.size(); ++i)
      if (files_[i].path == *path) index = i;
    int64_t end = index == UINT32_MAX ? kMediaStart : files_[index].end;
    // A segment's own movie resource goes after its media, within its maximum too.
    const bool ownResource = out && index != 0 && !(out->flags & seqGrabDontAddMovieResource);
    if (ownResource) end += resource_room(index == UINT32_MAX ? 0 : files_[index].samples);
    const bool here = c.track >= 0 && model_->tracks[size_t(c.track)].info.file == index;
    if (end + int64_t(size) <= limit && !(advance && step == 0 && here && out && out->next)) {
      if (index == UINT32_MAX || files_[index].fd < 0)
        if (OSErr e = open_file(*path, ownResource, &index)) return e;
      if (step > 0) {
        // The frame that ends a segment lasts until this one, the first of the next:
        // each segment then plays to where the next begins, even when frames were let go.
        if (c.track >= 0) {
          Track& t = model_->tracks[size_t(c.track)];
          const int64_t d = t.samples.empty() ? 0 : time - t.samples.back().time;
          if (t.info.media == VideoMediaType && d > 0) t.info.frame_duration = uint32_t(std::min<int64_t>(d, 0x7FFFFFFF));
        }
        if (OSErr e = close_left_files()) return e;
      }
      if (out && std::find(outputs_used_.begin(), outputs_used_.end(), out->id) == outputs_used_.end())
        outputs_used_.push_back(out->id);
      *file = index;
      *limitOut = limit;
      return noErr;
    }
    if (!out || !out->next) return dskFulErr;
    c.output = out->next;
  }
  return dskFulErr;
}

// At least the size of a segment's movie resource once it holds one sample more than
// `samples`: the fixed atoms of a track per channel, and a sample's share of the
// tables (sizes, offsets, and a time and chunk entry each at worst).
int64_t Recorder::resource_room(int64_t samples) const {
  int64_t bytes = 256 + 32 * (samples + 1);
  for (const ChannelState& c : channels_) bytes += 640 + int64_t(c.info.description.size());
  return bytes;
}

OSErr Recorder::check_space(const File& f, uint32_t size) {
  uint64_t now = now_us();
  int64_t scripted = scripted_storage();
  int64_t left;
  if (scripted >= 0) {
    left = scripted - written_;
  } else {
    if (space_ < 0 || now - space_checked_us_ >= kFlushIntervalUs || written_ - written_at_check_ > space_ / 2) {
      space_ = free_space(f.dir);
      space_checked_us_ = now;
      written_at_check_ = written_;
    }
    left = space_ - (written_ - written_at_check_);
  }
  int64_t reserve = kResourceReserve + (samples_ + 1) * kResourcePerSample;
  return left - int64_t(size) < reserve ? OSErr(dskFulErr) : OSErr(noErr);
}

int64_t Recorder::room(uint32_t channel) const {
  for (const ChannelState& c : channels_) {
    if (c.channel != channel || !c.output) continue;
    std::shared_ptr<const Output> out = outputs_(c.output);
    if (!out || out->max_offset == INT64_MAX) return INT64_MAX;
    int64_t end = kMediaStart, samples = 0;
    for (const File& f : files_)
      if (f.path == out->path) end = f.end, samples = f.samples;
    if (!(out->flags & seqGrabDontAddMovieResource)) end += resource_room(samples);
    return out->max_offset - end;
  }
  return INT64_MAX;
}

void Recorder::next_file_at_sync(uint32_t channel) {
  for (ChannelState& c : channels_)
    if (c.channel == channel) c.next_at_sync = true;
}

bool Recorder::file_change_pending(uint32_t channel) const {
  for (const ChannelState& c : channels_)
    if (c.channel == channel) return c.next_at_sync;
  return false;
}

void Recorder::end_at(uint32_t channel, int64_t end) {
  for (const ChannelState& c : channels_) {
    if (c.channel != channel || c.track < 0) continue;
    Track& t = model_->tracks[size_t(c.track)];
    if (t.info.media != VideoMediaType || t.samples.empty()) continue;
    const int64_t d = end - t.samples.back().time;
    if (d < int64_t(t.info.frame_duration)) t.info.frame_duration = uint32_t(std::max<int64_t>(1, d));
  }
}

OSErr Recorder::write(uint32_t channel, const void* data, uint32_t size, int64_t time, uint32_t frames, bool sync,
                      int32_t composition) {
  if (finished_) return cantDoThatInCurrentMode;
  ChannelState* c = nullptr;
  for (auto& ch : channels_)
    if (ch.channel == channel) c = &ch;
  if (!c || size == 0) return noErr;
  uint32_t fi;
  int64_t limit;
  if (OSErr e = place(*c, size, time, sync, &fi, &limit)) return e;
  File& f = files_[fi];
  if (OSErr e = check_space(f, size)) return e;
  if (c->track < 0 || model_->tracks[size_t(c->track)].info.file != fi) {
    // A new track (a new file of a chain) is on disk with its first sample, so that a
    // repair knows where the media of a file it would not find otherwise belong.
    flush_now_ = true;
    Track t;
    t.info = c->info;
    t.info.file = fi;
    if (c->track >= 0) t.info.priming = 0;  // the stream goes on from the file before
    model_->tracks.push_back(std::move(t));
    c->track = int(model_->tracks.size() - 1);
    journal::append_track(pending_, uint32_t(c->track), model_->tracks.back().info);
  }
  if (OSErr e = write_all(f.fd, data, size, f.end)) {
    // Nothing of a sample that did not fit stays behind.
    cut_back(f.fd, f.end);
    return e;
  }
  const Sample sample{f.end, time, size, frames, sync, composition};
  model_->tracks[size_t(c->track)].samples.push_back(sample);
  journal::append_sample(pending_, uint32_t(c->track), sample);
  f.end += size;
  ++f.samples;
  f.dirty = true;
  written_ += size;
  ++samples_;
  if (c->info.media == VideoMediaType) ++video_frames_;
  recording_event("sample", samples_);
  // The first sample of a track goes to disk at once: a recording cut within its first
  // half second still has a journal that names its tracks.
  if (flush_now_) {
    flush_now_ = false;
    return flush();
  }
  return noErr;
}

// The media atom's size as far as written, and the file synced.
OSErr Recorder::sync_file(File& f) {
  if (!f.dirty || f.fd < 0) return noErr;
  uint8_t size[8];
  mdat_size(size, f.end);
  if (OSErr e = write_all(f.fd, size, 8, kMdatSizeAt)) return e;
  if (int err = sync_fd(f.fd)) return file_error(err);
  f.dirty = false;
  return noErr;
}

// A segment that no channel can write to any more is finished and closed, so that a
// long chain keeps open only the files still ahead, not one per segment so far.
OSErr Recorder::close_left_files() {
  std::vector<std::string> ahead;
  for (const ChannelState& c : channels_) {
    if (!c.output) ahead.push_back(model_->movie_path);
    uint32_t id = c.output;
    for (int step = 0; id && step < 4096; ++step) {
      std::shared_ptr<const Output> out = outputs_(id);
      if (!out) break;
      ahead.push_back(out->path);
      id = out->next;
    }
  }
  for (size_t i = 1; i < files_.size(); ++i) {
    File& f = files_[i];
    if (f.fd < 0 || std::find(ahead.begin(), ahead.end(), f.path) != ahead.end()) continue;
    if (OSErr e = sync_file(f)) return e;
    close_segment(uint32_t(i));
  }
  return noErr;
}

// Writes a segment's own movie resource after its media, which are synced, and
// closes it. A resource that cannot be written leaves the segment as media alone: the
// movie file's resource still plays them, so the recording goes on.
void Recorder::close_segment(uint32_t index) {
  File& f = files_[index];
  if (f.own_resource && f.samples > 0) {
    const std::vector<uint8_t> moov = build_segment_resource(*model_, index);
    OSErr e = write_all(f.fd, moov.data(), moov.size(), f.end);
    // Written over by media again when a changed chain came back to it: nothing of an
    // older resource may stay behind the new one.
    if (!e && ftruncate(f.fd, f.end + int64_t(moov.size())) != 0) e = file_error(errno);
    if (!e)
      if (int err = sync_fd(f.fd)) e = file_error(err);
    if (e) cut_back(f.fd, f.end);
  }
  f.fd.reset();
}

bool Recorder::sync_due() const { return !finished_ && now_us() >= next_flush_us_; }

OSErr Recorder::tick() { return sync_due() ? flush() : OSErr(noErr); }

OSErr Recorder::flush() {
  for (File& f : files_)
    if (OSErr e = sync_file(f)) return e;
  if (!pending_.empty()) {
    ssize_t n = 0;
    size_t done = 0;
    while (done < pending_.size()) {
      n = ::write(journal_fd_, pending_.data() + done, pending_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return file_error(n < 0 ? errno : ENOSPC);
      done += size_t(n);
    }
    if (int err = sync_fd(journal_fd_)) return file_error(err);
    pending_.clear();
  }
  // On a fixed cadence: a flush that waited for a sample does not delay the next.
  const uint64_t now = now_us();
  // The first sample's flush comes between two of the cadence and moves none.
  if (now >= next_flush_us_)
    next_flush_us_ = next_flush_us_ + kFlushIntervalUs > now ? next_flush_us_ + kFlushIntervalUs : now + kFlushIntervalUs;
  recording_event("flushed", video_frames_);
  return noErr;
}

OSErr Recorder::write_resource(const std::vector<uint8_t>& moov) {
  File& movieFile = files_[0];
  for (size_t done = 0; done < moov.size();) {
    size_t n = std::min(kResourcePiece, moov.size() - done);
    if (OSErr e = write_all(movieFile.fd, moov.data() + done, n, movieFile.end + int64_t(done))) {
      // Should the cut fail too, the movie file keeps a partial resource after its
      // media; the journal still describes them.
      cut_back(movieFile.fd, movieFile.end);
      return e;
    }
    done += n;
    recording_event("movie-resource", int64_t(done));
  }
  return noErr;
}

// Drops the latest media of the movie file, at least `bytes` of them, so that the
// movie resource fits where they were (a file size limit, a full disk).
OSErr Recorder::make_room(int64_t bytes) {
  File& f = files_[0];
  int64_t cut = std::max<int64_t>(kMediaStart, f.end - bytes), end = kMediaStart;
  for (Track& t : model_->tracks) {
    if (t.info.file != 0) continue;
    while (!t.samples.empty() && t.samples.back().offset + t.samples.back().size > cut) t.samples.pop_back();
    if (!t.samples.empty()) end = std::max(end, t.samples.back().offset + int64_t(t.samples.back().size));
  }
  if (ftruncate(f.fd, end) != 0) return file_error(errno);
  f.end = end;
  f.dirty = true;
  return flush();
}

OSErr Recorder::finish() {
  if (finished_) return noErr;
  finished_ = true;
  OSErr e = flush();
  std::vector<uint8_t> moov = build_movie_resource(*model_);
  if (!e) e = write_resource(moov);
  for (int attempt = 0; e == dskFulErr && attempt < 8 && files_[0].end > kMediaStart; ++attempt) {
    if ((e = make_room(int64_t(moov.size()) << attempt))) break;
    moov = build_movie_resource(*model_);
    e = write_resource(moov);
  }
  if (!e) {
    if (int err = sync_fd(files_[0].fd)) e = file_error(err);
  }
  if (e) {
    note_error(e);
    return e;
  }
  for (uint32_t i = 1; i < files_.size(); ++i)
    if (files_[i].fd >= 0) close_segment(i);
  files_[0].fd.reset();
  journal_fd_.reset();
  unlink(journal_path_.c_str());
  // Or a power cut soon after brings the journal back beside a finished movie.
  sync_dir(dir_of(journal_path_));
  // A segment opened as the disk filled holds its header alone; no track names it, and
  // a file that plays nothing is not left behind. After the journal, which names it.
  for (uint32_t i = 1; i < files_.size(); ++i)
    if (files_[i].samples == 0 && unlink(files_[i].path.c_str()) == 0) sync_dir(files_[i].dir);
  recording_event("finished", video_frames_);
  return noErr;
}

}  // namespace capvox::platform::movie

extern "C" {
OSErr GetMoviesStickyError(void) {
  capvox::platform::record("GetMoviesStickyError");
  return capvox::platform::movie::sticky_error();
}
void ClearMoviesStickyError(void) {
  capvox::platform::record("ClearMoviesStickyError");
  capvox::platform::movie::sticky_error() = noErr;
}
}
