// Grabbers previewing clip cameras, host code reading CurrentFrame at every NewFrame:
// after the first frames, nothing on the way of a frame allocates, however many
// grabbers there are. Every allocation of the process is counted: the C allocator's
// entry points are replaced here, so that libraries' mallocs count as well as
// operator new.
#include "host_fixture.h"

#include "capture/clips.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define CAPVOX_COUNT_MALLOC 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define CAPVOX_COUNT_MALLOC 1
#endif
#endif

namespace {
std::atomic<long> g_allocs{0};
std::atomic<bool> g_trace{false};

[[maybe_unused]] void Note() {  // unused where the sanitizer owns malloc
  ++g_allocs;
  if (g_trace.exchange(false)) {
    void* frames[24];
    const int n = backtrace(frames, 24);
    backtrace_symbols_fd(frames, n, 2);
    const char line[] = "----\n";
    (void)!write(2, line, sizeof line - 1);
    g_trace = true;
  }
}
}  // namespace

#ifdef CAPVOX_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  Note();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  Note();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  Note();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  Note();
  return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n) {
  Note();
  return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
  Note();
  *p = __libc_memalign(a, n);
  return *p ? 0 : 12;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace grabber_test {
namespace {

// Four grabbers on clip cameras whose frames are larger than the channels' bounds,
// each reading CurrentFrame at every frame.
class Allocations : public HostTest {
 protected:
  void ExpectNoneAFrame(AppKind kind) {
#ifndef CAPVOX_COUNT_MALLOC
    GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
    if (!clips::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    clips::ClipDir clip(12, 640, 360, 30);
    ASSERT_TRUE(clip.ok());
    constexpr int kGrabbers = 4;
    pt::set_call_log(false);  // the log grows with every call
    std::vector<std::string> names;
    for (int i = 0; i < kGrabbers; ++i) {
      const std::string file = clip.path("cam" + std::to_string(i) + ".mjpeg");
      ASSERT_EQ(symlink(clip.path("clip.mjpeg").c_str(), file.c_str()), 0);
      std::string error;
      const int index = pt::add_movie_camera(file, {}, &error);
      ASSERT_GE(index, 0) << error;
      names.push_back(pt::video_device_info()[size_t(index)].name);
    }
    Options options;
    options.kind = kind;
    Load(options);
    std::vector<Object> grabbers;
    std::vector<int64_t> frames(kGrabbers);
    for (int i = 0; i < kGrabbers; ++i) {
      Object g = VideoGrabber(320, 240);
      rt->set(g, "VideoDevice", Value(rt->string(names[size_t(i)])));
      rt->on_event(g, "NewFrame", [this, g, &n = frames[size_t(i)]] {
        Value v = rt->get(g, "CurrentFrame");
        n += std::holds_alternative<Object>(v) && std::get<Object>(v);
      });
      Call(g, "StartPreview");
      ASSERT_EQ(LastError(g), 0);
      grabbers.push_back(g);
    }
    rt->run_for(500ms);  // first frames: scratch, pools and caches fill
    const std::vector<int64_t> before = frames;
    const long allocs = g_allocs;
    g_trace = std::getenv("CAPVOX_TRACE_ALLOCS") != nullptr;  // backtraces of each, on stderr
    rt->run_for(2s);
    g_trace = false;
    EXPECT_EQ(g_allocs - allocs, 0);
    for (int i = 0; i < kGrabbers; ++i) EXPECT_GE(frames[size_t(i)] - before[size_t(i)], 25) << i;
    // Frames went to the data procedure as the clip holds them, converted only by it.
    EXPECT_EQ(pt::capture_counters().frames_passed_through, pt::capture_counters().frames_delivered);
    for (Object& g : grabbers) {
      Call(g, "Close");
      rt->on_event(g, "NewFrame", {});  // the handler held the grabber
    }
  }
};

TEST_F(Allocations, NoneAFrameOnAConsoleHost) { ExpectNoneAFrame(AppKind::Console); }
TEST_F(Allocations, NoneAFrameOnADesktopHost) { ExpectNoneAFrame(AppKind::Desktop); }

}  // namespace
}  // namespace grabber_test
