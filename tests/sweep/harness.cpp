#include "sweep/harness.h"

#include <capvox/host_testing.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define SWEEP_ASAN 1
#endif

namespace sweep {
namespace {

namespace ht = capvox::host::testing;

// Calls whose failure the plug-in never stores: the host runtime's own (pictures,
// folder items), and the look-ups that bind the drawing library, whose failure shows
// only as a routine that does nothing.
const std::set<std::string> kNotStored = {
    "CGBitmapContextCreate",  "CGColorSpaceCreateDeviceRGB",  "CapvoxFSSpecFromPath",
    "CapvoxPathFromFSSpec",   "FSFindFolder",                 "CFURLCreateFromFSRef",
    "CFURLCreateCopyAppendingPathComponent", "CFBundleCreate", "CFBundleLoadExecutable",
    "CFBundleGetFunctionPointerForName",     "CFStringCreateWithCString"};

// Routines that answer an object, a Boolean or nothing: a fault there cannot show as
// its code, only as "not a success".
const std::set<std::string> kNoCode = {"FindNextComponent",         "OpenComponent",       "CountComponents",
                                       "SGGetVideoDigitizerComponent", "NewHandle",          "NewHandleClear",
                                       "SetHandleSize",             "SGGetSoundInputDriver", "SGGetSoundInputRate",
                                       "SGGetSoundRecordChunkSize"};

std::string Show(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "nil";
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return std::to_string(*d);
  return std::get<Object>(v) ? "object" : "nil";
}

// Compares an answer with an expected neutral value, not two arbitrary values: objects match only
// when both are nil, so a live object does not even equal itself.
bool Same(const Value& a, const Value& b) {
  if (a.index() != b.index()) {
    // A nil object and Nil are the same answer.
    auto nil = [](const Value& v) {
      return std::holds_alternative<std::monostate>(v) || (std::holds_alternative<Object>(v) && !std::get<Object>(v));
    };
    return nil(a) && nil(b);
  }
  if (auto o = std::get_if<Object>(&a)) return !*o && !std::get<Object>(b);
  if (auto i = std::get_if<int32_t>(&a)) return *i == std::get<int32_t>(b);
  if (auto d = std::get_if<double>(&a)) return *d == std::get<double>(b);
  if (auto f = std::get_if<bool>(&a)) return *f == std::get<bool>(b);
  return true;
}

// The child's side: runs the scenario and writes what it found, one line each.
class Child {
 public:
  Child(const Scenario& s, Mode mode, int k, FILE* out) : s_(s), mode_(mode), k_(k), out_(out) {}

  void Go() {
    pt::reset();
    pt::use_virtual_clock(true);
    if (s_.platform) s_.platform();
    Runtime rt;
    auto arm = [&] {
      // Ordinals count from this position in the log, so that the numbers Judge works out agree
      // with the k given to the platform.
      armed_at_ = pt::calls().size();
      // Transient fails the kth call alone; the other mode fails the kth and all that follow.
      if (k_ > 0) (mode_ == Mode::Transient ? pt::fail_kth_call : pt::fail_from_kth_call)(k_, kCode);
    };
    if (s_.from_load) arm();
    if (!rt.load()) return Fail("load: " + rt.error());
    // The shared port made at start lives as long as the process.
    const auto baseline = pt::live_all();
    // Calls made during loading stay out of the count unless the scenario asks for them.
    if (!s_.from_load) arm();
    // Both passes' worlds outlive them: a grabber that leaked still fires NewFrame.
    World first{rt}, second{rt};
    first.reference = k_ == 0;
    bool clean = Pass(first, "");
    pt::clear_faults();
    // Tells the parent whether the run had enough failable calls to reach the kth at all.
    std::fprintf(out_, "X %d\n", pt::faults_fired());
    if (k_ == 0) {
      int calls = 0;
      // The log was last copied after the final step that ran, so calls made while the grabber
      // closed are not in this count.
      for (size_t i = armed_at_; i < log_.size(); ++i) calls += log_[i].failable;
      std::fprintf(out_, "C %d\n", calls);
    }
    Leaks(rt, baseline, "after Close");
    // What a fault leaves behind must not spoil the next grabber: the process-wide
    // caches of the plug-in are shared by every instance.
    if (k_ > 0) clean = Pass(second, "then without faults: ");
    // By now clean holds the second pass's result; if that pass failed, it has been reported
    // already and leaks would only repeat the news.
    if (k_ == 0 || clean) Leaks(rt, baseline, "after the second Close");
    // To see a run: CAPVOX_SWEEP_ONLY=k CAPVOX_SWEEP_LOG=1 sweep_test --gtest_filter=...
    if (std::getenv("CAPVOX_SWEEP_LOG")) {
      int ordinal = 0;
      for (size_t i = 0; i < log_.size(); ++i) {
        const bool counted = i >= armed_at_ && log_[i].failable;
        ordinal += counted;
        std::fprintf(stderr, "%5s %s%s\n", counted ? std::to_string(ordinal).c_str() : "", log_[i].name.c_str(),
                     counted && ordinal == k_ ? "  <- fault" : "");
      }
    }
#ifdef SWEEP_ASAN
    // Asked for here because the child leaves through _exit, which runs no exit handlers. The
    // recoverable form reports and returns, so the finding still reaches the pipe.
    if (__lsan_do_recoverable_leak_check()) Fail("leak sanitizer reported leaks");
#endif
  }

