// Every method and property of the grabber's lifecycle, frame and start/stop areas,
// tried in every state, with the LastError and the result each gets.
#include "host_fixture.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace grabber_test {
namespace {

// Runs a list of host operations against a new grabber in each lifecycle state and compares
// LastError and the result, as text, with a table. Enter brings the grabber to the state, the test
// then marks LastError, runs the operation and lets Text turn its Value into a string for the
// lookup in kExpected. The order of these enumerators is also the index into kStateNames and the
// column order of kExpected, and kStates is their count, so a state added here needs a name, a
// column and a path through Enter.
enum State { kNone, kOpen, kVideo, kSoundOnly, kPreviewing, kRecording, kStopped, kClosed, kStates };
const char* const kStateNames[kStates] = {"no grabber", "open",      "with video", "with sound only",
                                          "previewing", "recording", "stopped",    "closed"};

constexpr int32_t kMark = 777;  // LastError before each operation: kept when it still reads this

// What an operation gives, as text: "" for a method without a result, "true"/"false",
// "nil"/"picture", an Integer ("handle" when a non-zero platform value), a Double.
struct Outcome {
  int32_t lastError;
  std::string result;
  // Member by member, so a right result with a wrong LastError is still a mismatch.
  bool operator==(const Outcome&) const = default;
};

// The test framework finds this by argument-dependent lookup and uses it to print both sides of a
// failed comparison, for example {-1, "false"}.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.lastError << ", \"" << o.result << "\"}";
}

struct Op {
  const char* name;
  std::function<Value(Runtime&, const Object&)> run;
  // Handle values are not predictable, so Text reduces a non-zero one to "handle" and leaves zero
  // as "0".
  bool handle = false;  // an Integer result that is a platform value
  // An empty Value means nil from a Picture property but no result from a method. The Value alone
  // cannot tell the two apart, so the operation has to say which it is.
  bool object = false;  // a Picture result: nil is "nil"
};

std::string Text(const Value& v, const Op& op) {
  const bool handle = op.handle;
  if (std::holds_alternative<std::monostate>(v)) return op.object ? "nil" : "";
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto i = std::get_if<int32_t>(&v)) return handle && *i ? "handle" : std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) {
    char buf[32];
    // %g drops trailing zeros, so 15.0 becomes "15" and 2.5 stays "2.5", which is how the table
    // spells them; std::to_string would give "15.000000".
    std::snprintf(buf, sizeof buf, "%g", *d);
    return buf;
  }
  // What is left must be an Object, since std::get throws for anything else. A null one reads as
  // "nil", the same text as the empty Value of a Picture property.
  return std::get<Object>(v) ? "picture" : "nil";
}

// The arguments are taken by value because the runtime's call wants a vector it can write
// by-reference results into; those results are dropped here.
Value Method(Runtime& rt, const Object& g, const char* name, std::vector<Value> args = {}) {
  return rt.call(g, name, args);
}

