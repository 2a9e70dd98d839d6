// The settings dialog on a desktop: a modal window with the panels of the channel
// (source and input; compressor and frame rate, image controls; or the sound format
// and volume). It runs a loop of its own until closed, in which the runtime's timers
// go on firing, so the preview goes on behind it.
#include "desktop/internal.h"

#include <platform/capture.h>
#include <platform/dialogs.h>

#include <gtk/gtk.h>

#include <cmath>
#include <string>
#include <vector>

namespace capvox::host::desktop {

namespace {

namespace pt = capvox::platform;

struct Compressor {
  uint32_t code;
  const char* label;
};
const Compressor kCompressorNames[] = {
    {FourCC("jpeg"), "Photo JPEG"}, {FourCC("raw "), "None (RGB)"}, {FourCC("2vuy"), "Component Y'CbCr 4:2:2"}};

struct Control {
  const char* label;
  uint16_t pt::ImageControls::*field;
};
const Control kControls[] = {
    {"_Brightness", &pt::ImageControls::brightness}, {"Co_ntrast", &pt::ImageControls::contrast},
    {"_Hue", &pt::ImageControls::hue},               {"_Saturation", &pt::ImageControls::saturation},
    {"Sh_arpness", &pt::ImageControls::sharpness},   {"_White level", &pt::ImageControls::white_level},
    {"B_lack level", &pt::ImageControls::black_level},
};

struct SoundFormat {
  int16_t size;
  uint32_t compression;
  const char* label;
};
const SoundFormat kSoundFormats[] = {
    {16, FourCC("twos"), "16-bit, big-endian"},
    {16, FourCC("sowt"), "16-bit, little-endian"},
    {8, FourCC("raw "), "8-bit, unsigned"},
    {8, FourCC("twos"), "8-bit, signed"},
};

std::string Code(uint32_t c) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += char(c >> shift);
  return s;
}

GtkWidget* DropDown(const std::vector<std::string>& items, int selected) {
  std::vector<const char*> strings;
  for (auto& s : items) strings.push_back(s.c_str());
  strings.push_back(nullptr);
  GtkWidget* w = gtk_drop_down_new_from_strings(strings.data());
  if (selected >= 0 && selected < int(items.size())) gtk_drop_down_set_selected(GTK_DROP_DOWN(w), guint(selected));
  return w;
}

int Selected(GtkWidget* drop_down) {
  const guint i = gtk_drop_down_get_selected(GTK_DROP_DOWN(drop_down));
  return i == GTK_INVALID_LIST_POSITION ? -1 : int(i);
}

// A page of labelled rows; each label's mnemonic focuses its widget.
struct Page {
  GtkWidget* grid;
  int rows = 0;
  Page() : grid(gtk_grid_new()) {
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_widget_set_margin_start(grid, 16);
    gtk_widget_set_margin_end(grid, 16);
    gtk_widget_set_margin_top(grid, 16);
    gtk_widget_set_margin_bottom(grid, 16);
  }
  GtkWidget* add(const char* label, GtkWidget* w) {
    GtkWidget* l = gtk_label_new_with_mnemonic(label);
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), w);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_widget_set_hexpand(w, TRUE);
    gtk_grid_attach(GTK_GRID(grid), l, 0, rows, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), w, 1, rows, 1, 1);
    ++rows;
    return w;
  }
};

struct State {
  pt::SettingsDialog* d;
  GtkWidget* device = nullptr;
  GtkWidget* input = nullptr;
  GtkWidget* compressor = nullptr;
  GtkWidget* rate = nullptr;
  GtkWidget* controls[std::size(kControls)] = {};
  GtkWidget* sound_rate = nullptr;
  GtkWidget* format = nullptr;
  GtkWidget* channels = nullptr;
  GtkWidget* volume = nullptr;
  std::vector<std::string> inputs;
  int response = GTK_RESPONSE_NONE;
  bool done = false;
};

