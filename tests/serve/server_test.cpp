// capvox-serve from outside: what it refuses, and how it treats many and slow
// clients. Everything goes over 127.0.0.1 to a server started for the test.
#include "capture/clips.h"
#include "movie/probe.h"
#include "serve/serve_process.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

namespace {

using namespace serve_test;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Counts occurrences that don't overlap, as each search resumes behind the last match. `what` must
// not be empty: an empty string would match at the same place for ever.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Only the last extension counts, so a "x.mov.journal" beside a recording is not listed. Directory
// order is unspecified, so callers check that there is exactly one name before they use the first.
std::vector<std::string> Movies(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".mov") names.push_back(e.path().filename().string());
  return names;
}

TEST(ServeTest, ChangesNeedThePageTokenAndItsOrigin) {
  const fs::path dir = Folder("token");
  ServeProcess server(dir, {});
  // One token serves all the cases below, so it has to stay valid across requests for as long as
  // this server runs.
  const std::string token = server.token();
  const std::string own = "Origin: " + server.url() + "\r\n";
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  // The order matters: the refused cases come first, because the check for an empty folder would
  // fail once an accepted case had left a recording there. Each header text ends its own lines
  // with CRLF, since request() pastes it in as it is.
  const Case cases[] = {
      {"no token", own, 403},
      {"another run's token", "X-Capvox-Token: 0123456789abcdef0123456789abcdef\r\n" + own, 403},
      {"the token cut short", "X-Capvox-Token: " + token.substr(0, 31) + "\r\n" + own, 403},
      {"another site's page", "X-Capvox-Token: " + token + "\r\nOrigin: http://evil.example\r\n", 403},
      {"another port of this machine", "X-Capvox-Token: " + token + "\r\nOrigin: http://127.0.0.1:1\r\n", 403},
      {"a cross-site fetch without Origin", "X-Capvox-Token: " + token + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"a referer elsewhere", "X-Capvox-Token: " + token + "\r\nReferer: http://evil.example/x\r\n", 403},
      {"the page itself", "X-Capvox-Token: " + token + "\r\n" + own, 200},
      {"a client that is no browser", "X-Capvox-Token: " + token + "\r\n", 200},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/record", "/control"}) {
      // The control form is a valid change, so a 403 can only come from the headers.
      const Response r = server.request("POST", path, c.headers, path == std::string("/control") ? "name=hue&value=1000" : "");
      EXPECT_EQ(r.status, c.status) << c.what << " " << path << "\n" << r.head << "\n" << r.body;
      if (c.status == 200 && path == std::string("/record")) {
        // Without this stop the next accepted case would get 409 for /record, as a recording would
        // still be running.
        EXPECT_EQ(server.request("POST", "/stop", c.headers).status, 200) << c.what;
      }
    }
    if (c.status == 403) {
      EXPECT_TRUE(Movies(dir).empty()) << c.what << " started a recording";
    }
  }
  // A name that is not this machine's (another site's, pointed here) gets nothing,
  // not even the page with its token.
  Connection c(server.port());
  // Sent by hand because request() writes a correct Host line of its own.
  c.send("GET / HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n");
  const Response r = Parse(c.read(seconds(5)));
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.body.find("capvox-token"), std::string::npos);
  Connection bare(server.port());
  // HTTP/1.0 itself allows a request without Host; the server is still expected to refuse it.
  bare.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Parse(bare.read(seconds(5))).status, 400) << "no Host at all";
  EXPECT_EQ(server.request("GET", "/record").status, 405);
}

TEST(ServeTest, RecordingsGoIntoTheStartFolderUnderNamesTheServerMakes) {
  const fs::path dir = Folder("names");
  ServeProcess server(dir, {});
  // The form names two places to write to, one climbing out of the folder (%2F is an encoded
  // slash) and one absolute. The request is expected to succeed with both fields having no effect
  // on the file.
  const Response start = server.post("/record", "name=..%2F..%2Fevil.mov&file=/tmp/evil.mov");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(server.post("/record").status, 409) << "a second recording at once";
  // Gives the recording time to take in some frames before it is stopped.
  std::this_thread::sleep_for(milliseconds(1500));
  const Response stop = server.post("/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(server.post("/stop").status, 409);

  const auto movies = Movies(dir);
  // Has to be an ASSERT, as movies[0] is used from here on.
  ASSERT_EQ(movies.size(), 1u);
  EXPECT_TRUE(std::regex_match(movies[0], std::regex("capvox-\\d{8}-\\d{6}\\.mov"))) << movies[0];
  EXPECT_NE(start.body.find(movies[0]), std::string::npos);
  // This is where "../../evil.mov" would land when taken from the start folder: one step up is the
  // test program's root folder, two steps the system's temporary folder.
  EXPECT_FALSE(fs::exists(dir.parent_path().parent_path() / "evil.mov"));
  EXPECT_FALSE(fs::exists("/tmp/evil.mov"));
  EXPECT_NE(server.request("GET", "/state.json").body.find("\"file\":\"" + movies[0] + "\""), std::string::npos);

  // Downloads serve the recordings made, byte for byte, and nothing else.
  const Response got = server.request("GET", "/recordings/" + movies[0]);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), fs::file_size(dir / movies[0]));
  // ServeProcess sends the server's standard error to a file "stderr" in this same folder. That
  // file does exist, so a 404 for it is a refusal and not just a missing file.
  for (const char* other : {"/recordings/stderr", "/recordings/..%2Fstderr", "/recordings/../stderr",
                            "/recordings/%2Fetc%2Fpasswd"})
    EXPECT_EQ(server.request("GET", other).status, 404) << other;
}

