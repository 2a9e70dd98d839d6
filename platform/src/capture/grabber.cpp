// The sequence grabber: its state, starting and stopping, and SGIdle, which takes every
// frame and sound block due by the clock from the devices and delivers it.
//
// Delivery: while recording, channels whose usage includes seqGrabRecord go to the
// movie when one is being made, and to the data procedure if one is installed (and,
// with seqGrabPlayDuringRecord, are drawn too); while previewing, channels whose usage
// includes seqGrabPreview go to the data procedure if one is installed and are
// otherwise drawn into the grabber's GWorld.
#include "capture/internal.h"

#include "movie/recorder.h"

#include "qd_internal.h"
#include "trace.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sys/statvfs.h>

namespace capvox::platform::capture {
namespace {

int64_t g_storage_override = -1;

constexpr TimeScale kVideoTimeScale = 600;

// Effective rate in 16.16 frames per second: the channel's, at most the device's.
int64_t effective_rate(const Channel& c) {
  int64_t device = std::max<int64_t>(1, std::llround(c.camera->format().fps * 65536.0));
  if (c.frame_rate <= 0) return device;
  return std::min<int64_t>(c.frame_rate, device);
}

int sound_block(const Channel& c) { return sound_block_frames(c); }

// a * b / d without overflow for the counts of a long run (a, b, d > 0).
int64_t mul_div(int64_t a, int64_t b, int64_t d) { return static_cast<int64_t>(__int128(a) * b / d); }

// Microseconds into the run at which video frame k is complete, and its time value.
uint64_t frame_due_us(const Channel& c, int64_t k) {
  return c.base_us + uint64_t(mul_div(k - c.base_frames, 1000000LL * 65536LL, effective_rate(c)));
}
int64_t frame_time(const Channel& c, int64_t k) {
  return c.base_time + mul_div(k - c.base_frames, kVideoTimeScale * 65536LL, effective_rate(c));
}

// Microseconds into the run at which the channel's next item is complete.
uint64_t next_due_us(const Channel& c) {
  int64_t k = c.delivered + 1;
  if (c.is_video()) return frame_due_us(c, k);
  return uint64_t(mul_div(k * sound_block(c), 1000000LL, sound_hz(c)));
}

bool channel_active(const Grabber& g, const Channel& c) {
  if (c.disposed) return false;
  if (g.mode == Mode::Record) return c.usage & seqGrabRecordUsage;
  if (g.mode == Mode::Preview) return c.usage & seqGrabPreviewUsage;
  return false;
}

int16_t width_of(const Rect& r) { return static_cast<int16_t>(r.right - r.left); }
int16_t height_of(const Rect& r) { return static_cast<int16_t>(r.bottom - r.top); }

// The frame at the channel's bounds' size, in c.scaled (or the frame itself when no
// scaling), bytes A, R, G, B.
OSErr frame_pixels(Channel& c, const RawFrame& f, const uint8_t** pixels, int* rowBytes) {
  const uint8_t* src;
  int srcRow;
  if (OSErr err = frame_to_argb(f, c.source, &src, &srcRow)) return err;
  Rect vr = c.video_rect;
  // A device that changed its size since the rectangle was set gives its whole frame.
  if (vr.right > f.width || vr.bottom > f.height) vr = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  int vw = width_of(vr), vh = height_of(vr);
  int bw = width_of(c.bounds), bh = height_of(c.bounds);
  const uint8_t* crop = src + size_t(vr.top) * srcRow + size_t(vr.left) * 4;
  if (vw == bw && vh == bh) {
    *pixels = crop;
    *rowBytes = srcRow;
    return noErr;
  }
  c.scaled.resize(size_t(bw) * bh * 4);
  scale_argb(crop, srcRow, vw, vh, c.scaled.data(), bw * 4, bw, bh, true);
  *pixels = c.scaled.data();
  *rowBytes = bw * 4;
  return noErr;
}

// Frames already in the channel's compressor go on as they came when nothing is cut
// from them and they have the channel's size.
bool passes_through(const Channel& c, const RawFrame& f) {
  if (f.type == kArgbFrame || f.type != c.compressor) return false;
  if (f.width != width_of(c.bounds) || f.height != height_of(c.bounds)) return false;
  const Rect& r = c.video_rect;
  return r.left == 0 && r.top == 0 && r.right == f.width && r.bottom == f.height;
}

// The frame's bytes as the data procedure gets them, unchanged: a JPEG without what a
// driver padded after its end, packed 4:2:2 rows. A frame cut short is codecBadDataErr.
OSErr pass_through(Channel& c, const RawFrame& f, const uint8_t** data, size_t* size) {
  if (f.type == FourCC("jpeg")) {
    size_t n = jpeg_extent(f.data, f.size);
    if (!n || !jpeg_has_size(f.data, n, f.width, f.height)) return codecBadDataErr;
    *data = f.data;
    *size = n;
    return noErr;
  }
  size_t packed = size_t((f.width + 1) / 2) * 4;
  size_t stride = f.stride > 0 ? size_t(f.stride) : packed;
  if (stride < packed || f.size < stride * (f.height - 1) + packed) return codecBadDataErr;
  if (stride == packed) {
    *data = f.data;
    *size = packed * f.height;
    return noErr;
  }
  c.encoded.resize(packed * f.height);
  for (int y = 0; y < f.height; ++y) std::copy_n(f.data + stride * y, packed, c.encoded.data() + packed * y);
  *data = c.encoded.data();
  *size = c.encoded.size();
  return noErr;
}

void draw_frame(const Grabber& g, const Channel& c, const uint8_t* pixels, int rowBytes) {
  qd::GWorldInfo gw;
  if (!g.port || !qd::info(g.port, &gw) || gw.depth != 32) return;
  int bw = width_of(c.bounds), bh = height_of(c.bounds);
  // Channel bounds are in the port's coordinates; draw the part inside the port.
  int x0 = std::max<int>(c.bounds.left, gw.bounds.left), y0 = std::max<int>(c.bounds.top, gw.bounds.top);
  int x1 = std::min<int>(c.bounds.right, gw.bounds.right), y1 = std::min<int>(c.bounds.bottom, gw.bounds.bottom);
  if (x0 >= x1 || y0 >= y1 || bw <= 0 || bh <= 0) return;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* src = pixels + size_t(y - c.bounds.top) * rowBytes + size_t(x0 - c.bounds.left) * 4;
    uint8_t* dst = gw.base + size_t(y - gw.bounds.top) * gw.rowBytes + size_t(x0 - gw.bounds.left) * 4;
    std::copy(src, src + size_t(x1 - x0) * 4, dst);
  }
  ++counters().frames_drawn;
}

void adapt_quality(Channel& c) {
  if (c.requested_rate <= 0 || c.compressor != FourCC("jpeg")) return;
  int64_t budget = int64_t(c.requested_rate) * 65536 / effective_rate(c);
  if (int64_t(c.encoded.size()) > budget && c.quality > 10)
    c.quality = std::max(10, c.quality - 10);
  else if (int64_t(c.encoded.size()) * 2 < budget && c.quality < 75)
    c.quality = std::min(75, c.quality + 5);
}

// The data procedure's answer stops nothing; it is only counted.
void hand_over(const Grabber& g, const Channel& c, void* data, size_t size, int64_t time) {
  int32_t offset = 0;
  OSErr r = g.proc(c.id, static_cast<Ptr>(data), int32_t(size), &offset, 0, static_cast<TimeValue>(time), 0, g.refcon);
  if (r) ++counters().data_proc_errors;
}

// Hands one device frame of a video channel on: drawn and/or to the data procedure,
// passed through or converted once into the channel's compressor.
OSErr deliver_frame(Grabber& g, Channel& c, const RawFrame& f, int64_t time) {
  bool toProc = g.proc != nullptr;
  bool toMovie = g.recorder && g.mode == Mode::Record;
  bool draw = g.mode == Mode::Preview ? !toProc : (c.usage & seqGrabPlayDuringRecordUsage) != 0;
  if (!toProc && !draw && !toMovie) return noErr;
  const uint8_t* out = nullptr;
  size_t size = 0;
  bool through = (toProc || toMovie) && passes_through(c, f);
  if (through)
    if (OSErr err = pass_through(c, f, &out, &size)) return err;
  if (draw || !through) {
    const uint8_t* pixels;
    int rowBytes;
    if (OSErr err = frame_pixels(c, f, &pixels, &rowBytes)) return err;
    if (draw) draw_frame(g, c, pixels, rowBytes);
    if (!toProc && !toMovie) return noErr;
    if (!through) {
      OSErr err = encode_frame(c.compressor, pixels, width_of(c.bounds), height_of(c.bounds), rowBytes, c.quality,
                               c.encoded);
      if (err) return err;
      out = c.encoded.data();
      size = c.encoded.size();
    }
  }
  c.last_frame_bytes = int64_t(size);
  if (!through) adapt_quality(c);
  c.last_time = time;
  if (toMovie)
    if (OSErr err = g.recorder->write(c.id, out, uint32_t(size), time, 1)) return g.record_error = err;
  if (!toProc) return noErr;
  ++counters().frames_delivered;
  if (through) ++counters().frames_passed_through;
  hand_over(g, c, const_cast<uint8_t*>(out), size, time);
  return noErr;
}

// Takes the channel's next item and hands it on. Returns the device's error, if any.
OSErr deliver_next(Grabber& g, Channel& c) {
  int64_t k = ++c.delivered;  // counted first: a data procedure never sees an item twice
  bool toProc = g.proc != nullptr;
  bool toMovie = g.recorder && g.mode == Mode::Record;
  if (c.is_video()) {
    bool draw = g.mode == Mode::Preview ? !toProc : (c.usage & seqGrabPlayDuringRecordUsage) != 0;
    if (!toProc && !draw && !toMovie) return noErr;
    RawFrame f;
    if (OSErr err = c.camera->read_raw(k, f)) return err;
    return deliver_frame(g, c, f, frame_time(c, k));
  }
  if (!toProc && !toMovie) return noErr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  int64_t time = 0;
  if (OSErr err = capture_sound_block(c, k, toProc || toMovie, &data, &size, &time)) return err;
  if (!data) return noErr;
  if (toMovie) {
    OSErr err = g.recorder->write(c.id, data, uint32_t(size), time, uint32_t(sound_block_frames(c)));
    if (err) return g.record_error = err;
  }
  if (!toProc) return noErr;
  ++counters().sound_blocks_delivered;
  hand_over(g, c, const_cast<uint8_t*>(data), size, time);
  return noErr;
}

// A live camera: the frames it has captured since the last call, oldest first, at most
// its queue's depth, thinned to the channel's rate. Their times are their capture times.
OSErr deliver_live(Grabber& g, Channel& c, uint32_t run) {
  const int64_t rate = effective_rate(c);  // 16.16 frames per second
  const int64_t period_us = mul_div(1000000, 65536, std::max<int64_t>(1, rate));
  for (int n = c.camera->queue_depth(); n > 0; --n) {
    if (c.max_frames >= 0 && c.delivered >= c.max_frames) return noErr;
    RawFrame f;
    bool got = false;
    if (OSErr err = c.camera->poll_frame(f, got)) return err;
    if (!got) return noErr;
    int64_t at = f.capture_us >= 0 ? f.capture_us : int64_t(now_us());
    // Thinned to the channel's rate, with a quarter period of slack for jitter.
    if (c.frame_rate > 0 && c.last_capture_us >= 0 && at - c.last_capture_us < period_us * 3 / 4) continue;
    int64_t into = at - int64_t(g.run_start_us) - int64_t(g.paused_total_us);
    int64_t time = mul_div(std::max<int64_t>(0, into), kVideoTimeScale, 1000000);
    if (c.delivered > 0 && time <= c.last_time) time = c.last_time + 1;  // times keep increasing
    c.last_capture_us = at;
    ++c.delivered;
    if (OSErr err = deliver_frame(g, c, f, time)) return err;
    if (g.closed || g.run != run || g.mode == Mode::Idle || g.paused) return noErr;
  }
  return noErr;
}

// Frames of a clocked camera complete by `elapsed` beyond what its queue holds are
// gone, as on a device whose buffers all filled while nobody took them: after a stall
// the newest few come, with their own times, and the rest are counted as dropped.
void drop_backlog(Channel& c, uint64_t elapsed) {
  if (elapsed < c.base_us) return;
  int64_t due = c.base_frames + mul_div(int64_t(elapsed - c.base_us), effective_rate(c), 1000000LL * 65536LL);
  if (c.max_frames >= 0) due = std::min<int64_t>(due, c.max_frames);
  int64_t excess = due - c.delivered - c.camera->queue_depth();
  if (excess <= 0) return;
  c.delivered += excess;
  c.dropped += excess;
  counters().frames_dropped += excess;
}

void stop_devices(Grabber& g) {
  for (auto it = g.channels.rbegin(); it != g.channels.rend(); ++it)
    if ((*it)->streaming) {
      (*it)->streaming = false;
      if ((*it)->camera) (*it)->camera->stop();
      if ((*it)->microphone) (*it)->microphone->stop();
    }
}

// Streams the cameras of the channels the run uses; a camera that cannot start undoes
// the ones started before it and the grabber stays idle.
OSErr start_run(Grabber& g, Mode mode) {
  if (g.mode != Mode::Idle) stop_devices(g);
  g.mode = mode;
  for (auto& c : g.channels) {
    if (!channel_active(g, *c)) continue;
    if (c->camera) c->camera->request_rate(c->frame_rate > 0 ? c->frame_rate / 65536.0 : 0);
    OSErr err = c->camera ? c->camera->start() : c->microphone->start(sound_hz(*c), c->num_channels);
    if (err) {
      stop_devices(g);
      g.mode = Mode::Idle;
      ++g.run;
      return err;
    }
    c->streaming = true;
  }
  ++g.run;
  g.run_start_us = now_us();
  g.paused_total_us = 0;
  g.paused_since_us = g.run_start_us;
  g.record_error = noErr;
  for (auto& c : g.channels) {
    c->delivered = c->base_frames = c->base_time = 0;
    c->base_us = 0;
    c->quality = 75;
    c->last_time = 0;
    c->last_capture_us = -1;
    c->dropped = 0;
  }
  return noErr;
}

// Ends the run; a movie being made is finished, and its error answered.
ComponentResult stop_run(Grabber& g) {
  stop_devices(g);
  g.mode = Mode::Idle;
  ++g.run;
  return finish_recording(g);
}

int64_t storage_space() {
  if (g_storage_override >= 0) return g_storage_override;
  struct statvfs st;
  if (statvfs(".", &st) != 0) return 0;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

int64_t data_rate(const Channel& c) {
  if (!c.is_video()) return int64_t(sound_hz(c)) * sound_frame_bytes(c);
  int64_t frame = c.last_frame_bytes ? c.last_frame_bytes : int64_t(width_of(c.bounds)) * height_of(c.bounds) / 8;
  return frame * effective_rate(c) / 65536;
}

[[maybe_unused]] const bool registered = [] {
  on_reset([] { g_storage_override = -1; });
  return true;
}();

}  // namespace

int64_t video_frame_duration(const Channel& c) {
  return std::max<int64_t>(1, mul_div(kVideoTimeScale, 65536, effective_rate(c)));
}

uint64_t Grabber::run_elapsed_us(uint64_t now) const {
  uint64_t end = paused ? paused_since_us : now;
  uint64_t e = end > run_start_us ? end - run_start_us : 0;
  return e > paused_total_us ? e - paused_total_us : 0;
}

TimeScale Channel::time_scale() const { return is_video() ? kVideoTimeScale : sound_hz(*this); }

ComponentResult grabber_of_channel(const Channel& c, std::shared_ptr<Grabber>& g) {
  g = c.grabber.lock();
  return g && !g->closed ? noErr : badSGChannel;
}

bool grabber_running(const Channel& c) {
  auto g = c.grabber.lock();
  return g && g->mode != Mode::Idle;
}

int64_t channel_data_rate(const Channel& c) { return data_rate(c); }

ComponentResult new_channel(const std::shared_ptr<Grabber>& g, OSType channelType, std::shared_ptr<Channel>& out) {
  auto c = std::make_shared<Channel>();
  c->type = channelType;
  c->grabber = g;
  c->usage = seqGrabRecordUsage | seqGrabPreviewUsage;
  if (channelType == VideoMediaType) {
    if (video_sources().empty()) return noDeviceForChannel;
    c->camera = video_sources().front();
    VideoFormat f = c->camera->format();
    c->video_rect = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  } else {
    if (sound_sources().empty()) return noDeviceForChannel;
    c->microphone = sound_sources().front();
    c->num_channels = int16_t(std::clamp(c->microphone->channels(), 1, 2));
  }
  uint32_t id = channels().add(c);
  if (!id) return memFullErr;
  c->id = id;
  if (c->camera) {
    auto vd = std::make_shared<Instance>();
    vd->type = Instance::Digitizer;
    vd->device = c->camera;
    vd->owner_channel = id;
    vd->id = instances().add(vd);
    if (!vd->id) {
      channels().remove(id);
      return memFullErr;
    }
    c->digitizer = vd->id;
    count_live("component", 1);
  }
  count_live("channel", 1);
  out = std::move(c);
  return noErr;
}

ComponentResult grabber_of_instance(SeqGrabComponent s, std::shared_ptr<Grabber>& g, bool needInitialized) {
  auto inst = instances().get(s);
  if (!inst || inst->type != Instance::SequenceGrabber || !inst->grabber || inst->grabber->closed)
    return static_cast<ComponentResult>(badComponentInstance);
  if (needInitialized && !inst->grabber->initialized) return cantDoThatInCurrentMode;
  g = inst->grabber;
  return noErr;
}

ComponentResult find_channel_of(const std::shared_ptr<Grabber>& g, SGChannel id, std::shared_ptr<Channel>& c) {
  c = channels().get(id);
  if (!c || c->disposed || c->grabber.lock() != g) return badSGChannel;
  return noErr;
}

void stop_grabber_run(Grabber& g) {
  if (g.mode != Mode::Idle) stop_run(g);
}

void start_grabber_run(Grabber& g, Mode mode) {
  if (mode != Mode::Idle) start_run(g, mode);
}

void set_frame_rate(Channel& c, Fixed rate) {
  if (grabber_running(c) && c.delivered > 0) {
    c.base_us = frame_due_us(c, c.delivered);
    c.base_time = frame_time(c, c.delivered);
    c.base_frames = c.delivered;
  }
  c.frame_rate = rate;
}

}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

