// Movie files, aliases and the sequence grabber's outputs.
//
// A recording writes one .mov movie: the movie resource goes into the grabber's
// data output file (SGSetDataOutput, or SGSetDataRef with an "alis" reference);
// media go there too, unless a channel is bound to an output (SGSetChannelOutput),
// whose file then takes that channel's media. Every file starts with an "ftyp" atom
// and one "mdat" atom with a 64-bit size; media are written as they arrive.
//
// - An output's maximum offset bounds the end of the media in its file (default: no
//   limit). A sample that would pass it goes to the output's next output
//   (SGSetOutputNextOutput); at the end of a chain SGIdle answers dskFulErr and the
//   recording ends. Each medium gets one track per file it uses, so a reader that
//   follows one data reference per track plays across the chain; later tracks start
//   with an empty edit at their first sample's time. A segment file that is left
//   (the chain moved past it, or the recording ended) gets a movie resource of its
//   own after its media, for its part of them (times from its first sample), so
//   that it plays alone too; its media end within the maximum offset with room for
//   that resource kept. An output with seqGrabDontAddMovieResource gets media only.
//   CapvoxJoinMovieFile makes one movie of a whole chain.
// - Writing stops with dskFulErr while the free space of the file system (or the
//   space the testing API scripts, less what was written) would no longer hold the
//   movie resource. A failing write stops the recording with the file system's error
//   (dskFulErr, permErr, ioErr); what was written stays a playable movie (when the
//   movie resource itself does not fit, the latest media of the movie file make room
//   for it). The error is answered by the call that met it: SGIdle, or SGStop for the
//   last items it takes into the movie.
// - Beside the movie file a journal ("<movie file>.journal") records every sample's
//   place, size and time; media and journal are synced every 0.4 s.
//   After a crash CapvoxRepairMovieFile rebuilds the movie resource from it. A
//   finished recording removes its journal; while a journal is there, SGStartRecord
//   into that movie file answers dupFNErr and touches nothing.
// - Outputs and data outputs are used by one recording: a recording ended by an
//   error or by SGStop does not start again into the same files (SGStartRecord then
//   records no movie until a data output is set again). One whose devices could not
//   start (SGStartRecord answered their error) has used nothing: the next start
//   records into its file.
// - The grabber's movie (SGGetMovie) is the movie of its latest recording, from the
//   start of that recording until the grabber is closed.
#pragma once

#include <platform/capture.h>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

extern "C" {

enum : int32_t {
  fBsyErr = -47,                // the file is in use (a recording is being made into it)
  repairFoundNothingErr = -2050,  // a journal without one sample whose bytes are there
  joinNotAChainErr = -2051,       // a movie whose media are all in its own file
  repairIncompleteErr = -2052,    // a movie rebuilt without all of the media on disk
  permErr = -54,
  seqGrabAppendToFile = 16,
  seqGrabDontAddMovieResource = 64,
};

enum : OSType { rAliasType = 0x616C6973 /* "alis" */ };

// Aliases: a record in the form movie data references carry, naming the file by its
// absolute path. `minimal` changes nothing here.
typedef Handle AliasHandle;
OSErr QTNewAlias(const FSSpec* fss, AliasHandle* alias, Boolean minimal);
// The file an alias names. fromFile is ignored (aliases are absolute); wasChanged
// reads false. paramErr for a handle that holds no alias record.
OSErr ResolveAlias(const FSSpec* fromFile, AliasHandle alias, FSSpec* target, Boolean* wasChanged);

// The first error that ended a recording (or its movie resource) since the last
// clear: host code that records learns here why frames stopped going to the file.
OSErr GetMoviesStickyError(void);
void ClearMoviesStickyError(void);

// Movies. A Movie is an opaque value issued by the platform; a stale one gets
// invalidMovie and is never dereferenced.
typedef struct OpaqueMovie* Movie;
enum : int32_t { invalidMovie = -2010 };
enum : int32_t {
  createMovieFileDeleteCurFile = int32_t(1u << 31),
  createMovieFileDontCreateMovie = 1 << 30,
  createMovieFileDontOpenFile = 1 << 29,
  createMovieFileDontCreateResFile = 1 << 28,
};
// Creates an empty file. Only the form that opens nothing and makes no movie is
// supported (otherwise paramErr). An existing file gets dupFNErr and is left as it is
// unless createMovieFileDeleteCurFile is set.
OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, int16_t scriptTag, int32_t createMovieFileFlags,
                      int16_t* resRefNum, Movie* newmovie);
