// capvox-capture's rules as a user meets them: which files it replaces and which it
// refuses, the order its options apply in, --frames that waits, the keys that stop
// it, and what it says when it cannot do what was asked.
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using apps_test::Outcome;
using apps_test::ShellWord;

class ToolRules : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/capvox-rules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The synthetic camera unless the test names a device, or runs a mode of its own.
  Outcome Tool(std::string args, const std::string& prefix = "") {
    bool named = false;
    for (const char* word : {"--device", "-d ", "--repair", "--join", "--check-sync"})
      named = named || args.find(word) != std::string::npos;
    if (!named)
      args = "--device 'Capvox Test Camera' " + args;
    return apps_test::RunTool(dir, args, prefix);
  }
  std::string Slurp(const std::string& name) { return apps_test::Slurp(dir / name); }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // ffprobe's flat view of a movie's streams, with frames counted.
  std::map<std::string, std::string> Probe(const std::string& name) {
    std::map<std::string, std::string> p;
    const std::string cmd = "ffprobe -v error -count_frames -of flat -show_streams " + ShellWord((dir / name).string()) +
                            " > " + ShellWord((dir / "probe").string()) + " 2>&1";
    p["status"] = std::to_string(WEXITSTATUS(std::system(cmd.c_str())));
    std::istringstream in(Slurp("probe"));
    for (std::string line; std::getline(in, line);)
      if (size_t eq = line.find('='); eq != std::string::npos) {
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        p[line.substr(0, eq)] = v;
      }
    return p;
  }
  // A small MJPEG clip of `frames` frames at 10 a second.
  void MakeClip(const std::string& name, int frames, const char* size = "160x120") {
    const std::string cmd = std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=") + size +
                            ":rate=10 -frames:v " + std::to_string(frames) + " -c:v mjpeg -f mjpeg " +
                            ShellWord((dir / name).string()) + " -y </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  fs::path dir;
};

