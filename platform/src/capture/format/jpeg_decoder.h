// The thread's libjpeg decompressor: per-image memory from an arena kept from frame
// to frame, errors and warnings turned into a jump back to the caller, and the
// flat-block shortcut that stands in for libjpeg's transform (jpeg_flat_blocks.cpp).
#pragma once

#include "../../private.h"
#include "capture/format/jpeg_internals.h"
#include "capture/format/jpeg_plan.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace capvox::platform::capture::jpeg {

// Per-image memory for libjpeg from one block that is kept: libjpeg asks for the same
// sizes every frame, so after the first the block holds them all and nothing is
// allocated. Larger frames grow it once.
class Arena {
 public:
  ~Arena() {
    release_extra();
    std::free(base_);
  }
  void* take(size_t n) {
    n = (n + 63) & ~size_t(63);
    wanted_ += n;
    if (used_ + n <= size_) {
      void* p = base_ + used_;
      used_ += n;
      return p;
    }
    void* p = std::aligned_alloc(64, n);
    if (p && extras_ < kMaxExtra) return extra_[extras_++] = p;
    std::free(p);
    return nullptr;
  }
  void reset() {
    if (extras_) {
      release_extra();
      if (wanted_ > size_) {
        std::free(base_);
        base_ = static_cast<uint8_t*>(std::aligned_alloc(64, wanted_));
        size_ = base_ ? wanted_ : 0;
      }
    }
    used_ = wanted_ = 0;
  }

 private:
  void release_extra() {
    for (size_t i = 0; i < extras_; ++i) std::free(extra_[i]);
    extras_ = 0;
  }
  static constexpr size_t kMaxExtra = 512;
  uint8_t* base_ = nullptr;
  size_t size_ = 0, used_ = 0, wanted_ = 0;
  void* extra_[kMaxExtra] = {};
  size_t extras_ = 0;
};

// One libjpeg decompressor for the thread, its errors turned into a jump back.
struct Decoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  Arena arena;
  jpeg_memory_mgr library{};  // libjpeg's own memory routines
  BlockRoutine transform[MAX_COMPONENTS] = {};  // libjpeg's, for blocks that are not flat
  uint32_t blocks[MAX_COMPONENTS][2] = {};       // this frame's blocks looked at: not flat, flat
  bool ready = false;

  Decoder();
  ~Decoder() {
    if (ready) jpeg_destroy_decompress(&cinfo);
  }
};

// After jpeg_start_decompress has chosen libjpeg's transforms: the components whose
// blocks are looked at for flat ones this frame.
void look_for_flat_blocks(Decoder& d, const Plan& plan);
// This frame's share of flat blocks, kept in the plan for the next.
void count_flat_blocks(const Decoder& d, Plan& plan);

}  // namespace capvox::platform::capture::jpeg
