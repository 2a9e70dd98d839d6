// capvox-view's window: the live picture, the device, input, mode and sound menus,
// the image controls, the level meter, record and snapshot, and the status line. It
// runs on the main thread, in GTK's loop, which fires the grabber's timer too.
#pragma once

#include "../capture_devices.h"
#include "modes.h"

#include <capvox/desktop.h>
#include <capvox/host.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace view {

struct Config {
  int width = 0, height = 0;  // the frame buffer; 0: the camera's own size
  std::string folder;         // recordings and snapshots
  bool settings = false;      // open the video settings dialog once the preview runs
};

class Viewer {
 public:
  Viewer(capvox::host::desktop::Desktop& desktop, const capvox::host::Object& grabber, Config config);
  ~Viewer();
  // Makes the window and starts the preview, on the frame buffer the grabber was
  // opened with (capture_grabber::Open). False with the reason printed.
  bool Start(int width, int height);
  // A recording going on is finished; the window goes.
  void Finish();

  // Frames that reached NewFrame so far.
  int64_t frames() const { return frames_; }

  // What the shortcuts and buttons do.
  void ToggleRecord();
  void Snapshot();
  void ToggleFullscreen();
  void LeaveFullscreen();
  void Quit();
  void VideoSettings();
  void SoundSettings();

 private:
  capvox::host::Runtime& rt() const;
  int32_t LastError() const;
  void OnFrame();
  bool Preview();
  bool Restart(int width, int height);
  void Refresh(bool force);
  void FillControls();
  void ShowStatus();
  void Message(const std::string& text);
  // The movie is finished; the preview goes on when `resume`.
  void StopRecording(bool resume);
  std::string FreeName(const char* extension) const;
  void Build();

  // Menu handlers (index chosen).
  void SelectDevice(int i);
  void SelectInput(int i);
  void SelectMode(int i);
  void SelectSoundDevice(int i);
  void ControlChanged(int i);
  void ResetControls();

  capvox::host::desktop::Desktop& desktop_;
  capvox::host::Object g_;
  Config config_;
  capvox::host::desktop::Canvas* canvas_ = nullptr;

  GtkWindow* window_ = nullptr;
  GtkWidget* device_ = nullptr;
  GtkWidget* input_ = nullptr;
  GtkWidget* mode_ = nullptr;
  GtkWidget* sound_device_ = nullptr;
  GtkWidget* meter_ = nullptr;
  GtkWidget* sound_box_ = nullptr;
  GtkWidget* record_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* message_ = nullptr;
  GtkWidget* side_ = nullptr;  // the controls beside the picture
  GtkWidget* bar_ = nullptr;   // the status line
  std::vector<GtkWidget*> sliders_;
  unsigned tick_ = 0;  // the GLib source of the status line
  bool updating_ = false;  // menus and sliders being filled: their handlers ignore it
  bool fullscreen_ = false;

  int width_ = 0, height_ = 0;
  bool sound_ = false;
  int64_t frames_ = 0;
  std::vector<std::string> devices_, inputs_, sound_devices_;
  std::vector<Mode> modes_;
  std::string modes_of_;  // the device the modes were read for
  std::chrono::steady_clock::time_point listed_;
  capture_devices::DeviceLogMark log_;  // device messages and losses shown up to here

  std::string recording_;  // the movie's path; empty: not recording
  std::chrono::steady_clock::time_point recording_since_;
};

}  // namespace view