void FillInputs(State* st, const std::string& device, int selected) {
  st->inputs = st->d->inputs_of(device);
  GtkStringList* list = gtk_string_list_new(nullptr);
  for (auto& s : st->inputs) gtk_string_list_append(list, s.c_str());
  if (st->inputs.empty()) gtk_string_list_append(list, "(none)");
  gtk_drop_down_set_model(GTK_DROP_DOWN(st->input), G_LIST_MODEL(list));
  g_object_unref(list);
  gtk_drop_down_set_selected(GTK_DROP_DOWN(st->input), guint(selected >= 0 ? selected : 0));
  gtk_widget_set_sensitive(st->input, !st->inputs.empty());
}

void OnDevice(GObject*, GParamSpec*, gpointer p) {
  auto* st = static_cast<State*>(p);
  const int i = Selected(st->device);
  if (i >= 0 && i < int(st->d->devices.size())) FillInputs(st, st->d->devices[size_t(i)], 0);
}

GtkWidget* SourcePage(State* st) {
  Page page;
  pt::SettingsDialog& d = *st->d;
  int current = -1;
  for (size_t i = 0; i < d.devices.size(); ++i)
    if (d.devices[i] == d.device) current = int(i);
  st->device = page.add("_Device", DropDown(d.devices, current));
  st->input = page.add("_Input", gtk_drop_down_new(nullptr, nullptr));
  FillInputs(st, d.device, d.input);
  g_signal_connect(st->device, "notify::selected", G_CALLBACK(OnDevice), st);
  return page.grid;
}

GtkWidget* CompressionPage(State* st) {
  Page page;
  pt::SettingsDialog& d = *st->d;
  std::vector<std::string> names;
  int current = -1;
  for (size_t i = 0; i < d.compressors.size(); ++i) {
    std::string name = "'" + Code(d.compressors[i]) + "'";
    for (auto& c : kCompressorNames)
      if (c.code == d.compressors[i]) name = std::string(c.label) + " " + name;
    names.push_back(name);
    if (d.compressors[i] == d.compressor) current = int(i);
  }
  st->compressor = page.add("Com_pressor", DropDown(names, current));
  st->rate = page.add("_Frame rate", gtk_spin_button_new_with_range(0, 120, 1));
  gtk_spin_button_set_digits(GTK_SPIN_BUTTON(st->rate), 2);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(st->rate), d.frame_rate / 65536.0);
  GtkWidget* note = gtk_label_new("Frames per second; 0 takes the camera's own rate.");
  gtk_widget_add_css_class(note, "dim-label");
  gtk_grid_attach(GTK_GRID(page.grid), note, 1, page.rows++, 1, 1);
  return page.grid;
}

GtkWidget* Slider(double lo, double hi, double step, double value) {
  GtkWidget* s = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, lo, hi, step);
  gtk_range_set_value(GTK_RANGE(s), value);
  gtk_scale_set_draw_value(GTK_SCALE(s), TRUE);
  gtk_scale_set_digits(GTK_SCALE(s), 0);
  gtk_widget_set_size_request(s, 280, -1);
  return s;
}

GtkWidget* ImagePage(State* st) {
  Page page;
  for (size_t i = 0; i < std::size(kControls); ++i)
    st->controls[i] = page.add(kControls[i].label, Slider(0, 65535, 256, st->d->controls.*kControls[i].field));
  return page.grid;
}

