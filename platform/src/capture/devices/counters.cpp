#include "capture/devices/counters.h"

namespace capvox::platform::capture {

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace capvox::platform::capture
