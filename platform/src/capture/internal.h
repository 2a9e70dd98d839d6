// State shared by the capture sources: component instances, grabbers, channels.
//
// The capture platform runs on one thread (the host's main thread); data procedures
// are called synchronously from SGIdle and may call back into every routine here.
#pragma once

#include "../private.h"

#include "capture/devices/backend.h"
#include "capture/devices/counters.h"
#include "capture/devices/sources.h"
#include "capture/format/convert.h"
#include "capture/format/jpeg.h"
#include "capture/format/scale.h"
#include "encode/aac.h"
#include "encode/h264.h"
#include "id_table.h"

#include <platform/capture.h>
#include <platform/dialogs.h>
#include <platform/movies.h>

#include <string>

#include <memory>
#include <vector>

namespace capvox::platform::movie {
class Recorder;
}

namespace capvox::platform::capture {

struct Grabber;
struct Channel;

enum class Mode { Idle, Preview, Record };

// A component instance: a sequence grabber or a video digitizer.
struct Instance {
  enum Type { SequenceGrabber, Digitizer } type;
  uint32_t id = 0;
  uint32_t component = 0;
  std::shared_ptr<Grabber> grabber;       // SequenceGrabber
  std::shared_ptr<VideoSource> device;    // Digitizer
  uint32_t owner_channel = 0;             // Digitizer opened by a channel
};

// JPEG quality a run starts at; lowered to meet a requested data rate, and never
// raised above it.
constexpr int kJpegQuality = 75;

// What one run of the grabber holds of a channel: where it is, what it counted, the
// device it streams. start_run makes it fresh at once (one assignment), so that no
// field can be left over from the run before; it stays as the run left it until the
// next start, for the counts asked after a stop.
struct ChannelRun {
  bool streaming = false;  // the channel's device was started for this run
  int64_t delivered = 0;   // frames or blocks taken from the device this run
  // Video: where the schedule at the current rate begins (a rate set while running
  // starts a new schedule at the last frame delivered, so times keep increasing).
  int64_t base_frames = 0;  // frames delivered before it
  uint64_t base_us = 0;     // run time of that frame
  int64_t base_time = 0;    // its time value
  int64_t last_time = 0;         // time value of the last frame handed over
  int64_t last_capture_us = -1;  // live cameras: capture time of that frame
  int64_t next_due_us = 0;       // live cameras: when the next frame is due at the rate
  int quality = kJpegQuality;    // JPEG quality; lowered to meet a requested data rate
  // Size of the frames the data procedure gets where it is not the bounds' (frames
  // passed on at the device's size); 0: the bounds'.
  int16_t frame_width = 0, frame_height = 0;
  int64_t dropped = 0;           // frames a clocked device lost this run (its queue was full)
  int64_t lost = 0;              // frames a live camera lost this run (by its sequence)
  int64_t unencoded = 0;         // frames the encoder had no room for this run: not in the movie
  int64_t thinned = 0;           // frames left out this run to keep the channel's rate
  int64_t damaged = 0;           // frames the device gave this run that were not whole images, skipped
  uint64_t holes_from_us = 0;    // platform time holes are counted from: the run's start or resumption
  int64_t last_arrival_us = -1;  // live cameras: capture time of the last frame that came
  int64_t holes_us = 0, longest_hole_us = 0;  // stretches of kHoleUs or more without frames
  int64_t movie_frames = 0;      // frames of this run in the movie
  int64_t last_movie_time = 0;   // the last one's time in the movie's video time scale

