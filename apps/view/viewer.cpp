// The window and what its controls do, all through the plug-in's properties and
// methods as host code uses them.
#include "viewer.h"

#include "../capture_devices.h"
#include "../capture_grabber.h"

#include <platform/camera_modes.h>
#include <platform/movies.h>

#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace view {

using capvox::host::Object;
using capvox::host::Value;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The image controls as sliders, each with the property of the digitizer's default.
struct Control {
  const char* label;  // with its mnemonic: Alt and the letter focus the slider
  const char* property;
  const char* default_property;
};
constexpr Control kControls[] = {
    {"_Brightness", "VideoBrightness", "VideoDefaultBrightness"},
    {"_Contrast", "VideoContrast", "VideoDefaultContrast"},
    {"H_ue", "VideoHue", "VideoDefaultHue"},
    {"Sa_turation", "VideoSaturation", "VideoDefaultSaturation"},
    {"S_harpness", "VideoSharpness", "VideoDefaultSharpness"},
    {"_White level", "VideoWhiteLevel", "VideoDefaultWhiteLevel"},
    {"B_lack level", "VideoBlackLevel", "VideoDefaultBlackLevel"},
};

// Sizes offered for a camera of one fixed mode: the frame buffer is scaled to them.
constexpr int kSizes[][2] = {{320, 240}, {640, 480}, {640, 360}, {1280, 720}, {1920, 1080}};

constexpr auto kListEvery = std::chrono::seconds(2);
// Room the controls beside the picture and the bars above and below it take.
constexpr int kSideWidth = 380, kChromeHeight = 110;
constexpr guint kStatusEveryMs = 250;

GtkWidget* Heading(const char* text) {
  GtkWidget* l = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<b>%s</b>", text);
  gtk_label_set_markup(GTK_LABEL(l), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_widget_set_margin_top(l, 8);
  return l;
}

GtkWidget* Labelled(GtkWidget* box, const char* mnemonic, GtkWidget* w) {
  GtkWidget* l = gtk_label_new_with_mnemonic(mnemonic);
  gtk_label_set_mnemonic_widget(GTK_LABEL(l), w);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_box_append(GTK_BOX(box), l);
  gtk_box_append(GTK_BOX(box), w);
  return w;
}

// Replaces a menu's entries, keeping the selection at `selected` (none for -1).
void SetItems(GtkWidget* drop_down, const std::vector<std::string>& items, int selected) {
  GtkStringList* list = gtk_string_list_new(nullptr);
  for (auto& s : items) gtk_string_list_append(list, s.c_str());
  gtk_drop_down_set_model(GTK_DROP_DOWN(drop_down), G_LIST_MODEL(list));
  g_object_unref(list);
  gtk_drop_down_set_selected(GTK_DROP_DOWN(drop_down),
                             selected >= 0 && selected < int(items.size()) ? guint(selected) : GTK_INVALID_LIST_POSITION);
}

int Selected(GtkWidget* drop_down) {
  const guint i = gtk_drop_down_get_selected(GTK_DROP_DOWN(drop_down));
  return i == GTK_INVALID_LIST_POSITION ? -1 : int(i);
}

std::string Bytes(double n) {
  char b[32];
  if (n >= 1e9) std::snprintf(b, sizeof b, "%.2f GB", n / 1e9);
  else if (n >= 1e6) std::snprintf(b, sizeof b, "%.1f MB", n / 1e6);
  else std::snprintf(b, sizeof b, "%.0f kB", n / 1e3);
  return b;
}

// Signal handlers reach the viewer through these.
template <void (Viewer::*F)()>
void Clicked(GtkButton*, gpointer p) {
  (static_cast<Viewer*>(p)->*F)();
}
template <void (Viewer::*F)()>
gboolean Shortcut(GtkWidget*, GVariant*, gpointer p) {
  (static_cast<Viewer*>(p)->*F)();
  return TRUE;
}

}  // namespace

Viewer::Viewer(capvox::host::desktop::Desktop& desktop, const Object& grabber, Config config)
    : desktop_(desktop), g_(grabber), config_(std::move(config)) {}

