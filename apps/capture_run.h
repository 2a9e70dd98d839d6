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

// With standard input a terminal: from now on q or Escape asks the run to stop as
// the first SIGINT does (StopRequested), though the run then ends with status 0. The
// terminal takes keys without Enter and without echo until the process ends.
void WatchKeys();

}  // namespace capture_run