ComponentResult SGInitialize(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGInitialize", v(s));
  FIND_GRABBER(false);
  g->initialized = true;
  return noErr;
}

ComponentResult SGNewChannel(SeqGrabComponent s, OSType channelType, SGChannel* ref) {
  PLATFORM_ENTER(ComponentResult, "SGNewChannel", v(s), v(channelType), v(ref));
  FIND_GRABBER();
  if (!ref) return paramErr;
  *ref = 0;
  if (channelType != VideoMediaType && channelType != SoundMediaType) return couldntGetRequiredComponent;
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  std::shared_ptr<Channel> c;
  if (ComponentResult e = new_channel(g, channelType, c)) return e;
  g->channels.push_back(c);
  *ref = c->id;
  return noErr;
}

ComponentResult SGDisposeChannel(SeqGrabComponent s, SGChannel c) {
  PLATFORM_ENTER(ComponentResult, "SGDisposeChannel", v(s), v(c));
  FIND_GRABBER();
  auto ch = channels().get(c);
  if (!ch || ch->grabber.lock() != g) return badSGChannel;
  dispose_channel(*g, ch);
  return noErr;
}

ComponentResult SGGetIndChannel(SeqGrabComponent s, int16_t index, SGChannel* ref, OSType* chanType) {
  PLATFORM_ENTER(ComponentResult, "SGGetIndChannel", v(s), v(index), v(ref), v(chanType));
  FIND_GRABBER();
  if (!ref) return paramErr;
  if (index < 1 || index > int(g->channels.size())) return paramErr;
  auto& c = g->channels[size_t(index - 1)];
  *ref = c->id;
  if (chanType) *chanType = c->type;
  return noErr;
}

