// capvox-serve's grabber, on the host's main thread: the preview, the changes the
// page asks for, recording, and the state the page shows.
#pragma once

#include "../capture_devices.h"
#include "frames.h"
#include "hub.h"

#include <capvox/host.h>
#include <platform/capture.h>

#include <chrono>
#include <string>
#include <vector>

namespace serve {

class Camera {
 public:
  Camera(capvox::host::Runtime& rt, const capvox::host::Object& grabber, Frames& frames, Hub& hub,
         std::string folder, int width, int height, std::string run, bool pass_through);
  // Starts the preview with the microphone and its meter when there is one. False
  // with the reason printed.
  bool Start();
  // Carries out the changes asked for since the last call, and publishes the state
  // when it is due (or `force`).
  void Serve(bool force = false);
  // Before the grabber closes: a recording going on is finished, and the pages are
  // told that the server stops and what became of it.
  void Finish();
  bool StateDue() const;

 private:
  void OnFrame();
  // The channel's compressed frame, just before NewFrame: a JPEG at the stream's size
  // is kept to be sent as it is.
  static void Watch(SGChannel c, const uint8_t* data, int32_t size, OSType codec, int16_t width, int16_t height,
                    TimeValue time, void* self);
  void WatchChannel();
  Reply Handle(Command& c);
  // `codec`: "jpeg" (the default) or "h264", with AAC sound.
  Reply Record(const std::string& codec);
  Reply StopRecording();
  Reply SelectDevice(const std::string& index);
  Reply SelectInput(const std::string& index);
  Reply SetControl(const std::map<std::string, std::string>& args);
  void Refresh();
  std::string State();
  int32_t LastError();
  bool Preview();

  capvox::host::Runtime& rt_;
  capvox::host::Object g_;
  Frames& frames_;
  Hub& hub_;
  const std::string folder_;
  const int width_, height_;
  using Clock = std::chrono::steady_clock;

  int64_t frames_seen_ = 0;
  double fps_ = 0, average_ = 0;
  std::vector<uint32_t> pixels_;
  const bool pass_through_;
  int32_t watched_ = 0;         // the channel watched for its JPEGs
  std::vector<uint8_t> jpeg_;   // the frame coming, when it is one to send as it is
  bool have_jpeg_ = false;
  int64_t passed_ = 0;          // frames sent as the camera gave them
  bool sound_ = false;
  bool meter_ = true;  // the sound level meter
  std::vector<std::string> devices_, inputs_;
  int device_ = -1, input_ = -1;
  Clock::time_point listed_, published_;
  std::string recording_, recording_path_;  // empty: not recording
  Clock::time_point recording_since_;
  void Say(const std::string& message);
  // Ends the recording after Stop: listed when it plays, a stub removed.
  std::string Ended(double seconds);
  struct Done {
    std::string name;
    int64_t bytes;
    double seconds;
  };
  std::vector<Done> done_;
  // What happened by itself (a recording that stopped), for every page open: a new
  // number each time, so that a page shows each once, a repeated one too.
  int64_t message_id_ = 0;
  std::string message_;
  const std::string run_;
  Clock::time_point last_frame_;
  // Since the camera in use was chosen: a camera lost after it is named on the page.
  capture_devices::DeviceLogMark chosen_ = capture_devices::MarkDeviceLog();
  // Set by Finish: the last state says the server stops, with the recording it ended.
  bool stopping_ = false;
  std::string finished_;
  bool finished_kept_ = false;
};

}  // namespace serve