mode_t Type(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Only regular files are replaced, and only with -y; what is not one is written into
// (a FIFO, a character device) or refused, and stays what it was. A replaced file keeps
// its mode and owner; a link is followed and kept.
TEST_F(ToolRules, OnlyRegularFilesAreReplacedAndTheyKeepTheirModeAndOwner) {
  Write("notes.set", "my notes");
  for (const char* flag : {"", "-n"}) {
    const Outcome o = Tool(std::string("--frames 1 --save-settings notes.set ") + flag);
    EXPECT_EQ(o.status, 1) << flag;
    EXPECT_NE(o.err.find("notes.set exists; -y (--overwrite) replaces it"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("frames 1"), std::string::npos) << "refused before the run: " << o.err;
  }
  EXPECT_EQ(Slurp("notes.set"), "my notes");

  // Replaced with -y: the bytes are new, the mode and owner are the old file's.
  ASSERT_EQ(chmod((dir / "notes.set").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((dir / "notes.set").c_str(), 65534, 65534), 0);
  }
  Outcome o = Tool("--frames 1 -y --save-settings notes.set");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(Slurp("notes.set"), "my notes");
  struct stat st;
  ASSERT_EQ(stat((dir / "notes.set").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }

  // Through a link: the target is written, the link stays a link.
  Write("target.set", "old");
  fs::create_symlink("target.set", dir / "link.set");
  o = Tool("--frames 1 -y --save-settings link.set");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Type(dir / "link.set"), S_IFLNK);
  EXPECT_NE(Slurp("target.set"), "old");

  // A FIFO is written into, with or without -y, and stays a FIFO.
  ASSERT_EQ(mkfifo((dir / "pipe.set").c_str(), 0600), 0);
  o = Tool("--frames 1 --save-settings pipe.set", "{ cat pipe.set > got & };");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Type(dir / "pipe.set"), S_IFIFO);
  for (int i = 0; i < 200 && Slurp("got").empty(); ++i) usleep(10000);
  EXPECT_EQ(Slurp("got"), Slurp("notes.set"));

  // A movie is written to a regular file alone.
  o = Tool("--frames 1 -y -o pipe.set");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("it is not a regular file (a FIFO), and a movie is written to a regular file only"),
            std::string::npos) << o.err;
  EXPECT_EQ(Type(dir / "pipe.set"), S_IFIFO);

  // A device node (a copy of /dev/null's) takes settings and a snapshot, and stays one.
  if (!root) GTEST_SKIP() << "making a device node needs root";
  ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  for (const char* args : {"--save-settings null", "--snapshot null.png", "-y --save-settings null"}) {
    SCOPED_TRACE(args);
    if (std::string(args).find("null.png") != std::string::npos) {
      ASSERT_EQ(mknod((dir / "null.png").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    o = Tool(std::string("--frames 1 ") + args);
    EXPECT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(Type(dir / "null"), S_IFCHR);
  EXPECT_EQ(Type(dir / "null.png"), S_IFCHR);
}

// A file is known by what it is, not by the name it is given: a link or a second
// name does not make it two files.
TEST_F(ToolRules, OneFileUnderTwoNamesIsNeverTwoOutputsNorAnOutputAndTheClip) {
  MakeClip("clip.mjpeg", 5);
  const std::string clip = Slurp("clip.mjpeg");
  fs::create_hard_link(dir / "clip.mjpeg", dir / "other.mov");
  fs::create_symlink("shot.png", dir / "take.mov");
  for (const char* args : {"-d file:clip.mjpeg -o other.mov -y --frames 1", "-o take.mov --snapshot shot.png -y --frames 1",
                           "--snapshot take.mov.png --save-settings ./take.mov.png --frames 1"}) {
    SCOPED_TRACE(args);
    const Outcome o = Tool(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("are the same file"), std::string::npos) << o.err;
  }
  EXPECT_EQ(Slurp("clip.mjpeg"), clip);
  EXPECT_EQ(Type(dir / "take.mov"), S_IFLNK);
  EXPECT_FALSE(fs::exists(dir / "shot.png"));
}

// Every output's folder is checked before anything is captured: a run of 30 s that
// could not write its snapshot or settings ends at once.
TEST_F(ToolRules, AnOutputThatCannotBeWrittenStopsTheRunBeforeItStarts) {
  fs::create_directory(dir / "folder.png");
  fs::create_symlink("loop.png", dir / "loop.png");
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {"--snapshot missing/x.png", "cannot write missing/x.png: there is no such folder (missing)"},
      {"--save-settings missing/x.set", "there is no such folder (missing)"},
      {"--snapshot /sys/x.png", "cannot write /sys/x.png in /sys: permission denied"},
      {"--snapshot folder.png", "it is a folder"},
      {"-o /dev/null", "a character device"},
      {"-o " + std::string(252, 'n') + ".mov", "the name is too long for the file system"},
      {"--snapshot " + std::string(252, 'n') + ".png", "the name is too long for the file system"},
      {"--snapshot loop.png", "cannot write the snapshot loop.png: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Tool("-t 30 " + c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// Options apply in one order, whatever the order typed: devices, the size, loaded
// settings, then --set over them; the listings show that result.
TEST_F(ToolRules, SetWinsOverLoadedSettingsAndListingsShowWhatTheRunUses) {
  Outcome o = Tool("--frames 1 --set FrameRate=10 --input 1 --save-settings ten.set");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char* args : {"--load-settings ten.set --set FrameRate=5", "--set FrameRate=5 --load-settings ten.set"}) {
    SCOPED_TRACE(args);
    o = Tool(std::string(args) + " --list-controls");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(\nFrameRate +5\.0000 +10\.0000\n)"))) << o.out;
    o = Tool(std::string(args) + " --frames 3 -y");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("FPS 5.00"), std::string::npos) << o.err;
  }
  // -l after --load-settings marks the input the file chose.
  o = Tool("--load-settings ten.set -l");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("* 1 Gradient"), std::string::npos) << o.out;

  // Settings saved on a clip of another size apply without it: the channel stays on
  // its own camera, with its own picture.
  MakeClip("wide.mjpeg", 3, "1280x720");
  o = Tool("-d file:wide.mjpeg -s 1280x720 --frames 1 --save-settings wide.set");
  ASSERT_EQ(o.status, 0) << o.err;
  o = Tool("--load-settings wide.set --frames 2 -y");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("applied the settings in wide.set"), std::string::npos) << o.err;
}

// --frames N waits for N frames however slowly they come (the second of these comes
// 8 s in), and a camera that stops sending says so and fails.
TEST_F(ToolRules, FramesWaitsForEveryFrameItAskedFor) {
  const Outcome o = Tool("--set FrameRate=0.125 --frames 2 -s 160x120");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("frames 2 FPS"), std::string::npos) << o.err;
}

TEST_F(ToolRules, FramesThatStopComingEndTheRunWithWhy) {
  // MaxFrameRate is the channel's count of frames: one, then none.
  const Outcome o = Tool("--set MaxFrameRate=1 --frames 3 -s 160x120");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("1 of the 3 frames asked for arrived; the camera sent none for 10 s"), std::string::npos)
      << o.err;
}