 private:
  // One pass through the scenario's steps; false when it gave up early.
  bool Pass(World& w, const std::string& prefix) {
    prefix_ = prefix;
    char folder[] = "/tmp/capvox-sweep-XXXXXX";
    if (!mkdtemp(folder)) {
      Fail("no temporary folder");
      return false;
    }
    w.dir = folder;
    // Removes the folder on every way out of the pass, early returns included. The error_code form
    // keeps the destructor from throwing.
    struct Remove {
      std::string dir;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } remove{folder};
    // An empty prefix marks the first pass; the second has one and is held to the clean rules even
    // when k is set.
    const bool faults = prefix.empty() && k_ > 0;
    std::vector<Step> steps;
    try {
      steps = s_.steps(w);
    } catch (const std::exception& e) {
      Fail(std::string("steps: ") + e.what());
      return false;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      // Written and flushed before the step runs, so that after a crash the parent still knows
      // which step was under way.
      std::fprintf(out_, "S %s%s\n", prefix.c_str(), st.what.c_str());
      std::fflush(out_);
      const size_t from = pt::calls().size();
      Value v;
      try {
        v = st.run(w);
      } catch (const std::exception& e) {
        Fail(st.what + " threw: " + e.what());
        // The callback goes first, so that a frame arriving while the grabber is torn down does
        // not call back into the scenario.
        w.on_frame = nullptr;
        w.g.reset();
        w.held.clear();
        w.named.clear();
        w.kept.clear();
        return false;
      }
      // Copied before LastError is read, so the reading cannot add calls to this step.
      log_ = pt::calls();
      if (st.answer == Answer::None) continue;
      const int32_t err = st.owner ? w.LastErrorOf(st.owner(w)) : w.LastError();
      if (faults)
        Judge(st, from, v, err);
      else if (err != st.clean)
        Fail(st.what + ": LastError " + std::to_string(err) + " without a fault");
    }
    std::string bad;
    // Both checks may look at the grabber and the kept objects, so they run before these are
    // dropped.
    if (!faults && s_.done) bad = s_.done(w);
    if (faults && s_.kept) bad = s_.kept(w);
    w.on_frame = nullptr;
    w.g.reset();
    w.held.clear();
    w.named.clear();
    w.kept.clear();
    w.seen.clear();
    if (!bad.empty()) Fail(bad);
    // Only the closing check decides this result; a step with a wrong error or answer is reported
    // through Fail and does not make it false.
    return bad.empty();
  }

  // The rule of a step that met, or might have met, the fault.
  void Judge(const Step& st, size_t from, const Value& v, int32_t err) {
    // Ordinal (1-based, from arming) of each failable call; the step's last own one.
    int ordinal = 0;
    // Brings the count up to the calls made before this step, so the step's first failable call
    // gets the next number.
    for (size_t i = armed_at_; i < from && i < log_.size(); ++i) ordinal += log_[i].failable;
    int last = 0;
    std::string last_name;
    bool any = false;
    for (size_t i = from; i < log_.size(); ++i) {
      if (!log_[i].failable) continue;
      ++ordinal;
      any = true;
      // Such calls still use up an ordinal, as the platform counts them too; they just cannot be
      // the call whose result LastError shows.
      if (kNotStored.count(log_[i].name) ||
          std::find(st.unstored.begin(), st.unstored.end(), log_[i].name) != st.unstored.end())
        continue;
      last = ordinal;
      last_name = log_[i].name;
    }
    // What counts is the last stored call, since a later success replaces an earlier error. For a
    // step with calls 5 to 7 and k = 6, a transient fault is covered by call 7 and the step passes
    // unjudged; a lasting one also fails call 7, and the step must report it.
    const bool failed = last > 0 && (mode_ == Mode::Transient ? last == k_ : last >= k_);
    const std::string where = st.what + " (last call " + (last_name.empty() ? "none" : last_name) + ")";
    if (!any && last == 0) {
      // Stopped before asking the platform.
      if (err != -1) Fail(where + ": LastError " + std::to_string(err) + ", expected -1");
      return;
    }
    if (!failed) return;
    // The step may name other codes it can end with; one of them settles the matter, and the
    // answer is not compared either.
    for (int32_t a : st.also)
      if (err == a) return;
    if (kNoCode.count(last_name)) {
      if (err == 0) Fail(where + " failed, LastError reads 0");
    } else if (err != kCode) {
      Fail(where + " failed, LastError " + std::to_string(err) + ", expected the injected code");
    }
    if (st.answer == Answer::Getter && !Same(v, st.neutral))
      Fail(where + " failed, answered " + Show(v) + ", expected " + Show(st.neutral));
  }