  // Sound.
  int64_t sound_origin = 0;  // the device frame the run began at (a shared device's)
  int sound_in_movie = 0;    // frames of the next block already in the movie
  // A microphone on a clock of its own drifts from the platform clock. Its rate is
  // measured against the platform clock, and each block takes the device frames that
  // belong to its stretch of the capture clock, resampled to the channel's rate.
  struct SoundClock {
    int64_t planned = 0;      // the block whose span `start` and `step` give (0: none)
    double start = 0;         // device frame at which that block begins
    double step = 0;          // device frames per channel frame within it
    double next = 0;          // where the block after it begins
    // Where the run's frames lie on the capture clock: frames captured by platform time
    // anchor_t. The device's start gives the first (anchor_t; -1: none), the first
    // block is placed from it, and it holds for the run, so the offset never moves.
    int64_t anchor_s = 0, anchor_t = -1;
    int64_t s0 = -1, t0 = 0;  // the first second's least late point, for the rate
    double rate = 0;          // frames per second of the line from the anchor; 0 until it is known
    int64_t last_point_t = -1;  // when the device's clock was last read
    double measured = 0;      // the device's rate measured; 0 until ten seconds after t0
    // The point least late of the second of clock points being gathered (window_at:
    // when it began, -1: none begun).
    int64_t window_at = -1, window_s = 0, window_t = 0;
    double window_ahead = 0;
    bool placed = false;  // the first second's points are in
  } sound_clock;
};

// A recording's encoders ("avc1" frames, "mp4a" sound) and where they are: opened
// fresh by the recording before its run starts (open_encoders), closed when it ends.
struct ChannelEncoders {
  std::unique_ptr<encode::H264Encoder> h264;
  int64_t h264_largest = 0;    // bytes of the largest frame so far
  bool h264_key_owed = false;  // a key frame asked for was dropped: the next is one
  std::unique_ptr<encode::AacEncoder> aac;
  int64_t aac_time = -1;  // the next packet's time, in the track's scale
};

// A channel, its fields by how long they last: what it is and what was opened for it;
// what host code set, kept from run to run; what it learnt of its frames; its reused
// buffers; and its recording's and its run's state, each made fresh at once where it
// begins.
struct Channel {
  uint32_t id = 0;
  OSType type = 0;
  std::weak_ptr<Grabber> grabber;
  bool disposed = false;
  std::shared_ptr<VideoSource> camera;
  uint32_t digitizer = 0;  // instance opened on the camera
  std::shared_ptr<SoundSource> microphone;
  uint32_t driver = 0;  // sound input driver, opened on first request

  // What host code set (settings_items.cpp saves and applies most of it).
  int32_t usage = 0;
  int32_t play_flags = 0;
  Rect bounds{0, 0, 240, 320};
  // The bounds were set (SGSetChannelBounds, settings). Until then, frames that only a
  // data procedure sees go on at the device's size whatever their shape, for it to
  // scale into its own buffer.
  bool bounds_asked = false;
  uint32_t output = 0;  // SGSetChannelOutput; 0: the data output file
  // Video.
  Rect video_rect{};             // part of the source that is captured
  int32_t fit = kCapvoxFitBars;  // how the rectangle fills bounds of another aspect
  // "avc1": the movie's frames, encoded while recording; the data procedure and the
  // preview get the frames as under "jpeg" (frame_codec).
  OSType compressor = FourCC("jpeg");
  int32_t requested_rate = 0;  // bytes per second, 0 = no limit
  int32_t max_frames = -1;     // per run, -1 = no limit
  Fixed frame_rate = 15 << 16; // 0 = as fast as the device
  bool rate_asked = false;     // frame_rate was set; until then it is the device's
  CapvoxFrameWatcherProc watcher = nullptr;  // CapvoxSetChannelFrameWatcher
  void* watcher_refcon = nullptr;
  // Sound.
  int16_t volume = 0x0100;  // 8.8, the monitor level; captured samples are never scaled
  std::vector<uint32_t> extra_rates;  // unsigned 16.16: 44100 Hz and up do not fit a Fixed
  uint32_t sound_rate = 0;            // unsigned 16.16; 0: the device's own
  int16_t sample_size = 16;
  int16_t num_channels = 1;
  // "mp4a": the movie's sound, AAC encoded while recording from the 16-bit PCM the
  // data procedure gets (sound_codec).
  OSType compression = FourCC("sowt");
  int32_t chunk_seconds = 6554;  // 16.16: a block of 0.1 s

  // What it learnt of its frames, kept across runs.
  // The sample description was read outside the data procedure: its reader expects
  // frames of the bounds' size, so they are converted to it from then on. Read inside,
  // it describes the frame being handed over, whatever its size.
  bool bounds_promised = false;
  bool in_data_proc = false;  // a frame is being handed to the data procedure
  int64_t last_frame_bytes = 0;  // the last frame's, for the data rate

  // Buffers used frame after frame, kept for their memory.
  std::vector<uint8_t> source, scaled, encoded;
  std::vector<encode::H264Frame> h264_frames;
  std::vector<int16_t> samples;      // as the device gave them
  std::vector<int16_t> resampled;
  std::vector<uint8_t> sound_bytes;  // the block as delivered
  std::vector<encode::AacPacket> aac_packets;