Viewer::~Viewer() { Finish(); }

capvox::host::Runtime& Viewer::rt() const { return desktop_.runtime(); }

int32_t Viewer::LastError() const { return std::get<int32_t>(rt().get(g_, "LastError")); }

bool Viewer::Preview() {
  std::vector<Value> none;
  rt().call(g_, "StartPreview", none);
  if (LastError() != 0) return false;
  if (sound_) rt().set(g_, "SoundLevelMeterEnabled", true);
  return true;
}

// A new frame buffer size: the preview stops, the buffer is made again, the preview goes on.
bool Viewer::Restart(int width, int height) {
  std::vector<Value> none;
  rt().call(g_, "Stop", none);
  std::vector<Value> size{width, height};
  if (!std::get<bool>(rt().call(g_, "InitFrameBuffer", size))) {
    Message("no frame buffer of " + std::to_string(width) + "x" + std::to_string(height));
    Preview();
    return false;
  }
  width_ = width;
  height_ = height;
  if (!Preview()) {
    Message("the preview did not start again (error " + std::to_string(LastError()) + ")");
    return false;
  }
  return true;
}

bool Viewer::Start(int width, int height) {
  sound_ = std::get<int32_t>(rt().get(g_, "AudioChannelHandle")) != 0;
  width_ = width;
  height_ = height;
  log_ = capture_devices::MarkDeviceLog();
  Build();
  rt().on_event(g_, "NewFrame", [this] { OnFrame(); });
  if (!Preview()) {
    std::fprintf(stderr, "capvox-view: starting the preview failed (error %d)\n", LastError());
    return false;
  }
  capture_devices::PrintMode(rt(), g_);
  Refresh(true);
  gtk_window_present(window_);
  if (config_.settings) VideoSettings();
  return true;
}

