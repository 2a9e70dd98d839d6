// Fault sweep through the plug-in as host code drives it. A scenario is a table of
// host steps; a run fails the k-th platform call (once, or from then on) and checks
// what each step answered. Every run is a child process of its own, so the plug-in's
// process-wide caches start empty each time and a crash or sanitizer report is that
// run's failure, not the sweep's end.
#pragma once

#include <capvox/host.h>
#include <platform/capture.h>
#include <platform/testing.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sweep {

using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;
namespace pt = capvox::platform::testing;

constexpr int32_t kCode = -4242;  // no routine answers this on its own

// What a step promises about LastError when a fault reaches it.
enum class Answer {
  None,     // no rule: event loop, picture reads, plug-in state only, Close
  Last,     // LastError holds the result of the step's last platform call
  Getter,   // as Last, and the value is `neutral` when that call failed
};

// The host side of one run: the runtime and what host code holds.
struct World {
  Runtime& rt;
  Object g{};                // the grabber under test
  std::vector<Object> held{};  // anything else host code keeps (outputs, lists, strings)
  int frames = 0;            // NewFrame events
  int pictures = 0;          // CurrentFrame reads inside NewFrame that gave a picture
  std::map<std::string, std::string> seen{};  // what steps read, for the scenario's check
  std::map<std::string, Object> named{};      // objects host code keeps by name
  std::map<std::string, Value> kept{};        // values host code keeps by name
  std::string dir{};         // a folder of this pass's own for the files it writes
  bool reference = false;    // the run without faults that the sweep is measured by
  std::function<void(World&)> on_frame{};     // more host code inside NewFrame
  std::string Text(const Value& v) const;   // a host value as text ("nil" for none)
  int32_t LastError() const;
  int32_t LastErrorOf(const Object& o) const;
  Value Call(const Object& o, const char* method, std::vector<Value> args = {});
  // A grabber whose NewFrame handler reads CurrentFrame, as a viewer would.
  Object MakeGrabber();
};

struct Step {
  std::string what;
  Answer answer = Answer::None;
  std::function<Value(World&)> run;
  Value neutral{};
  // The object whose LastError the step sets (default: the grabber).
  std::function<Object(World&)> owner{};
  int32_t clean = 0;               // LastError in a run without faults
  std::vector<int32_t> also = {};  // answers a failed last call may also give, as documented
  std::vector<std::string> unstored = {};  // calls of the step whose results it never stores
};

struct Scenario {
  std::string name;
  std::function<void()> platform{};  // devices and the like, before the plug-in loads
  std::function<std::vector<Step>(World&)> steps;
  // What a run without faults must have shown; "" when it did.
  std::function<std::string(World&)> done{};
  // What a run that met a fault must still have kept; "" when it did.
  std::function<std::string(World&)> kept{};
  bool from_load = false;  // count calls from the plug-in's start on
};

enum class Mode { Transient, Persistent };

struct Outcome {
  bool fired = false;
  int platform_calls = 0;  // calls a fault can reach, counted in the run without faults
  std::vector<std::string> failures;
};

// One run with the k-th call failing (k = 0: no fault), in a child process.
Outcome RunOnce(const Scenario& s, Mode mode, int k);

// Injection points a sweep tries: every one, or every `stride`-th (sanitizer builds).
int SweepStride();

}  // namespace sweep