GtkWidget* SoundPage(State* st) {
  Page page;
  pt::SettingsDialog& d = *st->d;
  std::vector<std::string> rates;
  int current = -1;
  for (size_t i = 0; i < d.sound_rates.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f Hz", d.sound_rates[i] / 65536.0);
    rates.push_back(buf);
    if (d.sound_rates[i] == d.sound_rate) current = int(i);
  }
  st->sound_rate = page.add("Sa_mple rate", DropDown(rates, current));
  std::vector<std::string> formats;
  current = -1;
  for (size_t i = 0; i < std::size(kSoundFormats); ++i) {
    formats.push_back(kSoundFormats[i].label + std::string(" ('") + Code(kSoundFormats[i].compression) + "')");
    if (kSoundFormats[i].size == d.sample_size && kSoundFormats[i].compression == d.compression) current = int(i);
  }
  st->format = page.add("_Format", DropDown(formats, current));
  st->channels = page.add("C_hannels", DropDown({"Mono", "Stereo"}, d.num_channels == 2 ? 1 : 0));
  // 8.8 fixed point: 256 is the input as it comes.
  st->volume = page.add("_Volume", Slider(0, 512, 8, d.volume));
  return page.grid;
}

// Reads the widgets back into the dialog's values.
void Take(State* st) {
  pt::SettingsDialog& d = *st->d;
  if (int i = Selected(st->device); i >= 0 && i < int(d.devices.size())) d.device = d.devices[size_t(i)];
  d.input = st->inputs.empty() ? -1 : Selected(st->input);
  if (d.channel_type == VideoMediaType) {
    if (int i = Selected(st->compressor); i >= 0 && i < int(d.compressors.size())) d.compressor = d.compressors[size_t(i)];
    d.frame_rate = int32_t(std::lround(gtk_spin_button_get_value(GTK_SPIN_BUTTON(st->rate)) * 65536.0));
    for (size_t i = 0; i < std::size(kControls); ++i)
      d.controls.*kControls[i].field = uint16_t(std::lround(gtk_range_get_value(GTK_RANGE(st->controls[i]))));
  } else {
    if (int i = Selected(st->sound_rate); i >= 0 && i < int(d.sound_rates.size())) d.sound_rate = d.sound_rates[size_t(i)];
    if (int i = Selected(st->format); i >= 0 && i < int(std::size(kSoundFormats))) {
      d.sample_size = kSoundFormats[i].size;
      d.compression = kSoundFormats[i].compression;
    }
    d.num_channels = Selected(st->channels) == 1 ? 2 : 1;
    d.volume = int16_t(std::lround(gtk_range_get_value(GTK_RANGE(st->volume))));
  }
}

void Append(GtkWidget* notebook, GtkWidget* page, const char* title) {
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), page, gtk_label_new_with_mnemonic(title));
}

}  // namespace

bool run_settings_dialog(pt::SettingsDialog& d, GtkWindow* parent) {
  State st;
  st.d = &d;
  const bool video = d.channel_type == VideoMediaType;
  GtkWidget* dialog = gtk_dialog_new_with_buttons(video ? "Video Settings" : "Sound Settings", parent,
                                                  GTK_DIALOG_MODAL, "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                                                  GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Escape and the close button only hide it: it is destroyed here, once read back.
  g_object_ref_sink(dialog);
  gtk_window_set_hide_on_close(GTK_WINDOW(dialog), TRUE);
  GtkWidget* notebook = gtk_notebook_new();
  Append(notebook, SourcePage(&st), "Sou_rce");
  if (video) {
    Append(notebook, CompressionPage(&st), "Co_mpression");
    Append(notebook, ImagePage(&st), "Ima_ge");
  } else {
    Append(notebook, SoundPage(&st), "Sou_nd");
  }
  gtk_box_append(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), notebook);
  void (*respond)(GtkDialog*, int, gpointer) = [](GtkDialog*, int response, gpointer p) {
    auto* s = static_cast<State*>(p);
    s->response = response;
    s->done = true;
  };
  g_signal_connect(dialog, "response", G_CALLBACK(respond), &st);
  gtk_window_present(GTK_WINDOW(dialog));
  while (!st.done) g_main_context_iteration(nullptr, TRUE);
  const bool ok = st.response == GTK_RESPONSE_OK;
  if (ok) Take(&st);
  g_signal_handlers_disconnect_by_data(dialog, &st);
  gtk_window_destroy(GTK_WINDOW(dialog));
  g_object_unref(dialog);
  return ok;
}

}  // namespace capvox::host::desktop