// The page's choice of format: H.264 with AAC, then Motion JPEG with PCM again; a
// format it does not offer is refused before anything is made.
TEST(ServeTest, ARecordingIsInTheFormatThePageChose) {
  const fs::path dir = Folder("formats");
  ServeProcess server(dir, {});
  EXPECT_EQ(server.post("/record", "codec=h265").status, 400);
  EXPECT_TRUE(Movies(dir).empty());
  for (const char* codec : {"h264", "jpeg"}) {
    SCOPED_TRACE(codec);
    const auto before = Movies(dir);
    ASSERT_EQ(server.post("/record", std::string("codec=") + codec).status, 200);
    std::this_thread::sleep_for(milliseconds(1200));
    ASSERT_EQ(server.post("/stop").status, 200);
    auto movies = Movies(dir);
    ASSERT_EQ(movies.size(), before.size() + 1);
    std::string made;
    for (const auto& m : movies)
      if (std::find(before.begin(), before.end(), m) == before.end()) made = m;
    const auto p = movie_test::Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                     movie_test::Quote((dir / made).string()), false);
    EXPECT_EQ(p.out, std::string(codec) == "h264" ? "h264\naac\n" : "mjpeg\npcm_s16le\n");
    std::this_thread::sleep_for(milliseconds(1100));  // the next recording's name is a second on
  }
}

TEST(ServeTest, ChangesTakeOnlyValuesThatExist) {
  ServeProcess server(Folder("values"), {});
  struct Case {
    const char* path;
    const char* form;
    int status;
  };
  // The refused values come before the accepted ones, and the state read afterwards has to show
  // only the latter. 65536 is one past the largest 16-bit value, and "12x" checks that a number
  // with trailing text isn't taken as 12. An unknown path gets 405 here, not 400, so it also skips
  // the check for an error text below.
  const Case cases[] = {
      {"/control", "name=brightness&value=65536", 400}, {"/control", "name=brightness&value=-1", 400},
      {"/control", "name=brightness&value=12x", 400},   {"/control", "name=brightness", 400},
      {"/control", "name=nothing&value=1", 400},        {"/control", "name=meter&value=2", 400},
      {"/input", "index=99", 400},                       {"/input", "index=abc", 400},
      {"/device", "index=-1", 400},                      {"/device", "index=1", 400},
      {"/device", "", 400},                              {"/nothing", "", 405},
      {"/control", "name=contrast&value=40000", 200},   {"/input", "index=1", 200},
      {"/device", "index=0", 200},
  };
  for (const Case& c : cases) {
    // post() fetches the page for its token each time, so every case has valid headers and the
    // status depends on the path and form alone.
    const Response r = server.post(c.path, c.form);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.form << ": " << r.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
    }
  }
  const std::string state = server.request("GET", "/state.json").body;
  // Brightness still has 32768 after four refused changes, while contrast and the input show the
  // accepted ones.
  EXPECT_NE(state.find("\"name\":\"brightness\",\"label\":\"Brightness\",\"value\":32768"), std::string::npos) << state;
  EXPECT_NE(state.find("\"name\":\"contrast\",\"label\":\"Contrast\",\"value\":40000"), std::string::npos) << state;
  EXPECT_NE(state.find("\"input\":1"), std::string::npos) << state;
  ASSERT_EQ(server.post("/control", "name=all&reset=1").status, 200);
  EXPECT_NE(server.request("GET", "/state.json").body.find("\"value\":32768,\"default\":32768"), std::string::npos);
  // Contrast was the only control set to 40000, so this shows that the reset reached it; the line
  // before would pass with any one control at its default.
  EXPECT_EQ(server.request("GET", "/state.json").body.find("\"value\":40000"), std::string::npos);
}

TEST(ServeTest, SnapshotIsAJpegOfTheFrameBuffer) {
  // Runs once with the default size and once with a size from the command line, each on a server
  // of its own.
  for (const auto& [args, w, h] : {std::tuple{std::vector<std::string>{}, 640, 480},
                                   std::tuple{std::vector<std::string>{"--size", "320x200"}, 320, 200}}) {
    ServeProcess server(Folder("snapshot"), args);
    const Response r = server.request("GET", "/snapshot.jpg");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: image/jpeg"), std::string::npos);
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, sub = 0, space = 0;
    // Reads only the JPEG header, which is enough for the dimensions; the picture data isn't
    // decoded. The call also fills in the subsampling and colour space, which are not checked.
    EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size(), &width,
                                  &height, &sub, &space),
              0);
    tjDestroy(tj);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
  }
}

// A stream client: its response head, then parts as they come.
struct Watcher {
  Connection c;
  std::string got;
  explicit Watcher(int port) : c(port) { c.send("GET /stream.mjpeg HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"); }
  // Waits up to 10 s for the end of the response head. Bytes of the first part may arrive with it;
  // they stay in `got`, where a later read_until() on the same string finds them. If nothing
  // arrives the status is 0, which fails the callers' checks.
  int status() {
    c.read_until("\r\n\r\n", seconds(10), &got);
    return Parse(got).status;
  }
};