void Viewer::Build() {
  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window_, "Capvox View");
  desktop_.set_dialog_parent(window_);

  GtkWidget* header = gtk_header_bar_new();
  gtk_window_set_titlebar(window_, header);
  record_ = gtk_button_new_with_mnemonic("_Record");
  gtk_widget_set_tooltip_text(record_, "Record a movie (Ctrl+R)");
  gtk_widget_add_css_class(record_, "destructive-action");
  g_signal_connect(record_, "clicked", G_CALLBACK(Clicked<&Viewer::ToggleRecord>), this);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), record_);
  GtkWidget* snap = gtk_button_new_with_mnemonic("_Snapshot");
  gtk_widget_set_tooltip_text(snap, "Save the picture as PNG (Ctrl+S)");
  g_signal_connect(snap, "clicked", G_CALLBACK(Clicked<&Viewer::Snapshot>), this);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), snap);
  GtkWidget* full = gtk_button_new_from_icon_name("view-fullscreen-symbolic");
  gtk_widget_set_tooltip_text(full, "Full screen (F11)");
  g_signal_connect(full, "clicked", G_CALLBACK(Clicked<&Viewer::ToggleFullscreen>), this);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), full);
  GtkWidget* settings = gtk_button_new_with_mnemonic("_Video settings…");
  gtk_widget_set_tooltip_text(settings, "Video settings (Ctrl+,)");
  g_signal_connect(settings, "clicked", G_CALLBACK(Clicked<&Viewer::VideoSettings>), this);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), settings);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_vexpand(body, TRUE);
  canvas_ = new capvox::host::desktop::Canvas(rt());
  // The window opens with the picture at its own size where the screen has room for
  // it and the controls, else smaller.
  double scale = 1;
  GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
  if (auto* m = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0))) {
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    g_object_unref(m);
    scale = std::min({1.0, (r.width * 0.95 - kSideWidth) / width_, (r.height * 0.9 - kChromeHeight) / height_});
  }
  canvas_->set_natural_size(std::max(160, int(width_ * scale)), std::max(120, int(height_ * scale)));
  gtk_box_append(GTK_BOX(body), canvas_->widget());

  GtkWidget* side = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_size_request(side, 300, -1);
  for (auto m : {&gtk_widget_set_margin_start, &gtk_widget_set_margin_end, &gtk_widget_set_margin_top,
                 &gtk_widget_set_margin_bottom})
    m(side, 10);
  gtk_box_append(GTK_BOX(side), Heading("Camera"));
  device_ = Labelled(side, "Ca_mera", gtk_drop_down_new(nullptr, nullptr));
  input_ = Labelled(side, "_Input", gtk_drop_down_new(nullptr, nullptr));
  mode_ = Labelled(side, "M_ode", gtk_drop_down_new(nullptr, nullptr));
  gtk_box_append(GTK_BOX(side), Heading("Picture"));
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_box_append(GTK_BOX(side), grid);
  for (size_t i = 0; i < std::size(kControls); ++i) {
    GtkWidget* s = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 65535, 1);
    gtk_scale_set_draw_value(GTK_SCALE(s), FALSE);
    gtk_range_set_increments(GTK_RANGE(s), 1024, 8192);
    gtk_widget_set_hexpand(s, TRUE);
    GtkWidget* l = gtk_label_new_with_mnemonic(kControls[i].label);
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), s);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_grid_attach(GTK_GRID(grid), l, 0, int(i), 1, 1);
    gtk_grid_attach(GTK_GRID(grid), s, 1, int(i), 1, 1);
    sliders_.push_back(s);
    void (*changed)(GtkRange*, gpointer) = [](GtkRange* r, gpointer p) {
      auto* v = static_cast<Viewer*>(p);
      v->ControlChanged(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(r), "capvox-control")));
    };
    g_object_set_data(G_OBJECT(s), "capvox-control", GINT_TO_POINTER(int(i)));
    g_signal_connect(s, "value-changed", G_CALLBACK(changed), this);
  }
  GtkWidget* reset = gtk_button_new_with_mnemonic("R_eset picture");
  g_signal_connect(reset, "clicked", G_CALLBACK(Clicked<&Viewer::ResetControls>), this);
  gtk_box_append(GTK_BOX(side), reset);

  sound_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_append(GTK_BOX(sound_box_), Heading("Sound"));
  sound_device_ = Labelled(sound_box_, "Micro_phone", gtk_drop_down_new(nullptr, nullptr));
  GtkWidget* sound_settings = gtk_button_new_with_mnemonic("Sou_nd settings…");
  g_signal_connect(sound_settings, "clicked", G_CALLBACK(Clicked<&Viewer::SoundSettings>), this);
  gtk_box_append(GTK_BOX(sound_box_), sound_settings);
  gtk_box_append(GTK_BOX(side), sound_box_);

  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), side);
  gtk_box_append(GTK_BOX(body), scroll);
  gtk_box_append(GTK_BOX(outer), body);
  side_ = scroll;

  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  for (auto m : {&gtk_widget_set_margin_start, &gtk_widget_set_margin_end, &gtk_widget_set_margin_top,
                 &gtk_widget_set_margin_bottom})
    m(bar, 6);
  status_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(status_), 0);
  gtk_widget_set_hexpand(status_, TRUE);
  message_ = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(message_), PANGO_ELLIPSIZE_START);
  gtk_label_set_xalign(GTK_LABEL(message_), 1);
  gtk_box_append(GTK_BOX(bar), status_);
  gtk_box_append(GTK_BOX(bar), message_);
  // The sound level stays in sight, whatever the side panel shows.
  meter_ = gtk_level_bar_new_for_interval(0, 1);
  gtk_widget_set_tooltip_text(meter_, "Sound input level");
  gtk_widget_set_size_request(meter_, 140, -1);
  gtk_widget_set_valign(meter_, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(bar), meter_);
  gtk_box_append(GTK_BOX(outer), bar);
  bar_ = bar;
  gtk_window_set_child(window_, outer);

  void (*on_device)(GObject*, GParamSpec*, gpointer) = [](GObject*, GParamSpec*, gpointer p) {
    auto* v = static_cast<Viewer*>(p);
    if (!v->updating_) v->SelectDevice(Selected(v->device_));
  };
  void (*on_input)(GObject*, GParamSpec*, gpointer) = [](GObject*, GParamSpec*, gpointer p) {
    auto* v = static_cast<Viewer*>(p);
    if (!v->updating_) v->SelectInput(Selected(v->input_));
  };
  void (*on_mode)(GObject*, GParamSpec*, gpointer) = [](GObject*, GParamSpec*, gpointer p) {
    auto* v = static_cast<Viewer*>(p);
    if (!v->updating_) v->SelectMode(Selected(v->mode_));
  };
  void (*on_sound)(GObject*, GParamSpec*, gpointer) = [](GObject*, GParamSpec*, gpointer p) {
    auto* v = static_cast<Viewer*>(p);
    if (!v->updating_) v->SelectSoundDevice(Selected(v->sound_device_));
  };
  g_signal_connect(device_, "notify::selected", G_CALLBACK(on_device), this);
  g_signal_connect(input_, "notify::selected", G_CALLBACK(on_input), this);
  g_signal_connect(mode_, "notify::selected", G_CALLBACK(on_mode), this);
  g_signal_connect(sound_device_, "notify::selected", G_CALLBACK(on_sound), this);

  // Shortcuts: the window's, whichever widget has the focus.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
  auto add = [&](const char* accel, GtkShortcutFunc f) {
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(accel), gtk_callback_action_new(f, this, nullptr)));
  };
  add("<Control>r", Shortcut<&Viewer::ToggleRecord>);
  add("<Control>s", Shortcut<&Viewer::Snapshot>);
  add("F11", Shortcut<&Viewer::ToggleFullscreen>);
  add("<Control>f", Shortcut<&Viewer::ToggleFullscreen>);
  add("<Control>q", Shortcut<&Viewer::Quit>);
  add("Escape", Shortcut<&Viewer::LeaveFullscreen>);
  add("<Control>comma", Shortcut<&Viewer::VideoSettings>);
  add("<Control>period", Shortcut<&Viewer::SoundSettings>);
  gtk_widget_add_controller(GTK_WIDGET(window_), keys);

  gboolean (*close_request)(GtkWindow*, gpointer) = [](GtkWindow*, gpointer p) -> gboolean {
    static_cast<Viewer*>(p)->Quit();
    return TRUE;  // the window goes in Finish, after the movie is written
  };
  g_signal_connect(window_, "close-request", G_CALLBACK(close_request), this);

  gboolean (*tick)(gpointer) = [](gpointer p) -> gboolean {
    auto* v = static_cast<Viewer*>(p);
    v->ShowStatus();
    if (Clock::now() - v->listed_ >= kListEvery) v->Refresh(false);
    // A camera unplugged, or refused: said in the status line, once.
    if (const std::string lost = capture_devices::LostDevice(v->log_); !lost.empty()) {
      v->Message(lost + " went away");
      ++v->log_.lost;
    }
    capture_devices::PrintDeviceMessages(&v->log_);
    return G_SOURCE_CONTINUE;
  };
  tick_ = g_timeout_add(kStatusEveryMs, tick, this);
}

