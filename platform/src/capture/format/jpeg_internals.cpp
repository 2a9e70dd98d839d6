// libjpeg's inverse-DCT controller as its private jpegint.h lays it out, re-declared
// here alone. The layout is checked when built: it is that of libjpeg-turbo 2.x, the
// versions this was measured with (its start_pass and one routine a component, as since
// IJG 6b). Built against another library, the shortcut is left out rather than guessed.
// At start-up the library itself refuses a header of another interface version
// (jpeg_create_decompress checks JPEG_LIB_VERSION and the struct's size).
#include "capture/format/jpeg_internals.h"

#if defined(LIBJPEG_TURBO_VERSION_NUMBER) && LIBJPEG_TURBO_VERSION_NUMBER >= 2000000 && \
    LIBJPEG_TURBO_VERSION_NUMBER < 3000000
#define CAPVOX_KNOWN_IDCT_LAYOUT 1
#else
#define CAPVOX_KNOWN_IDCT_LAYOUT 0
#pragma message("libjpeg's inverse-DCT layout is not known for this library: flat blocks take its own transform")
#endif

namespace capvox::platform::capture::jpeg {

#if CAPVOX_KNOWN_IDCT_LAYOUT
namespace {
struct InverseDct {
  void (*start_pass)(j_decompress_ptr);
  BlockRoutine inverse_DCT[MAX_COMPONENTS];
};
}  // namespace
#endif

BlockRoutine* block_routines(j_decompress_ptr c) {
#if CAPVOX_KNOWN_IDCT_LAYOUT
  return c->idct ? reinterpret_cast<InverseDct*>(c->idct)->inverse_DCT : nullptr;
#else
  (void)c;
  return nullptr;
#endif
}

}  // namespace capvox::platform::capture::jpeg
