// The journal a recording keeps beside its movie file: a header, then records of
// (type, length, payload, CRC-32 of the three), all big-endian. The recorder appends
// them; the repair reads them back after a cut.
#pragma once

#include "../private.h"

#include "movie/model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capvox::platform::movie::journal {

constexpr uint32_t kMagic = 0x43565A4A;  // "CVZJ"
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 8;
// A Format record gives a channel's media, rate and sample description once, when the
// recording starts: a repair still knows them when the track records are damaged.
// A SampleFlags record follows the Samples record of a frame that is not a sync sample
// or is shown later than it is decoded; a journal without any has only sync samples.
// A TrackFlags record follows the Track record of a track whose start is an encoder's
// delay (AAC's priming).
enum Type : uint32_t { File = 1, TrackRecord = 2, Samples = 3, Format = 4, SampleFlags = 5, TrackFlags = 6 };

std::string path_for(const std::string& moviePath);
uint32_t crc32(const uint8_t* p, size_t n);

// Writing: each appends one record to `out`.
void append_header(std::vector<uint8_t>& out);
// A file of the recording, by its index; `name` is relative to the movie's folder
// when it lies there, absolute otherwise.
void append_file(std::vector<uint8_t>& out, uint32_t index, const std::string& name);
void append_track(std::vector<uint8_t>& out, uint32_t index, const TrackInfo& info);
// A Samples record, and a SampleFlags record after it when the sample needs one.
void append_sample(std::vector<uint8_t>& out, uint32_t track, const Sample& s);
// The channel's info (its `file` unused) by the order channels were added in.
void append_format(std::vector<uint8_t>& out, uint32_t channel, const TrackInfo& info);

// Reading.
bool has_header(const uint8_t* p, size_t n);

struct Record {
  uint32_t type;
  const uint8_t* payload;
  uint32_t size;
};

// Walks the records after the header, skipping any that is torn or fails its check.
class RecordReader {
 public:
  RecordReader(const uint8_t* p, size_t n);
  bool next(Record* r);

 private:
  bool whole_at(Record* r);
  const uint8_t* p_;
  size_t n_;
  size_t at_;
};

// A record's payload, decoded; false when it is too short or too long for its type.
// Whether it follows from the records before it is for the reader to judge.
bool decode_file(const Record& r, uint32_t* index, std::string* name);
bool decode_track(const Record& r, uint32_t* index, TrackInfo* info);
bool decode_sample(const Record& r, uint32_t* track, Sample* s);
bool decode_format(const Record& r, uint32_t* channel, TrackInfo* info);
// The flags of the sample at `*offset` of the track.
bool decode_sample_flags(const Record& r, uint32_t* track, int64_t* offset, Sample* flags);
bool decode_track_flags(const Record& r, uint32_t* track, uint32_t* priming);

}  // namespace capvox::platform::movie::journal