TEST(ServeTest, AFifthStreamClientIsTurnedAwayUntilOneLeaves) {
  ServeProcess server(Folder("fifth"), {});
  std::vector<std::unique_ptr<Watcher>> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(std::make_unique<Watcher>(server.port()));
    // Waiting for each 200 before the next client connects makes sure that all four places are
    // taken when the fifth one asks.
    ASSERT_EQ(four.back()->status(), 200) << "client " << i + 1;
  }
  for (auto& w : four) EXPECT_TRUE(w->c.read_until("Content-Type: image/jpeg", seconds(5), &w->got));
  Watcher fifth(server.port());
  EXPECT_EQ(fifth.status(), 503);
  // The head alone was enough for the status, so this reads on until the explanation in the body
  // has come as well.
  fifth.c.read_until("close one", seconds(5), &fifth.got);
  EXPECT_NE(fifth.got.find("at most 4"), std::string::npos) << fifth.got;

  four.pop_back();  // one leaves: its place comes free once the server notices
  int status = 0;
  // Leaving is only a closed socket on this side, so the test keeps asking, with a new connection
  // each time, for up to 5 s. A refused `again` closes at the end of its round and can't take up a
  // place itself.
  for (auto until = Clock::now() + seconds(5); status != 200 && Clock::now() < until;) {
    Watcher again(server.port());
    status = again.status();
    if (status != 200) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  // The temporary server lives until the end of this statement and is stopped by its destructor.
  EXPECT_EQ(ServeProcess(Folder("more"), {"--max-clients", "1"}).request("GET", "/").status, 200);
}

