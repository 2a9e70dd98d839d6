// capvox-capture's recording: --record, --segment, --repair and --join.
#pragma once

#include "options.h"

#include <capvox/host.h>

#include <cstdint>
#include <string>
#include <vector>

namespace capture_record {

extern const char kUsage[];

struct Options {
  std::string file;      // --record
  int64_t segment = 0;   // --segment, bytes; 0: one file
  bool aac = false;      // --audio-codec aac
  std::string repair;    // --repair
  std::string check_sync;  // --check-sync
  std::string join;        // --join: the chain's movie
  std::string join_out;    // and the movie to write, its operand
};

extern const std::vector<capture_options::Option> kOptions;

// -1: not one of these options; 0: a bad value (the reason in *why); 1: taken.
int Parse(const std::string& arg, const std::string& value, Options* o, std::string* why);

// The files a recording to `o.file` writes: the movie, its journal, then with
// --segment every segment file it may make, in order.
std::vector<std::string> Files(const Options& o);

// --repair: rebuilds a movie cut off; the exit status.
int Repair(const std::string& file);

// --join: one movie of a whole chain at `out`; the exit status.
int Join(const std::string& movie, const std::string& out, bool overwrite);

// For the status line: frames the camera lost, and a camera that stopped sending
// (" dropped 3", " no frame for 4.0 s"); `final`: the run's holes instead.
std::string FrameNotes(capvox::host::Runtime& rt, const capvox::host::Object& grabber, bool final);

// One recording of a grabber that has its video channel and frame buffer.
class Session {
 public:
  Session(capvox::host::Runtime& rt, const capvox::host::Object& grabber, const Options& o);
  bool active() const { return !o_.file.empty(); }
  // Adds the microphone when there is one, sets the size, the file and the chain of
  // segments, and starts recording (frames still reach NewFrame). False with the
  // reason printed.
  bool Start(int width, int height);
  // Makes the chain longer as it fills, so that it always has room ahead for what the
  // recording writes; called as the run goes on, between idle calls.
  void Grow();
  // True once the recording stopped by itself (no space, a write refused).
  bool Failed() const;
  // After the grabber stopped: says what was written; the exit status.
  int Finish(long frames);

  struct FileState {
    bool exists = false;
    uint64_t ino = 0;
    int64_t size = 0, mtime_ns = 0;
  };

 private:
  capvox::host::Runtime& rt_;
  capvox::host::Object g_;
  Options o_;
  bool sound_ = false;
  bool AddSegments(size_t count);
  std::vector<capvox::host::Object> segments_;
  std::vector<std::string> paths_;
  std::vector<FileState> before_;  // every segment name's file before the start
  size_t in_use_ = 0;     // the segment the recording writes to, as far as seen
  int64_t written_ = 0;   // bytes in the chain at the last Grow
  int64_t peak_ = 0;      // the most written between two Grow calls
  bool stuck_ = false;    // a segment could not be made: the chain grows no more
};

}  // namespace capture_record
