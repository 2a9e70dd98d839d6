// SGIdle: takes every frame and sound block due by the clock from the devices and
// delivers it.
//
// Delivery: while recording, channels whose usage includes seqGrabRecord go to the
// movie when one is being made, and to the data procedure if one is installed (and,
// with seqGrabPlayDuringRecord, are drawn too); while previewing, channels whose usage
// includes seqGrabPreview go to the data procedure if one is installed and are
// otherwise drawn into the grabber's GWorld.
#include "capture/pipeline.h"

#include "movie/recorder.h"

#include "trace.h"

namespace capvox::platform::capture {
namespace {

// The data procedure's answer stops nothing; it is only counted.
void hand_over(const Grabber& g, const Channel& c, void* data, size_t size, int64_t time) {
  int32_t offset = 0;
  OSErr r = g.proc(c.id, static_cast<Ptr>(data), int32_t(size), &offset, 0, static_cast<TimeValue>(time), 0, g.refcon);
  if (r) ++counters().data_proc_errors;
}

OSErr deliver_whole_frame(Grabber& g, Channel& c, const RawFrame& f, int64_t time, int64_t movie_time);

// Sound into the movie: as it came, or through the channel's AAC encoder.
OSErr write_sound(Grabber& g, Channel& c, const uint8_t* data, uint32_t size, int64_t time, uint32_t frames) {
  return c.encoders.aac ? write_aac(g, c, data, frames, time) : g.recorder->write(c.id, data, size, time, frames);
}

// Hands one device frame of a video channel on: drawn and/or to the data procedure,
// passed through or converted once into the channel's compressor. `time` is the time
// the data procedure gets: that of the frame's end for a frame the grabber clocks, of
// its capture for a live camera's. `movie_time` is where the movie places it, in
// kMovieVideoTimeScale: the run time at which it was captured (its start), on the
// clock the sound is on. A frame that is no whole image (a JPEG cut short or that does
// not decode, a device buffer flagged bad) is skipped and counted, and the run goes
// on with the next: one bad frame of a clip or a camera must not end a recording.
OSErr deliver_frame(Grabber& g, Channel& c, const RawFrame& f, int64_t time, int64_t movie_time) {
  const OSErr err = deliver_whole_frame(g, c, f, time, movie_time);
  if (err != codecBadDataErr) return err;
  ++c.run.damaged;
  return noErr;
}

OSErr deliver_whole_frame(Grabber& g, Channel& c, const RawFrame& f, int64_t time, int64_t movie_time) {
  bool toProc = g.proc != nullptr;
  bool toMovie = g.recorder && g.mode == Mode::Record;
  bool draw = g.mode == Mode::Preview ? !toProc : (c.usage & seqGrabPlayDuringRecordUsage) != 0;
  if (!toProc && !draw && !toMovie) return noErr;
  const uint8_t* out = nullptr;
  size_t size = 0;
  const bool anySize = toProc && !toMovie && !draw && !c.bounds_promised;
  // An "avc1" movie takes pixels; the data procedure, if any, still gets coded frames.
  const bool h264 = toMovie && c.encoders.h264;
  const bool direct = h264 && jpeg_direct(c, f);
  const bool coded = toProc || (toMovie && !h264);
  bool through = coded && passes_through(c, f, anySize);
  if (through)
    if (OSErr err = pass_through(c, f, &out, &size)) return err;
  // What the sample description gives while the frames go on at the device's size.
  const bool ownSize = through && (f.width != width_of(c.bounds) || f.height != height_of(c.bounds));
  c.run.frame_width = ownSize ? int16_t(f.width) : 0;
  c.run.frame_height = ownSize ? int16_t(f.height) : 0;
  int64_t at = std::max<int64_t>(0, movie_time);
  if (toMovie && c.run.movie_frames > 0 && at <= c.run.last_movie_time) at = c.run.last_movie_time + 1;
  if (direct)
    if (OSErr err = submit_h264_jpeg(g, c, f, at)) return err;
  if (draw || !through || (h264 && !direct)) {
    const uint8_t* pixels;
    int rowBytes;
    if (OSErr err = frame_pixels(c, f, &pixels, &rowBytes)) return err;
    if (draw) draw_frame(g, c, pixels, rowBytes);
    if (!toProc && !toMovie) return noErr;
    if (h264 && !direct) submit_h264(g, c, pixels, rowBytes, at);
    if (!through && coded) {
      OSErr err = encode_frame(frame_codec(c), pixels, width_of(c.bounds), height_of(c.bounds), rowBytes, c.run.quality,
                               c.encoded);
      if (err) return err;
      out = c.encoded.data();
      size = c.encoded.size();
    }
  }
  if (!h264) c.last_frame_bytes = int64_t(size);
  if (!through && coded) adapt_quality(c);
  c.run.last_time = time;
  if (toMovie) {
    c.run.last_movie_time = at;
    ++c.run.movie_frames;
    OSErr err = h264 ? write_encoded(g, c) : g.recorder->write(c.id, out, uint32_t(size), at, 1);
    if (err) return g.record_error = err;
  }
  if (!toProc) return noErr;
  ++counters().frames_delivered;
  if (through) ++counters().frames_passed_through;
  c.in_data_proc = true;
  if (CapvoxFrameWatcherProc watch = c.watcher)
    watch(c.id, out, int32_t(size), c.compressor, ownSize ? int16_t(f.width) : int16_t(width_of(c.bounds)),
          ownSize ? int16_t(f.height) : int16_t(height_of(c.bounds)), static_cast<TimeValue>(time), c.watcher_refcon);
  hand_over(g, c, const_cast<uint8_t*>(out), size, time);
  c.in_data_proc = false;
  return noErr;
}

// Takes the channel's next item and hands it on. Returns the device's error, if any.
// `sound_frames` cuts a sound block short (the last of a run).
OSErr deliver_next(Grabber& g, Channel& c, int sound_frames = 0) {
  int64_t k = ++c.run.delivered;  // counted first: a data procedure never sees an item twice
  bool toProc = g.proc != nullptr;
  bool toMovie = g.recorder && g.mode == Mode::Record;
  if (c.is_video()) {
    bool draw = g.mode == Mode::Preview ? !toProc : (c.usage & seqGrabPlayDuringRecordUsage) != 0;
    if (!toProc && !draw && !toMovie) return noErr;
    RawFrame f;
    if (OSErr err = c.camera->read_raw(k, f)) {
      if (err != codecBadDataErr) return err;
      ++c.run.damaged;  // one bad frame of a clip costs that frame alone
      return noErr;
    }
    return deliver_frame(g, c, f, frame_time(c, k), frame_movie_time(c, k));
  }
  if (!toProc && !toMovie) return noErr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  int64_t time = 0;
  if (OSErr err = capture_sound_block(c, k, &data, &size, &time, sound_frames)) return err;
  if (!data) return noErr;
  if (toMovie) {
    // What a sync took of this block ahead of it is in the movie already.
    const int frames = sound_frames > 0 ? sound_frames : sound_block_frames(c);
    const int part = std::min(c.run.sound_in_movie, frames);
    const size_t skip = size_t(part) * size_t(sound_frame_bytes(c));
    c.run.sound_in_movie = 0;
    if (frames > part)
      if (OSErr err = write_sound(g, c, data + skip, uint32_t(size - skip), time + part, uint32_t(frames - part)))
        return g.record_error = err;
  }
  if (!toProc) return noErr;
  ++counters().sound_blocks_delivered;
  hand_over(g, c, const_cast<uint8_t*>(data), size, time);
  return noErr;
}

// A live camera: the frames it has captured since the last call, oldest first, at most
// its queue's depth. Their times are their capture times. A channel's rate below the
// camera's thins them evenly on a schedule of its period; at or above the camera's rate
// every frame goes on. Frames the device lost, frames left out by the thinning, and
// stretches without frames are counted. Frames captured past `until_us` of the run (a
// record time limit) are not the run's.
OSErr deliver_live(Grabber& g, Channel& c, uint32_t run, uint64_t until_us) {
  const double device_fps = c.camera->format().fps;
  const int64_t device_period = int64_t(1e6 / std::max(device_fps, 0.001));
  const bool thin = c.frame_rate > 0 && device_fps > 0 && c.frame_rate / 65536.0 < device_fps * 0.999;
  const int64_t period_us = thin ? mul_div(1000000, 65536, c.frame_rate) : device_period;
  for (int n = c.camera->queue_depth(); n > 0; --n) {
    if (c.max_frames >= 0 && c.run.delivered >= c.max_frames) return noErr;
    RawFrame f;
    bool got = false;
    if (OSErr err = c.camera->poll_frame(f, got)) {
      if (err != codecBadDataErr) return err;
      ++c.run.damaged;
      continue;
    }
    if (!got) return noErr;
    c.run.lost += f.lost_before;
    counters().frames_dropped += f.lost_before;
    int64_t at = f.capture_us >= 0 ? f.capture_us : int64_t(now_us());
    note_frame_arrival(c, at);
    // After a stall the schedule starts again rather than catching up.
    if (thin && c.run.last_capture_us >= 0 && at < c.run.next_due_us - device_period / 2) {
      ++c.run.thinned;
      continue;
    }
    c.run.next_due_us =
        c.run.last_capture_us < 0 || at >= c.run.next_due_us + period_us ? at + period_us : c.run.next_due_us + period_us;
    int64_t into = at - int64_t(g.run_start_us) - int64_t(g.paused_total_us);
    if (into > 0 && uint64_t(into) > until_us) continue;
    int64_t time = mul_div(std::max<int64_t>(0, into), kVideoTimeScale, 1000000);
    if (c.run.delivered > 0 && time <= c.run.last_time) time = c.run.last_time + 1;  // times keep increasing
    c.run.last_capture_us = at;
    ++c.run.delivered;
    if (OSErr err = deliver_frame(g, c, f, time, mul_div(std::max<int64_t>(0, into), kMovieVideoTimeScale, 1000000)))
      return err;
    if (g.closed || g.run != run || g.mode == Mode::Idle || g.paused) return noErr;
  }
  return noErr;
}

// Every item of the run's channels due by `elapsed`, oldest first. The channels stay
// alive in g.idling for the call even if the data procedure disposes them (a nested
// call delivers nothing, so the list is this call's alone); the caller counts itself
// in g.idle_depth and clears the list.
// Live frames captured past `until_us` of the run are left out (the run ends there).
ComponentResult deliver_due(Grabber& g, uint64_t elapsed, uint32_t run, uint64_t until_us = UINT64_MAX) {
  ComponentResult result = noErr;
  std::vector<std::shared_ptr<Channel>>& chans = g.idling;
  chans.assign(g.channels.begin(), g.channels.end());
  for (auto& c : chans)
    if (channel_active(g, *c) && c->is_video() && !c->camera->live()) drop_backlog(*c, elapsed);
  for (auto& c : chans) {
    if (!channel_active(g, *c) || !c->is_video() || !c->camera->live()) continue;
    if (OSErr err = deliver_live(g, *c, run, until_us)) result = err;
    if (g.closed || g.run != run || g.mode == Mode::Idle || g.paused) break;
  }
  for (;;) {
    if (g.closed || g.run != run || g.mode == Mode::Idle || g.paused) break;
    Channel* next = nullptr;
    uint64_t due = 0;
    for (auto& c : chans) {
      if (!channel_active(g, *c)) continue;
      if (c->is_video() && c->camera->live()) continue;
      if (c->is_video() && c->max_frames >= 0 && c->run.delivered >= c->max_frames) continue;
      uint64_t d = next_due_us(*c);
      if (d > elapsed && !(c->microphone && c->microphone->live())) continue;
      // A device on its own clock may have captured past the run's end by the time a
      // late idle comes: that sound is not the run's either. It is still read, or a
      // card's buffer overruns before the stop takes the run's last part block.
      if (c->microphone && d > until_us) {
        sound_block_ready(*c);
        continue;
      }
      bool ready = c->is_video() ? c->camera->frame_ready(c->run.delivered + 1)
                                 : sound_block_ready(*c);
      if (ready && (!next || d < due)) next = c.get(), due = d;
    }
    if (!next) break;
    if (OSErr err = deliver_next(g, *next)) {
      result = err;
      break;
    }
  }
  return result;
}

// Before a sync of the movie, the sound captured so far of each channel's next block
// goes in too (a sample of its own; the block's rest follows when it is taken): the
// sync then holds the sound up to the picture's time, not a block behind it.
void deliver_sound_so_far(Grabber& g, uint64_t elapsed) {
  for (auto& c : g.channels) {
    if (g.record_error || !channel_active(g, *c) || c->is_video()) continue;
    const int block = sound_block_frames(*c);
    const int64_t due = mul_div(int64_t(elapsed), sound_hz(*c), 1000000) - c->run.delivered * block;
    const int n = sound_frames_ready(*c, int(std::clamp<int64_t>(due, 0, block - 1)));
    if (n <= c->run.sound_in_movie) continue;
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t time = 0;
    if (OSErr err = capture_sound_block(*c, c->run.delivered + 1, &data, &size, &time, n)) {
      g.record_error = err;
      return;
    }
    if (!data) continue;
    const size_t skip = size_t(c->run.sound_in_movie) * size_t(sound_frame_bytes(*c));
    if (OSErr err = write_sound(g, *c, data + skip, uint32_t(size - skip), time + c->run.sound_in_movie,
                                uint32_t(n - c->run.sound_in_movie))) {
      g.record_error = err;
      return;
    }
    c->run.sound_in_movie = n;
  }
}

// At the end of a recording: the frames of each live camera due by the run's end
// (`end_us` into it) that its driver has not handed over yet. A camera hands a frame
// over some time after it was captured, longer on a loaded machine, and the stop comes
// at an idle that may find the last ones not there yet: the picture would end that
// much before the sound. Each is waited for, at most two periods or 100 ms past the
// stop; what comes past the end is not the run's and ends the wait.
void take_frames_due(Grabber& g, uint32_t run, uint64_t end_us) {
  const int64_t end = int64_t(g.run_start_us + g.paused_total_us + end_us);
  for (auto& c : g.idling) {
    if (g.closed || g.run != run || g.record_error || g.mode == Mode::Idle) return;
    if (!channel_active(g, *c) || !c->is_video() || !c->camera->live() || c->run.last_capture_us < 0) continue;
    const int64_t period = int64_t(1e6 / std::max(c->camera->format().fps, 0.001));
    const int64_t deadline = int64_t(now_us()) + std::max<int64_t>(2 * period, 100000);
    while (c->run.last_capture_us + period <= end && (c->max_frames < 0 || c->run.delivered < c->max_frames)) {
      const int64_t left = deadline - int64_t(now_us());
      if (left <= 0 || !c->camera->wait_frame(left)) break;
      const int64_t before = c->run.delivered;
      if (deliver_live(g, *c, run, end_us) || c->run.delivered == before) break;
    }
  }
}

}  // namespace

// At the end of a recording, what the devices captured since the last idle call goes
// into the movie, and the sound up to the moment the run ends, so that every frame of
// the run is in the movie and both tracks end together: a live camera's last frame
// lasts until then, not a whole period past it. The data procedure is not
// called from here: it gets no items while the grabber is stopping.
void deliver_remaining(Grabber& g) {
  if (g.mode != Mode::Record || !g.recorder || g.record_error || g.closed || g.idle_depth > 0) return;
  uint64_t elapsed = g.run_elapsed_us(now_us());
  if (g.max_record_ticks) elapsed = std::min<uint64_t>(elapsed, uint64_t(g.max_record_ticks) * 1000000 / 60);
  const uint32_t run = g.run;
  SGDataProcPtr proc = g.proc;
  g.proc = nullptr;
  ++g.idle_depth;
  deliver_due(g, elapsed, run, elapsed);
  take_frames_due(g, run, elapsed);
  for (auto& c : g.idling) {
    if (g.closed || g.run != run || g.record_error) break;
    if (!channel_active(g, *c) || c->is_video()) continue;
    int64_t due = mul_div(int64_t(elapsed), sound_hz(*c), 1000000) - c->run.delivered * sound_block_frames(*c);
    int n = sound_frames_ready(*c, int(std::clamp<int64_t>(due, 0, sound_block_frames(*c))));
    if (n > 0) deliver_next(g, *c, n);
  }
  for (auto& c : g.idling)
    if (g.recorder && channel_active(g, *c) && c->is_video() && c->run.movie_frames > 0)
      g.recorder->end_at(c->id, mul_div(int64_t(elapsed), kMovieVideoTimeScale, 1000000));
  g.idling.clear();
  --g.idle_depth;
  g.proc = proc;
}
}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

