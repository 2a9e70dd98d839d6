// The thread's libjpeg decompressor (see jpeg_decoder.h): its memory routines for
// per-image pools and its error routines.
#include "capture/format/jpeg_decoder.h"

#include <cstdlib>

#include <jerror.h>

namespace capvox::platform::capture::jpeg {
namespace {

Decoder& owner(j_common_ptr c) { return *static_cast<Decoder*>(c->client_data); }

[[noreturn]] void out_of_memory(j_common_ptr c) {
  c->err->msg_code = JERR_OUT_OF_MEMORY;
  (*c->err->error_exit)(c);
  std::abort();  // error_exit does not return
}

void* image_memory(j_common_ptr c, size_t n) {
  void* p = owner(c).arena.take(n);
  if (!p) out_of_memory(c);
  return p;
}

void* alloc_small(j_common_ptr c, int pool, size_t n) {
  return pool == JPOOL_IMAGE ? image_memory(c, n) : owner(c).library.alloc_small(c, pool, n);
}

void* alloc_large(j_common_ptr c, int pool, size_t n) {
  return pool == JPOOL_IMAGE ? image_memory(c, n) : owner(c).library.alloc_large(c, pool, n);
}

JSAMPARRAY alloc_sarray(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION rows) {
  if (pool != JPOOL_IMAGE) return owner(c).library.alloc_sarray(c, pool, perRow, rows);
  const size_t row = (size_t(perRow) + 63) & ~size_t(63);  // SIMD rows: whole, aligned vectors
  auto* table = static_cast<JSAMPARRAY>(image_memory(c, rows * sizeof(JSAMPROW)));
  auto* samples = static_cast<JSAMPLE*>(image_memory(c, row * rows));
  for (JDIMENSION i = 0; i < rows; ++i) table[i] = samples + row * i;
  return table;
}

JBLOCKARRAY alloc_barray(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION rows) {
  if (pool != JPOOL_IMAGE) return owner(c).library.alloc_barray(c, pool, perRow, rows);
  auto* table = static_cast<JBLOCKARRAY>(image_memory(c, rows * sizeof(JBLOCKROW)));
  auto* blocks = static_cast<JBLOCKROW>(image_memory(c, size_t(perRow) * rows * sizeof(JBLOCK)));
  for (JDIMENSION i = 0; i < rows; ++i) table[i] = blocks + size_t(perRow) * i;
  return table;
}

void free_pool(j_common_ptr c, int pool) {
  owner(c).library.free_pool(c, pool);
  if (pool == JPOOL_IMAGE) owner(c).arena.reset();
}

[[noreturn]] void on_error(j_common_ptr c) { std::longjmp(owner(c).jump, 1); }
// A warning (data cut short, a stray marker) fails the frame as an error does.
void on_message(j_common_ptr c, int level) {
  if (level < 0) std::longjmp(owner(c).jump, 1);
}
void no_output(j_common_ptr) {}

}  // namespace

Decoder::Decoder() {
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = on_error;
  err.emit_message = on_message;
  err.output_message = no_output;
  if (setjmp(jump)) return;  // out of memory at creation: not ready
  jpeg_create_decompress(&cinfo);
  cinfo.client_data = this;
  library = *cinfo.mem;
  cinfo.mem->alloc_small = alloc_small;
  cinfo.mem->alloc_large = alloc_large;
  cinfo.mem->alloc_sarray = alloc_sarray;
  cinfo.mem->alloc_barray = alloc_barray;
  cinfo.mem->free_pool = free_pool;
  ready = true;
}

}  // namespace capvox::platform::capture::jpeg