TEST(ServeTest, ASlowClientLosesFramesWhileAnotherKeepsTheRate) {
  ServeProcess server(Folder("slow"), {"--set", "FrameRate=30"});
  // Connects first so that it is the first entry in the server's list of clients, which the check
  // at the end relies on.
  Watcher slow(server.port());
  ASSERT_EQ(slow.status(), 200);  // then reads nothing for 10 s
  Watcher fast(server.port());
  ASSERT_EQ(fast.status(), 200);
  // The fast client must already be receiving pictures when the frame count is first taken.
  fast.c.read_until("Content-Type: image/jpeg", seconds(5), &fast.got);

  // The server's own count of frames, read from /state.json over a separate connection; 0 when the
  // field isn't found.
  auto frames = [&] {
    std::smatch m;
    const std::string state = server.request("GET", "/state.json").body;
    return std::regex_search(state, m, std::regex("\"frames\":(\\d+)")) ? std::stol(m[1]) : 0L;
  };
  const long frames0 = frames();
  const auto start = Clock::now();
  int parts = 0;
  std::string tail;
  // Counts part boundaries without storing the stream. The boundary is 13 characters, so the last
  // 32 bytes are enough to hold one that is cut: if a read ends in "--capvox" and the next begins
  // with "frame", the joined text counts once.
  while (Clock::now() - start < seconds(10)) {
    tail += fast.c.read(milliseconds(200));
    parts += Count(tail, "--capvoxframe");
    const size_t keep = std::min<size_t>(tail.size(), 32);
    tail.erase(0, tail.size() - keep);  // a boundary cut between two reads still counts once
    // A whole boundary in the kept bytes has been counted already and would be counted again with
    // the next read.
    if (Count(tail, "--capvoxframe")) tail.clear();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const long made = frames() - frames0;
  // Every frame the camera gave reached the fast client: 30 a second in an optimised
  // build, fewer in a sanitizer build on a busy machine, but none lost for it.
  ASSERT_GE(made, 30) << "too few frames to tell: " << made << " in " << took << " s";
  // For 300 frames made, at least 270 parts must have arrived.
  EXPECT_GE(parts, made * 9 / 10) << parts << " parts of " << made << " frames in " << took << " s";

  // The slow one lost frames rather than making the server keep them for it: what it
  // was sent is what the sockets' buffers hold (about 400 kB), however long it stalls.
  const std::string state = server.request("GET", "/state.json").body;
  std::smatch m;
  // The pattern is tied to the opening bracket of the list, so it picks the first entry, the slow
  // client.
  ASSERT_TRUE(std::regex_search(state, m, std::regex("\"clients\":\\[\\{\"sent\":(\\d+),\"dropped\":(\\d+)\\}")))
      << state;
  // A client that kept up would have been sent about 300 frames in the same time.
  EXPECT_LT(std::stoi(m[1]), 60) << state;
  EXPECT_GT(std::stoi(m[2]), 0) << state;
  // Once it reads again it gets whole frames.
  std::string later;
  // Searches a new string, because slow.got may already hold the header of a first part from when
  // the status was read.
  EXPECT_TRUE(slow.c.read_until("Content-Type: image/jpeg", seconds(10), &later));
  EXPECT_FALSE(slow.c.closed());
}

TEST(ServeTest, OversizedRequestsAreRefusedAtOnceAndTheServerGoesOn) {
  ServeProcess server(Folder("limits"), {});
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "X-Header-" + std::to_string(i) + ": v\r\n";
  std::string few;
  for (int i = 0; i < 80; ++i) few += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  const Case cases[] = {
      {"10,000 header fields", "GET / HTTP/1.1\r\n" + host + many + "\r\n", 431},
      {"80 short header fields", "GET / HTTP/1.1\r\n" + host + few + "\r\n", 431},
      {"a header field of 40 kB", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"a body said to be 1 GB", "POST /control HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n" +
                                      std::string(65536, 'x'), 413},
      {"a body of 4097 bytes", "POST /control HTTP/1.1\r\n" + host + "Content-Length: 4097\r\n\r\n" +
                                    std::string(4097, 'x'), 413},
      {"a length no number", "POST /control HTTP/1.1\r\n" + host + "Content-Length: 12abc\r\n\r\n", 400},
      {"two lengths", "POST /control HTTP/1.1\r\n" + host + "Content-Length: 4\r\nContent-Length: 30\r\n\r\n" +
                          "name=hue&value=1000&x=1234567", 400},
      {"two equal lengths", "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\ncontent-length: 0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    Connection conn(server.port());
    const auto t = Clock::now();
    conn.send(c.request);  // may fail part way once the server has answered
    std::string got;
    conn.read_until("\r\n\r\n", seconds(5), &got);
    const auto took = Clock::now() - t;
    EXPECT_EQ(Parse(got).status, c.status) << c.what << ": " << got.substr(0, 200);
    EXPECT_LT(took, seconds(2)) << c.what;
  }
  // A chunked body that grows past the bound ends its connection.
  Connection chunked(server.port());
  chunked.send("POST /control HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 8 && chunked.send("400\r\n" + std::string(1024, 'x') + "\r\n"); ++i) {}
  chunked.read(seconds(3));
  EXPECT_TRUE(chunked.closed());

  EXPECT_EQ(server.request("GET", "/state.json").status, 200);
  EXPECT_EQ(server.post("/control", "name=brightness&value=40000").status, 200);
  EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

TEST(ServeTest, StoppingFinishesTheRecordingAndEndsTheStreams) {
  const fs::path dir = Folder("stop");
  ServeProcess server(dir, {});
  // Both streams are open and a recording is running when the signal arrives, so the server has to
  // end all of them in one shutdown.
  Watcher a(server.port()), b(server.port());
  ASSERT_EQ(a.status(), 200);
  ASSERT_EQ(b.status(), 200);
  ASSERT_EQ(server.post("/record").status, 200);
  std::this_thread::sleep_for(milliseconds(1200));
  const auto t = Clock::now();
  // stop() waits for the process to end, so the time measured around it is that of the whole
  // shutdown.
  EXPECT_EQ(server.stop(), 0) << server.stderr_text();
  EXPECT_LT(Clock::now() - t, seconds(5));
  std::string rest;
  // The text is one that isn't expected to come: the call just drains what was already sent until
  // the connection ends or 3 s pass.
  a.c.read_until("never", seconds(3), &rest);
  EXPECT_TRUE(a.c.closed()) << "the stream did not end";
  const auto movies = Movies(dir);
  ASSERT_EQ(movies.size(), 1u);
  // A journal left beside the movie is taken as the sign of an unfinished recording.
  EXPECT_FALSE(fs::exists(dir / (movies[0] + ".journal"))) << "the recording was not finished";
  EXPECT_GT(fs::file_size(dir / movies[0]), 10000u);
}

TEST(ServeTest, CommandLine) {
  const fs::path dir = Folder("cli");
  auto run = [&](const std::string& args) {
    const std::string cmd = "cd '" + dir.string() + "' && timeout 20 '" CAPVOX_SERVE "' " + args +
                            " >out 2>err </dev/null";
    const int raw = std::system(cmd.c_str());
    std::ifstream out(dir / "out"), err(dir / "err");
    std::stringstream o, e;
    o << out.rdbuf();
    e << err.rdbuf();
    return std::tuple{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, o.str(), e.str()};
  };
  struct Case {
    const char* args;
    int status;
    const char* says;  // in standard output or error
  };
  const Case cases[] = {
      {"--help", 0, "--listen ADDR:PORT"},
      {"--version", 0, "capvox-serve "},
      {"--port 70000", 2, "--port needs a port number from 0 to 65535, not '70000'"},
      {"--port=x", 2, "--port needs a port number"},
      {"--listen 127.0.0.1", 2, "--listen needs ADDR:PORT or [ADDR]:PORT, not '127.0.0.1'"},
      {"-p 1 --listen 127.0.0.1:2", 2, "give one"},
      {"--max-clients 0", 2, "--max-clients needs a whole number from 1 to 32"},
      {"-t 0x10", 2, "--seconds needs a number of seconds above 0, not '0x10'"},
      {"--bogus", 2, "--bogus"},
      {"stray", 2, "unexpected argument 'stray'"},
      {"--set Nothing=1", 2, "capvox-serve: no setting named 'Nothing'"},
      {"--device 'No such camera'", 2, "capvox-serve: no video device 'No such camera'"},
      {"--device file:missing.avi", 1, "capvox-serve: cannot play missing.avi: No such file or directory"},
      {"--list-devices", 0, "Video devices:"},
      {"--listen 192.0.2.1:0", 1, "capvox-serve: cannot serve on 192.0.2.1"},
      {"--listen=127.0.0.1:0 -t1", 0, "serving http://127.0.0.1:"},
      {"--listen [::1]:0 --seconds 1", 0, "serving http://[::1]:"},
      {"--listen 0.0.0.0:0 --seconds 1", 0, "warning: serving beyond this machine"},
      // Read as the capture tool reads it: a device is no settings file, and not read
      // until memory runs out.
      {"--load-settings /dev/zero", 1, "capvox-serve: cannot read /dev/zero: not a regular file"},
      {"--load-settings missing.set", 1, "capvox-serve: cannot read missing.set"},
      // In the tool's order: the loaded settings, then each --set over them; the
      // listing shows what a run would use.
      {"--load-settings bright.set --list-controls", 0, "VideoBrightness        40000 "},
      {"--load-settings bright.set --set VideoBrightness=1000 --list-controls", 0, "VideoBrightness        1000 "},
  };
  ASSERT_EQ(std::system(("cd '" + dir.string() + "' && '" CAPVOX_CAPTURE
                         "' -t 0.2 --set VideoBrightness=40000 --save-settings bright.set >/dev/null 2>&1")
                            .c_str()),
            0);
  for (const Case& c : cases) {
    const auto [status, out, err] = run(c.args);
    EXPECT_EQ(status, c.status) << c.args << "\n" << out << err;
    EXPECT_NE((out + err).find(c.says), std::string::npos) << c.args << "\n" << out << err;
  }
  // A port that is taken is named.
  ServeProcess first(dir, {});
  const auto [status, out, err] = run("--port " + std::to_string(first.port()));
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("port " + std::to_string(first.port()) + " (in use"), std::string::npos) << err;
  EXPECT_EQ(first.stop(), 0);
}

}  // namespace

namespace {

TEST(ServeTest, EachPartIsClosedByItsBoundaryAsSoonAsItsFrameIsSent) {
  // A frame every 2 s: a boundary that waited for the next frame would come 2 s late.
  ServeProcess server(Folder("boundary"), {"--set", "FrameRate=0.5"});
  Watcher w(server.port());
  ASSERT_EQ(w.status(), 200);
  std::smatch m;
  for (const auto until = Clock::now() + seconds(10);
       !std::regex_search(w.got, m, std::regex("Content-Length: (\\d+)\r\n\r\n")) && Clock::now() < until;)
    w.got += w.c.read(milliseconds(50));
  ASSERT_FALSE(m.empty()) << "no part came: " << w.got;
  const size_t body = size_t(m.position(0) + m.length(0)), length = std::stoul(m[1]);
  const std::string tail = "\r\n--capvoxframe\r\n";
  while (w.got.size() < body + length && !w.c.closed()) w.got += w.c.read(milliseconds(100));
  const auto sent = Clock::now();
  while (w.got.size() < body + length + tail.size() && !w.c.closed() && Clock::now() - sent < seconds(1))
    w.got += w.c.read(milliseconds(50));
  ASSERT_GE(w.got.size(), body + length + tail.size()) << "the part was not closed within 1 s of its frame";
  EXPECT_EQ(w.got.substr(body + length, tail.size()), tail);
  EXPECT_EQ(w.got.compare(body, 2, "\xFF\xD8"), 0) << "a JPEG";
  EXPECT_EQ(w.got.compare(body + length - 2, 2, "\xFF\xD9"), 0) << "a whole JPEG";
  EXPECT_EQ(w.got.compare(w.got.find("\r\n\r\n") + 4, 15, "--capvoxframe\r\n"), 0)
      << "the stream opens with the boundary";
}

// Connections that send their headers a byte now and then hold a thread each but no
// one's place: a real client is served at once, and they are cut off.
TEST(ServeTest, ConnectionsThatTrickleTheirHeadersLockNobodyOutAndAreCutOff) {
  ServeProcess server(Folder("slowloris"), {});
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::make_unique<Connection>(server.port()));
    slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  const auto start = Clock::now();
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& c : slow) c->send("X: y\r\n");
      std::this_thread::sleep_for(milliseconds(1000));
    }
  });
  EXPECT_EQ(server.request("GET", "/state.json", "", "", milliseconds(3000)).status, 200);
  Watcher viewer(server.port());
  EXPECT_EQ(viewer.status(), 200);
  EXPECT_TRUE(viewer.c.read_until("Content-Type: image/jpeg", seconds(5), &viewer.got));

  // Each is cut off once its headers have taken 10 s, trickle as it may.
  int open = int(slow.size());
  while (open > 0 && Clock::now() - start < seconds(16)) {
    open = 0;
    for (auto& c : slow) {
      if (!c->closed()) c->read(milliseconds(10));
      open += !c->closed();
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  trickling = false;
  trickle.join();
  EXPECT_EQ(open, 0) << "connections still open 16 s after their headers began";
  EXPECT_GE(Clock::now() - start, seconds(9)) << "cut off before the deadline";
  EXPECT_FALSE(viewer.c.closed()) << "the stream, whose headers were whole, goes on";
}

// The picture stream is for this server's own page (which gives its key) and for
// players; another site's page that embeds it is refused before it takes a slot.
TEST(ServeTest, StreamSlotsAreForThePageAndPlayersNotOtherSites) {
  ServeProcess server(Folder("slots"), {"--max-clients", "1"});
  const std::string page = server.request("GET", "/").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"capvox-stream\" content=\"([0-9a-f]+)\"")));
  const std::string key = m[1];
  struct Case {
    const char* what;
    std::string path, headers;
    int status;
  };
  const Case cases[] = {
      {"another site's picture element", "/stream.mjpeg", "Accept: image/avif,image/webp,image/*,*/*;q=0.8\r\n", 403},
      {"a cross-site fetch", "/stream.mjpeg", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"another site's referer", "/stream.mjpeg", "Referer: http://evil.example/page\r\n", 403},
      {"another site's origin", "/stream.mjpeg", "Origin: http://evil.example\r\n", 403},
      {"a key no page was given", "/stream.mjpeg?key=0123456789abcdef0123456789abcdef", "", 403},
      {"the page's key", "/stream.mjpeg?key=" + key, "Accept: image/avif,image/webp,*/*\r\n", 200},
      {"a player", "/stream.mjpeg", "Accept: */*\r\nUser-Agent: VLC/3.0.18 LibVLC/3.0.18\r\n", 200},
      {"the address typed into a browser", "/stream.mjpeg", "Accept: text/html,*/*;q=0.8\r\nSec-Fetch-Site: none\r\n",
       200},
  };
  for (const Case& c : cases) {
    // A client that left frees its slot within a frame or two.
    Response r;
    std::string got;
    for (const auto until = Clock::now() + seconds(3); Clock::now() < until;) {
      Connection conn(server.port());
      conn.send("GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
                c.headers + "\r\n");
      got.clear();
      conn.read_until("\r\n\r\n", seconds(5), &got);
      if (c.status != 200) conn.read_until("\n", seconds(2), &got);
      r = Parse(got);
      if (r.status != 503) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << got.substr(0, 300);
    if (c.status == 200) {
      EXPECT_NE(r.head.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos) << r.head;
    } else {
      EXPECT_NE(r.body.find("page"), std::string::npos) << c.what << ": says why\n" << got;
    }
  }
}

