// The movie resource ("moov") of a model, and the sample description entries it carries.
#pragma once

#include "../private.h"

#include "movie/model.h"

#include <cstdint>
#include <vector>

namespace capvox::platform::movie {

// Tracks without samples are left out.
CAPVOX_WHITEBOX std::vector<uint8_t> build_movie_resource(const Model& m);
// The movie resource of one file of the model (a segment of a chain) on its own:
// its tracks, their media in that file, its time starting where its first sample
// does.
std::vector<uint8_t> build_segment_resource(const Model& m, uint32_t file);

// `config`: the decoder configuration ('avcC' payload) of an "avc1" track.
CAPVOX_WHITEBOX std::vector<uint8_t> video_description(OSType codec, int width, int height, const std::vector<uint8_t>& config = {});
// `config`, `bitRate`: an "mp4a" (AAC) track's AudioSpecificConfig and mean bit rate.
CAPVOX_WHITEBOX std::vector<uint8_t> sound_description(OSType format, int channels, int sample_size, uint32_t rate_16_16,
                                       const std::vector<uint8_t>& config = {}, int bitRate = 0);


}  // namespace capvox::platform::movie