ComponentResult SGIdle(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGIdle", v(s));
  FIND_GRABBER();
  // An idle call from inside a data procedure delivers nothing: the outer call is
  // still handing out the buffers a nested one would overwrite.
  if (g->mode == Mode::Idle || g->paused || g->idle_depth > 0) return noErr;
  uint32_t run = g->run;
  uint64_t elapsed = g->run_elapsed_us(now_us());
  bool stopAtLimit = false;
  // Nothing timed past a record time limit is the run's, at any idle: live frames
  // taken in a burst are spaced, so the last of one may be timed ahead of now.
  uint64_t until = UINT64_MAX;
  if (g->mode == Mode::Record && g->max_record_ticks) {
    until = uint64_t(g->max_record_ticks) * 1000000 / 60;
    if (elapsed >= until) {
      elapsed = until;
      stopAtLimit = true;
    }
  }
  ++g->idle_depth;
  ComponentResult result = deliver_due(*g, elapsed, run, until);
  g->idling.clear();
  --g->idle_depth;
  if (!g->closed && g->run == run) {
    // A movie that cannot be written any further ends the recording; what it holds
    // is finished into a playable movie. Where the run ends on an error, that error
    // is the answer: finishing the movie after it fails, if at all, for the same cause.
    if (!g->record_error && g->recorder && g->mode == Mode::Record) {
      for (auto& c : g->channels)
        if (c->encoders.h264 && !g->record_error) g->record_error = write_encoded(*g, *c);
      if (!g->record_error && g->recorder->sync_due()) deliver_sound_so_far(*g, elapsed);
      if (!g->record_error) g->record_error = g->recorder->tick();
    }
    if (g->record_error) {
      result = g->record_error;
      movie::note_error(result);
      (void)stop_run(*g);
    } else if (result == noDeviceForChannel && g->mode != Mode::Idle) {
      // A device that went away ends the run: nothing more can come from it, and a
      // movie being made is finished with what it holds up to the loss.
      (void)stop_run(*g);
    } else if (stopAtLimit) {
      if (ComponentResult e = stop_run(*g)) result = e;
    }
  }
  return result;
}

}  // extern "C"
