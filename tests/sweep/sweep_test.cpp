// The fault sweep: each main scenario of host code, with the k-th platform call failing
// for k = 1, 2, ... until a run injects nothing, once transient and once persistent.
#include "sweep/harness.h"
#include "movie/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

namespace sweep {
namespace {

using namespace std::chrono_literals;

// How each property answers when its platform call fails; a property not listed here
// reads or writes plug-in state only.
struct Expect {
  // For a read this is the step's rule as it stands. For a set, the Properties scenario derives
  // the rule: a set returns no value to compare, so Getter becomes Last.
  Answer answer;
  // The literal's type picks the alternative the Value holds, so write it in the type the property
  // answers with: FrameRate has -2.0, MaxFrameRate has -2.
  Value neutral{};
  std::vector<int32_t> also{};          // of the setter
  std::vector<std::string> unstored{};  // of the setter
  bool setter_only = false;             // the getter never sets LastError; the setter does
};
// Built on first use and kept until the process ends, so callers may hold references into it. Read
// and Apply look a property up with at(), which throws for one not listed here; only the
// Properties scenario falls back to Answer::None. A scenario that reads a new property by name
// needs an entry first.
const std::map<std::string, Expect>& PropertyRules() {
  static const std::map<std::string, Expect> rules = [] {
    std::map<std::string, Expect> m = {
        {"Paused", {Answer::Getter, false}},
        {"MaximumVideoWidth", {Answer::Getter, 0}},
        {"MaximumVideoHeight", {Answer::Getter, 0}},
        {"VideoCompressor", {Answer::Getter, Value{}}},
        {"RequestedDataRate", {Answer::Getter, -2}},
        {"MaxFrameRate", {Answer::Getter, -2}},
        {"VideoPlayFlags", {Answer::Getter, -1}},
        {"AudioPlayFlags", {Answer::Getter, -1}},
        {"AudioVolume", {Answer::Getter, -1}},
        {"DataRate", {Answer::Getter, -1}},
        {"VideoTimeScale", {Answer::Getter, -1}},
        {"AudioTimeScale", {Answer::Getter, -1}},
        {"FrameRate", {Answer::Getter, -2.0}},
        {"TimeRemaining", {Answer::Getter, -1}},
        // The 32-bit fallback wrote nothing.
        {"StorageSpaceRemaining", {Answer::Getter, 0.0}},
        {"MaximumRecordTime", {Answer::Getter, -1}},
        {"VideoUsage", {Answer::Getter, -1}},
        {"AudioUsage", {Answer::Getter, -1}},
        {"VideoDevice", {Answer::Getter, Value{}}},
        {"AudioDevice", {Answer::Getter, Value{}}},
        {"VideoDeviceInput", {Answer::Getter, -1}},
        {"AudioDeviceInput", {Answer::Getter, -1}},
        {"VideoDeviceName", {Answer::Getter, Value{}}},
        {"AudioDeviceName", {Answer::Getter, Value{}}},
        {"VideoDeviceInputName", {Answer::Getter, Value{}}},
        // A string the platform cannot rebuild applies nothing and leaves -1; the
        // channels are re-read afterwards without a result.
        {"Settings", {Answer::Getter, Value{}, {-1}, {"SGGetIndChannel"}}},
        {"VideoSettings", {Answer::Getter, Value{}, {-1}, {"SGGetIndChannel"}}},
        {"AudioSettings", {Answer::Getter, Value{}, {-1}, {"SGGetIndChannel"}}},
        {"AudioInputRate", {Answer::None, Value{}, {}, {}, true}},
        {"SoundRecordChunkSize", {Answer::None, Value{}, {}, {}, true}},
        {"AudioDeviceInputName", {Answer::Getter, Value{}}},
    };
    // The sides of both rectangles share one rule, a neutral 0. The assignment would replace an
    // entry of the same name from the table above, so a side that needs its own rule must be set
    // after this loop.
    for (const char* rect : {"VideoLeft", "VideoTop", "VideoWidth", "VideoHeight", "VideoChannelLeft",
                             "VideoChannelTop", "VideoChannelWidth", "VideoChannelHeight"})
      m[rect] = {Answer::Getter, 0};
    for (const char* control :
         {"VideoSaturation", "VideoHue", "VideoSharpness", "VideoContrast", "VideoBrightness", "VideoWhiteLevel",
          "VideoBlackLevel", "VideoDefaultBlackLevel", "VideoDefaultWhiteLevel", "VideoDefaultBrightness",
          "VideoDefaultHue", "VideoDefaultSaturation", "VideoDefaultContrast", "VideoDefaultSharpness",
          "VideoGammaRed", "VideoGammaGreen", "VideoGammaBlue"})
      m[control] = {Answer::Getter, 0};
    return m;
  }();
  return rules;
}

// A call without arguments on the grabber. The lambda looks w.g up when the step runs, because the
// grabber does not exist yet when the list of steps is built. It keeps `name` as a bare pointer,
// so pass a string literal or something that lives as long as the step.
Step Method(const char* name, Answer answer = Answer::Last) {
  return {name, answer, [name](World& w) { return w.Call(w.g, name); }};
}

// Stop re-arms the data procedure last, which without a video channel stops at once.
Step Stop() {
  Step s = Method("Stop");
  s.also = {-1};
  return s;
}

// A method on a closed grabber: nothing to ask.
Step Closed(const char* name) {
  Step s = Method(name);
  // A closed grabber leaves -1 even when nothing is injected, so the default of 0 would not
  // describe the run without faults.
  s.clean = -1;
  return s;
}

// A grabber with video and, when asked, sound; not started.
std::vector<Step> Open(bool sound = true) {
  // Making the grabber has to come first: the steps after it all act on w.g, which this one fills.
  std::vector<Step> steps = {
      {"make the grabber", Answer::None, [](World& w) { return Value(w.g = w.MakeGrabber()); }},
      Method("InitGrabber"),
      Method("InitVideo"),
  };
  if (sound) steps.push_back(Method("InitSound"));
  return steps;
}

// The method answers with a bool, so a failed last call must give false as well as the error in
// LastError. The size can be chosen because a scenario may want other frames than the 160 by 120
// of the test cameras.
Step FrameBuffer(int width = 160, int height = 120) {
  return {"InitFrameBuffer", Answer::Getter,
          [width, height](World& w) { return w.Call(w.g, "InitFrameBuffer", {width, height}); }, false};
}

// The same with a frame buffer, previewing: the start of most scenarios.
std::vector<Step> OpenAndPreview(bool sound = false) {
  // Sound is off by default here but on in Open(), so OpenAndPreview() has no sound channel while
  // a plain Open() has one. Scenarios that touch audio after this start must pass true.
  std::vector<Step> steps = Open(sound);
  steps.push_back(FrameBuffer());
  steps.push_back(Method("StartPreview"));
  return steps;
}

// Waits for n more frames, not for a total of n: the target is taken from w.frames when the step
// runs. Frames(3) after three earlier frames waits for the sixth, which is why the scenarios'
// checks add the steps up. With no frames coming, the wait ends after 10 s and the scenario goes
// on; the shortfall is left for FramesSeen to report.
Step Frames(int n) {
  return {std::to_string(n) + " frames", Answer::None, [n](World& w) {
            const int until = w.frames + n;
            w.rt.run_until([&] { return w.frames >= until; }, 10s);
            return Value();
          }};
}

// Accepts more than n frames, but each one must have given a picture. With n = 5, 7 frames and 6
// pictures fail as "1 NewFrame events without a CurrentFrame", while 7 and 7 pass.
std::string FramesSeen(World& w, int n) {
  if (w.frames < n) return "only " + std::to_string(w.frames) + " frames";
  if (w.pictures != w.frames)
    return std::to_string(w.frames - w.pictures) + " NewFrame events without a CurrentFrame";
  return "";
}

// Reads a device or input list the way a chooser would: every item, its name, flags
// and inputs; `key` records the names for the scenario's check.
void Walk(World& w, const Object& list, const std::string& key) {
  // An empty list ends the walk here, which also covers a device whose Inputs answer is an object
  // without a value.
  if (!list) return;
  const int32_t count = std::get<int32_t>(w.rt.get(list, "Count"));
  w.seen[key + ".selected"] = w.Text(w.rt.get(list, "Selected"));
  for (int32_t i = 0; i < count; ++i) {
    Value item = w.Call(list, "Item", {i});
    auto* o = std::get_if<Object>(&item);
    // An item that a fault kept from being made is skipped, and its key stays out of w.seen. The
    // rest of the list is still read.
    if (!o || !*o) continue;
    w.seen[key + "." + std::to_string(i)] = w.Text(w.rt.get(*o, "Name"));
    // The value is dropped: the read is made because a chooser would make it, and whatever calls
    // it causes are part of the sweep.
    w.rt.get(*o, "Flags");
    // Only entries of a top-level list are asked for inputs. The slash in the key marks a list of
    // inputs and stops the recursion after one level: "video" leads to "video/1" for the second
    // device, whose second input is recorded as "video/1.1". The key is tested before
    // DeviceAvailable, so that property is never read from an input.
    if (w.rt.definition("CapvoxDeviceKTZ") && key.find('/') == std::string::npos &&
        !std::holds_alternative<std::monostate>(w.rt.get(*o, "DeviceAvailable"))) {
      Value inputs = w.rt.get(*o, "Inputs");
      if (auto* in = std::get_if<Object>(&inputs)) Walk(w, *in, key + "/" + std::to_string(i));
    }
  }
}

// The device list a method gives, kept by host code and walked.
Step List(const char* method, const char* key) {
  return {method, Answer::Getter, [method, key](World& w) {
            Value v = w.Call(w.g, method);
            if (auto* o = std::get_if<Object>(&v); o && *o) {
              // Kept beyond the step, so the list stays alive while later steps change the
              // selection; the Devices scenario closes what is held here.
              w.held.push_back(*o);
              Walk(w, *o, key);
            }
            return v;
          }};
}

// The value comes from a function called when the step runs, since strings need the run's own
// runtime and objects come from earlier steps. Setting VideoOutput, for example, takes
// w.named["first"], which the NewOutput step has filled by then.
Step Set(const std::string& property, std::function<Value(World&)> value) {
  return {"set " + property, Answer::Last, [property, value](World& w) {
            w.rt.set(w.g, property, value(w));
            return Value();
          }};
}

// `key` names the entry in w.seen, so that one property can be read twice in a scenario without
// the second read replacing the first, as with "before rate" and "FrameRate". A failed read is
// recorded too, with whatever text its answer has.
Step Read(const std::string& property, const std::string& key = "") {
  const Expect& rule = PropertyRules().at(property);
  const std::string as = key.empty() ? property : key;
  return {"read " + property, rule.answer, [property, as](World& w) {
            Value v = w.rt.get(w.g, property);
            w.seen[as] = w.Text(v);
            return v;
          }, rule.neutral};
}

// Reports the first difference in key order, not in the order written. A key that no step recorded
// reads as empty text, so a skipped item shows up as a mismatch instead of passing unnoticed.
std::string Expected(World& w, std::map<std::string, std::string> want) {
  for (const auto& [key, value] : want)
    if (w.seen[key] != value) return key + " read " + w.seen[key] + ", expected " + value;
  return "";
}

// An output of the grabber onto a file of the pass's folder, kept by host code.
Step NewOutput(const std::string& name) {
  return {"NewOutput " + name, Answer::Getter, [name](World& w) {
            Value v = w.Call(w.g, "NewOutput", {w.rt.folder_item(w.dir + "/" + name + ".mov"), 0});
            // Stored only when the answer holds an object. The steps that use the output look it
            // up by the same name, and the file is the name plus .mov in the run's folder.
            if (auto* o = std::get_if<Object>(&v)) w.named[name] = *o;
            return v;
          }};
}

// A property of a kept output, whose LastError is the output's own.
Step SetOf(const std::string& name, const std::string& property, std::function<Value(World&)> value) {
  Step s{"set " + name + "." + property, Answer::Last, [name, property, value](World& w) {
           // When a fault kept the output from being made, the lookup gives an empty object and
           // the step does nothing, so the scenario can still run to its end.
           if (w.named[name]) w.rt.set(w.named[name], property, value(w));
           return Value();
         }};
  // Without this the harness would ask the grabber, whose LastError says nothing about a set on
  // the output.
  s.owner = [name](World& w) { return w.named[name]; };
  return s;
}

// A settings string read and kept by host code under the property's name.
Step Save(const std::string& property) {
  Step s = Read(property);
  // The original function is copied out before s.run is replaced. The new one calls this copy;
  // calling s.run by name would no longer reach the plain read.
  auto read = s.run;
  s.what = "save " + property;
  s.run = [property, read](World& w) {
    Value v = read(w);
    // A failed read that answers with no object stores nothing, and Apply then writes an empty
    // object.
    if (auto* o = std::get_if<Object>(&v)) w.named[property] = *o;
    return v;
  };
  return s;
}

// Applying a kept settings string.
Step Apply(const std::string& property) {
  Step s = Set(property, [property](World& w) { return Value(w.named[property]); });
  // Set knows nothing of the property's rule, so the setter's extra answers are carried over here.
  // For Settings these are -1 for a string that cannot be rebuilt, and SGGetIndChannel as a call
  // whose result is not stored.
  s.also = PropertyRules().at(property).also;
  s.unstored = PropertyRules().at(property).unstored;
  return s;
}

// The neutral value is passed in because outputs have no table like PropertyRules. An output that
// was never made gives an empty value and is not read.
Step ReadOf(const std::string& name, const std::string& property, Value neutral) {
  Step s{"read " + name + "." + property, Answer::Getter, [name, property](World& w) {
           return w.named[name] ? w.rt.get(w.named[name], property) : Value();
         }, neutral};
  s.owner = [name](World& w) { return w.named[name]; };
  return s;
}

// Joins the parts in the order given, which is the order of the scenario. It lets a shared start
// such as Open() stand beside a braced list of single steps.
std::vector<Step> Concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A Case refers to a scenario by its position in this vector, so the list must not change once it
// is built. The steps come from a function of the World, not from a stored list, since some depend
// on the run's runtime.
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all = {
      {"Preview", nullptr,
       [](World&) { return Concat({OpenAndPreview(), {Frames(30), Stop(), Method("Close", Answer::None)}}); },
       [](World& w) { return FramesSeen(w, 30); }},

      // The plug-in's start meeting the fault: whatever it could not make, a grabber
      // opened afterwards still ends cleanly.
      {"Start", nullptr,
       [](World&) { return Concat({OpenAndPreview(), {Frames(3), Stop(), Method("Close", Answer::None)}}); },
       [](World& w) { return FramesSeen(w, 3); }, nullptr, true},

      {"Properties", nullptr,
       [](World& w) {
         // The list is made from the class definition the plug-in registered, so a property added
         // there is swept without a change here. If the class is not registered, def is null and
         // the loop adds nothing.
         std::vector<Step> steps = Concat({OpenAndPreview(true), {Frames(3)}});
         const REALclassDefinition* def = w.rt.definition("CapvoxKTZ");
         for (uintptr_t i = 0; def && i < def->propertyCount; ++i) {
           const REALproperty& p = def->properties[i];
           const std::string name = p.name;
           auto rule = PropertyRules().find(name);
           // An unlisted property is still read and written, but no rule about LastError is
           // applied to it.
           const Expect e = rule == PropertyRules().end() ? Expect{Answer::None} : rule->second;
           // The value is kept with its type for the set that follows. After a failed read that is
           // the answer of the failure, such as -2.0 for FrameRate, and the set is made with it
           // all the same.
           steps.push_back({"read " + name, e.answer, [name](World& h) { return h.kept[name] = h.rt.get(h.g, name); },
                            e.neutral});
           if (!p.setter) continue;
           // Writing back what the read gave: a set every grabber state accepts, but for
           // those the platform refuses while capture runs (preview records).
           const Answer sets = e.answer == Answer::None && !e.setter_only ? Answer::None : Answer::Last;
           // How `sets` comes out: FrameRate is a Getter, so its set is Last. AudioInputRate has
           // None for the read but setter_only, so its set is Last too. A property without a rule
           // stays None.
           Step set{"set " + name, sets, [name](World& h) {
                      h.rt.set(h.g, name, h.kept[name]);
                      return Value();
                    }};
           set.also = e.also;
           set.unstored = e.unstored;
           // The grabber is previewing when these are set, so the refusal is the right answer of a
           // run without faults. It can be checked for the two sound properties only because
           // setter_only gave their sets a rule.
           for (const char* refused : {"VideoCompressor", "MaximumRecordTime", "VideoUsage", "AudioUsage",
                                       "AudioInputRate", "SoundRecordChunkSize"})
             if (name == refused) set.clean = cantDoThatInCurrentMode;
           steps.push_back(set);
         }
         // Three frames after all the writes show that the preview survived them. With the three
         // before, they make the 6 the check asks for.
         steps.push_back(Frames(3));
         steps.push_back(Method("Close", Answer::None));
         return steps;
       },
       [](World& w) { return FramesSeen(w, 6); }},

      {"Devices",
       [] {
         // Two devices with two inputs each, so that choosing index 1 differs from the first entry
         // in both lists, and a selection that went nowhere can be told from one that worked.
         pt::set_video_devices({{"Camera A", 0, {"Colour bars", "Gradient"}, 0, 160, 120, 15.0},
                                {"Camera B", 0, {"Colour bars", "Gradient"}, 0, 160, 120, 15.0}});
         // Only the second microphone has a second input. AudioDevice must therefore be set before
         // AudioDeviceInput: the other way round, input 1 would be asked of a device that has just
         // "Tone".
         pt::set_sound_devices({{"Microphone A", 0, {"Tone"}}, {"Microphone B", 0, {"Tone", "Line"}}});
       },
       [](World&) {
         return Concat({Open(), {
             List("VideoDeviceList", "video"),
             List("AudioDeviceList", "sound"),
             Set("VideoDevice", [](World& w) { return Value(w.rt.string("Camera B")); }),
             Set("VideoDeviceInput", [](World&) { return Value(1); }),
             Set("AudioDevice", [](World& w) { return Value(w.rt.string("Microphone B")); }),
             Set("AudioDeviceInput", [](World&) { return Value(1); }),
             Read("VideoDevice"),
             Read("VideoDeviceInput"),
             Read("VideoDeviceName"),
             Read("VideoDeviceInputName"),
             Read("AudioDevice"),
             Read("AudioDeviceInputName"),
             // A list taken before the selection still shows the old one.
             List("VideoDeviceList", "again"),
             FrameBuffer(),
             Method("StartPreview"),
             Frames(5),
             Stop(),
             {"close the lists", Answer::None, [](World& w) {
                // Three lists are held when all went well: video, sound and the video list taken
                // again. They are closed before the grabber is.
                for (auto& o : w.held) w.Call(o, "Close");
                return Value();
              }},
             Method("Close", Answer::None),
         }});
       },
       [](World& w) {
         // "video.selected" was recorded before Camera B was chosen and "again.selected" after it,
         // hence 0 and 1. A key such as "video/1.1" means device 1, input 1.
         std::string bad = Expected(w, {{"video.selected", "0"},
                                        {"video.0", "Camera A"},
                                        {"video.1", "Camera B"},
                                        {"video/1.1", "Gradient"},
                                        {"sound.1", "Microphone B"},
                                        {"sound/1.1", "Line"},
                                        {"VideoDevice", "Camera B"},
                                        {"VideoDeviceInput", "1"},
                                        {"VideoDeviceName", "Camera B"},
                                        {"VideoDeviceInputName", "Gradient"},
                                        {"AudioDevice", "Microphone B"},
                                        {"AudioDeviceInputName", "Line"},
                                        {"again.selected", "1"}});
         return bad.empty() ? FramesSeen(w, 5) : bad;
       }},

      // Settings saved, parameters changed, the saved settings applied back.
      {"Settings", nullptr,
       [](World&) {
         // The first three reads go under keys of their own, so the later reads can be compared
         // with them. Those later reads come right after Settings is applied and before the video
         // and audio strings are, so the comparison shows what Settings alone brought back from
         // input 1, rate 5.0 and volume 200.
         return Concat({Open(), {
             Read("VideoDeviceInput", "before input"),
             Read("FrameRate", "before rate"),
             Read("AudioVolume", "before volume"),
             Save("Settings"),
             Save("VideoSettings"),
             Save("AudioSettings"),
             Set("VideoDeviceInput", [](World&) { return Value(1); }),
             Set("FrameRate", [](World&) { return Value(5.0); }),
             Set("AudioVolume", [](World&) { return Value(200); }),
             Apply("Settings"),
             Read("VideoDeviceInput"),
             Read("FrameRate"),
             Read("AudioVolume"),
             Apply("VideoSettings"),
             Apply("AudioSettings"),
             FrameBuffer(),
             Method("StartPreview"),
             Frames(5),
             Stop(),
             Method("Close", Answer::None),
         }});
       },
       [](World& w) {
         // A device keeps its input between grabbers: what matters is the way back.
         std::string bad = Expected(w, {{"VideoDeviceInput", w.seen["before input"]},
                                        {"FrameRate", w.seen["before rate"]},
                                        {"AudioVolume", w.seen["before volume"]}});
         return bad.empty() ? FramesSeen(w, 5) : bad;
       }},

      // The sound input's parameters, meter, playthrough and levels while it runs.
      {"Sound", nullptr,
       [](World&) {
         auto get = [](const char* method, Value neutral) {
           // Keeps the value itself, not its text, since the check needs the levels as an object
           // and the meter as a number.
           return Step{method, Answer::Getter, [method](World& w) { return w.kept[method] = w.rt.get(w.g, method); },
                       neutral};
         };
         auto put = [](const char* method, Value v) {
           return Step{std::string("set ") + method, Answer::Last, [method, v](World& w) {
                         w.rt.set(w.g, method, v);
                         return Value();
                       }};
         };
         return Concat({Open(), {
             {"GetAudioInputParameters", Answer::Last, [](World& w) {
                // The answers come back in the argument list, so this goes to the runtime
                // directly. World::Call takes its arguments by value, and what the method wrote
                // would be lost with the copy.
                std::vector<Value> args = {0, 0, Value()};
                w.rt.call(w.g, "GetAudioInputParameters", args);
                w.seen["size"] = w.Text(args[0]);
                w.kept["size"] = args[0], w.kept["channels"] = args[1], w.kept["compression"] = args[2];
                return Value();
              }},
             {"SetAudioInputParameters", Answer::Last, [](World& w) {
                // Sends back what was just read, so no parameter should change. If the read filled
                // nothing in, it sends the starting values: 0, 0 and an empty value.
                return w.Call(w.g, "SetAudioInputParameters",
                              {w.kept["size"], w.kept["channels"], w.kept["compression"]});
              }},
             Method("StartPreview"),
             put("SoundLevelMeterEnabled", true),
             get("SoundLevelMeterEnabled", false),
             {"a second", Answer::None, [](World& w) {
                // The meter and the levels are read only after a second of running sound, because
                // the check wants a meter value above 0.
                w.rt.run_for(1s);
                return Value();
              }},
             get("GetSoundLevelMeterValue", 0),
             get("SoundLevels", Value()),
             get("SoundPlaythroughEnabled", 0),
             put("SoundPlaythroughEnabled", 0),
             Stop(),
             Method("Close", Answer::None),
         }});
       },
       [](World& w) -> std::string {
         if (w.seen["size"] != "16") return "sample size " + w.seen["size"];
         auto* levels = std::get_if<Object>(&w.kept["SoundLevels"]);
         if (!levels || !*levels) return "no sound levels";
         if (std::get<int32_t>(w.kept["GetSoundLevelMeterValue"]) <= 0) return "the meter reads nothing";
         return "";
       }},

      // Two seconds recorded through a chain of two outputs into one movie.
      {"Record",
       [] { pt::set_video_devices({{"Camera", 0, {"Colour bars"}, 0, 160, 120, 15.0}}); },
       [](World&) {
         // Both outputs must exist before they are linked, and the chain must be complete before
         // recording starts. The grabber is given only the first; the second is reached through
         // NextOutput when the first is full.
         return Concat({Open(), {
             NewOutput("first"),
             NewOutput("second"),
             // Small enough that the recording goes on in the second file.
             SetOf("first", "MaximumSegmentSize", [](World&) { return Value(60000.0); }),
             SetOf("first", "NextOutput", [](World& w) { return Value(w.named["second"]); }),
             ReadOf("first", "MaximumSegmentSize", -1.0),
             Set("VideoOutput", [](World& w) { return Value(w.named["first"]); }),
             Set("AudioOutput", [](World& w) { return Value(w.named["first"]); }),
             {"SetDataOutput", Answer::Last,
              [](World& w) { return w.Call(w.g, "SetDataOutput", {w.rt.folder_item(w.dir + "/movie.mov"), 0}); }},
             Method("StartRecord"),
             {"2 seconds", Answer::None, [](World& w) {
                w.rt.run_for(2s);
                return Value();
              }},
             Stop(),
             {"drop the outputs", Answer::None, [](World& w) {
                // Drops the host's own handles after Stop, so that host code holds no output when
                // the grabber closes.
                w.named.clear();
                return Value();
              }},
             Method("Close", Answer::None),
         }});
       },
       [](World& w) -> std::string {
         namespace fs = std::filesystem;
         for (const char* f : {"first.mov", "second.mov", "movie.mov"})
           if (!fs::exists(w.dir + "/" + f)) return std::string(f) + " not written";
         // Other runs are done once the files exist. The movie is probed and decoded only in the
         // run the sweep is measured by.
         if (!w.reference) return "";
         // The movie plays across both files for the two seconds.
         auto p = movie_test::Probe(w.dir + "/movie.mov", true);
         if (p["status"] != "0") return "ffprobe failed on the movie";
         double end = 0;
         int64_t frames = 0;
         for (int i = 0; i < std::stoi(p["format.nb_streams"]); ++i) {
           std::string s = "streams.stream." + std::to_string(i) + ".";
           if (p[s + "codec_type"] == "video") frames += std::stoll(p[s + "nb_read_frames"]);
           // The movie ends where its longest track ends, so a track that starts late counts with
           // its start time added.
           end = std::max(end, std::stod(p[s + "start_time"]) + std::stod(p[s + "duration"]));
         }
         // The camera gives 15 frames a second, so two seconds make exactly 30. The end gets some
         // room, as sound need not stop on a frame boundary.
         if (frames != 30 || end < 1.9 || end > 2.2)
           return std::to_string(frames) + " frames over " + std::to_string(end) + " s";
         std::string errors = movie_test::DecodeErrors(w.dir + "/movie.mov", true);
         return errors.empty() ? "" : "decoding: " + errors;
       },
       // A recording that met a fault is a movie that plays, or leaves its journal to
       // be repaired from.
       [](World& w) -> std::string {
         const std::string movie = w.dir + "/movie.mov";
         // No movie at all is accepted, since the fault may have come before there was one. A
         // journal beside it is accepted without looking at the movie.
         if (!std::filesystem::exists(movie) || std::filesystem::exists(movie + ".journal")) return "";
         // Only whether it plays is asked. A fault may have cut the recording short, so the 30
         // frames of the clean run cannot be expected.
         auto p = movie_test::Probe(movie, true);
         return p["status"] == "0" ? "" : "the movie does not play and has no journal";
       }},

      // The settings dialogs, the user changing the rate and input, then the volume.
      {"Dialogs",
       [] {
         pt::set_settings_dialog_handler([](pt::SettingsDialog& d) {
           if (d.channel_type == VideoMediaType) {
             // The rate is 16.16 fixed point: 10 << 16 is 655360 and stands for 10.0, which the
             // later read of FrameRate must give as "10.000000".
             d.frame_rate = 10 << 16;
             d.input = 1;
           } else {
             // 0x0080 is 128, the number AudioVolume must read afterwards.
             d.volume = 0x0080;
           }
           return true;
         });
       },
       [](World&) {
         // Saving and restoring the ports around the dialog answers nothing.
         auto dialog = [](const char* method) {
           Step s = Method(method);
           s.unstored = {"SGGetGWorld", "SGSetGWorld", "SGIdle"};
           return s;
         };
         // Sound is needed for the audio dialog. The properties are read after both dialogs, and
         // the three frames after that show the preview still running; with the two before, they
         // make 5.
         return Concat({OpenAndPreview(true),
                        {Frames(2), dialog("AskVideoSettings"), dialog("AskAudioSettings"), Read("FrameRate"),
                         Read("VideoDeviceInput"), Read("AudioVolume"), Frames(3), Stop(),
                         Method("Close", Answer::None)}});
       },
       [](World& w) {
         std::string bad =
             Expected(w, {{"FrameRate", "10.000000"}, {"VideoDeviceInput", "1"}, {"AudioVolume", "128"}});
         return bad.empty() ? FramesSeen(w, 5) : bad;
       }},

      // Host code inside NewFrame replacing the frame buffer, then closing the grabber
      // in the middle of the idle call that delivers the frame.
      {"Reentry", nullptr,
       [](World&) {
         return Concat({OpenAndPreview(true),
                        {{"attach the handler", Answer::None,
                          [](World& w) {
                            // Frame 3 swaps the 160 by 120 buffer for one of 80 by 60 and frame 6
                            // closes the grabber, each while its own event is being handled. The
                            // Frames(8) step asks for two more than can come, so it ends at its
                            // time limit, and the check wants exactly 6.
                            w.on_frame = [](World& h) {
                              if (h.frames == 3) h.Call(h.g, "InitFrameBuffer", {80, 60});
                              if (h.frames == 6) h.Call(h.g, "Close");
                            };
                            return Value();
                          }},
                         Frames(8), Closed("Idle")}});
       },
       [](World& w) { return w.frames == 6 ? FramesSeen(w, 6) : std::to_string(w.frames) + " frames, expected 6"; }},

      {"Close", nullptr,
       [](World&) {
         // The last Frames(1) keeps the event loop turning after the close, so that anything still
         // scheduled for the grabber gets its chance to run. The two closed calls before it must
         // each leave -1.
         return Concat({OpenAndPreview(true),
                        {Frames(3),
                         // While previewing, without Stop; then again, and after.
                         Method("Close", Answer::None), Method("Close", Answer::None), Closed("Idle"),
                         Closed("StartPreview"), Frames(1)}});
       },
       [](World& w) { return FramesSeen(w, 3); }},
  };
  return all;
}

struct Case {
  size_t scenario;
  Mode mode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing test would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << Scenarios()[c.scenario].name << (c.mode == Mode::Transient ? ", transient" : ", persistent");
}

class Sweep : public ::testing::TestWithParam<Case> {};

TEST_P(Sweep, EveryInjectionPointEndsCleanly) {
  const Scenario& s = Scenarios()[GetParam().scenario];
  const Mode mode = GetParam().mode;
  // With k = 0 nothing is injected, so this run checks the scenario itself and counts the calls
  // the sweep has to cover.
  const Outcome clean = RunOnce(s, mode, 0);
  for (const auto& f : clean.failures) ADD_FAILURE() << "without faults: " << f;
  // Stops here because a scenario that fails on its own would fail at every point too, and tell
  // nothing about the faults.
  ASSERT_TRUE(clean.failures.empty());
  // Also what makes points.back() valid below: with at least one call, the loop adds at least
  // point 1.
  ASSERT_GT(clean.platform_calls, 0);

  // Every point of the run, stride apart under the sanitizers but always the last one,
  // then the first point past the run: it must inject nothing.
  const int calls = clean.platform_calls;
  std::vector<int> points;
  // With 10 calls and a stride of 4 this gives 1, 5, 9; then 10 is added as the last call and 11
  // as the point past the end. With 9 calls the loop already ends on 9, and the next line adds no
  // duplicate.
  for (int k = 1; k <= calls; k += SweepStride()) points.push_back(k);
  if (points.back() != calls) points.push_back(calls);
  points.push_back(calls + 1);
  // Replaces the whole list with one point, to repeat a single failing run.
  if (const char* only = std::getenv("CAPVOX_SWEEP_ONLY")) points = {std::atoi(only)};
  for (int k : points) {
    const Outcome r = RunOnce(s, mode, k);
    for (const auto& f : r.failures) ADD_FAILURE() << "call " << k << ": " << f;
    // Up to the k-th call a run does the same as the clean one, so each k within the count must be
    // reached. A mismatch means the number of calls differs from run to run, and the sweep no
    // longer covers what it claims.
    EXPECT_EQ(r.fired, k <= calls) << "call " << k;
  }
  // The run without faults is not in this number.
  const int tried = int(points.size());
  std::printf("%s %s: %d platform calls, %d runs\n", s.name.c_str(),
              mode == Mode::Transient ? "transient" : "persistent", clean.platform_calls, tried);
}

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (size_t i = 0; i < Scenarios().size(); ++i)
    for (Mode m : {Mode::Transient, Mode::Persistent}) out.push_back({i, m});
  return out;
}

// GoogleTest takes only letters, digits and underscores in these names and wants each to be
// unique, so a scenario's name must keep to that. The first one gives Preview_Transient and
// Preview_Persistent.
INSTANTIATE_TEST_SUITE_P(Scenarios, Sweep, ::testing::ValuesIn(Cases()), [](const auto& p) {
  return Scenarios()[p.param.scenario].name + (p.param.mode == Mode::Transient ? "_Transient" : "_Persistent");
});

}  // namespace
}  // namespace sweep