ComponentResult SGSetGWorld(SeqGrabComponent s, CGrafPtr gp, GDHandle gd) {
  PLATFORM_ENTER(ComponentResult, "SGSetGWorld", v(s), v(gp), v(gd));
  FIND_GRABBER();
  if (!gp) gp = qd::current_port();
  qd::GWorldInfo info;
  if (!gp || !qd::info(gp, &info)) return paramErr;
  g->port = gp;
  g->device = gd;
  return noErr;
}

ComponentResult SGGetGWorld(SeqGrabComponent s, CGrafPtr* gp, GDHandle* gd) {
  PLATFORM_ENTER(ComponentResult, "SGGetGWorld", v(s), v(gp), v(gd));
  FIND_GRABBER();
  if (gp) *gp = g->port;
  if (gd) *gd = g->device;
  return noErr;
}

ComponentResult SGSetDataProc(SeqGrabComponent s, SGDataUPP proc, intptr_t refCon) {
  PLATFORM_ENTER(ComponentResult, "SGSetDataProc", v(s), v(proc), v(refCon));
  FIND_GRABBER();
  g->proc = proc;
  g->refcon = refCon;
  return noErr;
}

// An "alis" reference names the movie file, as SGSetDataOutput does; anything else,
// or seqGrabDontMakeMovie, leaves the grabber without a data output.
ComponentResult SGSetDataRef(SeqGrabComponent s, Handle dataRef, OSType dataRefType, int32_t whereFlags) {
  PLATFORM_ENTER(ComponentResult, "SGSetDataRef", v(s), v(dataRef), v(dataRefType), v(whereFlags));
  FIND_GRABBER();
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  FSSpec spec{};
  std::string path;
  if (dataRef && dataRefType == rAliasType && !(whereFlags & seqGrabDontMakeMovie)) {
    Boolean changed = 0;
    if (OSErr e = ResolveAlias(nullptr, dataRef, &spec, &changed)) return e;
    char buf[PATH_MAX + 256];
    if (OSErr e = CapvoxPathFromFSSpec(&spec, buf, sizeof buf)) return e;
    path = buf;
  }
  g->has_data_ref = dataRef != nullptr;
  g->data_ref_type = dataRefType;
  g->where_flags = whereFlags;
  g->has_data_output = !path.empty();
  g->data_output = spec;
  g->data_output_path = path;
  g->data_output_flags = whereFlags;
  g->data_output_spent = false;
  return noErr;
}

