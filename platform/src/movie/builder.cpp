// The movie resource: header, one track per medium and file, edit lists, sample
// tables and data references; and the sample descriptions it carries. One function
// an atom, named for it, after the functions of the atoms it holds.
#include "movie/builder.h"

#include "movie/aliases.h"
#include "movie/atoms.h"

#include <algorithm>
#include <cstring>

namespace capvox::platform::movie {
namespace {

// Turns a model into the bytes of its "moov" atom. build_movie_resource writes the movie header,
// then hands each track that has samples to write_track, which ends with write_sample_tables.
// build_segment_resource cuts the model down to one file, shifts its times and goes through the
// same path. The description functions make entries of the kind that "stsd" copies from a track
// unchanged. Throughout, a nested atom must be ended before the one around it, since ending
// patches in the size reached so far.
constexpr uint32_t kUnity = 0x00010000;

// The identity matrix. Its last column is 2.30 fixed point and the rest 16.16, so 1.0 is
// 0x40000000 in the corner and kUnity on the rest of the diagonal.
void matrix(AtomWriter& w) {
  const uint32_t m[9] = {kUnity, 0, 0, 0, kUnity, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

// Pins a 64-bit value to what a 32-bit field can hold: negatives become 0 and large values the
// maximum, where a plain cast would wrap.
uint32_t clamp32(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, 0xFFFFFFFFll)); }

// PCM is stored a sound frame a sample, a block a chunk; AAC a packet a sample, as video.
bool pcm(const Track& t) { return t.info.media == SoundMediaType && !compressed_sound(t.info); }

// stts: video frames last until the next one begins; sound frames one unit each.
void write_stts(AtomWriter& w, const Track& t) {
  size_t at = w.begin_full(FourCC("stts"), 0);
  size_t countAt = w.size();
  w.u32(0);
  uint32_t entries = 0;
  if (pcm(t)) {
    uint64_t frames = 0;
    for (const Sample& s : t.samples) frames += s.frames;
    while (frames) {
      uint32_t n = uint32_t(std::min<uint64_t>(frames, 0x7FFFFFFF));
      w.u32(n), w.u32(1), ++entries;
      frames -= n;
    }
  } else {
    uint32_t run = 0, delta = 0;
    for (size_t i = 0; i < t.samples.size(); ++i) {
      // A sound packet lasts its frames.
      int64_t d = t.info.media == SoundMediaType ? int64_t(t.samples[i].frames)
                  : i + 1 < t.samples.size()     ? t.samples[i + 1].time - t.samples[i].time
                                                 : int64_t(t.info.frame_duration);
      uint32_t du = uint32_t(std::clamp<int64_t>(d, 1, 0x7FFFFFFF));
      if (run && du == delta) {
        ++run;
        continue;
      }
      if (run) w.u32(run), w.u32(delta), ++entries;
      run = 1, delta = du;
    }
    if (run) w.u32(run), w.u32(delta), ++entries;
  }
  w.patch32(countAt, entries);
  w.end(at);
}

// stss: sync samples, by number from 1; left out when every sample is one.
void write_stss(AtomWriter& w, const Track& t) {
  if (std::all_of(t.samples.begin(), t.samples.end(), [](const Sample& s) { return s.sync; })) return;
  size_t at = w.begin_full(FourCC("stss"), 0);
  size_t countAt = w.size();
  w.u32(0);
  uint32_t n = 0;
  for (size_t i = 0; i < t.samples.size(); ++i)
    if (t.samples[i].sync) w.u32(uint32_t(i + 1)), ++n;
  w.patch32(countAt, n);
  w.end(at);
}

// ctts: composition offsets in runs, where frames are shown in another order than decoded.
void write_ctts(AtomWriter& w, const Track& t) {
  if (std::all_of(t.samples.begin(), t.samples.end(), [](const Sample& s) { return s.composition == 0; })) return;
  size_t at = w.begin_full(FourCC("ctts"), 0);
  size_t countAt = w.size();
  w.u32(0);
  uint32_t entries = 0, run = 0;
  int32_t offset = 0;
  for (const Sample& s : t.samples) {
    if (run && s.composition == offset) {
      ++run;
      continue;
    }
    if (run) w.u32(run), w.u32(uint32_t(offset)), ++entries;
    run = 1, offset = s.composition;
  }
  if (run) w.u32(run), w.u32(uint32_t(offset)), ++entries;
  w.patch32(countAt, entries);
  w.end(at);
}

// stsd: the track's one sample description.
void write_stsd(AtomWriter& w, const Track& t) {
  size_t at = w.begin_full(FourCC("stsd"), 0);
  w.u32(1);
  w.bytes(t.info.description.data(), t.info.description.size());
  w.end(at);
}

// stsc: one chunk per sample; runs of equal frame counts share an entry.
void write_stsc(AtomWriter& w, const Track& t) {
  size_t at = w.begin_full(FourCC("stsc"), 0);
  size_t countAt = w.size();
  w.u32(0);
  uint32_t entries = 0, last = 0;
  for (size_t i = 0; i < t.samples.size(); ++i) {
    const uint32_t perChunk = pcm(t) ? t.samples[i].frames : 1;
    if (i == 0 || perChunk != last) {
      last = perChunk;
      w.u32(uint32_t(i + 1)), w.u32(last), w.u32(1), ++entries;
    }
  }
  w.patch32(countAt, entries);
  w.end(at);
}

// stsz: for PCM one size for every sound frame; for the rest a size a sample.
void write_stsz(AtomWriter& w, const Track& t) {
  size_t at = w.begin_full(FourCC("stsz"), 0);
  if (pcm(t)) {
    const Sample& s = t.samples.front();
    uint64_t frames = 0;
    for (const Sample& x : t.samples) frames += x.frames;
    w.u32(s.frames ? s.size / s.frames : 1);
    w.u32(clamp32(int64_t(frames)));
  } else {
    w.u32(0);
    w.u32(uint32_t(t.samples.size()));
    for (const Sample& s : t.samples) w.u32(s.size);
  }
  w.end(at);
}

// stco, or co64 once a sample ends past 4 GiB: where each chunk begins.
void write_stco(AtomWriter& w, const Track& t) {
  bool wide = false;
  for (const Sample& s : t.samples) wide |= s.offset + s.size > 0xFFFFFFFFll;
  size_t at = w.begin_full(wide ? FourCC("co64") : FourCC("stco"), 0);
  w.u32(uint32_t(t.samples.size()));
  for (const Sample& s : t.samples) wide ? w.u64(uint64_t(s.offset)) : w.u32(uint32_t(s.offset));
  w.end(at);
}

// stbl: the sample tables.
void write_stbl(AtomWriter& w, const Track& t) {
  size_t at = w.begin(FourCC("stbl"));
  write_stsd(w, t);
  write_stts(w, t);
  write_stsc(w, t);
  write_stsz(w, t);
  write_stss(w, t);
  write_ctts(w, t);
  write_stco(w, t);
  w.end(at);
}

// tkhd: the track's header; its duration runs from the movie's start to the track's end.
void write_tkhd(AtomWriter& w, const Track& t, uint32_t id, int64_t start, int64_t mediaDurMovie) {
  size_t at = w.begin_full(FourCC("tkhd"), 0x0F);
  w.u32(0), w.u32(0), w.u32(id), w.u32(0);
  w.u32(clamp32(start + mediaDurMovie));
  w.zeros(8);
  w.u16(0), w.u16(0);  // layer, alternate group: tracks of one medium follow one another
  w.u16(t.info.media == VideoMediaType ? 0 : 0x0100), w.u16(0);
  matrix(w);
  w.u32(uint32_t(t.info.width) << 16), w.u32(uint32_t(t.info.height) << 16);
  w.end(at);
}

// elst: an empty edit up to a track that starts late, then its media.
void write_elst(AtomWriter& w, const Track& t, int64_t start, int64_t mediaDurMovie) {
  size_t at = w.begin_full(FourCC("elst"), 0);
  // AAC's first frames are the encoder's delay, not sound: the edit starts after them.
  const int64_t skip = priming(t);  // of a track that lasts longer than it, always
  w.u32(start > 0 ? 2 : 1);
  if (start > 0) w.u32(clamp32(start)), w.u32(0xFFFFFFFF), w.u32(kUnity);
  w.u32(clamp32(mediaDurMovie)), w.u32(uint32_t(skip)), w.u32(kUnity);
  w.end(at);
}

// edts: the edit list's container.
void write_edts(AtomWriter& w, const Track& t, int64_t start, int64_t mediaDurMovie) {
  size_t at = w.begin(FourCC("edts"));
  write_elst(w, t, start, mediaDurMovie);
  w.end(at);
}

// mdhd: the media's time scale and duration.
void write_mdhd(AtomWriter& w, const Track& t, int64_t mediaDur) {
  size_t at = w.begin_full(FourCC("mdhd"), 0);
  w.u32(0), w.u32(0), w.u32(uint32_t(t.info.time_scale)), w.u32(clamp32(mediaDur));
  w.u16(0), w.u16(0);
  w.end(at);
}

// hdlr: a handler of `type` for `subtype`, with its name.
void write_hdlr(AtomWriter& w, uint32_t type, uint32_t subtype, const char* name) {
  size_t at = w.begin_full(FourCC("hdlr"), 0);
  w.fourcc(type), w.fourcc(subtype), w.u32(0), w.u32(0), w.u32(0);
  w.u8(uint32_t(strlen(name))), w.bytes(name, strlen(name));
  w.end(at);
}

// vmhd: the video media header.
void write_vmhd(AtomWriter& w) {
  size_t at = w.begin_full(FourCC("vmhd"), 1);
  w.u16(0x40), w.u16(0x8000), w.u16(0x8000), w.u16(0x8000);
  w.end(at);
}

// smhd: the sound media header.
void write_smhd(AtomWriter& w) {
  size_t at = w.begin_full(FourCC("smhd"), 0);
  w.u16(0), w.u16(0);
  w.end(at);
}

// alis: a data reference to the movie's own file, or an alias record of another.
void write_alis(AtomWriter& w, const Model& m, const Track& t) {
  if (t.info.file == 0) {
    size_t at = w.begin_full(FourCC("alis"), 1);  // the media are in the movie's own file
    w.end(at);
    return;
  }
  size_t at = w.begin_full(FourCC("alis"), 0);
  auto rec = alias_record(m.files[t.info.file], m.movie_path);
  w.bytes(rec.data(), rec.size());
  w.end(at);
}

// dref: the file that holds the track's media.
void write_dref(AtomWriter& w, const Model& m, const Track& t) {
  size_t at = w.begin_full(FourCC("dref"), 0);
  w.u32(1);
  write_alis(w, m, t);
  w.end(at);
}

// dinf: the data information's container.
void write_dinf(AtomWriter& w, const Model& m, const Track& t) {
  size_t at = w.begin(FourCC("dinf"));
  write_dref(w, m, t);
  w.end(at);
}

// minf: media header, data handler, data reference and sample tables.
void write_minf(AtomWriter& w, const Model& m, const Track& t) {
  size_t at = w.begin(FourCC("minf"));
  if (t.info.media == VideoMediaType) write_vmhd(w);
  else write_smhd(w);
  write_hdlr(w, FourCC("dhlr"), FourCC("alis"), "Capvox alias");
  write_dinf(w, m, t);
  write_stbl(w, t);
  w.end(at);
}

// mdia: the media's header, handler and information.
void write_mdia(AtomWriter& w, const Model& m, const Track& t, int64_t mediaDur) {
  size_t at = w.begin(FourCC("mdia"));
  write_mdhd(w, t, mediaDur);
  write_hdlr(w, FourCC("mhlr"), t.info.media, t.info.media == VideoMediaType ? "Capvox video" : "Capvox sound");
  write_minf(w, m, t);
  w.end(at);
}

// trak: one track.
void write_trak(AtomWriter& w, const Model& m, const Track& t, uint32_t id) {
  const int64_t start = m.track_start(t);
  const int64_t mediaDur = media_duration(t);
  const int64_t mediaDurMovie = to_movie_duration(mediaDur - priming(t), t.info.time_scale);
  size_t at = w.begin(FourCC("trak"));
  write_tkhd(w, t, id, start, mediaDurMovie);
  write_edts(w, t, start, mediaDurMovie);
  write_mdia(w, m, t, mediaDur);
  w.end(at);
}

// mvhd: the movie's header; `tracks` of them, numbered from 1.
void write_mvhd(AtomWriter& w, const Model& m, uint32_t tracks) {
  size_t at = w.begin_full(FourCC("mvhd"), 0);
  w.u32(0), w.u32(0), w.u32(kMovieTimeScale), w.u32(clamp32(m.duration()));
  w.u32(kUnity), w.u16(0x0100), w.zeros(10);
  matrix(w);
  w.zeros(24);
  w.u32(tracks + 1);
  w.end(at);
}

// avcC: the H.264 decoder configuration.
void write_avcC(AtomWriter& w, const std::vector<uint8_t>& config) {
  size_t at = w.begin(FourCC("avcC"));
  w.bytes(config.data(), config.size());
  w.end(at);
}

// colr: the matrix (and range) of H.264 and packed 4:2:2, which readers would guess.
void write_colr(AtomWriter& w, OSType codec) {
  if (codec == FourCC("avc1")) {
    // H.264 is written in BT.601 at full range, as a camera's JPEG decodes.
    size_t at = w.begin(FourCC("colr"));
    w.fourcc(FourCC("nclx"));
    w.u16(2), w.u16(2), w.u16(6), w.u8(0x80);  // primaries and transfer not known; BT.601; full range
    w.end(at);
  } else if (codec == FourCC("yuvs") || codec == FourCC("2vuy")) {
    // Packed 4:2:2 is only ever written in BT.601 at limited range. Said so, or a
    // reader guesses the matrix from the size, BT.709 for a high-definition picture.
    size_t at = w.begin(FourCC("colr"));
    w.fourcc(FourCC("nclc"));
    w.u16(2), w.u16(2), w.u16(6);  // primaries and transfer not known; matrix BT.601
    w.end(at);
  }
}

// chan: the channel layout, so that players need not guess which speaker is which.
void write_chan(AtomWriter& w, int channels) {
  size_t at = w.begin_full(FourCC("chan"), 0);
  w.u32(channels == 2 ? 0x00650002u : 0x00640001u);  // layout tags: stereo, mono
  w.u32(0), w.u32(0);                                 // no bitmap, no descriptions
  w.end(at);
}

// esds: AAC's elementary stream descriptor, with its AudioSpecificConfig and sync layer.
void write_esds(AtomWriter& w, const std::vector<uint8_t>& config, int bitRate) {
  size_t at = w.begin_full(FourCC("esds"), 0);
  const uint32_t dsi = 2 + uint32_t(config.size()), dcd = 2 + 13 + dsi, es = 2 + 3 + dcd + 3;
  w.u8(0x03), w.u8(es - 2), w.u16(0), w.u8(0);
  w.u8(0x04), w.u8(dcd - 2), w.u8(0x40), w.u8(0x15);  // MPEG-4 audio, an audio stream
  w.u8(0), w.u16(0x1800);                              // decoding buffer: 6 KiB
  w.u32(uint32_t(bitRate)), w.u32(uint32_t(bitRate));
  w.u8(0x05), w.u8(dsi - 2), w.bytes(config.data(), config.size());
  w.u8(0x06), w.u8(1), w.u8(0x02);
  w.end(at);
}

}  // namespace

// moov: the movie's header, then its tracks.
std::vector<uint8_t> build_movie_resource(const Model& m) {
  std::vector<uint8_t> out;
  size_t bytes = 4096;
  for (const Track& t : m.tracks) bytes += 1024 + t.samples.size() * 12;
  out.reserve(bytes);
  AtomWriter w(out);
  size_t moov = w.begin(FourCC("moov"));
  uint32_t used = 0;
  for (const Track& t : m.tracks) used += !t.samples.empty();
  write_mvhd(w, m, used);
  // Video first: an encoder's frames may come after the first sound, and players
  // number the streams as the tracks come.
  uint32_t id = 0;
  for (OSType media : {VideoMediaType, SoundMediaType})
    for (const Track& t : m.tracks)
      if (!t.samples.empty() && t.info.media == media) write_trak(w, m, t, ++id);
  w.end(moov);
  return out;
}

// `file` must be a valid index into m.files. That file becomes file 0 of the new model, so its
// tracks refer to their own file and the sample offsets stay valid.
std::vector<uint8_t> build_segment_resource(const Model& m, uint32_t file) {
  Model seg;
  seg.movie_path = m.files[file];
  seg.files.push_back(seg.movie_path);
  int64_t origin = INT64_MAX;
  for (const Track& t : m.tracks)
    if (t.info.file == file && !t.samples.empty()) origin = std::min(origin, m.track_start(t));
  for (const Track& t : m.tracks) {
    if (t.info.file != file || t.samples.empty()) continue;
    // A copy, so the shift below leaves the caller's model as it was.
    Track& c = seg.tracks.emplace_back(t);
    c.info.file = 0;
    // The origin in the track's own scale, so that video and sound keep their offset.
    const int64_t shift = int64_t(__int128(origin) * c.info.time_scale / kMovieTimeScale);
    // With an origin of 2 seconds, a track at 44100 units a second moves back by 88200 and one at
    // 30000 by 60000.
    for (Sample& s : c.samples) s.time -= shift;
  }
  return build_movie_resource(seg);
}

// A video sample description entry, an atom named for its codec.
std::vector<uint8_t> video_description(OSType codec, int width, int height, const std::vector<uint8_t>& config) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  size_t at = w.begin(codec);
  w.zeros(6), w.u16(1);
  w.u16(1), w.u16(1), w.fourcc(FourCC("cpvx"));
  w.u32(0), w.u32(codecNormalQuality);
  w.u16(uint32_t(width)), w.u16(uint32_t(height));
  w.u32(72 << 16), w.u32(72 << 16), w.u32(0), w.u16(1);
  w.pascal(codec == FourCC("jpeg")   ? "Photo - JPEG"
           : codec == FourCC("raw ") ? "None"
           : codec == FourCC("avc1") ? "H.264"
                                  : "Component Y'CbCr 8-bit 4:2:2",
           32);
  w.u16(codec == FourCC("raw ") ? 32 : 24), w.u16(0xFFFF);
  if (codec == FourCC("avc1")) write_avcC(w, config);
  write_colr(w, codec);
  w.end(at);
  return b;
}

// A sound sample description entry, an atom named for its format.
std::vector<uint8_t> sound_description(OSType format, int channels, int sample_size, uint32_t rate_16_16,
                                       const std::vector<uint8_t>& config, int bitRate) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  size_t at = w.begin(format);
  w.zeros(6), w.u16(1);
  w.u16(0), w.u16(0), w.u32(0);
  w.u16(uint32_t(channels)), w.u16(uint32_t(sample_size)), w.u16(0), w.u16(0), w.u32(rate_16_16);
  write_chan(w, channels);
  if (format == FourCC("mp4a")) write_esds(w, config, bitRate);
  w.end(at);
  return b;
}

}  // namespace capvox::platform::movie
