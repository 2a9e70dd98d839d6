// capvox-capture's run as a whole: how signals end it, where its text goes, and how
// its files reach the disk.
#pragma once

#include <cstdio>
#include <string>

namespace capture_run {

// SIGINT, SIGTERM and SIGHUP ask the run to stop, as Stop does; a second SIGINT
// within 2 s ends the process at once with status 130, after printing `abandon_note`
// (may be empty). SIGPIPE and SIGXFSZ are ignored: a closed pipe or a file size
// limit fails the write instead.
void InstallSignals();
void SetAbandonNote(const std::string& note);
bool StopRequested();
// A run that went well ends 0, or 130 when SIGINT stopped it; a failure keeps its status.
int ExitStatus(int status);

// Status lines go to standard error; results and listings to standard output, unless
// standard output carries a picture (--snapshot -).
FILE* Results();
void ResultsToStderr();

// Writes `bytes` to `path` through a temporary file in the same folder, renamed over
// it at the end, so a failure leaves what was there. Without `replace` an existing
// file is kept and the write fails with EEXIST. False with the reason in *error.
bool WriteWhole(const std::string& path, const std::string& bytes, bool replace, std::string* error);

}  // namespace capture_run
