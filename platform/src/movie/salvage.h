// Salvage: the media of a recording that no intact journal record describes, found by
// reading the files themselves. The recorder writes each file's samples end to end, so
// the bytes after the last sample the journal knows (or between two it knows) are more
// samples: whole JPEG frames and blocks of sound, in the order they were taken.
#pragma once

#include "../private.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capvox::platform::movie::salvage {

// What the media of a file may hold.
struct Kinds {
  bool video = false;              // JPEG frames
  int width = 0, height = 0;       // their size; 0 until a first frame gives it
  uint32_t sound_frame_bytes = 0;  // 0: no sound can be told apart
  uint32_t sound_block_bytes = 0;  // a whole block; 0 when unknown (one frame a step)
};

struct Piece {
  int64_t offset;
  uint32_t size;
  bool video;
  uint32_t frames;  // 1 for video; sound frames
};

struct Found {
  std::vector<Piece> pieces;  // in file order, from the start of the range
  int64_t end = 0;            // where they end
  int64_t formatless = 0;     // bytes between (or after) frames that are sound of no known
                              // format: stepped over to the next frame, not pieces
  bool cut = false;           // what follows them to the end of the range is one sample cut short
                              // (or never written): no loss of a whole sample
};

// The samples of [from, to) of `file` (the whole file), contiguous from `from` but for
// sound of no known format, which is stepped over.
// `tail`: the range runs to the end of the media, where the last sample may be cut
// short; otherwise it lies between two known samples and must be filled exactly.
Found scan(const uint8_t* file, int64_t from, int64_t to, bool tail, Kinds* kinds);

// A whole JPEG image at the start of p[0, n): its length, found by decoding it to its
// end (headers and every scan); 0 when it is not one. *cut: the bytes ran out first.
size_t whole_jpeg(const uint8_t* p, size_t n, int* width, int* height, bool* cut);

// Whether p[0, n) is one whole video frame of `codec`, just that long: 1 yes, 0 no,
// -1 for a codec whose frames cannot be told here.
int whole_frame(uint32_t codec, const uint8_t* p, size_t n);

}  // namespace capvox::platform::movie::salvage
