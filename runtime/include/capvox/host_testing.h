// Counting what the runtime holds, for tests of the runtime and the plug-in: resolver
// look-ups, live objects, reference counts, a picture's locks and cache clears; and a
// plug-in entry point linked into the test program itself. Defined by
// libcapvox_host_testing.so, which only tests, benchmarks and fuzzers link. Each takes
// the process's one Runtime.
#pragma once

#include <capvox/host.h>

#include <cstdint>
#include <string>

namespace capvox::host::testing {

// Resolver look-ups of a service, by name.
int lookups(const Runtime& rt, const std::string& service);
// Live objects, all or of one class ("CapvoxKTZ", "String", "Picture", ...);
// "StringData" counts "PluginGetStringData" buffers not yet disposed.
int64_t live(const Runtime& rt, const std::string& class_name);
int64_t live_total(const Runtime& rt);
int32_t ref_count(const Runtime& rt, const Object& obj);

struct PictureCounts {
  int lock_count = 0;         // descriptions locked now
  int clear_cache_count = 0;  // "REALPictureClearCache" calls
};
PictureCounts picture_counts(const Runtime& rt, const Object& pic);

// Calls an entry point linked into the test program itself (white-box tests of the
// static plug-in library), as load() calls the plug-in file's.
bool load_entry(Runtime& rt, void (*plugin_main)(REALResolver));

}  // namespace capvox::host::testing
