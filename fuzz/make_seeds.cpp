// Writes the seed corpora: make_seeds <dir> fills <dir>/fuzz_decompress,
// <dir>/fuzz_declaration and <dir>/fuzz_strings with small inputs that reach each
// target's main paths (the committed seeds in fuzz/corpus/ were made by it).
#include "decompress_input.h"
#include "declaration_input.h"
#include "strings_input.h"
#include "settings_input.h"

#include <platform/settings.h>
#include <platform/testing.h>

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>

using namespace capvox::fuzz;
namespace fs = std::filesystem;

namespace {

// Makes the folder when needed and replaces a file of the same name. Binary mode keeps bytes equal
// to a newline from being translated.
void put(const fs::path& dir, const std::string& name, const Seed& s) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.data().data()), std::streamsize(s.data().size()));
}

// A small picture of bands in A, R, G, B bytes.
std::vector<uint8_t> picture(int w, int h, int bpp = 4) {
  std::vector<uint8_t> p(size_t(w) * h * bpp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * bpp];
      // Red grows to the right and green downwards; blue wraps at a byte, so x + y = 7 gives 280,
      // stored as 24. In a picture 8 wide the last column has red 7 * 255 / 8 = 223.
      uint8_t px[4] = {0xFF, uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x + y) * 40)};
      // Three bytes per pixel start at px + 1, which leaves out the alpha byte. Only 3 and 4 fit
      // the four-byte source.
      std::memcpy(q, bpp == 4 ? px : px + 1, size_t(bpp));
    }
  return p;
}