void Viewer::OnFrame() {
  ++frames_;
  if (!canvas_) return;
  Value v = rt().get(g_, "CurrentFrame");
  if (auto* pic = std::get_if<Object>(&v); pic && *pic) canvas_->show(*pic);
}

void Viewer::ShowStatus() {
  const double fps = std::get<double>(rt().get(g_, "FPS"));
  const double average = std::get<double>(rt().get(g_, "AverageFPS"));
  char line[256];
  std::snprintf(line, sizeof line, "FPS %.1f   AverageFPS %.1f   %lld frames   %dx%d", fps, average,
                (long long)frames_, width_, height_);
  std::string text = line;
  if (!recording_.empty()) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - recording_since_).count();
    std::error_code ec;
    const auto size = fs::file_size(recording_, ec);
    char rec[160];
    std::snprintf(rec, sizeof rec, "   ● REC %02lld:%02lld:%02lld  %s", (long long)s / 3600, (long long)s / 60 % 60,
                  (long long)s % 60, ec ? "" : Bytes(double(size)).c_str());
    text += rec;
  }
  gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  if (sound_) {
    std::vector<Value> none;
    const int32_t level = std::get<int32_t>(rt().call(g_, "GetSoundLevelMeterValue", none));
    gtk_level_bar_set_value(GTK_LEVEL_BAR(meter_), std::clamp(level / 255.0, 0.0, 1.0));
  }
  // A recording that stopped by itself (no space, a write refused) is ended here.
  if (!recording_.empty() && GetMoviesStickyError() != noErr) {
    const OSErr err = GetMoviesStickyError();
    StopRecording(true);
    Message("the recording stopped: error " + std::to_string(err));
  }
}

