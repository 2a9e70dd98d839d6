// capvox-view driven as a person drives it, in an Xvfb display of the test's own:
// key presses and clicks through xdotool, the screen read back and looked at. The
// screenshots are kept beside the test (view-shots/) for a person to look at too.
#include "apps/tool.h"
#include "view/display.h"

#include <gtest/gtest.h>

#include <capvox/host.h>

#include <gd.h>

#include <algorithm>
#include <optional>

namespace view_test {
namespace {

namespace fs = std::filesystem;
using apps_test::Running;
using apps_test::Slurp;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The six saturated bars of the synthetic camera's pattern, by the channels high and low.
char Bar(uint32_t p) {
  auto hi = [](int v) { return v > 120; };
  auto lo = [](int v) { return v < 70; };
  const int r = R(p), g = G(p), b = B(p);
  if (hi(r) && hi(g) && lo(b)) return 'Y';
  if (lo(r) && hi(g) && hi(b)) return 'C';
  if (lo(r) && hi(g) && lo(b)) return 'G';
  if (hi(r) && lo(g) && hi(b)) return 'M';
  if (hi(r) && lo(g) && lo(b)) return 'R';
  if (lo(r) && lo(g) && hi(b)) return 'B';
  return '.';
}

// Where the picture of a `aw`:`ah` frame lies on the screen: found by its colour bars
// (grey, yellow, cyan, green, magenta, red, blue, black across the top, an eighth of
// the width each), the first row from the top that shows them side by side.
std::optional<Rect> FindPicture(const Shot& s, int aw, int ah) {
  for (int y = 0; y < s.height; ++y) {
    struct Run {
      char c;
      int from, to;
    };
    std::vector<Run> runs;
    for (int x = 0; x < s.width; ++x) {
      const char c = Bar(s.at(x, y));
      if (c == '.') continue;
      if (!runs.empty() && runs.back().c == c && x - runs.back().to <= 4) runs.back().to = x;
      else runs.push_back({c, x, x});
    }
    std::erase_if(runs, [](const Run& r) { return r.to - r.from < 8; });
    const std::string want = "YCGMRB";
    for (size_t i = 0; i + want.size() <= runs.size(); ++i) {
      bool match = true;
      for (size_t k = 0; k < want.size() && match; ++k)
        match = runs[i + k].c == want[k] && (k == 0 || runs[i + k].from - runs[i + k - 1].to <= 6);
      if (!match) continue;
      const double bar = (runs[i + 5].to + 1 - runs[i].from) / 6.0;
      Rect r;
      r.x = int(runs[i].from - bar + 0.5);
      r.width = int(8 * bar + 0.5);
      r.y = y;
      r.height = r.width * ah / aw;
      if (r.x >= 0 && r.y + r.height <= s.height) return r;
    }
  }
  return std::nullopt;
}

double Mean(const Shot& s, const Rect& r) {
  double sum = 0;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) sum += (R(s.at(x, y)) + G(s.at(x, y)) + B(s.at(x, y))) / 3.0;
  return sum / (double(r.width) * r.height);
}

// The share of the area's pixels that changed by more than noise.
double Changed(const Shot& a, const Shot& b, const Rect& r) {
  int64_t n = 0;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) {
      const uint32_t p = a.at(x, y), q = b.at(x, y);
      if (std::abs(R(p) - R(q)) + std::abs(G(p) - G(q)) + std::abs(B(p) - B(q)) > 48) ++n;
    }
  return double(n) / (double(r.width) * r.height);
}

