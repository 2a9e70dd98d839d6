// The built-in Timer and the event loop that fires it on the calling thread.
#include "internal.h"

#include <platform/clock.h>

#include <algorithm>
#include <thread>

namespace capvox::host::detail {

namespace {
uint64_t period_us(const TimerData* t) { return static_cast<uint64_t>(std::max<int32_t>(t->period, 1)) * 1000; }
}  // namespace

// Setting mode or period restarts the count from now, as the hosts' timers do.
void Impl::timer_arm(ObjHeader* h) {
  auto* n = static_cast<TimerNative*>(h->native);
  auto* t = reinterpret_cast<TimerData*>(data(h, timer_cls));
  if (t->mode != 1 && t->mode != 2) {
    n->armed = false;
    return;
  }
  n->armed = true;
  n->due = clock_us() + period_us(t);
  n->seq = ++timer_seq;
}

void Impl::timer_fire(ObjHeader* h) {
  auto* n = static_cast<TimerNative*>(h->native);
  auto* t = reinterpret_cast<TimerData*>(data(h, timer_cls));
  // Decide the next firing before Action runs: Action may change or release us.
  if (t->mode == 1) {
    t->mode = 0;
    n->armed = false;
  } else {
    n->due += period_us(t);
    const uint64_t now = clock_us();
    if (n->due <= now) n->due = now + period_us(t);  // fell behind on the real clock
    n->seq = ++timer_seq;
  }
  retain(h);
  void* routine = nullptr;
  for (auto* c = h->cls; c && c != timer_cls && !routine; c = c->super)
    for (auto& [name, fn] : c->event_instances)
      if (name == "action") {
        routine = fn;
        break;
      }
  if (routine) {
    reinterpret_cast<void (*)(REALobject)>(routine)(reinterpret_cast<REALobject>(h));
  } else if (auto* ev = find_event(timer_cls, "Action")) {
    auto it = handlers.find({h, ev});
    if (it != handlers.end() && it->second->fn && *it->second->fn) {
      auto fn = it->second->fn;
      ++dispatching;
      try {
        (*fn)();
      } catch (...) {
        if (!pending) pending = std::current_exception();
      }
      --dispatching;
    }
  }
  release(h);
  rethrow_pending();
}

ObjHeader* Impl::next_armed() const {
  ObjHeader* next = nullptr;
  for (auto* h : timers) {
    auto* n = static_cast<TimerNative*>(h->native);
    if (!n->armed) continue;
    auto* best = next ? static_cast<TimerNative*>(next->native) : nullptr;
    if (!best || n->due < best->due || (n->due == best->due && n->seq < best->seq)) next = h;
  }
  return next;
}

// Fires due timers in time order until the deadline (or until done() holds). The
// virtual clock is moved to each firing time; the real clock is slept on.
bool Impl::run(uint64_t deadline, const std::function<bool()>* done) {
  const bool virt = platform::clock::is_virtual();
  auto move_to = [&](uint64_t at) {
    uint64_t now = clock_us();
    if (at <= now) return;
    if (virt) {
      platform::clock::wait_until(std::chrono::microseconds(at));
    } else {
      // Wake at least every 10 ms so that a predicate is polled on the real clock.
      uint64_t step = done ? std::min<uint64_t>(at - now, 10000) : at - now;
      std::this_thread::sleep_for(std::chrono::microseconds(step));
    }
  };
  for (;;) {
    if (done && (*done)()) return true;
    ObjHeader* next = next_armed();
    uint64_t due = next ? static_cast<TimerNative*>(next->native)->due : deadline;
    if (!next || due > deadline) {
      move_to(deadline);
      if (clock_us() >= deadline) return done ? (*done)() : true;
      continue;
    }
    move_to(due);
    if (clock_us() < due) continue;
    timer_fire(next);
  }
}

}  // namespace capvox::host::detail

namespace capvox::host {

void Runtime::run_for(std::chrono::microseconds duration) {
  impl_->run(detail::clock_us() + static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0)), nullptr);
}

bool Runtime::run_until(const std::function<bool()>& done, std::chrono::microseconds timeout) {
  return impl_->run(detail::clock_us() + static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0)), &done);
}

std::optional<std::chrono::microseconds> Runtime::next_timer() const {
  detail::ObjHeader* next = impl_->next_armed();
  if (!next) return std::nullopt;
  return std::chrono::microseconds(static_cast<detail::TimerNative*>(next->native)->due);
}

// Only timers due when the call began: a timer that falls behind is moved past now
// (timer_fire), so the loop ends even when the handlers take longer than a period.
void Runtime::fire_due_timers() {
  const uint64_t now = detail::clock_us();
  while (detail::ObjHeader* next = impl_->next_armed()) {
    if (static_cast<detail::TimerNative*>(next->native)->due > now) break;
    impl_->timer_fire(next);
  }
}

}  // namespace capvox::host
