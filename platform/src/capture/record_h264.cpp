// "avc1" recordings: each recording channel gets an H.264 encoder for the run, whose
// finished frames go into the movie as they come, with their sync flags.
#include "capture/pipeline.h"

#include "movie/recorder.h"

namespace capvox::platform::capture {

OSErr open_h264(Grabber& g) {
  for (auto& c : g.channels) {
    c->h264.reset();
    if (c->disposed || !c->is_video() || !(c->usage & seqGrabRecordUsage) || c->compressor != FourCC("avc1")) continue;
    encode::H264Settings s;
    s.width = width_of(c->bounds), s.height = height_of(c->bounds);
    s.time_scale = kMovieVideoTimeScale;
    s.frame_duration = std::max<int64_t>(1, movie_frame_duration(*c));
    s.bytes_per_second = c->requested_rate;
    c->h264 = encode::H264Encoder::open(s);
    // The library takes whole 4:2:0 pictures: an odd side cannot be encoded.
    if (!c->h264) return s.width % 2 || s.height % 2 ? OSErr(paramErr) : OSErr(codecErr);
  }
  return noErr;
}

OSErr write_h264(Grabber& g, Channel& c) {
  if (!c.h264 || !g.recorder) return noErr;
  c.h264_frames.clear();
  c.h264->take(c.h264_frames);
  for (const encode::H264Frame& f : c.h264_frames) {
    c.last_frame_bytes = int64_t(f.data.size());
    if (OSErr e = g.recorder->write(c.id, f.data.data(), uint32_t(f.data.size()), f.time, 1, f.key, f.composition))
      return e;
  }
  return noErr;
}

// The frames still in the encoders go in before the movie is finished; a recording
// that ended in an error takes none of them.
void finish_h264(Grabber& g) {
  for (auto& c : g.channels) {
    if (!c->h264) continue;
    if (g.recorder && !g.record_error) {
      c->h264_frames.clear();
      c->h264->finish(c->h264_frames);
      for (const encode::H264Frame& f : c->h264_frames)
        if (OSErr e = g.recorder->write(c->id, f.data.data(), uint32_t(f.data.size()), f.time, 1, f.key, f.composition)) {
          g.record_error = e;
          break;
        }
    }
    c->h264.reset();
    c->h264_frames.clear();
  }
}

}  // namespace capvox::platform::capture
