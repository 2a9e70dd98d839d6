// "avc1" and "mp4a" recordings: each recording channel gets an H.264 or AAC encoder for
// the run, whose finished frames and packets go into the movie as they come.
#include "capture/pipeline.h"

#include "movie/recorder.h"

namespace capvox::platform::capture {

OSErr open_encoders(Grabber& g) {
  for (auto& c : g.channels) {
    c->encoders = ChannelEncoders{};
    if (c->disposed || !(c->usage & seqGrabRecordUsage)) continue;
    if (!c->is_video() && c->compression == FourCC("mp4a")) {
      c->encoders.aac = encode::AacEncoder::open(sound_hz(*c), c->num_channels);
      if (!c->encoders.aac) return codecErr;
      continue;
    }
    if (c->disposed || !c->is_video() || !(c->usage & seqGrabRecordUsage) || c->compressor != FourCC("avc1")) continue;
    encode::H264Settings s;
    s.width = width_of(c->bounds), s.height = height_of(c->bounds);
    s.time_scale = kMovieVideoTimeScale;
    s.frame_duration = std::max<int64_t>(1, movie_frame_duration(*c));
    s.bytes_per_second = c->requested_rate;
    c->encoders.h264 = encode::H264Encoder::open(s);
    // The library takes whole 4:2:0 pictures: an odd side cannot be encoded.
    if (!c->encoders.h264) return s.width % 2 || s.height % 2 ? OSErr(paramErr) : OSErr(codecErr);
  }
  return noErr;
}

// A frame for the encoder. Near the end of a segment the frame is made a key frame,
// and the movie starts the next segment with it: frames still queued before it, at
// most the largest so far each, must fit in this one. A frame the queue has no room
// for is lost to the movie alone, and counted.
namespace {

bool key_due(Grabber& g, Channel& c) {
  bool key = c.encoders.h264_key_owed;
  if (!key && !g.recorder->file_change_pending(c.id)) {
    const int64_t room = g.recorder->room(c.id);
    const int64_t margin = 4 * std::max<int64_t>(c.encoders.h264_largest, 8192) + 16384;
    if (room != INT64_MAX && room < margin) {
      key = true;
      g.recorder->next_file_at_sync(c.id);
    }
  }
  return key;
}

// The key frame the segment waits for comes with the next frame taken.
void taken(Channel& c, bool key, bool taken) {
  c.encoders.h264_key_owed = key && !taken;
  if (!taken) ++c.run.unencoded, ++counters().frames_dropped;
}

}  // namespace

void submit_h264(Grabber& g, Channel& c, const uint8_t* pixels, int rowBytes, int64_t time) {
  const bool key = key_due(g, c);
  taken(c, key, c.encoders.h264->submit(pixels, rowBytes, time, key));
}

OSErr submit_h264_jpeg(Grabber& g, Channel& c, const RawFrame& f, int64_t time) {
  const bool key = key_due(g, c);
  bool in = false;
  const OSErr e = c.encoders.h264->submit_jpeg(f.data, f.size, time, key, &in);
  if (e) c.encoders.h264_key_owed = key;  // no drop: a frame that does not decode is counted as damaged
  else taken(c, key, in);
  return e;
}

bool jpeg_direct(const Channel& c, const RawFrame& f) {
  const Rect& r = c.video_rect;
  return f.type == FourCC("jpeg") && f.width == width_of(c.bounds) && f.height == height_of(c.bounds) && r.top == 0 &&
         r.left == 0 && width_of(r) == f.width && height_of(r) == f.height;
}

OSErr write_encoded(Grabber& g, Channel& c) {
  if (!c.encoders.h264 || !g.recorder) return noErr;
  c.h264_frames.clear();
  c.encoders.h264->take(c.h264_frames);
  for (const encode::H264Frame& f : c.h264_frames) {
    c.last_frame_bytes = int64_t(f.data.size());
    c.encoders.h264_largest = std::max(c.encoders.h264_largest, c.last_frame_bytes);
    if (OSErr e = g.recorder->write(c.id, f.data.data(), uint32_t(f.data.size()), f.time, 1, f.key, f.composition))
      return e;
  }
  return noErr;
}

// Packets a sound frame count each, the first at the block's time: the packets follow
// one another without gaps, as the blocks do.
OSErr write_packets(Grabber& g, Channel& c) {
  for (const encode::AacPacket& p : c.aac_packets) {
    if (OSErr e = g.recorder->write(c.id, p.data.data(), uint32_t(p.data.size()), c.encoders.aac_time, p.frames))
      return e;
    c.encoders.aac_time += p.frames;
  }
  c.aac_packets.clear();
  return noErr;
}

OSErr write_aac(Grabber& g, Channel& c, const uint8_t* pcm, uint32_t frames, int64_t time) {
  if (c.encoders.aac_time < 0) c.encoders.aac_time = time;
  c.aac_packets.clear();
  if (!c.encoders.aac->add(pcm, int(frames), c.aac_packets)) return codecErr;
  return write_packets(g, c);
}

// The frames still in the encoders go in before the movie is finished; a recording
// that ended in an error takes none of them.
void finish_encoders(Grabber& g) {
  for (auto& c : g.channels) {
    if (c->encoders.aac) {
      c->aac_packets.clear();
      if (g.recorder && !g.record_error && c->encoders.aac_time >= 0 && c->encoders.aac->finish(c->aac_packets))
        if (OSErr e = write_packets(g, *c)) g.record_error = e;
      c->encoders.aac.reset();
      c->aac_packets.clear();
    }
    if (!c->encoders.h264) continue;
    if (g.recorder && !g.record_error) {
      c->h264_frames.clear();
      c->encoders.h264->finish(c->h264_frames);
      for (const encode::H264Frame& f : c->h264_frames)
        if (OSErr e = g.recorder->write(c->id, f.data.data(), uint32_t(f.data.size()), f.time, 1, f.key, f.composition)) {
          g.record_error = e;
          break;
        }
    }
    c->encoders.h264.reset();
    c->h264_frames.clear();
  }
}

}  // namespace capvox::platform::capture
