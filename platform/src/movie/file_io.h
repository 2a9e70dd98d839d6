// Movie files on disk: errors, whole writes and syncs, and the parts of a path.
#pragma once

#include "../private.h"

#include <platform/base.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace capvox::platform::movie {

// Errno to the platform's file errors.
OSErr file_error(int err);
// All of `size` bytes at `at`, across short writes and signals.
OSErr write_all(int fd, const void* data, size_t size, int64_t at);
// Data synced; 0 or errno (descriptors that cannot sync count as synced).
int sync_fd(int fd);
// The file cut back to `end` after a write there failed, so that none of it stays
// behind. The write's error is the one answered: a cut that fails as well leaves bytes
// past `end` that no sample table points into.
void cut_back(int fd, int64_t end);
// A folder synced: a file made or removed in it is so after a power cut only then.
void sync_dir(const std::string& dir);

// The folder of a path ("." for a bare name), and its last component.
std::string dir_of(const std::string& path);
std::string base_of(const std::string& path);
// The path a file spec names.
OSErr path_of(const FSSpec* spec, std::string* path);

}  // namespace capvox::platform::movie