// A page that asks again (it reconnects) takes back the slot its earlier stream held,
// and a client that leaves while the camera sends nothing frees its slot at once.
TEST(ServeTest, AStreamSlotIsFreedWhenItsClientLeavesOrItsPageAsksAgain) {
  // A frame every 10 s: between two, the camera is as good as stalled.
  ServeProcess server(Folder("free"), {"--set", "FrameRate=0.1", "--max-clients", "2"});
  auto clients = [&] {
    const std::string state = server.request("GET", "/state.json").body;
    return Count(state.substr(state.find("\"streams\"")), "\"sent\"");
  };
  // Visits of a few hundred milliseconds, each gone long before the next frame: their
  // slots come free as they leave, so a visitor is turned away for a moment at most.
  for (int visit = 0; visit < 6; ++visit) {
    int status = 0;
    for (const auto until = Clock::now() + seconds(2); status != 200 && Clock::now() < until;) {
      Watcher w(server.port());
      status = w.status();
      if (status != 200) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_EQ(status, 200) << "visit " << visit + 1 << " found every slot kept by visitors who had left";
  }
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(clients(), 0) << "slots kept by clients that left";

  const std::string page = server.request("GET", "/").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"capvox-stream\" content=\"([0-9a-f]+)\"")));
  std::vector<std::unique_ptr<Connection>> asks;
  for (int i = 0; i < 3; ++i) {
    asks.push_back(std::make_unique<Connection>(server.port()));
    asks.back()->send("GET /stream.mjpeg?key=" + std::string(m[1]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    asks.back()->read_until("\r\n\r\n", seconds(5), &got);
    EXPECT_EQ(Parse(got).status, 200) << "the page's ask " << i + 1;
  }
  EXPECT_EQ(clients(), 1) << "one page, one slot";
  Watcher other(server.port());
  EXPECT_EQ(other.status(), 200) << "the second slot is free for another";
}

TEST(ServeTest, GetsKeepTheConnectionForTheNext) {
  ServeProcess server(Folder("keepalive"), {});
  Connection c(server.port());
  for (const char* path : {"/state.json", "/app.js", "/state.json", "/", "/nothing"}) {
    ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << path;
    std::string got;
    ASSERT_TRUE(c.read_until("\r\n\r\n", seconds(5), &got)) << path << ": the connection was closed";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got, m, std::regex("Content-Length: (\\d+)"))) << got;
    const size_t want = got.find("\r\n\r\n") + 4 + std::stoul(m[1]);
    while (got.size() < want && !c.closed()) got += c.read(milliseconds(100));
    EXPECT_EQ(got.size(), want) << path;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << path;
  }
}

