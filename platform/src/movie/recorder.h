// Recording into movie files: media written as they arrive, sample tables kept in
// memory, a journal flushed every 0.4 s, the movie resource at the end. A
// segment file of a chain gets a movie resource of its own part of the media after
// them when it is left, so that it plays alone too.
#pragma once

#include "../private.h"

#include "fd.h"
#include "movie/atoms.h"
#include "movie/model.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::movie {

// A sequence grabber output (SGNewOutput).
struct Output {
  uint32_t id = 0;
  uint32_t grabber = 0;  // instance it was made on
  std::string path;      // absolute
  int32_t flags = 0;
  int64_t max_offset = INT64_MAX;
  uint32_t next = 0;
};
// The output of an ID that a recording may still write to; null when it is gone
// or spent. A recording follows chains through it.
using OutputLookup = std::function<std::shared_ptr<const Output>(uint32_t id)>;

class Recorder {
 public:
  // Creates (or replaces) the movie file and its journal.
  static OSErr start(const std::string& moviePath, OutputLookup outputs, std::unique_ptr<Recorder>* out);
  ~Recorder();

  // A channel that records, with the output its media go to (0: the movie file).
  void add_channel(uint32_t channel, TrackInfo info, uint32_t output);
  // One sample of the channel, at `time` in its time scale. An error ends the
  // recording; the caller then calls finish.
  // `sync`, `composition`: see Sample.
  OSErr write(uint32_t channel, const void* data, uint32_t size, int64_t time, uint32_t frames, bool sync = true,
              int32_t composition = 0);
  // Bytes the channel's next sample may still take in the file it goes to now (its
  // output's limit); INT64_MAX without one.
  int64_t room(uint32_t channel) const;
  // The channel's next sync sample starts the next file of its chain, so that each
  // segment of a video of inter frames starts with a key frame.
  void next_file_at_sync(uint32_t channel);
  bool file_change_pending(uint32_t channel) const;
  // The channel's last video frame lasts until `end` (its time scale) where that is
  // sooner than a whole frame: a live camera's last frame, when the recording stops.
  void end_at(uint32_t channel, int64_t end);
  // Flushes, writes the movie resource and removes the journal. Once only.
  OSErr finish();
  // Syncs what was written once the next sync is due; the grabber calls it as it
  // idles, after the samples of the idle call (a sample never syncs on its own, so
  // that the grabber can first write the sound captured up to the picture's time).
  OSErr tick();
  bool sync_due() const;

  std::shared_ptr<const Model> model() const { return model_; }
  std::vector<uint32_t> used_outputs() const;

 private:
  struct File {
    std::string path;
    std::string dir;  // for the free-space checks
    Fd fd;
    int64_t end = kMediaStart;  // where the next sample goes
    bool dirty = false;         // written since the last flush
    bool own_resource = false;  // a segment that gets its own movie resource
    int64_t samples = 0;
  };
  struct ChannelState {
    uint32_t channel;
    uint32_t output;
    int track = -1;
    TrackInfo info;
    bool next_at_sync = false;
  };

  Recorder() = default;
  OSErr open_file(const std::string& path, bool ownResource, uint32_t* index);
  int64_t resource_room(int64_t samples) const;
  void close_segment(uint32_t index);
  OSErr place(ChannelState& c, uint32_t size, int64_t time, bool sync, uint32_t* file, int64_t* limitOut);
  OSErr check_space(const File& f, uint32_t size);
  OSErr flush();
  OSErr write_resource(const std::vector<uint8_t>& moov);
  OSErr make_room(int64_t bytes);
  OSErr sync_file(File& f);
  OSErr close_left_files();

  OutputLookup outputs_;
  std::shared_ptr<Model> model_;
  std::vector<File> files_;
  std::vector<ChannelState> channels_;
  std::vector<uint32_t> outputs_used_;
  std::string journal_path_;
  Fd journal_fd_;
  std::vector<uint8_t> pending_;  // journal records since the last flush
  uint64_t next_flush_us_ = 0;
  bool flush_now_ = false;  // the next sample is synced at once (the first of a track)
  int64_t samples_ = 0;
  int64_t video_frames_ = 0;
  int64_t written_ = 0;           // media bytes of this recording
  int64_t space_ = -1;            // free bytes at the last check
  int64_t written_at_check_ = 0;
  uint64_t space_checked_us_ = 0;
  bool finished_ = false;
};

// The first error that stopped a recording since ClearMoviesStickyError.
void note_error(OSErr e);

// Called at points of a recording, with the hook a test installs.
void recording_event(const char* stage, int64_t value);
void set_recording_hook(std::function<void(const std::string& stage, int64_t value)> hook);

}  // namespace capvox::platform::movie
