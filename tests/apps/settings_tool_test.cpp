// capvox-capture's settings options, its terminal settings dialog and its sound meter,
// run as a person runs them.
#include "tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

using apps_test::Outcome;

class SettingsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/capvox-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool in `dir` with `input` on its standard input.
  Outcome Run(const std::string& args, const std::string& input = "") {
    return apps_test::RunTool(dir, args, "", &input);
  }
  // A file the tool wrote in `dir`.
  std::string Slurp(const fs::path& name) { return apps_test::Slurp(dir / name); }

  fs::path dir;
};

TEST_F(SettingsTool, SavedSettingsLoadBackToTheSameBytes) {
  Outcome first = Run("--frames 3 --sound --save-settings first.set");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string saved = Slurp("first.set");
  ASSERT_FALSE(saved.empty());
  // The meter, with sound, measuring the tone the microphone captured.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.err, m, std::regex(R"(level \[#+\.*\] ([0-9]+)\n)"))) << first.err;
  EXPECT_GT(std::stoi(m[1]), 0);

  Outcome again = Run("--frames 3 --load-settings first.set --save-settings again.set");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("applied the settings in first.set"), std::string::npos);
  EXPECT_EQ(Slurp("again.set"), saved);
  // The loaded settings brought the microphone back, and with it the meter.
  EXPECT_NE(again.err.find("level ["), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "saved the settings to again.set (" + std::to_string(saved.size()) + " bytes)\n");
}

TEST_F(SettingsTool, SettingsFilesThatCannotBeUsedStopTheRun) {
  std::ofstream(dir / "junk.set") << "not a settings string";
  std::ofstream(dir / "empty.set");
  // Settings are a few hundred bytes: devices, FIFOs and huge files are not read.
  ASSERT_EQ(mkfifo((dir / "fifo.set").c_str(), 0600), 0);
  fs::resize_file((std::ofstream(dir / "huge.set"), dir / "huge.set"), (1 << 20) + 1);
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"--load-settings /dev/zero", "cannot read /dev/zero: not a regular file"},
      {"--load-settings fifo.set", "cannot read fifo.set: not a regular file"},
      {"--load-settings .", "cannot read .: not a regular file"},
      {"--load-settings huge.set", "larger than 1 MB"},
      {"--load-settings junk.set", "holds no settings"},
      {"--load-settings empty.set", "holds no settings"},
      {"--load-settings missing.set", "cannot read missing.set"},
      {"--frames 2 --save-settings no/such/folder.set", "cannot write no/such/folder.set"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
  Outcome o = Run("--load-settings");
  EXPECT_EQ(o.status, 2);
}

TEST_F(SettingsTool, TheTerminalDialogAppliesOnOkAndKeepsEverythingOnCancel) {
  ASSERT_EQ(Run("--frames 2 --save-settings before.set").status, 0);
  Outcome cancel = Run("--frames 2 --settings --save-settings cancelled.set", "rate 5\nbrightness 1000\ncancel\n");
  ASSERT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_NE(cancel.err.find("settings dialog cancelled"), std::string::npos) << cancel.err;
  EXPECT_EQ(Slurp("cancelled.set"), Slurp("before.set"));

  // End of input cancels too.
  Outcome eof = Run("--frames 2 --settings", "rate 5\n");
  EXPECT_NE(eof.err.find("settings dialog cancelled"), std::string::npos) << eof.err;

  Outcome ok = Run("--seconds 1 --settings --save-settings chosen.set",
                   "rate 5\ncompressor raw\nbrightness 40000\nwhat 1\ninput 7\ndevice 1\ndevice 0\nok\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  // Devices are numbered from 0, as inputs are: the one camera is 0.
  EXPECT_NE(ok.err.find("device      0 *Capvox Test Camera"), std::string::npos) << ok.err;
  EXPECT_NE(ok.err.find("device: a number from 0 to 0"), std::string::npos) << ok.err;
  EXPECT_NE(ok.err.find("unknown: what"), std::string::npos);
  EXPECT_NE(ok.err.find("input: a number the list shows"), std::string::npos);
  EXPECT_NE(ok.err.find("settings applied"), std::string::npos);
  EXPECT_NE(ok.err.find("FPS 5.00"), std::string::npos) << ok.err;
  EXPECT_NE(Slurp("chosen.set"), Slurp("before.set"));
  // What the dialog chose is what a later run loads.
  Outcome load = Run("--seconds 1 -y --load-settings chosen.set");
  EXPECT_NE(load.err.find("FPS 5.00"), std::string::npos) << load.err;

  // A compressor the grabber does not have is refused as it is typed, with what it
  // has; the dialog goes on and what was not refused applies.
  Outcome bad = Run("--frames 2 --settings --save-settings refused.set", "compressor abcd\ncompressor jpegx\nok\n");
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_NE(bad.err.find("compressor: one of "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("compressor: one of ", bad.err.find("compressor: one of ") + 1), std::string::npos);
  EXPECT_NE(bad.err.find("settings applied"), std::string::npos) << bad.err;
  EXPECT_EQ(Slurp("refused.set"), Slurp("before.set"));
}

}  // namespace