  ChannelEncoders encoders;  // the recording's (record_encoded.cpp)
  ChannelRun run;            // the run's (run_control.cpp)

  TimeScale time_scale() const;
  bool is_video() const { return type == VideoMediaType; }
};

// A camera that gave no frame for this long has stopped (microseconds).
constexpr int64_t kHoleUs = 1000000;

struct Grabber {
  uint32_t instance = 0;
  bool initialized = false;
  bool closed = false;  // CloseComponent ran; freed when the last idle call unwinds
  Mode mode = Mode::Idle;
  uint8_t paused = 0;
  bool prepared_preview = false, prepared_record = false;
  std::vector<std::shared_ptr<Channel>> channels;
  CGrafPtr port = nullptr;
  GDHandle device = nullptr;
  SGDataProcPtr proc = nullptr;
  intptr_t refcon = 0;
  bool has_data_ref = false;
  OSType data_ref_type = 0;
  int32_t where_flags = 0;
  uint32_t max_record_ticks = 0;  // 0 = no limit

  // Recording to a movie (platform/movies.h).
  bool has_data_output = false;
  FSSpec data_output{};
  std::string data_output_path;
  int32_t data_output_flags = 0;
  bool data_output_spent = false;  // a recording has used it
  std::vector<uint32_t> outputs;  // made on this grabber
  std::unique_ptr<movie::Recorder> recorder;
  Movie movie = nullptr;
  ComponentResult record_error = 0;  // why the running recording ended

  uint32_t run = 0;  // increments at every start and stop
  uint64_t run_start_us = 0;
  uint64_t paused_since_us = 0;
  uint64_t paused_total_us = 0;
  int idle_depth = 0;
  std::vector<std::shared_ptr<Channel>> idling;  // channels of the running idle call