// A run ended by --frames keeps all its sound, the last part of a chunk too, and says
// "with sound" only of a movie with a sound track; a clip with a damaged frame gives
// the count asked for all the same.
TEST_F(ToolRules, FramesRecordingsKeepTheirSoundAndTheirCount) {
  Outcome o = Tool("--frames 45 -s 160x120 --set SoundRecordChunkSize=2 -o take.mov --save-settings after.set");
  ASSERT_EQ(o.status, 0) << o.err;
  auto p = Probe("take.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["streams.stream.0.nb_read_frames"], "45");
  EXPECT_GE(std::stod(p["streams.stream.1.duration"]), std::stod(p["streams.stream.0.duration"]) - 0.05);
  // How the run held the count back is no part of the settings it saved.
  o = Tool("--load-settings after.set --list-controls");
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(\nMaxFrameRate +-1 )"))) << o.out;

  o = Tool("--frames 1 -s 160x120 -o one.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  p = Probe("one.mov");
  EXPECT_EQ(o.out.find("with sound") != std::string::npos, p["streams.stream.1.codec_type"] == "audio") << o.out;

  MakeClip("clip.mjpeg", 10);
  std::string bytes = Slurp("clip.mjpeg");
  size_t fifth = 0;
  for (int i = 0; i < 5; ++i) fifth = bytes.find("\xFF\xD8", i ? fifth + 2 : 0);
  ASSERT_NE(fifth, std::string::npos);
  bytes.erase(fifth - 300, 300);  // the fourth frame loses its end
  Write("clip.mjpeg", bytes);
  o = Tool("-d file:clip.mjpeg -s 160x120 --frames 15 -o clip.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("recorded 15 frames"), std::string::npos) << o.out;
  EXPECT_EQ(Probe("clip.mov")["streams.stream.0.nb_read_frames"], "15");
}

// q or Escape on the terminal stops a run as Ctrl-C does: the movie is finished and
// the picture written; the terminal is given back as it was.
TEST_F(ToolRules, QOrEscapeOnTheTerminalStopsTheRun) {
  for (const char* key : {"q", "\x1b"}) {
    SCOPED_TRACE(key[0] == 'q' ? "q" : "Escape");
    fs::remove(dir / "take.mov");
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      setenv("CAPVOX_TEST_PLATFORM", "1", 1);
      execl(CAPVOX_CAPTURE_TOOL, "capvox-capture", "--device", "Capvox Test Camera", "-t", "0", "-s", "160x120",
            "-o", "take.mov", "--snapshot", "last.png", "-y", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool sent = false;
    int raw = 0;
    while (std::chrono::steady_clock::now() < until) {
      char buf[512];
      fcntl(master, F_SETFL, O_NONBLOCK);
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, size_t(n));
      if (!sent && seen.find("frames     10") != std::string::npos) {
        ASSERT_EQ(write(master, key, 1), 1);
        sent = true;
      }
      if (waitpid(pid, &raw, WNOHANG) == pid) break;
      usleep(10000);
    }
    close(master);
    if (waitpid(pid, &raw, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      FAIL() << "still running after the key: " << seen;
    }
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << seen;
    EXPECT_NE(seen.find("recorded "), std::string::npos) << seen;
    EXPECT_EQ(Probe("take.mov")["status"], "0");
    EXPECT_FALSE(fs::exists(dir / "take.mov.journal"));
    EXPECT_TRUE(fs::exists(dir / "last.png"));
  }
}

// A run refused because another records into the same name takes none of that run's
// files away, though they change while it looks (a loaded machine's recorder writes
// between the refused run's two looks at them): it had deleted the movie under it.
TEST_F(ToolRules, ARunRefusedForAnotherRecordingLeavesThatRunsFiles) {
  Write("busy.mov", std::string(4096, 'x'));
  Write("busy.mov.journal", "journal");
  const int lock = open((dir / "busy.mov.journal").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int fd = open((dir / "busy.mov").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (fd >= 0 && !done) {
      [[maybe_unused]] const ssize_t n = write(fd, "y", 1);
      std::this_thread::yield();
    }
    if (fd >= 0) close(fd);
  });
  const Outcome o = Tool("-t 1 -s 160x120 -y -o busy.mov");
  done = true;
  writer.join();
  close(lock);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("it is being recorded now by another run"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(dir / "busy.mov"));
  EXPECT_TRUE(fs::exists(dir / "busy.mov.journal"));
}

// What the tool says names what happened and what to do, with numbers only in
// brackets after the words.
TEST_F(ToolRules, MessagesSayWhatHappenedAndWhatToDo) {
  // A second recording into a file being recorded.
  apps_test::Running first(dir, "--device 'Capvox Test Camera' -t 5 -s 160x120 -o same.mov");
  ASSERT_TRUE(first.wait_for("frames", 10)) << first.err();
  Outcome o = Tool("-t 1 -s 160x120 -y -o same.mov");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot record to same.mov: it is being recorded now by another run; record to another name"),
            std::string::npos) << o.err;
  const Outcome firstDone = first.wait(20);
  EXPECT_EQ(firstDone.status, 0) << firstDone.err;
  EXPECT_EQ(Probe("same.mov")["status"], "0");

  fs::create_directory(dir / "folder.mov");
  o = Tool("--repair folder.mov");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot repair folder.mov: it is a folder"), std::string::npos) << o.err;

  // A clip's camera has no sharpness control: the refusal says which controls it has.
  MakeClip("clip.mjpeg", 3);
  o = Tool("-d file:clip.mjpeg --set VideoSharpness=65535 --frames 1");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("VideoSharpness=65535 was refused: the device has no such control (error -2201); the controls "
                       "this device has: none"), std::string::npos) << o.err;
  o = Tool("-d file:clip.mjpeg --list-controls");
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(\nVideoGammaRed +\(none\) +\(the device has no such control\))")))
      << o.out;

  // A chain's own movie holds none of its media; MJPEG stored in an .mp4 plays.
  o = Tool("-t 1 -s 320x240 -o chain.mov --segment 64k");
  ASSERT_EQ(o.status, 0) << o.err;
  o = Tool("-d file:chain.mov --frames 1 --snapshot c.png");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot play chain.mov: its video is in other files (the segments of a chain)"),
            std::string::npos) << o.err;
  const std::string mp4 = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 5 -c:v mjpeg " +
                          ShellWord((dir / "clip.mp4").string()) + " -y </dev/null";
  ASSERT_EQ(std::system(mp4.c_str()), 0);
  o = Tool("-d file:clip.mp4 --frames 2 --snapshot mp4.png");
  EXPECT_EQ(o.status, 0) << o.err;

  // A full disk at the start leaves no movie that plays nothing.
  o = Tool("-t 2 -s 320x240 -o full.mov", "ulimit -f 1;");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("no space left on the disk, or a file size limit was reached (error -34)"), std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(dir / "full.mov"));
  EXPECT_FALSE(fs::exists(dir / "full.mov.journal"));
  // Nor does a start that fails: not even the movie's header could be written (nor
  // its message, under this limit).
  o = Tool("-t 2 -s 320x240 -o none.mov", "ulimit -f 0;");
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(fs::exists(dir / "none.mov"));
  EXPECT_FALSE(fs::exists(dir / "none.mov.journal"));
}

