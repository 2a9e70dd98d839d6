// Picture editor: opens the host's own pixel memory for reading or writing in place.
#include "support/picture_editor.h"

#include "core/globals.h"
#include "host/wrappers.h"
#include "support/text.h"

#include <platform/base.h>

#include <cstring>

// Opens a host picture's pixel memory in place by locking a picture description and copying its
// sizes and pointers into the caller's PictureEditor. NewPictureWriter makes a picture and opens
// it through GetPictureReader, which chooses between the bitmap context and the console image. The
// caller then works through currentRow, calls AdvanceRow after each row and ends with
// RenderPictureWriter, which gives up the lock and the editor's reference. The two runtime flags
// are shared by all calls and decide which kind of picture is tried. A failed open leaves the
// editor zeroed.
bool IsDesktop;
bool IsConsole;

namespace {

// A row of 32767 pixels takes 131068 bytes, so row sizes of new pictures stay far inside int32_t.
constexpr int32_t kMaxPictureSide = 0x7FFF;

// Desktop wins when several classes exist. When none is found both flags stay false, and the next
// GetPictureReader asks again.
void DetectRuntime() {
  // All three are asked, as the host has always seen it.
  const bool desktop = REALGetClassRef("Application") != 0;
  const bool web = REALGetClassRef("WebApplication") != 0;
  const bool console = REALGetClassRef("ConsoleApplication") != 0;
  if (desktop)
    IsDesktop = true;
  else if (console || web)
    IsConsole = true;
}

// Copies the field out with memcpy, so the offset need not be aligned for T.
template <typename T>
T ReadField(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
  return value;
}

// Shared way out once the description is locked but no reference is held yet. The picture is
// passed in because editor->picture is not set at that point. The editor's description is wiped
// too, so nothing may be read from it afterwards.
bool Refuse(PictureEditor* editor, REALpicture pic) {
  REALUnlockPictureDescription(pic);
  ClearMemory(editor, sizeof *editor);
  return false;
}

bool OpenBitmapContext(PictureEditor* editor, REALpicture pic) {
  const REALpictureDescription& d = editor->description;
  if (d.type != kREALPictureDescriptionBitmapContext || !d.data) return Refuse(editor, pic);
  auto context = static_cast<CGContextRef>(d.data);
  void* data = CGBitmapContextGetData(context);
  const size_t bitsPerPixel = CGBitmapContextGetBitsPerPixel(context);
  const size_t width = CGBitmapContextGetWidth(context);
  const size_t height = CGBitmapContextGetHeight(context);
  const size_t bytesPerRow = CGBitmapContextGetBytesPerRow(context);
  const int32_t type = static_cast<int32_t>(CGBitmapContextGetAlphaInfo(context) & 7);
  // A picture with an alpha channel is only written premultiplied.
  const int32_t highest = editor->hasAlphaChannel ? kPixelPremultipliedFirst : kPixelNoneSkipFirst;
  // Without an alpha channel types 1 to 6 pass, with one only 1 and 2. A type 6 context of a
  // picture with alpha is refused because 6 > 2; 0 and 7 fail in both cases.
  if (type < kPixelPremultipliedLast || type > highest) return Refuse(editor, pic);
  if (bitsPerPixel != 32) return Refuse(editor, pic);
  // Also refused: a context without pixel memory, or whose sizes do not fit.
  if (!data || width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX) || bytesPerRow > uint32_t(INT32_MAX))
    return Refuse(editor, pic);

  // Taken only after the last check, so Refuse has no reference to give back. RenderPictureWriter
  // releases it.
  REALLockObject(reinterpret_cast<REALobject>(pic));
  editor->pixelType = type;
  editor->rowBytes = static_cast<int32_t>(bytesPerRow);
  editor->firstRow = editor->currentRow = static_cast<uint32_t*>(data);
  editor->bytesPerPixel = 4;
  editor->width = static_cast<int32_t>(width);
  editor->height = static_cast<int32_t>(height);
  editor->picture = pic;
  editor->row = 0;
  return true;
}