void Viewer::Message(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(message_), text.c_str());
  std::fprintf(stderr, "capvox-view: %s\n", text.c_str());
}

// Device lists are snapshots: read again now and then, so a camera plugged in shows.
void Viewer::Refresh(bool force) {
  listed_ = Clock::now();
  updating_ = true;
  const auto video = capture_devices::List(rt(), g_, "Video");
  if (force || video.devices != devices_) SetItems(device_, video.devices, video.device);
  else if (Selected(device_) != video.device) gtk_drop_down_set_selected(GTK_DROP_DOWN(device_), guint(video.device));
  devices_ = video.devices;
  if (force || video.inputs != inputs_) SetItems(input_, video.inputs, video.input);
  inputs_ = video.inputs;
  gtk_widget_set_sensitive(input_, inputs_.size() > 1);

  const std::string name = video.device >= 0 ? video.devices[size_t(video.device)] : "";
  if (force || name != modes_of_) {
    modes_of_ = name;
    modes_ = ParseModes(capvox::platform::video_device_modes(name));
    std::vector<std::string> labels{"Camera's choice"};
    if (modes_.empty())
      for (auto& s : kSizes) modes_.push_back({"", s[0], s[1], 0});
    for (auto& m : modes_) labels.push_back(m.format.empty() ? std::to_string(m.width) + "x" + std::to_string(m.height)
                                                             : m.label());
    SetItems(mode_, labels, 0);
    FillControls();
  }

  gtk_widget_set_visible(sound_box_, sound_);
  gtk_widget_set_visible(meter_, sound_);
  if (sound_) {
    const auto audio = capture_devices::List(rt(), g_, "Audio");
    if (force || audio.devices != sound_devices_) SetItems(sound_device_, audio.devices, audio.device);
    sound_devices_ = audio.devices;
  }
  updating_ = false;
}

// The sliders show the digitizer's values; one it lacks is greyed out.
void Viewer::FillControls() {
  const bool was = updating_;
  updating_ = true;
  for (size_t i = 0; i < std::size(kControls); ++i) {
    const int32_t value = std::get<int32_t>(rt().get(g_, kControls[i].property));
    const bool has = LastError() == 0;
    gtk_widget_set_sensitive(sliders_[i], has);
    if (has) gtk_range_set_value(GTK_RANGE(sliders_[i]), value);
    // The camera's default, marked under the slider; Reset goes back to it.
    gtk_scale_clear_marks(GTK_SCALE(sliders_[i]));
    const int32_t def = std::get<int32_t>(rt().get(g_, kControls[i].default_property));
    if (has && LastError() == 0) gtk_scale_add_mark(GTK_SCALE(sliders_[i]), def, GTK_POS_BOTTOM, nullptr);
  }
  updating_ = was;
}

void Viewer::ControlChanged(int i) {
  if (updating_ || i < 0 || i >= int(std::size(kControls))) return;
  const int32_t value = int32_t(std::lround(gtk_range_get_value(GTK_RANGE(sliders_[size_t(i)]))));
  rt().set(g_, kControls[i].property, value);
  if (const int32_t err = LastError())
    Message(std::string(kControls[i].property) + " was refused (error " + std::to_string(err) + ")");
}

