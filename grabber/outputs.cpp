// Where a grabber records to: outputs bound to its channels and chained, the data
// output file, empty movie files, and the grabber's movie as a host Movie.
#include "grabber/outputs.h"

#include "host/wrappers.h"

#include <cmath>

namespace {

// Connects host output objects to the platform's sequence grabber. NewOutput wraps a platform
// output made for a file; the result can then be bound to the video or audio channel through
// BindOutput or linked behind another output with SetNextOutput, and CloseOutput disposes it. The
// fields that point at output objects each own one host reference, and their getters hand out a
// further one. Routines that need the platform first set lastError to -1 and then store its
// answer, so a call that stops early still reads as failed.
constexpr OSType kMovieCreator = 0x54564F44;  // "TVOD"
constexpr int16_t kSystemScript = -1;
constexpr int32_t kEmptyMovieFileFlags = 0x70000000;  // no resource file, not opened, no movie

// Outputs made by NewOutput record to disk whatever other flags they carry.
constexpr int32_t kRecordToDisk = 1;

void BindOutput(REALobject instance, REALobject output, SGChannel grabberClassData::*channel,
                REALobject grabberClassData::*field) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  REALobject previous = d->*field;
  // Emptied up front, so a null output or a refusal by the platform leaves the field null, with
  // lastError at -1 or the platform's code.
  d->*field = nullptr;
  if (d->*channel && d->grabber && output && OutputData(output)->output) {
    d->lastError = SGSetChannelOutput(d->grabber, d->*channel, OutputData(output)->output);
    if (d->lastError == noErr) {
      d->*field = output;
      REALLockObject(output);
    }
  }
  // Locked before the old one goes: assigning the same output keeps it alive.
  if (previous) REALUnlockObject(previous);
}

// Adds the reference the caller receives, so the field keeps its own; null passes through.
REALobject Held(REALobject o) {
  if (o) REALLockObject(o);
  return o;
}

// The output's platform objects, or null with its LastError at -1.
grabberOutputClassData* OpenOutput(REALobject output) {
  grabberOutputClassData* o = OutputData(output);
  o->lastError = -1;
  return o->grabber && o->output ? o : nullptr;
}

}  // namespace

REALobject GetVideoOutput(REALobject instance, uintptr_t) { return Held(GrabberData(instance)->videoOutput); }
REALobject GetAudioOutput(REALobject instance, uintptr_t) { return Held(GrabberData(instance)->audioOutput); }

void SetVideoOutput(REALobject instance, uintptr_t, REALobject output) {
  BindOutput(instance, output, &grabberClassData::videoChannel, &grabberClassData::videoOutput);
}

void SetAudioOutput(REALobject instance, uintptr_t, REALobject output) {
  BindOutput(instance, output, &grabberClassData::audioChannel, &grabberClassData::audioOutput);
}

REALobject NewOutput(REALobject instance, REALfolderItem file, int32_t flags) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!file || !d->grabber) return nullptr;
  FSSpec spec;
  if (!REALFSSpecFromFolderItem(&spec, file)) return nullptr;
  Handle alias = nullptr;
  REALobject result = nullptr;
  d->lastError = QTNewAlias(&spec, &alias, 0);
  if (d->lastError == noErr) {
    SGOutput output = 0;
    d->lastError = SGNewOutput(d->grabber, alias, rAliasType, flags | kRecordToDisk, &output);
    if (d->lastError == noErr) {
      result = REALnewInstance("CapvoxOutputKTZ");
      if (result) {
        grabberOutputClassData* o = OutputData(result);
        // Copied so that later calls on the output, and its disposal, need only the output object.
        o->grabber = d->grabber;
        o->output = output;
        o->flags = flags;
      } else {
        // Nothing would ever dispose it.
        SGDisposeOutput(d->grabber, output);
      }
    }
  }
  // Reached on success and failure alike once QTNewAlias has run; the alias is still null if none
  // was made.
  if (alias) DisposeHandle(alias);
  return result;
}

void SetOutputFile(REALobject instance, REALfolderItem file, int32_t flags) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  FSSpec spec;
  if (!REALFSSpecFromFolderItem(&spec, file)) return;
  d->lastError = SGSetDataOutput(d->grabber, &spec, flags);
}

void GetOutputFile(REALobject instance, REALfolderItem* file, int32_t* flags) {
  grabberClassData* d = GrabberData(instance);
  // The caller's old item is released and its slot cleared before anything can fail, so a failure
  // leaves nil and 0 rather than stale values.
  if (REALfolderItem old = *file) {
    *file = nullptr;
    REALUnlockObject(reinterpret_cast<REALobject>(old));
  }
  *flags = 0;
  d->lastError = -1;
  if (!d->grabber) return;
  FSSpec spec{};
  int32_t where = 0;
  d->lastError = SGGetDataOutput(d->grabber, &spec, &where);
  if (d->lastError != noErr) return;
  *flags = where;
  *file = REALFolderItemFromFSSpec(&spec);
}