// Movie time scale 600; duration in it; number of tracks. 0 for a stale movie.
TimeScale GetMovieTimeScale(Movie m);
TimeValue GetMovieDuration(Movie m);
int32_t GetMovieTrackCount(Movie m);
// Video frames (VideoMediaType) or sound frames (SoundMediaType) the movie holds, over
// all its tracks of that medium. 0 for a stale movie.
int64_t CapvoxGetMovieSampleCount(Movie m, OSType mediaType);

// Sequence grabber data output and outputs. Flags: seqGrabToDisk (always implied),
// seqGrabDontMakeMovie (no movie), seqGrabToMemory and seqGrabAppendToFile are not
// supported (paramErr).
ComponentResult SGSetDataOutput(SeqGrabComponent s, const FSSpec* movieFile, int32_t whereFlags);
ComponentResult SGGetDataOutput(SeqGrabComponent s, FSSpec* movieFile, int32_t* whereFlags);
ComponentResult SGNewOutput(SeqGrabComponent s, Handle dataRef, OSType dataRefType, int32_t whereFlags,
                            SGOutput* sgOut);
ComponentResult SGDisposeOutput(SeqGrabComponent s, SGOutput sgOut);
ComponentResult SGSetOutputFlags(SeqGrabComponent s, SGOutput sgOut, int32_t whereFlags);
// A channel records into the output (0: back to the data output file).
ComponentResult SGSetChannelOutput(SeqGrabComponent s, SGChannel c, SGOutput sgOut);
// The next output must be another output of the grabber (paramErr otherwise).
ComponentResult SGSetOutputNextOutput(SeqGrabComponent s, SGOutput sgOut, SGOutput nextOut);
ComponentResult SGGetOutputNextOutput(SeqGrabComponent s, SGOutput sgOut, SGOutput* nextOut);
// Byte offset in the output's file that its media may not pass; at least 0.
ComponentResult SGSetOutputMaximumOffset(SeqGrabComponent s, SGOutput sgOut, const int64_t* maxOffset);
ComponentResult SGGetOutputMaximumOffset(SeqGrabComponent s, SGOutput sgOut, int64_t* maxOffset);
// Free space of the file system holding the output's file; the 32-bit form saturates.
ComponentResult SGGetDataOutputStorageSpaceRemaining(SeqGrabComponent s, SGOutput sgOut, uint32_t* space);
ComponentResult SGGetDataOutputStorageSpaceRemaining64(SeqGrabComponent s, SGOutput sgOut, int64_t* space);
// The grabber's movie, or null when it has made none.
Movie SGGetMovie(SeqGrabComponent s);

// Rebuilds the movie resource of a recording cut off before it finished, from its
// journal, or from its media alone when the journal is gone. noErr: the movie plays,
// the journal is gone; *videoFrames and *soundFrames (either may be null) say what it
// holds. fnfErr: the movie file plays and has no journal (nothing to repair), or there
// is no movie file; codecBadDataErr: the journal or the files are not those of a
// recording; fBsyErr: the recording is still being made (its recorder
// holds the journal's lock); repairFoundNothingErr: neither the journal nor the
// media hold one whole sample; repairIncompleteErr: see CapvoxRepairMovie. On any
// other error the journal stays and the files are as they were, unless writing the
// repaired movie itself failed. A damaged record of the journal is skipped: what the
// intact records describe is kept. Only files in the movie file's own folder are
// touched; the repair only patches atom sizes and appends the movie resource (and to
// a segment cut off before it had its own, its own), it never truncates.
OSErr CapvoxRepairMovieFile(const char* moviePath, int64_t* videoFrames, int64_t* soundFrames);

