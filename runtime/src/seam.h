// The door the runtime's testing library (runtime/testing/) comes in by: all that
// libcapvox_host.so exports beyond capvox/host.h, defined in seam.cpp, which is built
// into it. Each takes the process's one Runtime and throws Error for another.
#pragma once

#include "internal.h"

#pragma GCC visibility push(default)

namespace capvox::host::seam {

int lookups(const Runtime& rt, const std::string& service);
int64_t live(const Runtime& rt, const std::string& class_name);
int64_t live_total(const Runtime& rt);
int32_t ref_count(const Runtime& rt, const Object& obj);
// A picture's descriptions locked now and its "REALPictureClearCache" calls.
void picture_counts(const Runtime& rt, const Object& pic, int* locks, int* clears);
bool enter(Runtime& rt, void (*plugin_main)(REALResolver));

}  // namespace capvox::host::seam

#pragma GCC visibility pop