// Built once, on the first call. The names are the keys looked up in kExpected, so both must be
// spelled alike. A name ending in "=" stands for a set followed by a get of the same property: its
// result shows whether the value stuck, and its LastError is the one left after both steps.
const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"InitGrabber", [](Runtime& rt, const Object& g) { return Method(rt, g, "InitGrabber"); }},
      {"InitVideo", [](Runtime& rt, const Object& g) { return Method(rt, g, "InitVideo"); }},
      {"InitSound", [](Runtime& rt, const Object& g) { return Method(rt, g, "InitSound"); }},
      {"Pause", [](Runtime& rt, const Object& g) { return Method(rt, g, "Pause"); }},
      {"Resume", [](Runtime& rt, const Object& g) { return Method(rt, g, "Resume"); }},
      {"Prepare", [](Runtime& rt, const Object& g) { return Method(rt, g, "Prepare"); }},
      {"Release", [](Runtime& rt, const Object& g) { return Method(rt, g, "Release"); }},
      {"Idle", [](Runtime& rt, const Object& g) { return Method(rt, g, "Idle"); }},
      {"Close", [](Runtime& rt, const Object& g) { return Method(rt, g, "Close"); }},
      {"InitFrameBuffer", [](Runtime& rt, const Object& g) { return Method(rt, g, "InitFrameBuffer", {64, 48}); }},
      {"StartPreview", [](Runtime& rt, const Object& g) { return Method(rt, g, "StartPreview"); }},
      {"StartRecord", [](Runtime& rt, const Object& g) { return Method(rt, g, "StartRecord"); }},
      {"Stop", [](Runtime& rt, const Object& g) { return Method(rt, g, "Stop"); }},
      {"Paused", [](Runtime& rt, const Object& g) { return rt.get(g, "Paused"); }},
      {"FPS", [](Runtime& rt, const Object& g) { return rt.get(g, "FPS"); }},
      {"FPS =", [](Runtime& rt, const Object& g) { rt.set(g, "FPS", 2.5); return rt.get(g, "FPS"); }},
      {"AverageFPS", [](Runtime& rt, const Object& g) { return rt.get(g, "AverageFPS"); }},
      {"AverageFPS =",
       [](Runtime& rt, const Object& g) { rt.set(g, "AverageFPS", 3.5); return rt.get(g, "AverageFPS"); }},
      {"CurrentFrame", [](Runtime& rt, const Object& g) { return rt.get(g, "CurrentFrame"); }, false, true},
      {"Recording", [](Runtime& rt, const Object& g) { return rt.get(g, "Recording"); }},
      {"Previewing", [](Runtime& rt, const Object& g) { return rt.get(g, "Previewing"); }},
      {"SequenceGrabberHandle", [](Runtime& rt, const Object& g) { return rt.get(g, "SequenceGrabberHandle"); },
       true},
      {"VideoChannelHandle", [](Runtime& rt, const Object& g) { return rt.get(g, "VideoChannelHandle"); }, true},
      {"AudioChannelHandle", [](Runtime& rt, const Object& g) { return rt.get(g, "AudioChannelHandle"); }, true},
      {"LastError", [](Runtime& rt, const Object& g) { return rt.get(g, "LastError"); }},
      {"LastError =", [](Runtime& rt, const Object& g) { rt.set(g, "LastError", 5); return rt.get(g, "LastError"); }},
      {"SettingsDialogOpen", [](Runtime& rt, const Object& g) { return rt.get(g, "SettingsDialogOpen"); }},
      {"DisableDecode", [](Runtime& rt, const Object& g) { return rt.get(g, "DisableDecode"); }},
      {"DisableDecode =",
       [](Runtime& rt, const Object& g) { rt.set(g, "DisableDecode", true); return rt.get(g, "DisableDecode"); }},
  };
  return ops;
}

class StateMachine : public HostTest {
 protected:
  // A grabber in the state; the frame buffer is made only where frames flow.
  Object Enter(State s) {
    Object g = rt->make("CapvoxKTZ");
    // The states build on one another, so each early return leaves the grabber just as far along
    // as its state needs.
    if (s == kNone) return g;
    Call(g, "InitGrabber");
    if (s == kOpen) return g;
    if (s == kSoundOnly) {
      // Sound replaces video here instead of adding to it. The later states have no sound channel,
      // which is why AudioChannelHandle is 0 in their columns.
      Call(g, "InitSound");
      return g;
    }
    Call(g, "InitVideo");
    if (s == kVideo) return g;
    Call(g, "InitFrameBuffer", {64, 48});
    // Stopped and closed grabbers go through a preview too. That is why FPS still reads 15 in
    // their columns, and why a stopped grabber still has a picture while a closed one has lost it.
    Call(g, "StartPreview");
    // At 15 frames a second this is three frame times, enough for the rate and the current frame
    // to be set before the operation runs.
    rt->run_for(200ms);
    if (s == kRecording) {
      // Recording is reached through a stopped preview, so its FPS and picture may come from
      // either run. No data output is set, so this state has no movie file named by the host.
      Call(g, "Stop");
      Call(g, "StartRecord");
      rt->run_for(200ms);
    }
    if (s == kStopped) Call(g, "Stop");
    if (s == kClosed) Call(g, "Close");
    return g;
  }
};

