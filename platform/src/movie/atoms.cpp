// The atoms every recorded file begins with.
#include "movie/atoms.h"

#include <algorithm>

namespace capvox::platform::movie {

void file_header(uint8_t (&out)[kMediaStart], uint64_t mdatSize) {
  std::vector<uint8_t> b;
  AtomWriter w(b);
  w.u32(uint32_t(kFtypSize)), w.fourcc(FourCC("ftyp")), w.fourcc(FourCC("qt  ")), w.u32(0x20050300), w.fourcc(FourCC("qt  "));
  w.u32(1), w.fourcc(FourCC("mdat")), w.u64(mdatSize);
  std::copy(b.begin(), b.end(), out);
}

bool is_file_header(const uint8_t* p, size_t n) {
  if (n < size_t(kMediaStart)) return false;
  Reader r(p, n);
  return r.u32() == kFtypSize && r.u32() == FourCC("ftyp") && r.u32() == FourCC("qt  ") && r.skip(8) && r.u32() == 1 &&
         r.u32() == FourCC("mdat");
}

}  // namespace capvox::platform::movie