TEST(ServeTest, ARecordingWithoutAFrameIsNeitherKeptNorOffered) {
  const fs::path dir = Folder("full");
  // Room for no more than the file's first bytes, as a disk that is full.
  ServeProcess server(dir, {}, 200);
  const Response start = server.post("/record");
  std::string said = start.body;
  if (start.status == 200) {
    // The server ends it by itself when the first write fails, or the page does.
    std::this_thread::sleep_for(milliseconds(800));
    const Response stop = server.post("/stop");
    said = stop.body + server.request("GET", "/state.json").body;
    if (stop.status == 200) {
      EXPECT_NE(stop.body.find("\"kept\":false"), std::string::npos) << stop.body;
    }
  }
  EXPECT_NE(said.find("no space left on the disk, or a file size limit was reached (error -34)"),
            std::string::npos) << said;
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "stderr") << "left behind: " << e.path().filename();
  const std::string state = server.request("GET", "/state.json").body;
  EXPECT_NE(state.find("\"recordings\":[]"), std::string::npos) << state;
}

TEST(ServeTest, ADanglingSymlinkWhereTheNextMovieWouldGoIsPassedOver) {
  const fs::path dir = Folder("symlink");
  ServeProcess server(dir, {});
  // Links for every name the next few seconds could give, leading nowhere.
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < 5; ++s) {
    const std::time_t t = now + s;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "capvox-%Y%m%d-%H%M%S.mov", &tm);
    fs::create_symlink(dir / "elsewhere" / name, dir / name);
  }
  const Response start = server.post("/record");
  ASSERT_EQ(start.status, 200) << start.body;
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_EQ(server.post("/stop").status, 200);
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "written through a link";
  int movies = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".mov" && !e.is_symlink()) {
      ++movies;
      EXPECT_NE(start.body.find(e.path().filename().string()), std::string::npos) << start.body;
    }
  EXPECT_EQ(movies, 1);
}

}  // namespace