std::vector<uint8_t> jpeg(int w, int h) {
  auto argb = picture(w, h);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null out and no flags the library allocates the buffer itself, so it is copied into the
  // vector and then released with tjFree. The row stride is w * 4 because picture() has no
  // padding.
  tjCompress2(tj, argb.data(), w, w * 4, h, TJPF_ARGB, &out, &size, TJSAMP_420, 80, 0);
  std::vector<uint8_t> v(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return v;
}

// What is not set here keeps its default: depth 32, a 32-bit world, no matrix and the record's own
// size. Each case then sets only what it is about.
DecompressCase base(uint8_t codec, int w, int h, int gw, int gh) {
  DecompressCase c;
  c.codec = codec;
  c.width = w, c.height = h;
  c.gwW = gw, c.gwH = gh;
  return c;
}

void decompress(const fs::path& dir) {
  int n = 0;
  // The number runs on through all cases, so a case added in the middle renames the seeds after
  // it.
  auto emit = [&](const DecompressCase& c) {
    Seed s;
    c.write(s);
    put(dir, "seed-" + std::to_string(n++), s);
  };
  {  // raw 32-bit, same size
    auto c = base(0, 8, 6, 8, 6);
    c.frames = {{0, picture(8, 6)}};
    emit(c);
  }
  {  // raw 24-bit, scaled up by RectMatrix into an offset world
    auto c = base(0, 5, 4, 12, 10);
    c.depthSel = 1;
    // The destination starts at the world's own corner, (-3, 2), and is 8 high and 10 wide,
    // exactly twice the 4 by 5 source. Two rows and two columns of the world stay uncovered.
    c.gwTop = -3, c.gwLeft = 2;
    c.flags = kRectMatrix;
    c.dst[0] = -3, c.dst[1] = 2, c.dst[2] = 8, c.dst[3] = 10;
    c.frames = {{0, picture(5, 4, 3)}};
    emit(c);
  }
  {  // 2vuy, scaled down and clipped by the port
    auto c = base(2, 6, 4, 4, 4);
    c.flags = kRectMatrix;
    // The destination covers rows 2 to 4 and columns 1 to 4, while the world ends at 3 in both
    // directions, so one row and one column are cut off.
    c.dst[0] = 2, c.dst[1] = 1, c.dst[2] = 3, c.dst[3] = 4;
    // Two pixels share four bytes, so a row of 6 takes 12 bytes and the picture 48.
    std::vector<uint8_t> uyvy(size_t(6 / 2) * 4 * 4);
    for (size_t i = 0; i < uyvy.size(); ++i) uyvy[i] = uint8_t(i * 17);
    c.frames = {{0, uyvy}};
    emit(c);
  }
  {  // jpeg, dimensions from its header, same size
    // Width and height are 0 here and come out as 16 by 16 only because kDimsFromJpeg reads the
    // first frame's header.
    auto c = base(1, 0, 0, 16, 16);
    c.flags = kDimsFromJpeg;
    c.frames = {{0, jpeg(16, 16)}};
    emit(c);
  }
  {  // jpeg into a quarter-size world: scaled decode
    auto c = base(1, 32, 24, 8, 6);
    c.flags = kRectMatrix;
    // Height comes before width in dst: 24 rows go to 6 and 32 columns to 8.
    c.dst[2] = 6, c.dst[3] = 8;
    c.frames = {{0, jpeg(32, 24)}};
    emit(c);
  }
  {  // jpeg, source rectangle, destination half outside the port
    auto c = base(1, 32, 24, 20, 20);
    c.flags = kSrcRect | kRectMatrix;
    // Top, left, bottom, right: 16 rows by 22 columns, the same size as the destination, so
    // nothing is scaled. At top 10 and left -5 the picture loses 5 columns on the left and its
    // last 6 rows.
    c.src[0] = 4, c.src[1] = 8, c.src[2] = 20, c.src[3] = 30;
    c.dst[0] = 10, c.dst[1] = -5, c.dst[2] = 16, c.dst[3] = 22;
    c.frames = {{0, jpeg(32, 24)}, {0, jpeg(32, 24)}};
    emit(c);
  }
  {  // corrupt jpeg: cut in its tables, cut in its scan, a scan byte changed
    auto c = base(1, 32, 24, 32, 24);
    auto j = jpeg(32, 24);
    auto tables = std::vector<uint8_t>(j.begin(), j.begin() + long(j.size() / 2));
    auto scan = std::vector<uint8_t>(j.begin(), j.end() - 40);
    auto flipped = j;
    flipped[flipped.size() - 60] ^= 0xA5;
    // Three frames are the most a case can hold, since the count is read mod 4 and four would read
    // back as none.
    c.frames = {{0, tables}, {0, scan}, {0, flipped}};
    emit(c);
  }
  {  // jpeg whose description disagrees with its header; a source rectangle past the image
    auto c = base(1, 30, 24, 32, 24);
    c.frames = {{0, jpeg(32, 24)}};
    emit(c);
    c = base(1, 32, 24, 32, 24);
    c.flags = kSrcRect;
    // Bottom 25 is one row past the 24 of the image. The case has no frames, so it is only about
    // begin.
    c.src[0] = 0, c.src[1] = 0, c.src[2] = 25, c.src[3] = 32;
    emit(c);
  }
  {  // jpeg, part of it into less than half its size: scaled decode of a source rectangle
    auto c = base(1, 64, 48, 64, 48);
    c.flags = kSrcRect | kRectMatrix;
    // A source of 32 rows by 40 columns goes into 7 by 9, a little under a quarter each way, and
    // neither ratio is a whole one.
    c.src[0] = 8, c.src[1] = 16, c.src[2] = 40, c.src[3] = 56;
    c.dst[0] = 3, c.dst[1] = 5, c.dst[2] = 7, c.dst[3] = 9;
    c.frames = {{0, jpeg(64, 48)}};
    emit(c);
  }
  {  // a matrix from the input: scale 1.5 and 0.75, translated
    auto c = base(0, 8, 8, 20, 10);
    c.flags = kRawMatrix;
    // 3 << 15 is 1.5 in 16.16, or 98304; scale_word() stores 98303 and scale_of() adds the one
    // back. The 8 by 8 picture becomes 12 wide and 6 high.
    c.scale[0] = DecompressCase::scale_word(3 << 15), c.scale[1] = DecompressCase::scale_word(3 << 14);
    // Moves the picture to left 2 and top -1, so its first row falls outside the world.
    c.trans[0] = DecompressCase::trans_word(2 << 16), c.trans[1] = DecompressCase::trans_word(-(1 << 16));
    c.frames = {{0, picture(8, 8)}};
    emit(c);
    // a negative scale; a horizontal scale beyond the largest destination
    c.scale[1] = 0x80000001u;
    emit(c);
    c = base(0, 320, 2, 20, 10);
    c.flags = kRawMatrix;
    // 320 columns at 60.0 make 19200. The vertical scale has to be no more than 1.0 here, as
    // scale_of() would wrap a larger one at that limit.
    c.scale[0] = DecompressCase::scale_word(60 << 16), c.scale[1] = DecompressCase::scale_word(1 << 16);
    c.trans[0] = c.trans[1] = DecompressCase::trans_word(0);
    c.frames = {{0, picture(320, 2)}};
    emit(c);
    // a tall destination, and one whose right edge lies beyond the coordinate range
    c = base(0, 2, 240, 20, 10);
    c.flags = kRawMatrix;
    // 240 rows at 60.0 make 14400; the horizontal scale of 1.0 is what lets the vertical one go
    // this high. The next case raises it to 100.0, or 24000 rows.
    c.scale[0] = DecompressCase::scale_word(1 << 16), c.scale[1] = DecompressCase::scale_word(60 << 16);
    c.trans[0] = c.trans[1] = DecompressCase::trans_word(0);
    c.frames = {{0, picture(2, 240)}};
    emit(c);
    c.scale[1] = DecompressCase::scale_word(100 << 16);
    emit(c);
    c.scale[1] = DecompressCase::scale_word(1 << 16);
    // With the top bit set trans_of() shifts the word left by one, so the value is stored halved.
    // Two columns starting at 32767 end at 32769, above the 16-bit maximum.
    c.trans[0] = 0x80000000u | (0x7FFF0000u >> 1);  // 32767.0
    emit(c);
  }
  {  // refused: unknown codec, skewed matrix, mask, 16-bit port, dither mode with the current port
    auto c = base(3, 4, 4, 4, 4);
    c.type = FourCC("abcd");
    c.frames = {{0, picture(4, 4)}};
    emit(c);
    c = base(0, 4, 4, 4, 4);
    // kRectMatrix is needed for the skew to be applied. With skewAt 0 the first word lands in
    // m[0][1].
    c.flags = kRectMatrix, c.flags2 = kSkew, c.skew[0] = 1 << 16;
    c.dst[2] = c.dst[3] = 4;
    c.frames = {{0, picture(4, 4)}};
    emit(c);
    // skewAt 3 sends both words to the third column, and only m[1][2] becomes nonzero.
    c.flags2 = kSkew, c.skewAt = 3, c.skew[0] = 0, c.skew[1] = 1;  // perspective words
    emit(c);
    // Assigning flags2 afresh drops kSkew, so the skew words still in c are not written out.
    c.flags2 = kAnyW, c.w = 3 << 16;
    emit(c);
    c.flags = kMask, c.flags2 = 0;
    emit(c);
    c.flags = 0, c.format = 254;
    emit(c);
    // Mode index 1 picks 64 from the fuzzer's table. The port passed is null and the world is made
    // current.
    c.format = 0, c.flags = kCurrentPort, c.flags2 = kCurrentIsWorld | (1 << kModeShift);
    emit(c);
  }
  {  // frames of every kind, then a GWorld disposed before its frame
    auto c = base(0, 4, 4, 4, 4);
    // All three frames carry 64 real bytes, so only the pointer or size handed over is wrong; for
    // kind 2 the size is -65.
    c.frames = {{1, picture(4, 4)}, {2, picture(4, 4)}, {3, picture(4, 4)}};
    emit(c);
    // The frame itself is good, which leaves the missing world as the reason for it to fail.
    c.flags = kDisposeEarly;
    c.frames = {{0, picture(4, 4)}};
    emit(c);
  }
}

PropCase prop(const std::string& name, const std::string& type, uint8_t accessors, uint32_t param) {
  return PropCase{name, type, accessors, param};
}

void declaration(const fs::path& dir) {
  int n = 0;
  auto emit = [&](const DeclarationCase& c) {
    Seed s;
    c.write(s);
    put(dir, "seed-" + std::to_string(n++), s);
  };
  // Standard accessors: getter bits 0 and setter bits 0; routines 1; null 2.
  constexpr uint8_t kStd = 0, kRoutines = 1 | (1 << 2), kReadOnly = 0 | (2 << 2);
  ClassCase thing;
  thing.name = "Thing";
  thing.flags = kDestructor;
  thing.dataSize = 32;
  // The last number is the field's place in the 32 bytes of data: Count at 0, On at 4, Level at 8
  // and Label at 16, so that none overlap. For Computed, which uses routines, the 3 is just a
  // parameter.
  thing.props = {prop("Count", "Integer", kStd, 0), prop("On", "boolean", kStd, 4),
                 prop("Level", "Double", kReadOnly, 8), prop("Label", "String", kStd, 16),
                 prop("Computed", "integer", kRoutines, 3)};
  thing.methods = {{"Start", 0},
                   {"Move(x as integer, byref y as double, s as string) as boolean", 0},
                   {"Volume as double", 2},
                   {"Owner(t as Thing) as Thing", 0},
                   {"Swap(byref a as integer, byref b as boolean, byref c as Thing, byref d as string)", 0}};
  thing.events = {"Changed", "Moved(x as integer)"};
  thing.shared = {{"Make(n as Integer) as Thing", 0}};
  DeclarationCase one;
  one.classes = {thing};
  one.host = kMake | kProps | kCalls | kEvents;
  emit(one);

  ClassCase ticker;
  ticker.name = "Ticker";
  ticker.flags = kSuper | kDestructor;
  ticker.superPick = 0;
  ticker.dataSize = 8;
  ticker.props = {prop("Ticks", "Integer", kStd, 4)};
  ticker.instances = {{"Action", 0}};
  ClassCase sub;
  sub.name = "SubThing";
  sub.flags = kSuper;
  // Index 0 means the first class of the same input, so thing has to stand before sub in the list
  // below.
  sub.superPick = 1, sub.superIndex = 0;
  sub.dataSize = 4;
  sub.props = {prop("Extra", "Integer", kStd, 0)};
  sub.events = {"Extra(byref a as string)"};
  DeclarationCase two;
  two.classes = {thing, sub, ticker};
  two.host = kMake | kProps | kCalls | kEvents;
  emit(two);

  // Refusals: wrong version, field past the data, duplicate, no routine, unsupported type,
  // unknown super, null tables with counts, a huge count.
  std::vector<ClassCase> bad(8, ClassCase{});
  // Each gets its own name and 8 bytes of data, so classes in one input do not clash and each can
  // go wrong in its own way.
  for (size_t i = 0; i < bad.size(); ++i) bad[i].name = "Bad" + std::to_string(i), bad[i].dataSize = 8;
  // The version is written only with its flag set; otherwise reading gives the default 9.
  bad[0].flags = kVersion, bad[0].version = 8;
  // A Double at 4 would take bytes 4 to 11 of a class that has only 8.
  bad[1].props = {prop("Far", "Double", kStd, 4)};
  // The names differ only in case and the fields do not overlap, which leaves the name as the sole
  // clash.
  bad[2].props = {prop("Twice", "Integer", kStd, 0), prop("twice", "Integer", kStd, 4)};
  bad[3].methods = {{"NoRoutine(a as integer)", 1}};
  bad[4].props = {prop("Wide", "Int64", kStd, 0)};
  bad[5].flags = kSuper, bad[5].superPick = 2, bad[5].superName = "Nowhere";
  // 0x1F sets all five table bits, while the counts still tell of one property and one method.
  bad[6].flags = kNullTables, bad[6].nullTables = 0x1F, bad[6].props = {prop("A", "Integer", kStd, 0)};
  bad[6].methods = {{"M", 0}};
  bad[7].flags = kHugeCounts, bad[7].hugeCounts = 2, bad[7].huge = 200;
  // An input holds at most four classes, as the count is read mod 4 plus one, so the eight go out
  // as two seeds.
  for (size_t i = 0; i < bad.size(); i += 4) {
    DeclarationCase c;
    c.classes.assign(bad.begin() + long(i), bad.begin() + long(std::min(i + 4, bad.size())));
    emit(c);
  }
  DeclarationCase more;
  ClassCase m;
  m.name = "Decls";
  // Seven is the most methods a class can carry, because their count is read mod 8.
  m.methods = {{"A(", 0}, {"B(a as integer,)", 0}, {"C(a as integer, A as string)", 0}, {"D as", 0},
               {"E() as integer", 2}, {"F(byref x as Color)", 0}, {"G as integer junk", 0}};
  more.classes = {m};
  emit(more);
  m.methods = {{"Fine(byval a as integer, byref b as boolean) as string", 2}};
  // The two events differ only in case and also share their name with the method above.
  m.events = {"Fine", "fine"};
  m.flags = kSuper, m.superPick = 3 + 1;  // String
  more.classes = {m};
  emit(more);

  // Once made an instance of the built-in class itself, without the subclass's event.
  for (uint8_t pick : {uint8_t(3 + 4), uint8_t(3 + 3)}) {  // MemoryBlock, FolderItem
    ClassCase sub_of_builtin;
    sub_of_builtin.name = "Sub";
    sub_of_builtin.flags = kSuper;
    sub_of_builtin.superPick = pick;
    sub_of_builtin.dataSize = 4;
    sub_of_builtin.props = {prop("Tag", "Integer", kStd, 0)};
    sub_of_builtin.events = {"Touched"};
    DeclarationCase repro;
    repro.classes = {sub_of_builtin};
    repro.host = kMake | kProps | kEvents;
    Seed s;
    repro.write(s);
    // These two have fixed names and bypass emit, so they keep them however many numbered seeds
    // come before.
    put(dir, pick == 7 ? "repro-memoryblock-subclass" : "repro-folderitem-subclass", s);
  }
}

void strings(const fs::path& dir) {
  int n = 0;
  auto emit = [&](const Seed& s) { put(dir, "seed-" + std::to_string(n++), s); };
  // Inputs hold an index into kEncodings, not the encoding itself. A value the table lacks gives
  // 7.
  auto enc = [](uint32_t e) {
    for (uint8_t i = 0; i < kEncodingCount; ++i)
      if (kEncodings[i] == e) return i;
    return uint8_t(7);
  };
  // The literal is split because a hex escape takes in every hex digit after it, and the e would
  // become part of \x9F.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";
  // The same steps are written once for each version byte, 0 to 2, so the three seeds differ in
  // their first byte alone.
  for (uint8_t version = 0; version < 3; ++version) {
    Seed s;
    s.u8(version);
    s.u8(kBuild).u8(0).u8(0).u16(uint16_t(utf8.size())).bytes(utf8.data(), utf8.size());
    s.u8(kSetEncoding).u8(0).u8(enc(0x08000100));
    s.u8(kText).u8(0).u8(kData).u8(0).u8(kPutSystemString).u8(0).u8(kToOSType).u8(0);
    s.u8(kGetData).u8(0).u8(enc(0x0000)).u8(kGetData).u8(0).u8(enc(0xFFFF));
    s.u8(kConvert).u8(0).u8(enc(0x0100)).u8(kConvert).u8(0).u8(enc(0x0C000100));
    s.u8(kCString).u8(0).u8(kLockUnlock).u8(0).u8(kConvert).u8(0).u8(enc(0x0000));
    // Slot 0 is used again right after its kDrop, so the steps must also cope with an emptied one.
    s.u8(kText).u8(0).u8(kDrop).u8(0).u8(kText).u8(0).u8(kPutSystemString).u8(1);
    s.u8(kBuild).u8(2).u8(0).u16(3).bytes("\xE9t\xE9", 3).u8(kSetEncoding).u8(2).u8(enc(0x0201));
    s.u8(kWrapperData).u8(2).u8(enc(0x08000100)).u8(kWrapperData).u8(2).u8(enc(0xFFFF));
    s.u8(kConvert).u8(2).u8(enc(0x0100)).u8(kData).u8(2);
    emit(s);
  }
  {
    Seed s;
    s.u8(0);
    // The array contains zero bytes, so its length is always passed along and nothing may rely on
    // a terminator.
    std::vector<uint8_t> utf16 = {'A', 0, 0xFC, 0, 0x3D, 0xD8, 0x00, 0xDE};
    s.u8(kBuildUnicode).u8(0).u8(enc(0x0100)).u8(0).u16(uint16_t(utf16.size())).bytes(utf16);
    std::vector<uint8_t> utf32(900);
    // Sets the low byte of each four, giving 225 units that run from a to z and start over: at i =
    // 104 the letter is a again.
    for (size_t i = 0; i < utf32.size(); i += 4) utf32[i] = uint8_t('a' + i / 4 % 26);
    s.u8(kBuildUnicode).u8(1).u8(enc(0x0C000100)).u8(0).u16(uint16_t(utf32.size())).bytes(utf32);
    s.u8(kBuildUnicode).u8(2).u8(enc(0x0000)).u8(0).u16(3).bytes("\x80\xA7\xFF", 3);
    s.u8(kPutSystemString).u8(1).u8(kToOSType).u8(2).u8(kConvert).u8(2).u8(enc(0x08000100));
    // The first word is four plain letters; the second has bytes above 0x7F and a zero byte in it.
    s.u8(kOSTypeRoundTrip).u8(0).u32(0x61626364).u8(kOSTypeRoundTrip).u8(0).u32(0x80FF0041);
    s.u8(kMemoryBlock).u8(3).u8(16).u8(kText).u8(3).u8(kGetData).u8(3).u8(0).u8(kCString).u8(3);
    emit(s);
  }
  {  // a name longer than 255 bytes, Mac Roman bytes marked raw, an unknown encoding
    Seed s;
    s.u8(2);
    std::string longer(300, 'x');
    // Uses a 16-bit length, since Seed::str() has one byte for it and would write 300 as 44.
    s.u8(kBuild).u8(0).u8(0).u16(300).bytes(longer.data(), longer.size());
    s.u8(kPutSystemString).u8(0).u8(kText).u8(0);
    s.u8(kBuild).u8(1).u8(0).u16(4).bytes("\x8A\x9F\xA5\xD0", 4);
    s.u8(kText).u8(1).u8(kSetEncoding).u8(1).u8(enc(0x1234)).u8(kConvert).u8(1).u8(enc(0x08000100));
    // A length of zero with no bytes after it makes an empty string.
    s.u8(kBuild).u8(2).u8(3).u16(0);
    emit(s);
  }
}

}  // namespace

