// Free space: one reading of the file system, or the space a test scripts.
#include "storage.h"

#include "trace.h"

#include <sys/statvfs.h>

namespace capvox::platform {
namespace {

int64_t g_scripted = -1;

[[maybe_unused]] const bool registered = [] {
  on_reset([] { g_scripted = -1; });
  return true;
}();

}  // namespace

int64_t scripted_storage() { return g_scripted; }
void script_storage(int64_t bytes) { g_scripted = bytes; }

int64_t free_space(const std::string& dir) {
  if (g_scripted >= 0) return g_scripted;
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

}  // namespace capvox::platform
