// The movie resource: header, one track per medium and file, edit lists, sample
// tables and data references; and the sample descriptions it carries.
#include "movie/builder.h"

#include "movie/aliases.h"
#include "movie/atoms.h"

#include <algorithm>
#include <cstring>

namespace capvox::platform::movie {
namespace {

constexpr uint32_t kUnity = 0x00010000;

void matrix(AtomWriter& w) {
  const uint32_t m[9] = {kUnity, 0, 0, 0, kUnity, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

uint32_t clamp32(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, 0xFFFFFFFFll)); }

// PCM is stored a sound frame a sample, a block a chunk; AAC a packet a sample, as video.
bool pcm(const Track& t) { return t.info.media == SoundMediaType && !compressed_sound(t.info); }

// Video: each frame lasts until the next one begins. Sound: each frame one unit.
void write_stts(AtomWriter& w, const Track& t) {
  size_t at = w.begin_full(Tag("stts"), 0);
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

// Sync samples, by number from 1; left out when every sample is one.
void write_stss(AtomWriter& w, const Track& t) {
  if (std::all_of(t.samples.begin(), t.samples.end(), [](const Sample& s) { return s.sync; })) return;
  size_t at = w.begin_full(Tag("stss"), 0);
  size_t countAt = w.size();
  w.u32(0);
  uint32_t n = 0;
  for (size_t i = 0; i < t.samples.size(); ++i)
    if (t.samples[i].sync) w.u32(uint32_t(i + 1)), ++n;
  w.patch32(countAt, n);
  w.end(at);
}

// Composition offsets in runs, where frames are shown in another order than decoded.
void write_ctts(AtomWriter& w, const Track& t) {
  if (std::all_of(t.samples.begin(), t.samples.end(), [](const Sample& s) { return s.composition == 0; })) return;
  size_t at = w.begin_full(Tag("ctts"), 0);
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

void write_sample_tables(AtomWriter& w, const Track& t) {
  size_t stbl = w.begin(Tag("stbl"));
  size_t stsd = w.begin_full(Tag("stsd"), 0);
  w.u32(1);
  w.bytes(t.info.description.data(), t.info.description.size());
  w.end(stsd);
  write_stts(w, t);

  // One chunk per sample; runs of equal frame counts share an entry.
  size_t stsc = w.begin_full(Tag("stsc"), 0);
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
  w.end(stsc);

  size_t stsz = w.begin_full(Tag("stsz"), 0);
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
  w.end(stsz);
  write_stss(w, t);
  write_ctts(w, t);

  bool wide = false;
  for (const Sample& s : t.samples) wide |= s.offset + s.size > 0xFFFFFFFFll;
  size_t stco = w.begin_full(wide ? Tag("co64") : Tag("stco"), 0);
  w.u32(uint32_t(t.samples.size()));
  for (const Sample& s : t.samples) wide ? w.u64(uint64_t(s.offset)) : w.u32(uint32_t(s.offset));
  w.end(stco);
  w.end(stbl);
}

void write_track(AtomWriter& w, const Model& m, const Track& t, uint32_t id) {
  const bool video = t.info.media == VideoMediaType;
  const int64_t start = m.track_start(t);
  const int64_t mediaDur = media_duration(t);
  const int64_t mediaDurMovie = to_movie_duration(mediaDur - priming(t), t.info.time_scale);
  size_t trak = w.begin(Tag("trak"));

  size_t tkhd = w.begin_full(Tag("tkhd"), 0x0F);
  w.u32(0), w.u32(0), w.u32(id), w.u32(0);
  w.u32(clamp32(start + mediaDurMovie));
  w.zeros(8);
  w.u16(0), w.u16(0);  // layer, alternate group: tracks of one medium follow one another
  w.u16(video ? 0 : 0x0100), w.u16(0);
  matrix(w);
  w.u32(uint32_t(t.info.width) << 16), w.u32(uint32_t(t.info.height) << 16);
  w.end(tkhd);

  size_t edts = w.begin(Tag("edts"));
  size_t elst = w.begin_full(Tag("elst"), 0);
  // AAC's first frames are the encoder's delay, not sound: the edit starts after them.
  const int64_t skip = priming(t);  // of a track that lasts longer than it, always
  w.u32(start > 0 ? 2 : 1);
  if (start > 0) w.u32(clamp32(start)), w.u32(0xFFFFFFFF), w.u32(kUnity);
  w.u32(clamp32(mediaDurMovie)), w.u32(uint32_t(skip)), w.u32(kUnity);
  w.end(elst);
  w.end(edts);

  size_t mdia = w.begin(Tag("mdia"));
  size_t mdhd = w.begin_full(Tag("mdhd"), 0);
  w.u32(0), w.u32(0), w.u32(uint32_t(t.info.time_scale)), w.u32(clamp32(mediaDur));
  w.u16(0), w.u16(0);
  w.end(mdhd);
  size_t hdlr = w.begin_full(Tag("hdlr"), 0);
  w.fourcc(Tag("mhlr")), w.fourcc(t.info.media), w.u32(0), w.u32(0), w.u32(0);
  const char* name = video ? "Capvox video" : "Capvox sound";
  w.u8(uint32_t(strlen(name))), w.bytes(name, strlen(name));
  w.end(hdlr);

  size_t minf = w.begin(Tag("minf"));
  if (video) {
    size_t vmhd = w.begin_full(Tag("vmhd"), 1);
    w.u16(0x40), w.u16(0x8000), w.u16(0x8000), w.u16(0x8000);
    w.end(vmhd);
  } else {
    size_t smhd = w.begin_full(Tag("smhd"), 0);
    w.u16(0), w.u16(0);
    w.end(smhd);
  }
  size_t dh = w.begin_full(Tag("hdlr"), 0);
  w.fourcc(Tag("dhlr")), w.fourcc(Tag("alis")), w.u32(0), w.u32(0), w.u32(0);
  const char* dname = "Capvox alias";
  w.u8(uint32_t(strlen(dname))), w.bytes(dname, strlen(dname));
  w.end(dh);
  size_t dinf = w.begin(Tag("dinf"));
  size_t dref = w.begin_full(Tag("dref"), 0);
  w.u32(1);
  if (t.info.file == 0) {
    size_t self = w.begin_full(Tag("alis"), 1);  // the media are in the movie's own file
    w.end(self);
  } else {
    size_t alis = w.begin_full(Tag("alis"), 0);
    auto rec = alias_record(m.files[t.info.file], m.movie_path);
    w.bytes(rec.data(), rec.size());
    w.end(alis);
  }
  w.end(dref);
  w.end(dinf);
  write_sample_tables(w, t);
  w.end(minf);
  w.end(mdia);
  w.end(trak);
}

}  // namespace

std::vector<uint8_t> build_movie_resource(const Model& m) {
  std::vector<uint8_t> out;
  size_t bytes = 4096;
  for (const Track& t : m.tracks) bytes += 1024 + t.samples.size() * 12;
  out.reserve(bytes);
  AtomWriter w(out);
  size_t moov = w.begin(Tag("moov"));
  uint32_t used = 0;
  for (const Track& t : m.tracks) used += !t.samples.empty();
  size_t mvhd = w.begin_full(Tag("mvhd"), 0);
  w.u32(0), w.u32(0), w.u32(kMovieTimeScale), w.u32(clamp32(m.duration()));
  w.u32(kUnity), w.u16(0x0100), w.zeros(10);
  matrix(w);
  w.zeros(24);
  w.u32(used + 1);
  w.end(mvhd);
  // Video first: an encoder's frames may come after the first sound, and players
  // number the streams as the tracks come.
  uint32_t id = 0;
  for (OSType media : {VideoMediaType, SoundMediaType})
    for (const Track& t : m.tracks)
      if (!t.samples.empty() && t.info.media == media) write_track(w, m, t, ++id);
  w.end(moov);
  return out;
}

std::vector<uint8_t> build_segment_resource(const Model& m, uint32_t file) {
  Model seg;
  seg.movie_path = m.files[file];
  seg.files.push_back(seg.movie_path);
  int64_t origin = INT64_MAX;
  for (const Track& t : m.tracks)
    if (t.info.file == file && !t.samples.empty()) origin = std::min(origin, m.track_start(t));
  for (const Track& t : m.tracks) {
    if (t.info.file != file || t.samples.empty()) continue;
    Track& c = seg.tracks.emplace_back(t);
    c.info.file = 0;
    // The origin in the track's own scale, so that video and sound keep their offset.
    const int64_t shift = int64_t(__int128(origin) * c.info.time_scale / kMovieTimeScale);
    for (Sample& s : c.samples) s.time -= shift;
  }
  return build_movie_resource(seg);
}

std::vector<uint8_t> video_description(OSType codec, int width, int height, const std::vector<uint8_t>& config) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  size_t at = w.begin(codec);
  w.zeros(6), w.u16(1);
  w.u16(1), w.u16(1), w.fourcc(Tag("cpvx"));
  w.u32(0), w.u32(codecNormalQuality);
  w.u16(uint32_t(width)), w.u16(uint32_t(height));
  w.u32(72 << 16), w.u32(72 << 16), w.u32(0), w.u16(1);
  w.pascal(codec == Tag("jpeg")   ? "Photo - JPEG"
           : codec == Tag("raw ") ? "None"
           : codec == Tag("avc1") ? "H.264"
                                  : "Component Y'CbCr 8-bit 4:2:2",
           32);
  w.u16(codec == Tag("raw ") ? 32 : 24), w.u16(0xFFFF);
  if (codec == Tag("avc1")) {
    size_t avcc = w.begin(Tag("avcC"));
    w.bytes(config.data(), config.size());
    w.end(avcc);
  }
  if (codec == Tag("avc1")) {
    // H.264 is written in BT.601 at full range, as a camera's JPEG decodes.
    size_t colr = w.begin(Tag("colr"));
    w.fourcc(Tag("nclx"));
    w.u16(2), w.u16(2), w.u16(6), w.u8(0x80);  // primaries and transfer not known; BT.601; full range
    w.end(colr);
  }
  if (codec == Tag("yuvs") || codec == Tag("2vuy")) {
    // Packed 4:2:2 is only ever written in BT.601 at limited range. Said so, or a
    // reader guesses the matrix from the size, BT.709 for a high-definition picture.
    size_t colr = w.begin(Tag("colr"));
    w.fourcc(Tag("nclc"));
    w.u16(2), w.u16(2), w.u16(6);  // primaries and transfer not known; matrix BT.601
    w.end(colr);
  }
  w.end(at);
  return b;
}

// The 'esds' payload of AAC: an elementary stream descriptor holding the decoder's
// configuration (the AudioSpecificConfig) and a sync-layer descriptor.
void write_esds(AtomWriter& w, const std::vector<uint8_t>& config, int bitRate) {
  size_t esds = w.begin_full(Tag("esds"), 0);
  const uint32_t dsi = 2 + uint32_t(config.size()), dcd = 2 + 13 + dsi, es = 2 + 3 + dcd + 3;
  w.u8(0x03), w.u8(es - 2), w.u16(0), w.u8(0);
  w.u8(0x04), w.u8(dcd - 2), w.u8(0x40), w.u8(0x15);  // MPEG-4 audio, an audio stream
  w.u8(0), w.u16(0x1800);                              // decoding buffer: 6 KiB
  w.u32(uint32_t(bitRate)), w.u32(uint32_t(bitRate));
  w.u8(0x05), w.u8(dsi - 2), w.bytes(config.data(), config.size());
  w.u8(0x06), w.u8(1), w.u8(0x02);
  w.end(esds);
}

std::vector<uint8_t> sound_description(OSType format, int channels, int sample_size, uint32_t rate_16_16,
                                       const std::vector<uint8_t>& config, int bitRate) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  size_t at = w.begin(format);
  w.zeros(6), w.u16(1);
  w.u16(0), w.u16(0), w.u32(0);
  w.u16(uint32_t(channels)), w.u16(uint32_t(sample_size)), w.u16(0), w.u16(0), w.u32(rate_16_16);
  // The channel layout, so that players need not guess which speaker is which.
  size_t chan = w.begin_full(Tag("chan"), 0);
  w.u32(channels == 2 ? 0x00650002u : 0x00640001u);  // layout tags: stereo, mono
  w.u32(0), w.u32(0);                                 // no bitmap, no descriptions
  w.end(chan);
  if (format == Tag("mp4a")) write_esds(w, config, bitRate);
  w.end(at);
  return b;
}


}  // namespace capvox::platform::movie
