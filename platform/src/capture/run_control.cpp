// Starting and ending a grabber's runs: preview, record, stop, pause, prepare and the
// record time limit. A run streams the devices of the channels it uses.
#include "capture/pipeline.h"

#include "trace.h"

namespace capvox::platform::capture {
namespace {

void stop_devices(Grabber& g) {
  for (auto it = g.channels.rbegin(); it != g.channels.rend(); ++it)
    if ((*it)->run.streaming) {
      if ((*it)->microphone) hold_sound_levels(**it);
      (*it)->run.streaming = false;
      if ((*it)->camera) (*it)->camera->stop();
      if ((*it)->microphone) (*it)->microphone->stop();
    }
}

}  // namespace

bool camera_busy(const Grabber& g, const VideoSource& camera) {
  if (!camera.exclusive()) return false;
  for (auto& [id, c] : channels().items()) {
    if (c->disposed || !c->run.streaming || c->camera.get() != &camera) continue;
    auto other = c->grabber.lock();
    if (other && other.get() != &g && !other->closed) return true;
  }
  return false;
}

OSErr busy_answer(const VideoSource& camera) {
  device_log(camera.name() + " is busy: another grabber streams from it (it is free once that grabber stops)");
  return deviceCantMeetRequest;
}

// Goes by the grabber's present mode, so start_run has to set the mode before it asks. With an
// idle grabber no channel is active.
bool channel_active(const Grabber& g, const Channel& c) {
  if (c.disposed) return false;
  if (g.mode == Mode::Record) return c.usage & seqGrabRecordUsage;
  if (g.mode == Mode::Preview) return c.usage & seqGrabPreviewUsage;
  return false;
}

// Streams the cameras of the channels the run uses; a camera that cannot start undoes
// the ones started before it and the grabber stays idle. Every channel's run record
// is made fresh first, so a run that fails to start leaves nothing of the last one.
OSErr start_run(Grabber& g, Mode mode) {
  if (mode == Mode::Idle) return noErr;
  stop_devices(g);
  for (auto& c : g.channels) c->run = ChannelRun{};
  g.mode = mode;
  for (auto& c : g.channels) {
    if (!channel_active(g, *c)) continue;
    // A camera of several modes takes the one for the channel's bounds and rate; a
    // channel that captured the whole picture goes on capturing the whole new one.
    VideoFormat was{};
    if (c->camera) {
      was = c->camera->format();
      c->camera->request_rate(c->frame_rate > 0 ? c->frame_rate / 65536.0 : 0);
      c->camera->request_size(c->bounds.right - c->bounds.left, c->bounds.bottom - c->bounds.top);
    }
    OSErr err = !c->camera ? c->microphone->start(sound_hz(*c), c->num_channels, c->chunk_seconds / 65536.0,
                                                              &c->run.sound_origin)
                : camera_busy(g, *c->camera) ? busy_answer(*c->camera)
                                             : c->camera->start();
    const Rect& r = c->video_rect;
    if (!err && c->camera && r.top == 0 && r.left == 0 && r.bottom == was.height && r.right == was.width) {
      VideoFormat now = c->camera->format();
      c->video_rect = Rect{0, 0, int16_t(now.height), int16_t(now.width)};
    }
    if (err) {
      stop_devices(g);
      g.mode = Mode::Idle;
      ++g.run;
      return err;
    }
    c->run.streaming = true;
    // A sound device's start is its first clock point: it had captured nothing of the
    // run before it.
    if (!c->camera) c->run.sound_clock.anchor_t = int64_t(now_us());
  }
  ++g.run;
  g.run_start_us = now_us();
  g.paused_total_us = 0;
  g.paused_since_us = g.run_start_us;
  g.record_error = noErr;
  for (auto& c : g.channels) c->run.holes_from_us = g.run_start_us;
  return noErr;
}

// Ends the run; a movie being made is finished, and its error answered: that of
// finishing it, else that of the run's last items that could not be written into it
// (as an idle would have answered them).
ComponentResult stop_run(Grabber& g) {
  if (g.mode == Mode::Idle) return noErr;
  deliver_remaining(g);
  // A camera that had stopped by the end: its last stretch without frames is a hole too.
  for (auto& c : g.channels)
    if (c->run.streaming && c->camera && c->camera->live()) close_hole(*c, int64_t(now_us()));
  stop_devices(g);
  g.mode = Mode::Idle;
  ++g.run;
  const ComponentResult finished = finish_recording(g);
  return finished ? finished : g.record_error;
}

}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

