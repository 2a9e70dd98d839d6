// Outputs, the data output and the grabber's movie.
#pragma once

#include "grabber/class_data.h"

#include <platform/capture.h>
#include <platform/movies.h>

// Declares the calls that decide where captured data goes: they make output objects for files,
// bind them to channels, link them, adjust their limits and flags, and expose the movie being
// recorded. Failures are left in the lastError of the object the call was made on, with -1 when a
// precondition was missing. Output objects handed back by the getters carry a reference for the
// caller.
REALobject NewOutput(REALobject instance, REALfolderItem file, int32_t flags);
void SetOutputFile(REALobject instance, REALfolderItem file, int32_t flags);
void GetOutputFile(REALobject instance, REALfolderItem* file, int32_t* flags);
void CreateEmptyMovie(REALobject instance, REALfolderItem file);
REALmovie GetMovie(REALobject instance);
REALmovie REALbuildMovie(Movie movie);
REALobject GetVideoOutput(REALobject instance, uintptr_t param);
void SetVideoOutput(REALobject instance, uintptr_t param, REALobject output);
REALobject GetAudioOutput(REALobject instance, uintptr_t param);
void SetAudioOutput(REALobject instance, uintptr_t param, REALobject output);
double GetOutputMaximumOffset(REALobject output, uintptr_t param);
void SetOutputMaximumOffset(REALobject output, uintptr_t param, double value);
double GetOutputStorageSpaceRemaining(REALobject output, uintptr_t param);
void SetOutputFlags(REALobject output, uintptr_t param, int32_t value);
REALobject GetNextOutput(REALobject output, uintptr_t param);
void SetNextOutput(REALobject output, uintptr_t param, REALobject next);
void CloseOutput(REALobject output);
