// The files of a program's run, checked together before anything is captured,
// and the one rule by which each output is written:
// - a file is known by what it is (device and inode), whatever name or link leads to
//   it, so one file is never two outputs, nor an output and an input;
// - only a regular file is replaced, and only with --overwrite; a character device or
//   a FIFO is written into as the shell's '>' does (nothing in it is lost), anything
//   else (a folder, a block device, a socket) is refused;
// - a symbolic link is followed: its target is written and the link kept;
// - every output's folder must exist and be writable before the run starts.
#pragma once

#include <string>
#include <vector>

namespace capture_files {

enum class Kind {
  Input,     // read only
  Stream,    // written whole at the end: a snapshot, saved settings
  Movie,     // written and rewritten in place: a movie, a segment
  Journal,   // the recorder's own; checked for its folder only
};

struct File {
  std::string what;  // "the snapshot", "--save-settings FILE": how messages name it
  std::string path;
  Kind kind;
};

// The path a link chain ends at (the path itself when it is no link). A link that
// leads nowhere ends at the name it gives.
std::string Resolve(const std::string& path);

// Checks `files` as described above. 0 when the run may go on; otherwise the exit
// status (2: one file named twice; 1: a file or folder that cannot be written) with
// the message printed.
int Check(const std::vector<File>& files, bool overwrite);

// Writes `bytes` to `path` by the rule: a regular file (or a new one) through a
// temporary file renamed over it, keeping the old file's mode and owner; a character
// device or FIFO written into. False with the reason, in words, in *error.
bool WriteWhole(const std::string& path, const std::string& bytes, bool replace, std::string* error);

}  // namespace capture_files