namespace {

// The JPEG of a stream's first part after `skip` parts.
std::string StreamJpeg(int port, int skip = 2) {
  Watcher w(port);
  if (w.status() != 200) return "";
  std::string jpeg;
  for (int part = 0; part <= skip; ++part) {
    std::smatch m;
    const auto until = Clock::now() + seconds(10);
    while (!std::regex_search(w.got, m, std::regex("Content-Length: (\\d+)\r\n\r\n")) && Clock::now() < until)
      w.got += w.c.read(milliseconds(100));
    if (m.empty()) return "";
    const size_t at = size_t(m.position(0) + m.length(0)), n = std::stoul(m[1]);
    while (w.got.size() < at + n && Clock::now() < until) w.got += w.c.read(milliseconds(100));
    jpeg = w.got.substr(at, n);
    w.got.erase(0, at + n);
  }
  return jpeg;
}

std::pair<int, int> JpegSize(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &space);
  tjDestroy(tj);
  return {w, h};
}

// An MJPEG camera whose frames are the stream's size: its JPEGs are sent as they came,
// byte for byte, with nothing encoded; at another size, or told to, they are encoded.
TEST(ServeTest, AnMjpegCameraAtTheStreamsSizeIsStreamedAsItsOwnJpegs) {
  clips::ClipDir clip(30, 640, 480, 30);
  ASSERT_TRUE(clip.ok()) << "ffmpeg made no clip";
  std::vector<std::string> own;
  for (const auto& j : clip.Jpegs()) own.emplace_back(j.begin(), j.end());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool passed;
    int w, h;
  };
  const Case cases[] = {
      {"at the stream's size", {"--size", "640x480"}, true, 640, 480},
      {"with --reencode", {"--size", "640x480", "--reencode"}, false, 640, 480},
      {"at another size", {"--size", "320x240"}, false, 320, 240},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-d", "file:" + clip.path("clip.avi")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServeProcess server(Folder("through"), args);
    const std::string jpeg = StreamJpeg(server.port());
    ASSERT_FALSE(jpeg.empty()) << c.what;
    EXPECT_EQ(JpegSize(jpeg), std::pair(c.w, c.h)) << c.what;
    EXPECT_EQ(std::find(own.begin(), own.end(), jpeg) != own.end(), c.passed) << c.what;
    const std::string state = server.request("GET", "/state.json").body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(state, m, std::regex("\"passedThrough\":(\\d+)"))) << state;
    EXPECT_EQ(std::stol(m[1]) > 0, c.passed) << c.what << ": " << state;
    // The snapshot is the same picture, however it was made.
    EXPECT_EQ(JpegSize(server.request("GET", "/snapshot.jpg").body), std::pair(c.w, c.h)) << c.what;
  }
}

// A 16:9 clip served at 640x480 keeps its aspect between black bars above and below,
// in the stream and the snapshot; --fit stretch fills the size.
TEST(ServeTest, ASizeOfAnotherShapeKeepsThePicturesAspect) {
  clips::ClipDir clip(30, 640, 360, 30);
  ASSERT_TRUE(clip.ok()) << "ffmpeg made no clip";
  // The brightest sample of rows [top, bottom) of a 640-wide JPEG.
  auto brightest = [](const std::string& jpeg, int top, int bottom) {
    std::vector<unsigned char> rgb(640u * 480 * 3);
    tjhandle tj = tjInitDecompress();
    const int e = tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), 640,
                                0, 480, TJPF_RGB, 0);
    tjDestroy(tj);
    if (e) return -1;
    return int(*std::max_element(rgb.begin() + top * 640 * 3, rgb.begin() + bottom * 640 * 3));
  };
  for (const auto& [fit, barred] : {std::pair{"bars", true}, std::pair{"stretch", false}}) {
    SCOPED_TRACE(fit);
    ServeProcess server(Folder("fit"), {"-d", "file:" + clip.path("clip.avi"), "--size", "640x480", "--fit", fit});
    const std::string jpeg = StreamJpeg(server.port());
    ASSERT_EQ(JpegSize(jpeg), std::pair(640, 480));
    const std::string snap = server.request("GET", "/snapshot.jpg").body;
    ASSERT_EQ(JpegSize(snap), std::pair(640, 480));
    for (const std::string* j : {&jpeg, &snap}) {
      // Black as far as the JPEG's blocks that hold only bars.
      EXPECT_EQ(brightest(*j, 0, 48) <= 8, barred);
      EXPECT_EQ(brightest(*j, 432, 480) <= 8, barred);
      EXPECT_GT(brightest(*j, 60, 420), 100);
    }
  }
}