void SavePng(const Shot& s, const std::string& name) {
  fs::create_directories("view-shots");
  gdImagePtr img = gdImageCreateTrueColor(s.width, s.height);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) gdImageSetPixel(img, x, y, int(s.at(x, y)));
  if (FILE* f = std::fopen(("view-shots/" + name + ".png").c_str(), "wb")) {
    gdImagePng(img, f);
    std::fclose(f);
  }
  gdImageDestroy(img);
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A movie that ffprobe reads with a video stream, and that ffmpeg decodes whole
// without an error.
void ExpectPlayable(const fs::path& movie) {
  const std::string q = apps_test::ShellWord(movie.string());
  const std::string probe = movie.string() + ".probe", decode = movie.string() + ".decode";
  EXPECT_TRUE(Run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + q + " >" + probe + " 2>&1"))
      << Slurp(probe);
  EXPECT_NE(Slurp(probe).find("video"), std::string::npos) << Slurp(probe);
  EXPECT_TRUE(Run("ffmpeg -nostdin -v error -i " + q + " -f null - >" + decode + " 2>&1")) << Slurp(decode);
  EXPECT_EQ(Slurp(decode), "") << movie;
}

std::vector<fs::path> Movies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".mov") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class View : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "no display to open windows on: " << display.why();
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GTK_A11Y", "none", 1);  // no accessibility bus in the test's session
    // In a sanitizer build the program's leak check passes over what fontconfig keeps.
    const std::string lsan = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
    if (lsan.find("suppressions=") == std::string::npos)
      setenv("LSAN_OPTIONS", (lsan + (lsan.empty() ? "" : ":") + "suppressions=" CAPVOX_LSAN_SUPPRESSIONS
                              ":print_suppressions=0").c_str(), 1);
    dir = fs::temp_directory_path() / ("capvox-view-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    app.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  // Starts capvox-view with a 640x480 frame buffer, recording into the test's folder,
  // and waits until its window shows the camera's picture; the pointer is then put
  // on the picture and clicked, as a person does before typing.
  void Open(const std::string& args = "") {
    app = std::make_unique<Running>(dir, "-s 640x480 --folder " + apps_test::ShellWord(dir.string()) + " " + args);
    window = display.find("Capvox View");
    ASSERT_NE(window.id, 0u) << "no window appeared\n" << app->err();
    std::optional<Rect> found;
    ASSERT_TRUE(Eventually([&] { return (found = FindPicture(display.shot(), 640, 480)).has_value(); }, 20))
        << "the colour bars never showed\n" << app->err();
    picture = *found;
    Click(picture.x + picture.width / 2, picture.y + picture.height / 2);
  }
  // Opens a dialog by its shortcut and clicks inside it, so that it takes the keys;
  // its geometry (id 0 after a failure).
  Display::Window Dialog(const std::string& keys, const std::string& title) {
    Keys(keys);
    const auto d = display.find(title, 10);
    EXPECT_NE(d.id, 0u) << "no window " << title << "\n" << app->err();
    if (d.id) Click(d.x + d.width / 2, d.y + d.height / 2);
    return d;
  }
  // Whether the window titled `title` went within a few seconds.
  bool Gone(const std::string& title) {
    return Eventually([&] { return display.find(title, 0.1).id == 0; }, 5);
  }
  void Click(int x, int y) { ASSERT_TRUE(display.xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1")); }
  void Keys(const std::string& keys) {
    ASSERT_TRUE(display.xdotool("key --delay 60 " + keys));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The program's status when it ends, after Ctrl+Q; GLib's warnings and criticals
  // (a widget used after it went, a failed assertion) are failures too.
  int Quit() {
    Keys("ctrl+q");
    const auto done = app->wait(20);
    EXPECT_EQ(done.err.find(" **: "), std::string::npos) << done.err;
    return done.status;
  }

  Display display;
  fs::path dir;
  std::unique_ptr<Running> app;
  Display::Window window;
  Rect picture;
};

TEST_F(View, ShowsTheCameraMovingAspectKeptAndFullScreen) {
  Open();
  const Shot a = display.shot();
  SavePng(a, "window");
  // The bars are an eighth of the picture each, in their order: FindPicture found them.
  EXPECT_GT(picture.width, 320);
  Shot b;
  EXPECT_TRUE(Eventually([&] { return Changed(a, b = display.shot(), picture) > 0.002; }, 5))
      << "the picture did not move: " << Changed(a, b, picture);
  // Outside the picture, beside it in the window, the canvas is black: 4:3 in a wider area.
  const Shot s = display.shot();
  const int below = picture.y + picture.height + 4;
  if (below < window.y + window.height - 60) {
    EXPECT_EQ(s.at(picture.x + picture.width / 2, below), 0u);
  }
  // Full screen shows the picture alone, so it grows into the room of the status line
  // (and of the whole screen where a window manager makes the window full screen, which
  // Xvfb alone does not); Escape brings the controls back.
  auto width = [&] {
    const auto r = FindPicture(display.shot(), 640, 480);
    return r ? r->width : 0;
  };
  Keys("F11");
  EXPECT_TRUE(Eventually([&] { return width() > picture.width + 10; }, 5)) << width();
  SavePng(display.shot(), "full-screen");
  Keys("Escape");
  EXPECT_TRUE(Eventually([&] { return std::abs(width() - picture.width) <= 2; }, 5)) << width();
  EXPECT_EQ(Quit(), 0) << app->err();
}

TEST_F(View, SliderChangesThePicture) {
  Open();
  const double before = Mean(display.shot(), picture);
  // Alt+B focuses the Brightness slider; End takes it to the top.
  Keys("alt+b End");
  double after = before;
  EXPECT_TRUE(Eventually([&] { return (after = Mean(display.shot(), picture)) > before + 40; }, 5))
      << before << " -> " << after;
  SavePng(display.shot(), "brightness");
  EXPECT_EQ(Quit(), 0) << app->err();
}

TEST_F(View, RecordStopAndCloseWhileRecording) {
  Open();
  Keys("ctrl+r");
  ASSERT_TRUE(app->wait_for("recording to", 10)) << app->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  SavePng(display.shot(), "recording");
  Keys("ctrl+r");
  ASSERT_TRUE(app->wait_for("recorded ", 10)) << app->err();
  // Again, and the window closed by its close button while it records.
  Keys("ctrl+r");
  ASSERT_TRUE(Eventually([&] { return Movies(dir).size() == 2; }, 10)) << app->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Click(window.x + window.width - 28, window.y + 26);
  const auto done = app->wait(20);
  EXPECT_EQ(done.status, 0) << done.err;
  const auto movies = Movies(dir);
  ASSERT_EQ(movies.size(), 2u) << done.err;  // a new name each time, none replaced
  for (auto& m : movies) ExpectPlayable(m);
  // A movie finished drops its journal.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".journal"), std::string::npos) << "not finished: " << e.path();
}

// The settings saved, read back through a grabber of the test's own.
int32_t SavedContrast(const fs::path& file) {
  capvox::host::Options options;
  options.kind = capvox::host::AppKind::Console;
  capvox::host::Runtime rt(options);
  if (!rt.load()) return -100;
  auto g = rt.make("CapvoxKTZ");
  rt.call(g, "InitGrabber");
  rt.call(g, "InitVideo");
  rt.set(g, "Settings", rt.string(Slurp(file), 0xFFFF));
  const int32_t err = std::get<int32_t>(rt.get(g, "LastError"));
  const int32_t contrast = std::get<int32_t>(rt.get(g, "VideoContrast"));
  rt.call(g, "Close");
  return err ? -200 : contrast;
}

TEST_F(View, SettingsDialogOkAppliesCancelLeaves) {
  const fs::path untouched = dir / "untouched.set", ok = dir / "ok.set", cancelled = dir / "cancelled.set";
  struct Case {
    const fs::path* file;
    const char* keys;  // in the dialog: the Image page, Contrast to its top, then OK or cancel
    bool dialog;
  };
  for (const Case& c : {Case{&untouched, "", false}, Case{&ok, "alt+g alt+n End Return", true},
                        Case{&cancelled, "alt+g alt+n End Escape", true}}) {
    SCOPED_TRACE(c.file->filename().string());
    Open("--save-settings " + apps_test::ShellWord(c.file->string()));
    if (c.dialog) {
      ASSERT_NE(Dialog("ctrl+comma", "Video Settings").id, 0u);
      Keys(c.keys);
      if (c.file == &ok) SavePng(display.shot(), "settings-applied");
      EXPECT_TRUE(Gone("Video Settings")) << "the dialog stayed";
    }
    EXPECT_EQ(Quit(), 0) << app->err();
  }
  EXPECT_EQ(SavedContrast(untouched), 32768);
  EXPECT_EQ(SavedContrast(ok), 65535);
  EXPECT_EQ(SavedContrast(cancelled), 32768);
  EXPECT_EQ(Slurp(cancelled), Slurp(untouched)) << "cancel changed the settings";
}

// The dialog itself, open, with the preview going on behind it.
TEST_F(View, SettingsDialogShowsThePanels) {
  Open();
  const auto d = Dialog("ctrl+comma", "Video Settings");
  ASSERT_NE(d.id, 0u);
  Keys("alt+g");
  SavePng(display.shot(), "settings-dialog");
  // The preview goes on behind it: the picture beside the dialog moves.
  Rect beside = picture;
  beside.x = std::max(picture.x, d.x + d.width + 4);
  beside.width = picture.x + picture.width - beside.x;
  ASSERT_GT(beside.width, 40) << "the dialog covers the picture";
  const Shot a = display.shot();
  EXPECT_TRUE(Eventually([&] { return Changed(a, display.shot(), beside) > 0.002; }, 8)) << "the preview stopped";
  Keys("Escape");
  // The sound dialog, on the synthetic microphone: its format page, cancelled.
  EXPECT_TRUE(Gone("Video Settings"));
  Click(picture.x + picture.width / 2, picture.y + picture.height / 2);
  ASSERT_NE(Dialog("ctrl+period", "Sound Settings").id, 0u);
  Keys("alt+n");
  SavePng(display.shot(), "sound-settings-dialog");
  Keys("Escape");
  EXPECT_TRUE(Gone("Sound Settings"));
  EXPECT_EQ(Quit(), 0) << app->err();
}

// No display: one line says so; listings need none.
TEST(ViewWithoutDisplay, SaysSoInOneLineAndListsAnyway) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const fs::path dir = fs::temp_directory_path() / ("capvox-view-nodisplay-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto r = apps_test::RunTool(dir, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "capvox-view: no display: DISPLAY and WAYLAND_DISPLAY are unset\n");
  // Saved settings would be lost when the window closes: said before it opens.
  r = apps_test::RunTool(dir, "--save-settings missing/x.set");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("capvox-view: cannot write missing/x.set: there is no such folder (missing)"), std::string::npos)
      << r.err;
  r = apps_test::RunTool(dir, "-t 0x10");  // decimal, as the capture tool takes it
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--seconds needs a number of seconds above 0, not '0x10'"), std::string::npos) << r.err;
  r = apps_test::RunTool(dir, "-l");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Capvox Test Camera"), std::string::npos) << r.out;
  // The loaded settings, then each --set over them, as the capture tool applies them.
  ASSERT_EQ(std::system(("cd '" + dir.string() + "' && '" CAPVOX_CAPTURE
                         "' -t 0.2 --set VideoBrightness=40000 --save-settings bright.set >/dev/null 2>&1")
                            .c_str()),
            0);
  r = apps_test::RunTool(dir, "--load-settings bright.set --list-controls");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("VideoBrightness        40000 "), std::string::npos) << r.out;
  r = apps_test::RunTool(dir, "--load-settings bright.set --set VideoBrightness=1000 --list-controls");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("VideoBrightness        1000 "), std::string::npos) << r.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace view_test
