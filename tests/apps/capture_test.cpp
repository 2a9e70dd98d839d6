// capvox-capture from the outside: its PNG, its output and its exit codes.
#include "tool.h"

#include <gd.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

using apps_test::Outcome;

// Runs the capture tool in a scratch folder made for each test, then judges it by its exit status,
// its two output streams and the files it leaves behind. Capture completes the command line and
// passes it to apps_test::RunTool; Read and RedAt decode the resulting PNGs, so pictures are
// checked by size, number of colours or one red level. The tests expect status 2 for arguments the
// tool rejects, 1 for a run that fails over a file, and 0 for success. Most refusals are also
// checked for what they must not leave, such as a frame.png in the folder.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/capvox-capture-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // dir.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The synthetic camera unless the test names a device: the tool lists real cameras
  // first, and the machine may have one.
  Outcome Capture(std::string args) {
    // The default goes in front so that it is still read as an option when args hold "--" or end
    // in an option without its value. "--audio-device" and "--list-devices" do not contain the
    // text "--device", so commands with only those still get the synthetic camera.
    if (args.find("--device") == std::string::npos) args = "--device 'Capvox Test Camera' " + args;
    return apps_test::RunTool(dir, args);
  }

  fs::path dir;
};

// Width, height and the number of distinct colours of a PNG; 0 x 0 if unreadable.
struct Png {
  int width = 0, height = 0;
  size_t colours = 0;
};
Png Read(const fs::path& path) {
  Png p;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  gdImagePtr img = gdImageCreateFromPng(f);
  // gd has read the whole picture by now, so the stream can be closed before the result is
  // checked.
  std::fclose(f);
  if (!img) return p;
  p.width = gdImageSX(img);
  p.height = gdImageSY(img);
  std::set<int> colours;
  // Sampling every fourth pixel of every fourth row keeps this quick: a 640x480 picture gives 160
  // x 120 = 19200 lookups. The count is therefore a lower bound, which suits the "at least 8"
  // checks. The mask drops gd's alpha bits, so one colour at two opacities counts once.
  for (int y = 0; y < p.height; y += 4)
    for (int x = 0; x < p.width; x += 4) colours.insert(gdImageGetTrueColorPixel(img, x, y) & 0xFFFFFF);
  p.colours = colours.size();
  gdImageDestroy(img);
  return p;
}

