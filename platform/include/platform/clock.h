// The platform's clock, the one Microseconds() reads and the sequence grabber times its
// frames by. A host program's event loop waits on it, so that timers and capture keep
// one time (tests may run it as a virtual clock, which moves only when told).
#pragma once

#include <chrono>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::platform::clock {

// Microseconds since the platform started.
std::chrono::microseconds now();
// Whether the clock is a test's virtual clock.
bool is_virtual();
// Waits until the clock reads at least `at`: sleeps on the real clock, moves a virtual
// clock there at once (never back).
void wait_until(std::chrono::microseconds at);

}  // namespace capvox::platform::clock

#pragma GCC visibility pop