  ~Grabber();
  uint64_t run_elapsed_us(uint64_t now) const;
};

// Tables of opaque values.
Table<Instance>& instances();
Table<Channel>& channels();

// Component registry: it follows the device lists (on_devices_changed, devices/sources.h).
uint32_t sequence_grabber_component();

// Closing: grabbers close their channels; a channel closes its digitizer.
void dispose_channel(Grabber& g, const std::shared_ptr<Channel>& c);
// Closing a grabber answers the error of finishing its movie; it closes all the same.
[[nodiscard]] ComponentResult close_grabber(Instance& inst);

// The channel's grabber, unless it is gone or closed (badSGChannel).
ComponentResult grabber_of_channel(const Channel& c, std::shared_ptr<Grabber>& g);
bool grabber_running(const Channel& c);
int64_t channel_data_rate(const Channel& c);
// Sets a video channel's frame rate; while running, the schedule goes on from the last
// frame delivered at the new rate.
void set_frame_rate(Channel& c, Fixed rate);
// The rate a channel starts at on a device: its own (see VideoSource::own_rate), else
// 15 frames a second.
Fixed device_rate(const VideoSource& camera);
// A video frame's duration at the channel's effective rate, in its time scale.
// Video tracks of movies: fine enough for the capture times of any camera, and a
// whole number of ticks per frame at every common rate (30000/1001 is 3003).
constexpr TimeScale kMovieVideoTimeScale = 90000;
// A video frame's duration at the channel's rate, in kMovieVideoTimeScale.
int64_t movie_frame_duration(const Channel& c);

// Recording: starts a movie for a run, finishes it (a second call does nothing),
// disposes the grabber's outputs.
[[nodiscard]] ComponentResult start_recording(Grabber& g);
[[nodiscard]] ComponentResult finish_recording(Grabber& g);
void dispose_outputs(Grabber& g);

// A new channel of the type on its kind's first device, in the tables but not yet in
// the grabber's list.
ComponentResult new_channel(const std::shared_ptr<Grabber>& g, OSType channelType, std::shared_ptr<Channel>& out);
// The open grabber of a component instance; initialised too unless needInitialized is
// false (SGInitialize, which makes it so).
ComponentResult grabber_of_instance(SeqGrabComponent s, std::shared_ptr<Grabber>& g, bool needInitialized = true);
// A live channel of grabber g.
ComponentResult find_channel_of(const std::shared_ptr<Grabber>& g, SGChannel id, std::shared_ptr<Channel>& c);
// Declares g as the grabber of instance s, or returns the lookup's error.
#define FIND_GRABBER(...)       \
  std::shared_ptr<Grabber> g; \
  if (ComponentResult e_ = grabber_of_instance(s, g __VA_OPT__(, ) __VA_ARGS__)) return e_
// Whether an exclusive camera streams for a grabber other than `g` (a real camera
// serves one at a time); busy_answer says so in the device log and gives the error.
bool camera_busy(const Grabber& g, const VideoSource& camera);
OSErr busy_answer(const VideoSource& camera);
// A run begins and ends (run_control.cpp): the one start and the one stop, which
// SGStart*, SGStop, the idle and settings all call. Neither does anything for an idle
// grabber or Mode::Idle. A start that fails leaves the grabber idle, its devices
// stopped and its channels' run records fresh, and answers why; a stop answers the
// error of finishing the movie being made. These and the routines that can fail
// within a run are [[nodiscard]]: a caller passes the result on, or says why not.
[[nodiscard]] OSErr start_run(Grabber& g, Mode mode);
[[nodiscard]] ComponentResult stop_run(Grabber& g);

// Sound input (sound_input.cpp): the rate blocks are captured at (whole hertz), frames
// per block, bytes per frame as delivered.
int sound_hz(const Channel& c);
int sound_block_frames(const Channel& c);
int sound_frame_bytes(const Channel& c);
bool sound_block_ready(Channel& c);
// Captures block k (from 1) of the run, converted to the channel's format.
[[nodiscard]] OSErr capture_sound_block(Channel& c, int64_t k, const uint8_t** data, size_t* size, int64_t* time,
                                        int frames = 0);
// How many of `wanted` frames of the channel's next block the device has now (a
// run's last block is cut where the run ends).
int sound_frames_ready(Channel& c, int wanted);
void close_sound_driver(Channel& c);
// Measures the level meter one last time before the channel's device stops, so that
// a stopped meter shows the run's last moment.
void hold_sound_levels(Channel& c);
// Whether the parameters are ones a sound channel takes.
bool valid_sound_rate(const Channel& c, uint32_t rate, const std::vector<uint32_t>& extra);
bool valid_sound_format(int16_t sampleSize, int16_t numChannels, OSType compression);
bool valid_chunk(int32_t seconds);

// Image descriptions of a video channel's frames.
void fill_image_description(const Channel& c, ImageDescription* d);

// Encoding the frames a grabber produces ("jpeg", "raw ", "2vuy", "yuvs"). Source pixels are
// bytes A, R, G, B. Returns noErr or the error; `out` is resized as needed.
bool known_compressor(OSType type);
bool known_decompressor(OSType type);
// What the data procedure gets of a channel's frames: its compressor's, but JPEG for
// one whose frames are encoded for the movie alone ("avc1").
inline OSType frame_codec(const Channel& c) { return c.compressor == FourCC("avc1") ? FourCC("jpeg") : c.compressor; }
// And of its sound: little-endian 16-bit PCM for AAC ("mp4a").
inline OSType sound_codec(const Channel& c) { return c.compression == FourCC("mp4a") ? FourCC("sowt") : c.compression; }
// "avc1" and "mp4a" recording (record_encoded.cpp): the encoders of a recording's
// channels, opened before its tracks are described; their finished frames into the
// movie; a block of sound into the AAC encoder and its packets into the movie; the
// rest at the recording's end.
[[nodiscard]] OSErr open_encoders(Grabber& g);
void submit_h264(Grabber& g, Channel& c, const uint8_t* pixels, int rowBytes, int64_t time);
// A camera's JPEG of the channel's size and rectangle goes to the encoder as it decodes.
bool jpeg_direct(const Channel& c, const RawFrame& f);
[[nodiscard]] OSErr submit_h264_jpeg(Grabber& g, Channel& c, const RawFrame& f, int64_t time);
[[nodiscard]] OSErr write_encoded(Grabber& g, Channel& c);
[[nodiscard]] OSErr write_aac(Grabber& g, Channel& c, const uint8_t* pcm, uint32_t frames, int64_t time);
void finish_encoders(Grabber& g);
OSErr encode_frame(OSType type, const uint8_t* argb, int width, int height, int rowBytes, int quality,
                   std::vector<uint8_t>& out);

}  // namespace capvox::platform::capture