  void Leaks(Runtime& rt, const std::map<std::string, int64_t>& baseline, const char* when) {
    if (ht::live_total(rt) != 0) Fail(std::string("host objects alive ") + when + ": " + std::to_string(ht::live_total(rt)));
    auto now = pt::live_all();
    std::set<std::string> kinds;
    for (auto& [kind, n] : now) kinds.insert(kind);
    for (auto& [kind, n] : baseline) kinds.insert(kind);
    for (const auto& kind : kinds) {
      auto at = [&](const std::map<std::string, int64_t>& m) {
        auto it = m.find(kind);
        return it == m.end() ? int64_t{0} : it->second;
      };
      // The late-bound drawing library's bundle is opened on first use and kept.
      if (kind == "cfobject" && at(now) == at(baseline) + 1) continue;
      if (at(now) != at(baseline))
        Fail(kind + " live " + when + ": " + std::to_string(at(now)) + ", at load " + std::to_string(at(baseline)));
    }
  }

  // The parent reads one finding per line, so line breaks inside a message become spaces. The
  // flush saves the finding should the child die later.
  void Fail(const std::string& what) {
    std::string line = prefix_ + what;
    for (char& c : line)
      if (c == '\n') c = ' ';
    std::fprintf(out_, "F %s\n", line.c_str());
    std::fflush(out_);
  }

  const Scenario& s_;
  Mode mode_;
  int k_;
  FILE* out_;
  size_t armed_at_ = 0;
  std::vector<pt::Call> log_;
  std::string prefix_;
};

}  // namespace

int32_t World::LastError() const { return LastErrorOf(g); }

int32_t World::LastErrorOf(const Object& o) const {
  // Without an object there is nobody to ask; -1 is also what Judge expects of a step that stopped
  // before reaching the platform.
  if (!o) return -1;
  return std::get<int32_t>(rt.get(o, "LastError"));
}

std::string World::Text(const Value& v) const {
  if (auto* o = std::get_if<Object>(&v)) return *o ? rt.bytes(*o) : "nil";
  return Show(v);
}

Value World::Call(const Object& o, const char* method, std::vector<Value> args) { return rt.call(o, method, args); }

Object World::MakeGrabber() {
  Object made = rt.make("CapvoxKTZ");
  // The handler holds no reference to the grabber, as a window's would not.
  REALobject self = made.get();
  // The handler captures this World, which must therefore outlive every event the grabber can
  // fire.
  rt.on_event(made, "NewFrame", [this, self] {
    ++frames;
    // The reference taken here lasts for this call only and keeps the grabber alive while it is
    // asked for the frame.
    Value v = rt.get(Object::retain(self), "CurrentFrame");
    if (auto* pic = std::get_if<Object>(&v); pic && *pic) ++pictures;
    if (on_frame) on_frame(*this);
  });
  return made;
}

// A process of its own for every run keeps a crash, a leak or a cached framework from touching the
// next one.
Outcome RunOnce(const Scenario& s, Mode mode, int k) {
  Outcome run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.failures.push_back("pipe failed");
    return run;
  }
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    run.failures.push_back("fork failed");
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    Child(s, mode, k, out).Go();
    std::fclose(out);
    // Skips the exit handlers and static destructors inherited from the test program; the fclose
    // before it has already flushed the report.
    _exit(0);
  }
  // While the parent holds a write end open, the loop below would never see the end of the pipe.
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  // The name reported when the child dies before its first step.
  std::string step = "loading";
  char buf[4096];
  // Read to the end before waiting: a child blocked on a full pipe could not exit, and waitpid
  // would not return.
  while (std::fgets(buf, sizeof buf, in)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() < 2) continue;
    const std::string rest = line.substr(2);
    switch (line[0]) {
      case 'S': step = rest; break;
      case 'F': run.failures.push_back(rest); break;
      case 'X': run.fired = std::atoi(rest.c_str()) > 0; break;
      case 'C': run.platform_calls = std::atoi(rest.c_str()); break;
    }
  }
  std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    run.failures.push_back("died of signal " + std::to_string(WTERMSIG(status)) + " in " + step);
  else if (WEXITSTATUS(status) != 0)
    run.failures.push_back("exited with " + std::to_string(WEXITSTATUS(status)) + " in " + step);
  return run;
}

int SweepStride() {
  // Zero, a negative number or text that is no number all become 1, so a sweep that adds the
  // stride always moves on.
  if (const char* e = std::getenv("CAPVOX_SWEEP_STRIDE")) return std::max(1, std::atoi(e));
#ifdef SWEEP_ASAN
  return 3;
#else
  return 1;
#endif
}

}  // namespace sweep