// The small ones: each a case of what is refused, matched, or left behind.
TEST_F(ToolRules, ConflictsAndAbsurdValuesAreRefusedWithAReason) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--repair a.mov --check-sync b.mov", "--repair and --check-sync cannot be used together"},
      {"--join a.mov b.mov --repair a.mov", "cannot be used together"},
      {"--repair a.mov -o b.mov", "--repair works on a movie alone; it takes no --record"},
      {"-l -o b.mov", "captures nothing; it takes no --record"},
      {"-t 2 --frames 5", "--seconds and --frames cannot be used together"},
      {"-t 0x10", "--seconds needs a number of seconds from 0 to 86400, not '0x10'"},
      {"--size 32767x1", "each side from 16 to 4096"},
      {"--size 32767x32767", "each side from 16 to 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
  // A listing that cannot be written fails.
  Outcome o = Tool("-l > /dev/full; exit $?");
  EXPECT_EQ(o.status, 1);
  // Device names match in any case, as inputs do.
  o = Tool("-d 'capvox TEST camera' --frames 1 --snapshot any.png");
  EXPECT_EQ(o.status, 0) << o.err;
  // The synopsis shows every listing.
  o = Tool("-h");
  EXPECT_NE(o.out.substr(0, o.out.find("\n\n")).find("--list-formats"), std::string::npos) << o.out;
}

// A chain recorded again in fewer segments leaves none of the old ones beside it, and
// a name as long as the file system takes still gets its segments.
TEST_F(ToolRules, ARecordedChainLeavesNoStaleSegmentsAndTakesLongNames) {
  Outcome o = Tool("-t 3 -s 320x240 -o take.mov --segment 64k");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(fs::exists(dir / "take-003.mov")) << o.out;
  o = Tool("--frames 2 -s 160x120 -y -o take.mov --segment 64k");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("(media in 1 segment)"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::exists(dir / "take-001.mov"));
  EXPECT_FALSE(fs::exists(dir / "take-002.mov"));
  EXPECT_FALSE(fs::exists(dir / "take-003.mov"));

  const std::string name = std::string(251, 'a') + ".mov";
  o = Tool("--frames 3 -s 160x120 --segment 64k -o " + name);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Probe(name)["status"], "0");
  size_t segments = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("-001.mov") != std::string::npos) ++segments;
  EXPECT_EQ(segments, 2u);  // take-001.mov and the long name's
}

}  // namespace