// What a repair found. Media past the journal's intact records (or in a recording cut
// before its first journal record) are salvaged from the files: whole JPEG frames,
// each decoded, contiguous from the last sample the journal knows, timed at the
// recording's frame rate from its journal, else at a default 30 frames a second; and
// sound where the journal still gives its format (frames are found past sound whose
// format is lost, which is left out). repairIncompleteErr: the movie was rebuilt and
// plays, but media on disk could not be read into it (`unreadBytes`, or files whose
// journal record is damaged); the journal stays for another try.
// The journal names its movie; a movie renamed with its journal is still repaired
// when the journal's samples are found in it, else codecBadDataErr with the name the
// journal holds in `journalName`. A finished movie whose journal a power cut brought
// back is left as it is and the journal removed (capvoxJournalStale).
enum {
  capvoxJournalUsed = 0,           // the journal beside the movie, as it names it
  capvoxJournalMissing = 1,        // none: the media alone
  capvoxJournalRenamed = 2,        // one naming another movie, found to describe this one
  capvoxJournalHeaderDamaged = 3,  // its header damaged: its intact records used
  capvoxJournalStale = 4,          // the movie was finished; nothing changed but the journal removed
};
typedef struct CapvoxRepairReport {
  int64_t videoFrames, soundFrames;                  // in the repaired movie
  int64_t salvagedVideoFrames, salvagedSoundFrames;  // of those, found in the media
  double salvageFrameRate;                           // frames a second salvaged video is timed at
  int32_t rateFromJournal;                           // 1: the recording's own rate; 0: the default
  int32_t lostFiles;                                 // files whose journal record is damaged
  int64_t unreadBytes;                               // media on disk left out
  int64_t cutBytes;                                  // a last sample cut short (or never written), left out
  int64_t formatlessBytes;                           // of unreadBytes, sound between frames of a lost format
  int32_t journalState;                              // capvoxJournalUsed, ...
  char journalName[256];                             // the movie the journal names, when not this one
} CapvoxRepairReport;
// As CapvoxRepairMovieFile, with what it found in *report (zeros after an error other
// than repairIncompleteErr, but for `journalName`).
OSErr CapvoxRepairMovie(const char* moviePath, CapvoxRepairReport* report);

// Joins a chain: writes at outPath one movie that holds all the media of the movie
// at moviePath, copied from its segment files without decoding, with one video and
// one sound track timed as the chain plays. Flags: capvoxJoinReplace to replace a
// file at outPath (otherwise dupFNErr). The new file appears only once whole (written
// under a temporary name in its folder, then renamed). `stop` (may be null) is asked
// between pieces of the copy; when it answers true the join ends with
// userCanceledErr and writes nothing. Errors: fnfErr (the movie, or the segment named
// in `detail`, is missing), codecBadDataErr (no movie resource, a damaged one, or a
// segment cut short; the reason in `detail`), joinNotAChainErr (its media are all in
// its own file: it plays as it is), paramErr (outPath is a folder or a file of the
// chain, `detail` then begins "it is"; or the tracks of one medium differ in format
// or overlap, which `detail` says), and the file system's errors. `report` may be
// null.
enum : int32_t { capvoxJoinReplace = 1 };
typedef struct CapvoxJoinReport {
  int64_t videoFrames, soundFrames;  // what the new movie holds; 0 after an error
  char detail[1024];                 // the problem in words, or "" when the code says it all
} CapvoxJoinReport;
OSErr CapvoxJoinMovieFile(const char* moviePath, const char* outPath, int32_t flags, Boolean (*stop)(void* refcon),
                          void* refcon, CapvoxJoinReport* report);

// The journal beside a movie file: "<movie file>.journal", or for a name too long for
// that, the name cut and a hash of it ("<cut name>#1A2B3C4D.journal"). paramErr when
// it does not fit `capacity` bytes with its NUL.
OSErr CapvoxJournalPath(const char* moviePath, char* journalPath, size_t capacity);

}  // extern "C"

#pragma GCC visibility pop
