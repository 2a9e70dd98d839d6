// The grabber's data output, its outputs and chains, its movie, and the recordings
// that write them.
#include "capture/internal.h"

#include "movie/aliases.h"
#include "movie/builder.h"
#include "movie/file_io.h"
#include "movie/movie_table.h"
#include "movie/recorder.h"
#include "handles_internal.h"
#include "storage.h"
#include "trace.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace capvox::platform::capture {
namespace {

// The flag hides an output from start_recording's lookup. finish_recording sets it for the outputs
// a recorder used, and nothing here clears it, so writing to the same file again takes a new
// output.
struct OutputEntry : movie::Output {
  bool spent = false;  // a finished recording wrote into it
};

// Made on first use and never deleted, so the table can be reached from other static initialisers
// and during exit, whatever order those run in.
Table<OutputEntry>& output_table() {
  static auto* t = new Table<OutputEntry>(Kind::Output);
  return *t;
}

// The comma expression registers the reset step during static initialisation and then yields true.
// Each entry taken out lowers the live count that SGNewOutput raised for it.
const bool registered = (on_reset([] {
                           for (auto& [id, o] : output_table().items()) {
                             output_table().remove(id);
                             count_live("output", -1);
                           }
                         }),
                         true);

// An output of this grabber.
ComponentResult find_output(const Grabber& g, SGOutput id, std::shared_ptr<OutputEntry>& o) {
  // The entry is stored even when it belongs to another grabber, so callers go by the result and
  // not by whether o is set. Another grabber's id and an unknown one both give paramErr.
  o = output_table().get(id);
  return o && o->grabber == g.instance ? noErr : paramErr;
}

ComponentResult check_flags(int32_t flags) {
  return flags & (int32_t(seqGrabToMemory) | int32_t(seqGrabAppendToFile)) ? paramErr : noErr;
}

// The handle must be known to be live before its size is asked or its bytes are read, and the size
// must be positive before the cast to size_t, where a negative one would turn huge.
ComponentResult alias_target(Handle alias, std::string* path) {
  if (!alias || !is_live_handle(alias)) return nilHandleErr;
  Size n = GetHandleSize(alias);
  if (n <= 0 || !movie::alias_path(reinterpret_cast<const uint8_t*>(*alias), size_t(n), path)) return paramErr;
  // Just the folder has to exist. The file itself is not looked for, so an output may name one
  // that is still to be created.
  struct stat st{};
  if (stat(movie::dir_of(*path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dirNFErr;
  return noErr;
}

movie::TrackInfo track_info(const Channel& c) {
  movie::TrackInfo i;
  i.media = c.type;
  if (c.is_video()) {
    i.time_scale = kMovieVideoTimeScale;
    i.width = c.bounds.right - c.bounds.left;
    i.height = c.bounds.bottom - c.bounds.top;
    i.frame_duration = uint32_t(movie_frame_duration(c));
    i.description = movie::video_description(c.compressor, i.width, i.height,
                                             c.encoders.h264 ? c.encoders.h264->config() : std::vector<uint8_t>{});
  } else {
    i.time_scale = sound_hz(c);
    i.block_frames = uint32_t(sound_block_frames(c));
    const encode::AacEncoder* aac = c.encoders.aac.get();
    i.description = movie::sound_description(c.compression, c.num_channels, c.sample_size,
                                             uint32_t(sound_hz(c)) << 16,
                                             aac ? aac->config() : std::vector<uint8_t>{}, aac ? aac->bit_rate() : 0);
    if (c.encoders.aac) i.priming = encode::kAacPriming;
  }
  return i;
}

}  // namespace

ComponentResult start_recording(Grabber& g) {
  if (!g.has_data_output || g.data_output_spent || (g.data_output_flags & seqGrabDontMakeMovie)) return noErr;
  std::unique_ptr<movie::Recorder> r;
  auto outputs = [](uint32_t id) -> std::shared_ptr<const movie::Output> {
    auto o = output_table().get(id);
    return o && !o->spent ? o : nullptr;
  };
  // A recording that cannot begin closes the encoders it opened.
  auto undo = [&g](OSErr e) {
    for (auto& c : g.channels) c->encoders = ChannelEncoders{};
    return e;
  };
  if (OSErr e = open_encoders(g)) return undo(e);
  if (OSErr e = movie::Recorder::start(g.data_output_path, outputs, &r)) return undo(e);
  for (auto& c : g.channels)
    if (!c->disposed && (c->usage & seqGrabRecordUsage)) r->add_channel(c->id, track_info(*c), c->output);
  movie::retire_movie(g.movie);
  g.movie = movie::issue_movie(r->model());
  g.recorder = std::move(r);
  g.data_output_spent = true;
  g.record_error = noErr;
  return noErr;
}

ComponentResult finish_recording(Grabber& g) {
  if (!g.recorder) return noErr;
  finish_encoders(g);
  std::unique_ptr<movie::Recorder> r = std::move(g.recorder);
  for (uint32_t id : r->used_outputs())
    if (auto o = output_table().get(id)) o->spent = true;
  return r->finish();
}

void dispose_outputs(Grabber& g) {
  // Counts down only for ids the table still held; a reset may already have removed and counted
  // them.
  for (uint32_t id : g.outputs)
    if (output_table().remove(id)) count_live("output", -1);
  g.outputs.clear();
  movie::retire_movie(g.movie);
  g.movie = nullptr;
}

}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

// Needs g in scope, so FIND_GRABBER comes first. It declares o in the caller's scope and returns
// from the calling function on failure. Being two statements, it needs braces under an if.
#define FIND_OUTPUT(id, o)            \
  std::shared_ptr<OutputEntry> o;    \
  if (ComponentResult e_ = find_output(*g, id, o)) return e_

namespace {

// The space left where an output's file goes, at most what the caller's width holds.
template <class Space>
ComponentResult output_space(SeqGrabComponent s, SGOutput sgOut, Space* space) {
  FIND_GRABBER();
  FIND_OUTPUT(sgOut, o);
  // The clamp below limits the answer to the caller's type: with 5 GiB free, the 32-bit call
  // answers 4294967295 and the 64-bit one 5368709120. A negative figure becomes 0.
  if (!space) return paramErr;
  *space = Space(std::clamp<int64_t>(free_space(movie::dir_of(o->path)), 0, std::numeric_limits<Space>::max()));
  return noErr;
}

}  // namespace

extern "C" {

ComponentResult SGSetDataOutput(SeqGrabComponent s, const FSSpec* movieFile, int32_t whereFlags) {
  PLATFORM_ENTER(ComponentResult, "SGSetDataOutput", v(s), v(movieFile), v(whereFlags));
  FIND_GRABBER();
  if (!movieFile) return paramErr;
  if (ComponentResult e = check_flags(whereFlags)) return e;
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  std::string path;
  // The last check that can refuse. The fields below are written together after it, so a refused
  // call keeps the former data output.
  if (ComponentResult e = movie::path_of(movieFile, &path)) return e;
  g->has_data_output = true;
  g->data_output = *movieFile;
  g->data_output_path = path;
  g->data_output_flags = whereFlags;
  g->data_output_spent = false;
  return noErr;
}

ComponentResult SGGetDataOutput(SeqGrabComponent s, FSSpec* movieFile, int32_t* whereFlags) {
  PLATFORM_ENTER(ComponentResult, "SGGetDataOutput", v(s), v(movieFile), v(whereFlags));
  FIND_GRABBER();
  if (!movieFile) return paramErr;
  if (!g->has_data_output) return paramErr;
  *movieFile = g->data_output;
  // The flags are optional, the file is not. A spent data output is still answered, since only
  // has_data_output is tested.
  if (whereFlags) *whereFlags = g->data_output_flags;
  return noErr;
}

ComponentResult SGNewOutput(SeqGrabComponent s, Handle dataRef, OSType dataRefType, int32_t whereFlags,
                            SGOutput* sgOut) {
  PLATFORM_ENTER(ComponentResult, "SGNewOutput", v(s), v(dataRef), v(dataRefType), v(whereFlags), v(sgOut));
  FIND_GRABBER();
  if (!sgOut) return paramErr;
  *sgOut = 0;
  if (dataRefType != rAliasType) return paramErr;
  if (ComponentResult e = check_flags(whereFlags)) return e;
  std::string path;
  if (ComponentResult e = alias_target(dataRef, &path)) return e;
  auto o = std::make_shared<OutputEntry>();
  o->grabber = g->instance;
  o->path = path;
  o->flags = whereFlags;
  // An id of 0 means the table took no entry. It is tested before the grabber's list and the live
  // count are touched, so neither has to be undone.
  uint32_t id = output_table().add(o);
  if (!id) return memFullErr;
  o->id = id;
  g->outputs.push_back(id);
  count_live("output", 1);
  *sgOut = id;
  return noErr;
}

// Disposal cannot be made to fail. Channels bound to the output go back to the data
// output; outputs chained to it end their chain.
ComponentResult SGDisposeOutput(SeqGrabComponent s, SGOutput sgOut) {
  record("SGDisposeOutput", {v(s), v(sgOut)});
  FIND_GRABBER();
  FIND_OUTPUT(sgOut, o);
  // References are cleared before the entry goes, so no channel or chain keeps its id. Searching
  // this grabber's lists is enough, because SGSetChannelOutput and SGSetOutputNextOutput accept
  // only its own outputs.
  for (auto& c : g->channels)
    if (c->output == sgOut) c->output = 0;
  for (uint32_t id : g->outputs)
    if (auto other = output_table().get(id); other && other->next == sgOut) other->next = 0;
  std::erase(g->outputs, sgOut);
  output_table().remove(sgOut);
  count_live("output", -1);
  return noErr;
}

ComponentResult SGSetOutputFlags(SeqGrabComponent s, SGOutput sgOut, int32_t whereFlags) {
  PLATFORM_ENTER(ComponentResult, "SGSetOutputFlags", v(s), v(sgOut), v(whereFlags));
  FIND_GRABBER();
  FIND_OUTPUT(sgOut, o);
  if (ComponentResult e = check_flags(whereFlags)) return e;
  o->flags = whereFlags;
  return noErr;
}

ComponentResult SGSetChannelOutput(SeqGrabComponent s, SGChannel c, SGOutput sgOut) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelOutput", v(s), v(c), v(sgOut));
  FIND_GRABBER();
  std::shared_ptr<Channel> ch;
  if (ComponentResult e = find_channel_of(g, c, ch)) return e;
  // 0 binds the channel to the data output and needs no lookup. For other ids the lookup is just a
  // check, and o ends with the braces.
  if (sgOut) {
    FIND_OUTPUT(sgOut, o);
  }
  // start_recording reads the binding once, when it adds the channel to the recorder, so it may
  // change only between runs.
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  ch->output = sgOut;
  return noErr;
}

ComponentResult SGSetOutputNextOutput(SeqGrabComponent s, SGOutput sgOut, SGOutput nextOut) {
  PLATFORM_ENTER(ComponentResult, "SGSetOutputNextOutput", v(s), v(sgOut), v(nextOut));
  FIND_GRABBER();
  FIND_OUTPUT(sgOut, o);
  // The next output must exist, so 0 is refused and a link is replaced here, not cleared.
  // SGDisposeOutput clears it when the next output goes.
  FIND_OUTPUT(nextOut, n);
  if (nextOut == sgOut) return paramErr;
  o->next = nextOut;  // also while recording: a chain may be extended as it fills
  return noErr;
}

ComponentResult SGGetOutputNextOutput(SeqGrabComponent s, SGOutput sgOut, SGOutput* nextOut) {
  PLATFORM_ENTER(ComponentResult, "SGGetOutputNextOutput", v(s), v(sgOut), v(nextOut));
  FIND_GRABBER();
  FIND_OUTPUT(sgOut, o);
  if (!nextOut) return paramErr;
  *nextOut = o->next;
  return noErr;
}

ComponentResult SGSetOutputMaximumOffset(SeqGrabComponent s, SGOutput sgOut, const int64_t* maxOffset) {
  PLATFORM_ENTER(ComponentResult, "SGSetOutputMaximumOffset", v(s), v(sgOut), maxOffset ? *maxOffset : 0);
  FIND_GRABBER();
  FIND_OUTPUT(sgOut, o);
  if (!maxOffset || *maxOffset < 0) return paramErr;
  o->max_offset = *maxOffset;
  return noErr;
}

ComponentResult SGGetOutputMaximumOffset(SeqGrabComponent s, SGOutput sgOut, int64_t* maxOffset) {
  PLATFORM_ENTER(ComponentResult, "SGGetOutputMaximumOffset", v(s), v(sgOut), v(maxOffset));
  FIND_GRABBER();
  FIND_OUTPUT(sgOut, o);
  if (!maxOffset) return paramErr;
  *maxOffset = o->max_offset;
  return noErr;
}

ComponentResult SGGetDataOutputStorageSpaceRemaining64(SeqGrabComponent s, SGOutput sgOut, int64_t* space) {
  PLATFORM_ENTER(ComponentResult, "SGGetDataOutputStorageSpaceRemaining64", v(s), v(sgOut), v(space));
  return output_space(s, sgOut, space);
}

ComponentResult SGGetDataOutputStorageSpaceRemaining(SeqGrabComponent s, SGOutput sgOut, uint32_t* space) {
  PLATFORM_ENTER(ComponentResult, "SGGetDataOutputStorageSpaceRemaining", v(s), v(sgOut), v(space));
  return output_space(s, sgOut, space);
}

// Answers a pointer, so failures give null instead of an error code. The movie outlives the end of
// its recording: it is replaced when the next one starts, or dropped by dispose_outputs.
Movie SGGetMovie(SeqGrabComponent s) {
  if (enter("SGGetMovie", {v(s)})) return nullptr;
  std::shared_ptr<Grabber> g;
  if (grabber_of_instance(s, g)) return nullptr;
  return g->movie;
}

}  // extern "C"