TEST_F(Tool, DefaultsWriteFramePngHereAndSayWhere) {
  // Neither a size nor a snapshot name is given, so the checks below pin the defaults for both.
  const Outcome r = Capture("--frames 3");
  ASSERT_EQ(r.status, 0) << r.err;
  const Png png = Read(dir / "frame.png");
  EXPECT_EQ(png.width, 640);
  EXPECT_EQ(png.height, 480);
  EXPECT_GE(png.colours, 8u);  // colour bars, not a blank frame
  EXPECT_NE(r.out.find("wrote " + (dir / "frame.png").string()), std::string::npos) << r.out;
  // Not a terminal: plain status lines with the count and both rates, on standard
  // error; standard output holds the result alone.
  EXPECT_NE(r.err.find("frames 3 FPS "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("AverageFPS "), std::string::npos);
  // A carriage return would mean a status line redrawn in place, which belongs on a terminal only.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_EQ(r.out, "wrote " + (dir / "frame.png").string() + " (640x480)\n");
}

TEST_F(Tool, DesktopHostAndSize) {
  const Outcome r = Capture("--host desktop --size 320x240 --frames 2 --snapshot small.png");
  ASSERT_EQ(r.status, 0) << r.err;
  const Png png = Read(dir / "small.png");
  EXPECT_EQ(png.width, 320);
  EXPECT_EQ(png.height, 240);
  EXPECT_GE(png.colours, 8u);
}

TEST_F(Tool, SecondsBoundThePreview) {
  // With no --frames, the run is bounded by time alone; the value may be a fraction.
  const Outcome r = Capture("--seconds 0.5 --size 64x48 --snapshot s.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(dir / "s.png").width, 64);
}

// A usage error is one line that says what is wrong and where the help is.
TEST_F(Tool, BadArgumentsGetOneLineAndAFailure) {
  // Each row pairs a command line with a fragment its message must contain. "0x10" is a width of 0
  // and a height of 10, not a hexadecimal number, and 9223372036854775807 is the largest signed
  // 64-bit value, so it is refused although it fits that type. "--record --sound" and "-o -x.mov"
  // check that an option-like word is not swallowed as a file name.
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--bogus", "unknown option '--bogus'"},
      {"-q", "unknown option '-q'"},
      {"--size 10", "--size needs WIDTHxHEIGHT"},
      {"--size 0x10", "--size needs"},
      {"-s 40000x10", "--size needs"},
      {"--frames 0", "--frames needs"},
      {"--frames x", "--frames needs"},
      {"--frames 9223372036854775807", "--frames needs"},
      {"--seconds", "--seconds needs a value"},
      {"-t -1", "--seconds needs"},
      {"--host web", "--host needs console or desktop"},
      {"--snapshot", "--snapshot needs a value"},
      {"--sound=1", "--sound takes no value"},
      {"--record --sound", "--record needs a file name, not '--sound'"},
      {"-o -x.mov", "not '-x.mov' (write ./-x.mov"},
      {"--save-settings=-s", "--save-settings needs a file name"},
      {"--snapshot notes.txt", "not 'notes.txt'"},
      {"-- stray", "unexpected argument 'stray'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Capture(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    // Exactly one newline means the reason and the pointer to --help share a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "frame.png"));
  }
  // This file would exist if "--record --sound" had taken its neighbour as the name of the movie.
  EXPECT_FALSE(fs::exists(dir / "--sound"));
  const Outcome help = Capture("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: capvox-capture"), std::string::npos);
}

TEST_F(Tool, AClipPlaysAsTheCameraAndDevicesAreListed) {
  // Made in the test's own folder: a shared path would race a second run of the suite.
  const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 4 -c:v mjpeg "
                           "-f avi '" + (dir / "clip.avi").string() + "' -y </dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "ffmpeg could not make a clip";
  const Outcome list = Capture("--device file:clip.avi --list-devices");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  * clip.avi\n      * 0 Movie\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("    Capvox Test Camera\n"), std::string::npos) << list.out;

  const Outcome r = Capture("--device file:clip.avi --frames 3 --size 320x240 --snapshot clip.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("FPS 10.00"), std::string::npos) << r.err;  // the clip's own rate
  const Png png = Read(dir / "clip.png");
  EXPECT_EQ(png.width, 320);
  EXPECT_GE(png.colours, 8u);

  const Outcome bad = Capture("--device file:nothing.avi --frames 1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot play"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
}

TEST_F(Tool, AnUnwritableSnapshotFails) {
  const Outcome r = Capture("--frames 1 --snapshot no/such/folder/f.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// Red of the pixel at (x, y) of a PNG, or -1.
int RedAt(const fs::path& path, int x, int y) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  gdImagePtr img = gdImageCreateFromPng(f);
  std::fclose(f);
  if (!img) return -1;
  // gd packs a pixel as alpha, red, green and blue from the top byte down. For 0x00C08040 the
  // shift leaves 0x00C0, so the result is 192.
  const int red = (gdImageGetTrueColorPixel(img, x, y) >> 16) & 0xFF;
  gdImageDestroy(img);
  return red;
}

TEST_F(Tool, ListDevicesMarksTheSelectedOnesAndCapturesNothing) {
  const Outcome r = Capture("--list-devices --input 1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Video devices:\n"), std::string::npos) << r.out;
  // Matching the line breaks and indents as one string ties each star to its line: input 1 is
  // selected and input 0 directly above it is not.
  EXPECT_NE(r.out.find("  * Capvox Test Camera\n        0 Colour bars\n      * 1 Gradient\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Sound devices:\n"), std::string::npos);
  EXPECT_NE(r.out.find("  * Capvox Test Microphone\n      * 0 Tone\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
}

TEST_F(Tool, ListControlsShowsValuesAfterSetAndDefaults) {
  const Outcome r = Capture(
      "--set videobrightness=40000 --set FrameRate=7.5 --set VideoGammaRed=1.5 --set AudioInputRate=22050 "
      "--set SoundRecordChunkSize=2 --list-controls");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"\nVideoBrightness        40000          32768\n", "\nFrameRate              7.5000         30.0000\n",
                           "\nVideoGammaRed          1.5000         1.0000\n",
                           "\nAudioInputRate         22050.0000     44100.0000\n",
                           "\nSoundRecordChunkSize   2.0000         0.1000\n",
                           "\nVideoWidth             640            640  (read only)\n",
                           "\nAudioVolume            16             16\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
}

TEST_F(Tool, DeviceInputAndSettingsReachThePicture) {
  ASSERT_EQ(Capture("--size 320x240 --frames 2 --snapshot bars.png").status, 0);
  // The input is chosen by name here, again in another case than the listed "Gradient".
  const Outcome r = Capture("--device 'Capvox Test Camera' --input gradient --audio-device 'Capvox Test Microphone' "
                            "--size 320x240 --frames 2 --snapshot ramp.png");
  ASSERT_EQ(r.status, 0) << r.err;
  // The status is asserted because RedAt gives -1 for an unreadable file, and -1 would satisfy the
  // upper bounds below.
  ASSERT_EQ(Capture("--set VideoBrightness=0 --size 320x240 --frames 2 --snapshot dark.png").status, 0);
  // The middle of the first bar: light grey in the bars, nearly black in the gradient.
  EXPECT_GT(RedAt(dir / "bars.png", 10, 40), 150);
  EXPECT_LT(RedAt(dir / "ramp.png", 10, 40), 40);
  // The same point is above 150 at the default brightness of 32768, so the drop shows that the
  // setting reached the picture.
  EXPECT_LT(RedAt(dir / "dark.png", 10, 40), 100);
}

TEST_F(Tool, NamesAndValuesThatMatchNothingSayWhatExists) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--device Nope", "the video devices are: 'Capvox Test Camera'"},
      {"--device ''", "--device needs a name"},
      {"--input 3", "its inputs are: 0 'Colour bars', 1 'Gradient', 2 'Sync marker'"},
      {"--input -1", "its inputs are: 0 'Colour bars'"},
      {"--input Tone", "has no input 'Tone'"},
      {"--audio-device 'Capvox Test Camera'", "the sound devices are: 'Capvox Test Microphone'"},
      {"--set Bogus=1", "what --set can change: VideoBrightness,"},
      {"--set VideoWidth=1", "read-only 'VideoWidth'"},
      {"--set VideoBrightness=70000", "from 0 to 65535, not '70000'"},
      {"--set AudioVolume=70000", "from -32768 to 32767, not '70000'"},
      {"--set MaxFrameRate=-2", "from -1 to"},
      {"--set FrameRate=nan", "FrameRate needs a number, not 'nan'"},
      {"--set AudioInputRate=0", "a rate in hertz from 1 to below 65536, not '0'"},
      {"--set AudioInputRate=12345", "AudioInputRate=12345 was refused: a value out of range (error -50); the rates taken are the device's own and "
       "8000, 11025"},
      {"--set SoundRecordChunkSize=11", "seconds above 0 and at most 10, not '11'"},
      {"--set VideoCompressor=zzzz", "VideoCompressor=zzzz was refused: no such compressor (error -8961); the compressors are jpeg, raw, 2vuy, yuvs"},
      {"--set VideoBrightness", "--set needs NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Capture(std::string(c.args) + " --frames 1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "frame.png"));
  }
}

// The forms people type: --opt=value, short options with the value apart or joined,
// flags run together; the picture's format follows its name.
TEST_F(Tool, OptionsAsPeopleTypeThemAndPicturesByTheirName) {
  Outcome r = Capture("--frames=2 -s 64x48 --snapshot=a.JPG");
  ASSERT_EQ(r.status, 0) << r.err;
  // FF D8 FF opens a JPEG file, so the upper-case extension was recognised.
  EXPECT_EQ(apps_test::Slurp(dir / "a.JPG").substr(0, 3), "\xFF\xD8\xFF");
  r = Capture("-t0.3 -s64x48 -yn --snapshot b.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(dir / "b.png").width, 64);
  r = Capture("-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: capvox-capture"), std::string::npos);
  r = Capture("-V");
  // rfind with position 0 can match only at the very start, so this reads as "begins with".
  EXPECT_EQ(r.out.rfind("capvox-capture ", 0), 0u) << r.out;
  r = Capture("-l");
  EXPECT_NE(r.out.find("Video devices:\n"), std::string::npos) << r.out;

  // "-": the PNG alone on standard output, every word of text on standard error.
  r = Capture("--frames 2 -s 32x24 --snapshot -");
  ASSERT_EQ(r.status, 0) << r.err;
  // These are the eight bytes of the PNG signature; any text printed ahead of the picture would
  // displace them.
  EXPECT_EQ(r.out.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Read opens it.
  std::ofstream(dir / "out.png", std::ios::binary) << r.out;
  EXPECT_EQ(Read(dir / "out.png").width, 32);
  EXPECT_NE(r.err.find("frames 2 FPS"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
}

// An existing snapshot stays as it was unless -y is given, and the same file is never
// two outputs.
TEST_F(Tool, NothingIsOverwrittenUnasked) {
  std::ofstream(dir / "frame.png") << "keep me";
  Outcome r = Capture("--frames 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("frame.png exists; -y (--overwrite) replaces it"), std::string::npos) << r.err;
  EXPECT_EQ(apps_test::Slurp(dir / "frame.png"), "keep me");
  r = Capture("--frames 1 -y -s 32x24");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(dir / "frame.png").width, 32);

  // The clashes are the same spelling twice, two spellings of one path, and a name the recording
  // would only use later: with --segment, take.mov is written as take-001.mov, take-002.mov and so
  // on, so the settings file collides with the second segment. take-001.png does not clash, as its
  // extension differs.
  for (const char* args : {"--record same.png --snapshot same.png", "--save-settings x.png --snapshot ./x.png",
                           "--record take.mov --snapshot take-001.png --segment 64k --save-settings take-002.mov"}) {
    SCOPED_TRACE(args);
    r = Capture(std::string(args) + " --frames 1");
    // A clash between outputs is a usage error (2), while a file that already exists is a failed
    // run (1).
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("are the same file"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "same.png"));
  EXPECT_FALSE(fs::exists(dir / "x.png"));

  // A snapshot that cannot be written (a file size limit, as a full disk) leaves the
  // old file whole, and no temporary file beside it.
  fs::create_directory(dir / "full");
  std::ofstream(dir / "full" / "old.png") << "old";
  // The limit has to be set in the shell that starts the tool, and Capture takes no prefix, so
  // RunTool is called directly and the device is spelled out. One block is too small for the PNG.
  r = apps_test::RunTool(dir, "--device 'Capvox Test Camera' --frames 1 -y --snapshot full/old.png", "ulimit -f 1;");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write full/old.png"), std::string::npos) << r.err;
  EXPECT_EQ(apps_test::Slurp(dir / "full" / "old.png"), "old");
  // One entry, old.png, is all the folder may hold; it was made for this check so that other
  // outputs do not count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "full"), fs::directory_iterator()), 1);
}

}  // namespace
