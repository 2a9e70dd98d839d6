// The sample formats sound cards hand out, and their conversion to the 16-bit samples
// the sound channels work in. Needs no sound system, so that it can be tested alone.
#pragma once

#include "../../private.h"

#include <cstddef>
#include <cstdint>

namespace capvox::platform::capture::pcm {

// All little-endian, as the cards of this machine's kind give them. S24 is 24 bits in
// the low three bytes of four (the top byte is ignored); S24_3 is three bytes packed.
// Float is 32-bit IEEE, full scale at -1.0 and +1.0.
enum class Encoding { S16, S32, S24, S24_3, Float };

CAPVOX_WHITEBOX int bytes_per_sample(Encoding e);
CAPVOX_WHITEBOX const char* name_of(Encoding e);  // as ALSA names it: "S16_LE", "S32_LE", ...

// `samples` samples from `in` to 16 bits. The dropped bits are rounded, to the nearest
// with halves up, and nothing is dithered: a 16-bit card's samples come out as they
// went in, and any card's silence stays 0. Values past the 16-bit range (a float over
// full scale, or a wider sample's top half step) saturate; a float NaN is 0.
CAPVOX_WHITEBOX void to_s16(Encoding e, const uint8_t* in, size_t samples, int16_t* out);

}  // namespace capvox::platform::capture::pcm