void Viewer::ResetControls() {
  for (const Control& c : kControls) {
    const int32_t def = std::get<int32_t>(rt().get(g_, c.default_property));
    if (LastError() != 0) continue;  // no such control, or no default
    rt().set(g_, c.property, def);
  }
  FillControls();
}

void Viewer::SelectDevice(int i) {
  if (i < 0 || i >= int(devices_.size())) return;
  if (!recording_.empty()) {
    Message("stop the recording before changing the camera");
    Refresh(true);
    return;
  }
  rt().set(g_, "VideoDevice", rt().string(devices_[size_t(i)]));
  if (const int32_t err = LastError()) Message("the camera '" + devices_[size_t(i)] + "' cannot be used (error " +
                                               std::to_string(err) + ")");
  Refresh(true);
}

void Viewer::SelectInput(int i) {
  if (i < 0 || i >= int(inputs_.size())) return;
  rt().set(g_, "VideoDeviceInput", int32_t(i));
  if (const int32_t err = LastError()) Message("input " + inputs_[size_t(i)] + " was refused (error " +
                                               std::to_string(err) + ")");
  Refresh(true);
}

// Entry 0 lets the camera choose; the others set the format, the frame buffer's size
// and the rate, from the next run of the preview on.
void Viewer::SelectMode(int i) {
  if (i < 0 || i > int(modes_.size())) return;
  if (!recording_.empty()) return Message("stop the recording before changing the mode");
  const Mode m = i == 0 ? Mode{} : modes_[size_t(i - 1)];
  if (!capvox::platform::set_video_device_pixel_format(modes_of_, m.format) && !m.format.empty())
    return Message(modes_of_ + " refused the format " + m.format);
  if (m.fps > 0) rt().set(g_, "FrameRate", m.fps);
  int w = m.width, h = m.height;
  if (i == 0) {
    w = config_.width, h = config_.height;
    capture_grabber::SizeOrMode(rt(), g_, &w, &h);
  }
  if (Restart(w, h)) capture_devices::PrintMode(rt(), g_);
}

void Viewer::SelectSoundDevice(int i) {
  if (i < 0 || i >= int(sound_devices_.size())) return;
  if (!recording_.empty()) return Message("stop the recording before changing the microphone");
  rt().set(g_, "AudioDevice", rt().string(sound_devices_[size_t(i)]));
  if (const int32_t err = LastError()) Message("the microphone '" + sound_devices_[size_t(i)] +
                                               "' cannot be used (error " + std::to_string(err) + ")");
  rt().set(g_, "SoundLevelMeterEnabled", true);
  Refresh(true);
}

// The time and a number when that name is taken; the file is made here, empty, so no
// other program takes the name before the recording or the picture is written.
std::string Viewer::FreeName(const char* extension) const {
  char stamp[40];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "capvox-%Y-%m-%d-%H%M%S", &tm);
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    const std::string path =
        (fs::path(config_.folder) / (std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "") + extension)).string();
    // A journal left by a recording cut off under that name: kept for --repair.
    std::vector<char> journal(path.size() + 64);
    if (CapvoxJournalPath(path.c_str(), journal.data(), journal.size()) == noErr && fs::exists(journal.data(), ec))
      continue;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

void Viewer::ToggleRecord() {
  if (!recording_.empty()) return StopRecording(true);
  const std::string path = FreeName(".mov");
  if (path.empty()) return Message("no file can be made in " + config_.folder);
  auto call = [&](const char* m, std::vector<Value> args = {}) { return rt().call(g_, m, args); };
  auto fail = [&](const std::string& what) {
    const int32_t err = LastError();
    std::error_code ec;
    fs::remove(path, ec);
    Preview();
    Message(what + " (error " + std::to_string(err) + ")");
  };
  call("SetVideoChannelSize", {0, 0, width_, height_});
  if (LastError() != 0) return fail("the camera cannot record at " + std::to_string(width_) + "x" + std::to_string(height_));
  // Stop arms the data procedure again, so the picture goes on while recording.
  call("Stop");
  call("SetDataOutput", {rt().folder_item(path), 0});
  if (LastError() != 0) return fail("the file " + path + " was refused");
  ClearMoviesStickyError();
  call("StartRecord");
  if (LastError() != 0) return fail("recording to " + path + " did not start");
  if (sound_) rt().set(g_, "SoundLevelMeterEnabled", true);
  recording_ = path;
  recording_since_ = Clock::now();
  gtk_button_set_label(GTK_BUTTON(record_), "Stop _Recording");
  Message("recording to " + path);
  ShowStatus();
}