void CreateEmptyMovie(REALobject instance, REALfolderItem file) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!file) return;
  FSSpec spec;
  if (!REALFSSpecFromFolderItem(&spec, file)) return;
  // The two null arguments decline the file reference and the new movie that the call could hand
  // back.
  d->lastError = CreateMovieFile(&spec, kMovieCreator, kSystemScript, kEmptyMovieFileFlags, nullptr, nullptr);
}

REALmovie REALbuildMovie(Movie movie) {
  if (!movie) return nullptr;
  auto host = reinterpret_cast<REALmovie>(REALnewInstance("Movie"));
  if (!host) return nullptr;
  REALSetMovieMovie(host, movie);
  return host;
}

REALmovie GetMovie(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return nullptr;
  Movie movie = SGGetMovie(d->grabber);
  if (!movie) return nullptr;
  // SGGetMovie returns no error code, so a non-null movie is what counts as success.
  d->lastError = noErr;
  return REALbuildMovie(movie);
}

double GetOutputMaximumOffset(REALobject output, uintptr_t) {
  grabberOutputClassData* o = OpenOutput(output);
  if (!o) return -1.0;
  int64_t offset = -1;
  o->lastError = SGGetOutputMaximumOffset(o->grabber, o->output, &offset);
  // -1.0 marks failure, with the reason in lastError. Offsets above 2^53 lose their low bits in
  // the double.
  return o->lastError == noErr ? double(offset) : -1.0;
}

void SetOutputMaximumOffset(REALobject output, uintptr_t, double value) {
  grabberOutputClassData* o = OpenOutput(output);
  if (!o) return;
  // Toward zero; values past the 64-bit range (and NaN) saturate rather than being
  // undefined.
  int64_t offset = std::isnan(value) ? 0
                   : value >= 9223372036854775807.0 ? INT64_MAX
                   : value <= -9223372036854775808.0 ? INT64_MIN
                                                      : int64_t(value);
  // The upper limit literal rounds to 2^63 as a double, so the largest value that reaches the cast
  // is 2^63 - 1024. 1.9 becomes 1 and -1.9 becomes -1.
  o->lastError = SGSetOutputMaximumOffset(o->grabber, o->output, &offset);
}

double GetOutputStorageSpaceRemaining(REALobject output, uintptr_t) {
  grabberOutputClassData* o = OpenOutput(output);
  if (!o) return -1.0;
  int64_t space64 = 0;
  o->lastError = SGGetDataOutputStorageSpaceRemaining64(o->grabber, o->output, &space64);
  if (o->lastError == noErr) return double(space64);
  // The 32-bit call is the fallback; its answer replaces lastError, and it cannot report more than
  // 4294967295 bytes.
  uint32_t space32 = 0;
  o->lastError = SGGetDataOutputStorageSpaceRemaining(o->grabber, o->output, &space32);
  return o->lastError == noErr ? double(space32) : -1.0;
}

void SetOutputFlags(REALobject output, uintptr_t, int32_t value) {
  grabberOutputClassData* o = OpenOutput(output);
  if (!o) return;
  o->lastError = SGSetOutputFlags(o->grabber, o->output, value);
  // A value the platform rejected never reaches the field.
  if (o->lastError == noErr) o->flags = value;
}

REALobject GetNextOutput(REALobject output, uintptr_t) { return Held(OutputData(output)->nextOutput); }

void SetNextOutput(REALobject output, uintptr_t, REALobject next) {
  grabberOutputClassData* o = OutputData(output);
  o->lastError = -1;
  // A null next leaves the current link in place, with lastError at -1.
  if (!next || !o->grabber || !o->output) return;
  o->lastError = SGSetOutputNextOutput(o->grabber, o->output, OutputData(next)->output);
  if (o->lastError != noErr) return;
  // Locked before the old link is released: setting the same output again takes its count up and
  // back down instead of through zero.
  REALLockObject(next);
  REALobject previous = o->nextOutput;
  o->nextOutput = next;
  if (previous) REALUnlockObject(previous);
}

void CloseOutput(REALobject output) {
  grabberOutputClassData* o = OutputData(output);
  if (REALobject next = o->nextOutput) {
    // Emptied before the unlock, because the unlock may destroy the next output.
    o->nextOutput = nullptr;
    REALUnlockObject(next);
  }
  if (o->output) {
    SGDisposeOutput(o->grabber, o->output);
    // Zeroed so that a second call disposes nothing and OpenOutput turns later calls away.
    o->output = 0;
  }
}
