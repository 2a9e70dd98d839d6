// Direct pixel access to host pictures, on desktop hosts (bitmap contexts) and on
// console and web hosts (true-colour image records), behind one record.
#pragma once

#include <capvox/abi.h>

#include <cstdint>

// Pixel layouts of an open editor. 1 to 6 are the bitmap context's alpha info; odd
// types put the alpha (or skipped) byte last, even types first. 8: console image,
// one native 32-bit integer 0x7F alpha (0 opaque) << 24 | red << 16 | green << 8 | blue.
enum : int32_t {
  kPixelPremultipliedLast = 1,
  kPixelPremultipliedFirst = 2,
  kPixelAlphaLast = 3,
  kPixelAlphaFirst = 4,
  kPixelNoneSkipLast = 5,
  kPixelNoneSkipFirst = 6,
  kPixelConsoleImage = 8,
};

struct PictureEditor {
  int32_t rowBytes;
  int32_t width;
  int32_t height;
  int32_t bytesPerPixel;  // 4 while open
  int32_t pixelType;
  uint32_t* currentRow;
  uint32_t* firstRow;
  REALpicture picture;  // one reference held while open
  REALpictureDescription description;
  uint32_t** rowTable;  // console images: the image's own row pointers
  uint32_t row;
  bool hasAlphaChannel;
  bool writing;
};

// Which kind of runtime the host is; set once, then kept for the process.
extern bool IsDesktop;
extern bool IsConsole;

bool REALLockPictureDescriptionX(REALpicture pic, REALpictureDescription* description, uint32_t type);
bool GetPictureReader(PictureEditor* editor, REALpicture pic, bool writing);
bool NewPictureWriter(PictureEditor* editor, int32_t width, int32_t height);
void AdvanceRow(PictureEditor* editor);
// Closes the editor; the picture comes back with a reference the caller owns, or nil.
REALpicture RenderPictureWriter(PictureEditor* editor);