ComponentResult SGStartPreview(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGStartPreview", v(s));
  FIND_GRABBER();
  if (g->mode == Mode::Record) return cantDoThatInCurrentMode;
  if (g->mode == Mode::Idle) return start_run(*g, Mode::Preview);
  return noErr;
}

ComponentResult SGStartRecord(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGStartRecord", v(s));
  FIND_GRABBER();
  // Recording while recording goes on as it is; from preview it starts a new run.
  if (g->mode == Mode::Record) return noErr;
  if (ComponentResult e = start_recording(*g)) return e;
  if (OSErr e = start_run(*g, Mode::Record)) {
    finish_recording(*g);
    return e;
  }
  return noErr;
}

ComponentResult SGStop(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGStop", v(s));
  FIND_GRABBER();
  if (g->mode != Mode::Idle) return stop_run(*g);
  return noErr;
}

ComponentResult SGPause(SeqGrabComponent s, uint8_t pause) {
  PLATFORM_ENTER(ComponentResult, "SGPause", v(s), v(pause));
  FIND_GRABBER();
  uint64_t now = now_us();
  bool was = g->paused != 0, will = pause != 0;
  if (!was && will) g->paused_since_us = now;
  if (was && !will && g->mode != Mode::Idle && now > g->paused_since_us)
    g->paused_total_us += now - std::max(g->paused_since_us, g->run_start_us);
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

ComponentResult SGIdle(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGIdle", v(s));
  FIND_GRABBER();
  // An idle call from inside a data procedure delivers nothing: the outer call is
  // still handing out the buffers a nested one would overwrite.
  if (g->mode == Mode::Idle || g->paused || g->idle_depth > 0) return noErr;
  uint32_t run = g->run;
  uint64_t elapsed = g->run_elapsed_us(now_us());
  bool stopAtLimit = false;
  if (g->mode == Mode::Record && g->max_record_ticks) {
    uint64_t limit = uint64_t(g->max_record_ticks) * 1000000 / 60;
    if (elapsed >= limit) {
      elapsed = limit;
      stopAtLimit = true;
    }
  }
  ComponentResult result = noErr;
  ++g->idle_depth;
  // The channels stay alive for this call even if the data procedure disposes them.
  // (A nested call returns above, so the list is this call's alone.)
  std::vector<std::shared_ptr<Channel>>& chans = g->idling;
  chans.assign(g->channels.begin(), g->channels.end());
  for (auto& c : chans)
    if (channel_active(*g, *c) && c->is_video() && !c->camera->live()) drop_backlog(*c, elapsed);
  for (auto& c : chans) {
    if (!channel_active(*g, *c) || !c->is_video() || !c->camera->live()) continue;
    if (OSErr err = deliver_live(*g, *c, run)) result = err;
    if (g->closed || g->run != run || g->mode == Mode::Idle || g->paused) break;
  }
  for (;;) {
    if (g->closed || g->run != run || g->mode == Mode::Idle || g->paused) break;
    Channel* next = nullptr;
    uint64_t due = 0;
    for (auto& c : chans) {
      if (!channel_active(*g, *c)) continue;
      if (c->is_video() && c->camera->live()) continue;
      if (c->is_video() && c->max_frames >= 0 && c->delivered >= c->max_frames) continue;
      uint64_t d = next_due_us(*c);
      if (d > elapsed && !(c->microphone && c->microphone->live())) continue;
      bool ready = c->is_video() ? c->camera->frame_ready(c->delivered + 1)
                                 : sound_block_ready(*c);
      if (ready && (!next || d < due)) next = c.get(), due = d;
    }
    if (!next) break;
    if (OSErr err = deliver_next(*g, *next)) {
      result = err;
      break;
    }
    if (g->closed || g->run != run || g->mode == Mode::Idle || g->paused) break;
  }
  chans.clear();
  --g->idle_depth;
  if (!g->closed && g->run == run) {
    // A movie that cannot be written any further ends the recording; what it holds
    // is finished into a playable movie.
    if (g->record_error) {
      result = g->record_error;
      movie::note_error(result);
      stop_run(*g);
    } else if (stopAtLimit) {
      if (ComponentResult e = stop_run(*g)) result = e;
    }
  }
  return result;
}

ComponentResult SGGetTimeRemaining(SeqGrabComponent s, int32_t* ticksLeft) {
  PLATFORM_ENTER(ComponentResult, "SGGetTimeRemaining", v(s), v(ticksLeft));
  FIND_GRABBER();
  if (!ticksLeft) return paramErr;
  int64_t ticks = INT32_MAX;
  int64_t rate = 0;
  for (auto& c : g->channels)
    if (c->usage & seqGrabRecordUsage) rate += data_rate(*c);
  if (rate > 0) ticks = std::min<int64_t>(ticks, mul_div(storage_space(), 60, rate));
  if (g->max_record_ticks) {
    int64_t used = g->mode == Mode::Record ? int64_t(g->run_elapsed_us(now_us()) * 60 / 1000000) : 0;
    ticks = std::min<int64_t>(ticks, std::max<int64_t>(0, int64_t(g->max_record_ticks) - used));
  }
  *ticksLeft = static_cast<int32_t>(ticks);
  return noErr;
}

ComponentResult SGGetStorageSpaceRemaining(SeqGrabComponent s, uint32_t* bytes) {
  PLATFORM_ENTER(ComponentResult, "SGGetStorageSpaceRemaining", v(s), v(bytes));
  FIND_GRABBER();
  if (!bytes) return paramErr;
  *bytes = static_cast<uint32_t>(std::min<int64_t>(storage_space(), UINT32_MAX));
  return noErr;
}

ComponentResult SGGetStorageSpaceRemaining64(SeqGrabComponent s, int64_t* bytes) {
  PLATFORM_ENTER(ComponentResult, "SGGetStorageSpaceRemaining64", v(s), v(bytes));
  FIND_GRABBER();
  if (!bytes) return paramErr;
  *bytes = storage_space();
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

namespace capvox::platform::movie {
int64_t scripted_storage() { return capture::g_storage_override; }
}  // namespace capvox::platform::movie

namespace capvox::platform::testing {
void set_storage_space(int64_t bytes) { capture::g_storage_override = bytes; }
CaptureCounters capture_counters() { return capture::counters(); }
}  // namespace capvox::platform::testing