// Columns: no grabber, open, with video, with sound only, previewing, recording,
// stopped, closed. K: LastError left as it was; Busy: the platform refuses the call
// while capturing. Frame rates are the synthetic camera's 30 a second.
constexpr int32_t K = kMark;
constexpr int32_t Busy = cantDoThatInCurrentMode;
const std::map<std::string, std::vector<Outcome>> kExpected = {
    {"InitGrabber", {{0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}}},
    {"InitVideo", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {Busy, ""}, {Busy, ""}, {0, ""}, {-1, ""}}},
    {"InitSound", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {Busy, ""}, {Busy, ""}, {0, ""}, {-1, ""}}},
    {"Pause", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {-1, ""}}},
    {"Resume", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {-1, ""}}},
    {"Prepare", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {Busy, ""}, {Busy, ""}, {0, ""}, {-1, ""}}},
    {"Release", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {Busy, ""}, {Busy, ""}, {0, ""}, {-1, ""}}},
    {"Idle", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {-1, ""}}},
    {"Close", {{K, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {K, ""}}},
    {"InitFrameBuffer", {{0, "true"}, {0, "true"}, {0, "true"}, {0, "true"}, {0, "true"}, {0, "true"}, {0, "true"}, {0, "true"}}},
    {"StartPreview", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {-1, ""}}},
    {"StartRecord", {{-1, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {-1, ""}}},
    {"Stop", {{-1, ""}, {-1, ""}, {0, ""}, {-1, ""}, {0, ""}, {0, ""}, {0, ""}, {-1, ""}}},
    {"Paused", {{-1, "false"}, {0, "false"}, {0, "false"}, {0, "false"}, {0, "false"}, {0, "false"}, {0, "false"}, {-1, "false"}}},
    {"FPS", {{K, "0"}, {K, "0"}, {K, "0"}, {K, "0"}, {K, "30"}, {K, "30"}, {K, "30"}, {K, "30"}}},
    {"FPS =", {{K, "2.5"}, {K, "2.5"}, {K, "2.5"}, {K, "2.5"}, {K, "2.5"}, {K, "2.5"}, {K, "2.5"}, {K, "2.5"}}},
    {"AverageFPS", {{K, "0"}, {K, "0"}, {K, "0"}, {K, "0"}, {K, "30"}, {K, "30"}, {K, "30"}, {K, "30"}}},
    {"AverageFPS =", {{K, "3.5"}, {K, "3.5"}, {K, "3.5"}, {K, "3.5"}, {K, "3.5"}, {K, "3.5"}, {K, "3.5"}, {K, "3.5"}}},
    {"CurrentFrame", {{K, "nil"}, {K, "nil"}, {K, "nil"}, {K, "nil"}, {K, "picture"}, {K, "picture"}, {K, "picture"}, {K, "nil"}}},
    {"Recording", {{K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "true"}, {K, "false"}, {K, "false"}}},
    {"Previewing", {{K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "true"}, {K, "false"}, {K, "false"}, {K, "false"}}},
    {"SequenceGrabberHandle", {{K, "0"}, {K, "handle"}, {K, "handle"}, {K, "handle"}, {K, "handle"}, {K, "handle"}, {K, "handle"}, {K, "0"}}},
    {"VideoChannelHandle", {{K, "0"}, {K, "0"}, {K, "handle"}, {K, "0"}, {K, "handle"}, {K, "handle"}, {K, "handle"}, {K, "0"}}},
    {"AudioChannelHandle", {{K, "0"}, {K, "0"}, {K, "0"}, {K, "handle"}, {K, "0"}, {K, "0"}, {K, "0"}, {K, "0"}}},
    {"LastError", {{K, "777"}, {K, "777"}, {K, "777"}, {K, "777"}, {K, "777"}, {K, "777"}, {K, "777"}, {K, "777"}}},
    {"LastError =", {{5, "5"}, {5, "5"}, {5, "5"}, {5, "5"}, {5, "5"}, {5, "5"}, {5, "5"}, {5, "5"}}},
    {"SettingsDialogOpen", {{K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}}},
    {"DisableDecode", {{K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}, {K, "false"}}},
    {"DisableDecode =", {{K, "true"}, {K, "true"}, {K, "true"}, {K, "true"}, {K, "true"}, {K, "true"}, {K, "true"}, {K, "true"}}},
};

TEST_F(StateMachine, EveryOperationInEveryState) {
  Load();
  for (const Op& op : Ops()) {
    const auto row = kExpected.find(op.name);
    // Stops the test before row is dereferenced: an operation without a row would otherwise read
    // through the end iterator.
    ASSERT_NE(row, kExpected.end()) << op.name;
    // Guards the index by state below; a row with a column too few would be read past its end.
    ASSERT_EQ(row->second.size(), size_t(kStates)) << op.name;
    for (int s = 0; s < kStates; ++s) {
      SCOPED_TRACE(testing::Message() << op.name << " " << kStateNames[s]);
      // A new grabber for each cell, so what one operation changes, such as FPS or DisableDecode,
      // cannot reach the next.
      Object g = Enter(State(s));
      // Has to come after Enter, whose own calls leave codes behind, and before the operation, so
      // that 777 afterwards means the operation did not touch LastError.
      rt->set(g, "LastError", kMark);
      const Value v = op.run(*rt, g);
      // The operation has already run on the line above, so LastError is read after it. For
      // "LastError =" both parts are 5, since the property is what gets set.
      EXPECT_EQ((Outcome{LastError(g), Text(v, op)}), row->second[size_t(s)]);
      // Ends captures still running before the next grabber is made. In the closed state this is a
      // second Close, which the table shows to be accepted.
      Call(g, "Close");
    }
  }
}

}  // namespace
}  // namespace grabber_test