bool OpenConsoleImage(PictureEditor* editor, REALpicture pic) {
  const REALpictureDescription& d = editor->description;
  if (d.type != kREALPictureDescriptionConsoleImage || !d.data) return Refuse(editor, pic);
  const auto palette = ReadField<void*>(d.data, kConsoleImagePaletteOffset);
  const auto trueColor = ReadField<int32_t>(d.data, kConsoleImageTrueColorOffset);
  const auto rows = ReadField<uint32_t**>(d.data, kConsoleImageRowsOffset);
  if (!rows || trueColor == 0) return Refuse(editor, pic);
  // A palette is tolerated only when the picture has an alpha channel.
  if (!editor->hasAlphaChannel && palette) return Refuse(editor, pic);
  // The width limit is 536870911, and four times that is 2147483644, so rowBytes below cannot
  // overflow.
  if (d.width > uintptr_t(INT32_MAX / 4) || d.height > uintptr_t(INT32_MAX)) return Refuse(editor, pic);

  REALLockObject(reinterpret_cast<REALobject>(pic));
  editor->pixelType = kPixelConsoleImage;
  editor->row = 0;
  editor->picture = pic;
  editor->width = static_cast<int32_t>(d.width);
  editor->rowBytes = editor->width * 4;
  editor->bytesPerPixel = 4;
  editor->height = static_cast<int32_t>(d.height);
  // AdvanceRow follows this table, so the rows need not lie next to each other in memory.
  editor->rowTable = rows;
  editor->firstRow = editor->currentRow = rows[0];
  return true;
}

}  // namespace

bool REALLockPictureDescriptionX(REALpicture pic, REALpictureDescription* description, uint32_t type) {
  const bool locked = REALLockPictureDescription(pic, description, type);
  // Hosts before 2012 keep a half-made lock on refusal.
  if (!locked && rbversion_rbversion < 2012.0) REALUnlockPictureDescription(pic);
  return locked;
}

// With neither flag set, both kinds are tried and the first lock that succeeds settles the runtime
// for the process. The editor need not be initialised, since it is cleared first.
bool GetPictureReader(PictureEditor* editor, REALpicture pic, bool writing) {
  ClearMemory(editor, sizeof *editor);
  if (!pic) return false;
  editor->writing = writing;
  if (!IsDesktop && !IsConsole) DetectRuntime();

  bool alpha = false;
  // A failed look-up counts as no alpha channel. That admits more bitmap layouts in
  // OpenBitmapContext but makes OpenConsoleImage refuse palettes.
  if (!REALGetPropValue(reinterpret_cast<REALobject>(pic), "HasAlphaChannel", &alpha)) alpha = false;
  editor->hasAlphaChannel = alpha;

  if (!IsConsole &&
      REALLockPictureDescriptionX(pic, &editor->description, kREALPictureDescriptionBitmapContext)) {
    // Set by the lock alone: the flag stays even if OpenBitmapContext then refuses this picture.
    IsDesktop = true;
    return OpenBitmapContext(editor, pic);
  }
  // On a desktop host a refused bitmap context is final; the console image is not tried.
  if (IsDesktop) {
    ClearMemory(editor, sizeof *editor);
    return false;
  }
  if (!REALLockPictureDescriptionX(pic, &editor->description, kREALPictureDescriptionConsoleImage)) {
    ClearMemory(editor, sizeof *editor);
    return false;
  }
  IsConsole = true;
  return OpenConsoleImage(editor, pic);
}

bool NewPictureWriter(PictureEditor* editor, int32_t width, int32_t height) {
  ClearMemory(editor, sizeof *editor);
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) return false;
  REALpicture pic = REALNewPicture(width, height, 32);
  if (!pic) return false;
  const bool open = GetPictureReader(editor, pic, true);
  // After success the editor's reference is the only one; after failure it goes.
  REALUnlockObject(reinterpret_cast<REALobject>(pic));
  return open;
}

// After the last row currentRow returns to the first one instead of pointing past the pixels. With
// height 2, the first call moves to row 1 and the second sets row to 2 and currentRow to firstRow.
// Bitmap rows are found by rowBytes, which may be larger than width * 4.
void AdvanceRow(PictureEditor* editor) {
  editor->row += 1;
  if (editor->row < static_cast<uint32_t>(editor->height)) {
    if (editor->pixelType == kPixelConsoleImage)
      editor->currentRow = editor->rowTable[editor->row];
    else
      editor->currentRow = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(editor->firstRow) +
                                                       size_t(editor->row) * size_t(editor->rowBytes));
  } else {
    editor->currentRow = editor->firstRow;
  }
}

REALpicture RenderPictureWriter(PictureEditor* editor) {
  REALpicture result = editor->picture;
  // The caller's reference is taken before the editor's is dropped, so the picture cannot be freed
  // in between.
  if (result) REALLockObject(reinterpret_cast<REALobject>(result));
  if (editor->picture) {
    REALUnlockPictureDescription(editor->picture);
    REALUnlockObject(reinterpret_cast<REALobject>(editor->picture));
    // A second call on the same editor therefore returns nil and releases nothing twice.
    editor->picture = nullptr;
  }
  if (result) REALPictureClearCache(result);
  return result;
}
