// The host runtime: loads a plug-in, offers it the host services by name and runs
// host code against its classes. One Runtime exists at a time in a process (the
// plug-in reaches the services through plain function pointers). Tests count what it
// holds through capvox/host_testing.h.
#pragma once

#include <capvox/abi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::host {

enum class AppKind { Desktop, Console, Web };

struct Options {
  AppKind kind = AppKind::Desktop;
  // The host version "REALGetRBVersion" answers; nullopt leaves the service out.
  std::optional<double> version = 2013.0;
  // Services the host lacks (an old or partial host), by resolver name.
  std::vector<std::string> removed_services;
};

// A clear error for what host code got wrong: unknown class, property or method,
// arguments that do not match the declaration, a read-only property assigned.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One counted reference to a host object (instance, string, picture, folder item,
// memory block, movie). Copying adds a reference; destruction drops it.
class Object {
 public:
  Object() = default;
  static Object adopt(REALobject p);   // takes over a reference the caller owned
  static Object retain(REALobject p);  // adds a reference of its own
  Object(const Object& o);
  Object(Object&& o) noexcept;
  Object& operator=(Object o) noexcept;
  ~Object();
  REALobject get() const { return p_; }
  REALstring str() const { return reinterpret_cast<REALstring>(p_); }
  REALpicture picture() const { return reinterpret_cast<REALpicture>(p_); }
  explicit operator bool() const { return p_ != nullptr; }
  REALobject release();  // hands the reference to the caller
  void reset();

 private:
  REALobject p_ = nullptr;
};

// A host value: Nil, Integer, Boolean, Double, or an object (strings included).
using Value = std::variant<std::monostate, int32_t, bool, double, Object>;

// Pixel view of a host picture, normalised to 0xAARRGGBB (alpha 0xFF = opaque).
struct PictureInfo {
  int width = 0;
  int height = 0;
  bool has_alpha = false;
};

class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime* current();
  const Options& options() const;

  // libcapvox.so beside libcapvox_host.so.
  static std::string default_plugin_path();
  // dlopen and REALPluginMain; false with error() on failure. The plug-in file and
  // the QuickDraw library in the platform's frameworks folder must both be there; a
  // missing one is named in error() with the folder it was looked for in.
  bool load(const std::string& path = default_plugin_path());
  std::string error() const;
  // Messages of refused class definitions, in order.
  std::vector<std::string> registration_errors() const;
  // The value the plug-in gave "RegisterPluginVersion", or -1.
  int32_t plugin_version() const;

  // Classes in registration order (plug-in classes only) and their definitions as
  // the host holds them after registration.
  std::vector<std::string> class_names() const;
  const REALclassDefinition* definition(const std::string& class_name) const;

  // The resolver itself, as the plug-in calls it (which counts look-ups).
  void* resolve(const char* service);
  // A service's routine as the resolver would answer, without counting a look-up.
  void* service(const std::string& name) const;

  // Host code. Names are case-insensitive, as in the host language. The instance is
  // held for the length of each call; an exception thrown by an event handler inside
  // the plug-in is rethrown here once the plug-in's routine has returned. get() on a
  // method with a result and no parameters calls it; set() on a method with a second
  // routine calls that.
  Object make(const std::string& class_name);
  Value get(const Object& obj, const std::string& property);
  void set(const Object& obj, const std::string& property, const Value& value);
  // Byref parameters write back into `args`; an object the routine stores in a byref
  // variable is a reference handed to the caller.
  Value call(const Object& obj, const std::string& method, std::vector<Value>& args);
  Value call(const Object& obj, const std::string& method, std::vector<Value>&& args = {});
  Value call_shared(const std::string& class_name, const std::string& method, std::vector<Value>&& args = {});
  void on_event(const Object& obj, const std::string& event, std::function<void()> handler);

  // Strings.
  Object string(std::string_view bytes, uint32_t encoding = kREALEncodingUTF8);
  std::string bytes(const Object& str) const;
  uint32_t encoding(const Object& str) const;

  // Pictures. Depth 32 or 24 (desktop hosts also 64: 16 bits per component).
  // alpha_info picks the bitmap context's layout on desktop hosts (default:
  // premultiplied alpha first; none for depth 24); has_alpha_channel sets
  // "HasAlphaChannel", allowed for the four alpha-carrying layouts and for console
  // images. pixel() reads 8-bit components.
  Object picture(int width, int height, int depth = 32,
                 std::optional<uint32_t> alpha_info = std::nullopt, bool has_alpha_channel = false);
  PictureInfo picture_info(const Object& pic) const;
  uint32_t pixel(const Object& pic, int x, int y) const;
  // Every pixel as pixel() reads it, row after row into `out`, rows `stride` pixels
  // apart (at least the width): one call for a whole frame.
  void read_pixels(const Object& pic, uint32_t* out, size_t stride) const;
  // A desktop picture's own memory, for showing it without a copy: 8-bit components,
  // four bytes a pixel in the layout `alpha_info` names (the bitmap context's). Empty
  // (data null) for a console or web picture, or another depth.
  struct Pixels {
    const uint8_t* data = nullptr;
    int width = 0, height = 0;
    size_t stride = 0;  // bytes from one row to the next
    uint32_t alpha_info = 0;
  };
  Pixels pixels(const Object& pic) const;

  // Folder items over real paths, memory blocks, movies.
  Object folder_item(const std::string& path);
  std::string path(const Object& folder_item) const;
  Object memory_block(int32_t size);
  std::vector<uint8_t> memory_block_bytes(const Object& block) const;
  // The platform movie a "Movie" object stands for ("REALSetMovieMovie"), or null.
  void* movie(const Object& movie) const;

  // Event loop: fires due timers on the calling thread, in time order; time from the
  // platform clock. On the virtual clock the loop moves the clock itself to each
  // firing and to the end, so nothing sleeps.
  void run_for(std::chrono::microseconds duration);
  bool run_until(const std::function<bool()>& done, std::chrono::microseconds timeout);
  // For an event loop of the program's own (a window system's): when the next armed
  // timer is due, on the platform clock (nullopt: none is armed), and every timer due
  // now fired in time order, as run_for fires them. A handler's exception is rethrown.
  std::optional<std::chrono::microseconds> next_timer() const;
  void fire_due_timers();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace capvox::host

#pragma GCC visibility pop