// Settings strings that grabbers really wrote, and a few that went wrong.
std::vector<uint8_t> flattened(UserData ud) {
  // Takes over ud and disposes it. The handle starts empty and is dereferenced only after the call
  // that fills it, as growing may move its block; the bytes are copied out before both are
  // released.
  Handle h = NewHandle(0);
  PutUserDataIntoHandle(ud, h);
  std::vector<uint8_t> b(*h, *h + GetHandleSize(h));
  DisposeHandle(h);
  DisposeUserData(ud);
  return b;
}

void settings(const fs::path& dir) {
  capvox::platform::testing::reset();
  int n = 0;
  auto emit = [&](uint8_t setup, const std::vector<uint8_t>& bytes) {
    Seed s;
    s.u8(setup).bytes(bytes);
    put(dir, "seed-" + std::to_string(n++), s);
  };
  ComponentDescription look{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  SeqGrabComponent g = OpenComponent(FindNextComponent(0, &look));
  SGInitialize(g);
  SGChannel v = 0, a = 0;
  SGNewChannel(g, VideoMediaType, &v);
  SGNewChannel(g, SoundMediaType, &a);
  // Reads the grabber as it is at the time of the call, so the same lambda gives the first
  // settings now and the changed ones later.
  auto grabber = [&] {
    UserData ud = nullptr;
    SGGetSettings(g, &ud, 0);
    return flattened(ud);
  };
  auto channel = [&](SGChannel c) {
    UserData ud = nullptr;
    SGGetChannelSettings(g, c, &ud, 0);
    return flattened(ud);
  };
  // Taken before any setter runs and kept, because the cut and padded seeds at the end start from
  // these bytes.
  const auto both = grabber();
  emit(kWithVideo | kWithSound, both);
  emit(kWithVideo | kWithSound | kPreviewing, both);
  emit(kWithVideo, channel(v));
  emit(kWithVideo | kChannelOnly, channel(v));
  emit(kWithSound | kChannelOnly, channel(a));
  // Changed values: another compressor, rate, rectangles, controls and sound format.
  SGSetVideoCompressorType(v, FourCC("raw "));
  SGSetFrameRate(v, 5 << 16);
  // Rect order is top, left, bottom, right: the bounds are 80 wide and 60 high, the video
  // rectangle 292 wide and 192 high.
  Rect bounds{0, 0, 60, 80}, rect{8, 8, 200, 300};
  SGSetChannelBounds(v, &bounds);
  SGSetVideoRect(v, &rect);
  SGSetChannelDeviceInput(v, 1);
  uint16_t contrast = 50000;
  VDSetContrast(SGGetVideoDigitizerComponent(v), &contrast);
  // The rate is 16.16 fixed point; 22050 << 16 is 1445068800, which still fits a signed 32-bit
  // Fixed.
  SGSetSoundInputRate(a, Fixed(22050u << 16));
  SGSetSoundInputParameters(a, 8, 2, FourCC("raw "));
  SGSetSoundRecordChunkSize(a, 1 << 15);
  const auto changed = grabber();
  emit(kWithVideo | kWithSound, changed);
  emit(kWithSound | kChannelOnly, channel(a));
  emit(kWithVideo | kChannelOnly | kPreviewing, channel(v));
  // Only the sound channel, and cut or padded strings.
  const size_t videoAtom = size_t(changed[2]) << 8 | changed[3];
  // videoAtom is the low half of the first atom's big-endian size, so bytes 0x01 0x2C would mean
  // 300 and the copy would start at byte 300. This needs the video atom to come first and to be
  // smaller than 65536 bytes.
  emit(0, std::vector<uint8_t>(changed.begin() + long(videoAtom), changed.end()));
  // Without its last three bytes the string ends early; the next one has a single zero byte too
  // many.
  emit(kWithVideo, std::vector<uint8_t>(both.begin(), both.end() - 3));
  auto padded = both;
  padded.push_back(0);
  emit(kWithVideo, padded);
  // Only the setup byte is written, so the settings themselves are empty.
  emit(kWithVideo, {});
  CloseComponent(g);
}

// Takes exactly one argument and answers 2 otherwise. Each group counts its seeds from 0 in a
// folder of its own, so equal names do not collide.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  fs::path root = argv[1];
  decompress(root / "fuzz_decompress");
  declaration(root / "fuzz_declaration");
  strings(root / "fuzz_strings");
  settings(root / "fuzz_settings");
  return 0;
}
