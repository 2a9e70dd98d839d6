// The runtime's testing API (capvox/host_testing.h), through the runtime's seam.
#include "seam.h"

#include <capvox/host_testing.h>

namespace capvox::host::testing {

int lookups(const Runtime& rt, const std::string& service) { return seam::lookups(rt, service); }
int64_t live(const Runtime& rt, const std::string& class_name) { return seam::live(rt, class_name); }
int64_t live_total(const Runtime& rt) { return seam::live_total(rt); }
int32_t ref_count(const Runtime& rt, const Object& obj) { return seam::ref_count(rt, obj); }
PictureCounts picture_counts(const Runtime& rt, const Object& pic) {
  PictureCounts c;
  seam::picture_counts(rt, pic, &c.lock_count, &c.clear_cache_count);
  return c;
}
bool load_entry(Runtime& rt, void (*plugin_main)(REALResolver)) { return seam::enter(rt, plugin_main); }

}  // namespace capvox::host::testing