void Viewer::StopRecording(bool resume) {
  if (recording_.empty()) return;
  std::vector<Value> none;
  rt().call(g_, "Stop", none);
  const double seconds = std::chrono::duration<double>(Clock::now() - recording_since_).count();
  std::error_code ec;
  const auto size = fs::file_size(recording_, ec);
  char text[64];
  std::snprintf(text, sizeof text, " (%.1f s, %s)", seconds, ec ? "?" : Bytes(double(size)).c_str());
  Message("recorded " + recording_ + text);
  recording_.clear();
  if (window_) gtk_button_set_label(GTK_BUTTON(record_), "_Record");
  if (resume && !Preview()) Message("the preview did not start again (error " + std::to_string(LastError()) + ")");
}

void Viewer::Snapshot() {
  Value v = rt().get(g_, "CurrentFrame");
  auto* pic = std::get_if<Object>(&v);
  if (!pic || !*pic) return Message("no picture yet");
  const auto info = rt().picture_info(*pic);
  std::vector<uint32_t> argb(size_t(info.width) * size_t(info.height));
  rt().read_pixels(*pic, argb.data(), size_t(info.width));
  for (uint32_t& p : argb) p |= 0xFF000000u;  // the frame's alpha byte carries no channel
  const std::string path = FreeName(".png");
  if (path.empty()) return Message("no file can be made in " + config_.folder);
  GBytes* bytes = g_bytes_new(argb.data(), argb.size() * 4);
  GdkTexture* t = gdk_memory_texture_new(info.width, info.height,
                                         G_BYTE_ORDER == G_LITTLE_ENDIAN ? GDK_MEMORY_B8G8R8A8 : GDK_MEMORY_A8R8G8B8,
                                         bytes, size_t(info.width) * 4);
  g_bytes_unref(bytes);
  const bool ok = gdk_texture_save_to_png(t, path.c_str());
  g_object_unref(t);
  if (!ok) {
    std::error_code ec;
    fs::remove(path, ec);
    return Message("the picture could not be written to " + path);
  }
  Message("saved " + path);
}

// Full screen shows the picture alone; the shortcuts go on working.
void Viewer::ToggleFullscreen() {
  fullscreen_ = !fullscreen_;
  gtk_widget_set_visible(side_, !fullscreen_);
  gtk_widget_set_visible(bar_, !fullscreen_);
  fullscreen_ ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_);
}

void Viewer::LeaveFullscreen() {
  if (fullscreen_) ToggleFullscreen();
}

void Viewer::Quit() { desktop_.quit(); }

void Viewer::VideoSettings() {
  std::vector<Value> none;
  rt().call(g_, "AskVideoSettings", none);
  const int32_t err = LastError();
  if (err == 0) Message("video settings applied");
  else if (err != -128) Message("the video settings were refused (error " + std::to_string(err) + ")");
  FillControls();
  Refresh(true);
}

void Viewer::SoundSettings() {
  if (!sound_) return Message("there is no microphone");
  std::vector<Value> none;
  rt().call(g_, "AskAudioSettings", none);
  const int32_t err = LastError();
  if (err == 0) Message("sound settings applied");
  else if (err != -128) Message("the sound settings were refused (error " + std::to_string(err) + ")");
  Refresh(true);
}

void Viewer::Finish() {
  StopRecording(false);
  if (tick_) g_source_remove(tick_);
  tick_ = 0;
  if (window_) {
    desktop_.set_dialog_parent(nullptr);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(window_);
    window_ = nullptr;
  }
  delete canvas_;
  canvas_ = nullptr;
}

}  // namespace view