ComponentResult SGStartPreview(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGStartPreview", v(s));
  FIND_GRABBER();
  if (g->mode == Mode::Record) return cantDoThatInCurrentMode;
  return g->mode == Mode::Idle ? start_run(*g, Mode::Preview) : OSErr(noErr);
}

ComponentResult SGStartRecord(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGStartRecord", v(s));
  FIND_GRABBER();
  // Recording while recording goes on as it is; from preview it starts a new run.
  if (g->mode == Mode::Record) return noErr;
  if (ComponentResult e = start_recording(*g)) return e;
  if (OSErr e = start_run(*g, Mode::Record)) {
    // A recording that never ran leaves its file to the next start, which would
    // otherwise record nothing and answer noErr. Its empty movie is finished; the
    // start's error is the answer.
    if (g->recorder) {
      (void)finish_recording(*g);
      g->data_output_spent = false;
    }
    return e;
  }
  return noErr;
}

ComponentResult SGStop(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGStop", v(s));
  FIND_GRABBER();
  return stop_run(*g);
}

ComponentResult SGPause(SeqGrabComponent s, uint8_t pause) {
  PLATFORM_ENTER(ComponentResult, "SGPause", v(s), v(pause));
  FIND_GRABBER();
  uint64_t now = now_us();
  bool was = g->paused != 0, will = pause != 0;
  if (!was && will) g->paused_since_us = now;
  if (was && !will && g->mode != Mode::Idle && now > g->paused_since_us)
    g->paused_total_us += now - std::max(g->paused_since_us, g->run_start_us);
  if (was && !will)  // a pause is no hole of the camera's
    for (auto& c : g->channels) c->run.holes_from_us = now, c->run.last_arrival_us = -1;
  g->paused = pause;
  return noErr;
}

ComponentResult SGGetPause(SeqGrabComponent s, uint8_t* paused) {
  PLATFORM_ENTER(ComponentResult, "SGGetPause", v(s), v(paused));
  FIND_GRABBER();
  if (!paused) return paramErr;
  *paused = g->paused;
  return noErr;
}

ComponentResult SGPrepare(SeqGrabComponent s, Boolean prepareForPreview, Boolean prepareForRecord) {
  PLATFORM_ENTER(ComponentResult, "SGPrepare", v(s), v(prepareForPreview), v(prepareForRecord));
  FIND_GRABBER();
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  g->prepared_preview = prepareForPreview;
  g->prepared_record = prepareForRecord;
  return noErr;
}

ComponentResult SGRelease(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGRelease", v(s));
  FIND_GRABBER();
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  g->prepared_preview = g->prepared_record = false;
  return noErr;
}

ComponentResult SGSetMaximumRecordTime(SeqGrabComponent s, uint32_t ticks) {
  PLATFORM_ENTER(ComponentResult, "SGSetMaximumRecordTime", v(s), v(ticks));
  FIND_GRABBER();
  if (g->mode == Mode::Record) return cantDoThatInCurrentMode;
  g->max_record_ticks = ticks;
  return noErr;
}

ComponentResult SGGetMaximumRecordTime(SeqGrabComponent s, uint32_t* ticks) {
  PLATFORM_ENTER(ComponentResult, "SGGetMaximumRecordTime", v(s), v(ticks));
  FIND_GRABBER();
  if (!ticks) return paramErr;
  *ticks = g->max_record_ticks;
  return noErr;
}

}  // extern "C"