// A refusal says in words what happened, the code only after them.
TEST(ServeTest, RefusalsSayWhatHappenedInWords) {
  clips::ClipDir clip(10, 320, 240, 10);
  ASSERT_TRUE(clip.ok());
  ServeProcess server(Folder("words"), {"-d", "file:" + clip.path("clip.avi")});
  const Response r = server.post("/control", "name=sharpness&value=1000");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("Sharpness was refused: the device has no such control (error -2201)"), std::string::npos)
      << r.body;
  // Refused changes are the asker's: they do not linger in the state every page reads.
  EXPECT_NE(server.request("GET", "/state.json").body.find("\"message\":null"), std::string::npos);
}

}  // namespace

namespace {

// A camera that sends nothing is said to, rather than its last rate shown on.
TEST(ServeTest, TheStateSaysWhenTheCameraSendsNothing) {
  ServeProcess server(Folder("stalled"), {"--set", "FrameRate=0.1"});  // its first frame 10 s in
  std::this_thread::sleep_for(milliseconds(2600));
  const std::string state = server.request("GET", "/state.json").body;
  EXPECT_NE(state.find("\"stalled\":true"), std::string::npos) << state;
  EXPECT_NE(state.find("\"fps\":0.00"), std::string::npos) << state;
  ServeProcess live(Folder("live"), {});
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_NE(live.request("GET", "/state.json").body.find("\"stalled\":false"), std::string::npos);
}

}  // namespace

namespace {

// A clip played as the camera goes on through Record and Stop, as a camera would,
// rather than starting again at its first frame each time. Its frames reach the
// stream as they are in the file, so each part tells which frame it is.
TEST(ServeTest, RecordAndStopDoNotRewindAClipCamera) {
  clips::ClipDir clip(80, 320, 240, 10);
  ASSERT_TRUE(clip.ok());
  std::vector<std::string> own;
  for (const auto& j : clip.Jpegs()) own.emplace_back(j.begin(), j.end());
  ServeProcess server(Folder("rewind"), {"-d", "file:" + clip.path("clip.avi"), "--size", "320x240"});
  Watcher w(server.port());
  ASSERT_EQ(w.status(), 200);
  auto next = [&] {  // the clip's frame number of the next part, -1 for none of them
    std::smatch m;
    const auto until = Clock::now() + seconds(5);
    while (!std::regex_search(w.got, m, std::regex("Content-Length: (\\d+)\r\n\r\n")) && Clock::now() < until)
      w.got += w.c.read(milliseconds(50));
    if (m.empty()) return -2;
    const size_t at = size_t(m.position(0) + m.length(0)), n = std::stoul(m[1]);
    while (w.got.size() < at + n && Clock::now() < until) w.got += w.c.read(milliseconds(50));
    const std::string jpeg = w.got.substr(at, n);
    w.got.erase(0, at + n);
    const auto it = std::find(own.begin(), own.end(), jpeg);
    return it == own.end() ? -1 : int(it - own.begin());
  };
  int frame = 0;
  while ((frame = next()) >= 0 && frame < 10) {}
  ASSERT_GE(frame, 10) << "the stream does not carry the clip's frames";
  for (const char* change : {"/record", "/stop"}) {
    const int before = frame;
    ASSERT_EQ(server.post(change).status, 200) << change;
    // The frames already on their way, then those after the change: never back to
    // the start.
    for (int i = 0; i < 8; ++i) {
      frame = next();
      ASSERT_GE(frame, 0) << change;
      EXPECT_GT(frame, before - 3) << change << " took the clip back from frame " << before;
    }
  }
}

// `PROGRAM -l | head -1`: the reader takes a line and goes. Its pipe here is closed
// before the program writes at all, so that every write meets the closed end, however
// the program buffers; each of the three ends as the user expects, and a full disk
// still fails the listing.
TEST(ServeTest, AListingToAReaderThatLeftSucceedsAsTheOtherProgramsDo) {
  std::vector<std::string> programs = {CAPVOX_SERVE, CAPVOX_CAPTURE};
#ifdef CAPVOX_VIEW
  programs.push_back(CAPVOX_VIEW);
#endif
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const std::string err = (fs::temp_directory_path() / ("capvox-list-" + std::to_string(getpid()))).string();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(p[1], STDOUT_FILENO);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, STDERR_FILENO);
      execl(program.c_str(), program.c_str(), "--device", "Capvox Test Camera", "-l", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
    EXPECT_EQ(said.find("Broken pipe"), std::string::npos) << said;
    EXPECT_EQ(std::system(("'" + program + "' --device 'Capvox Test Camera' -l >/dev/full 2>/dev/null").c_str()) >> 8, 1);
  }
}

}  // namespace
