// The one place that knows a part of libjpeg's private state: its inverse-DCT
// controller, the routine it calls for each block of each component, which the
// flat-block shortcut (jpeg_flat_blocks.cpp) takes over. jpeglib.h gives only an opaque
// pointer to it.
#pragma once

#include "../../private.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

namespace capvox::platform::capture::jpeg {

using BlockRoutine = void (*)(j_decompress_ptr, jpeg_component_info*, JCOEFPTR, JSAMPARRAY, JDIMENSION);

// The routine of each component, MAX_COMPONENTS of them, once jpeg_start_decompress
// has chosen them. Null where this build does not know the library's layout: every
// block then takes libjpeg's own transform.
BlockRoutine* block_routines(j_decompress_ptr c);

}  // namespace capvox::platform::capture::jpeg
