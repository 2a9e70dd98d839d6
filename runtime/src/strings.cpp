// Strings: bytes with an encoding, converted for real with iconv.
#include "internal.h"

#include <iconv.h>
#include <platform/text.h>

#include <cerrno>
#include <cstring>

namespace capvox::host::detail {

namespace {

// iconv's name for a host encoding number; null for raw bytes or an unknown number.
const char* iconv_name(uint32_t encoding) {
  constexpr bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  switch (encoding) {
    case kREALEncodingMacRoman: return "MACINTOSH";
    case kREALEncodingASCII: return "ASCII";
    case kREALEncodingUTF8: return "UTF-8";
    case kREALEncodingUTF16: return little ? "UTF-16LE" : "UTF-16BE";
    case kREALEncodingUTF32: return little ? "UTF-32LE" : "UTF-32BE";
    case 0x0201: return "ISO-8859-1";
    case 0x0500: return "CP1252";
    default: return nullptr;
  }
}

bool known(uint32_t encoding) { return encoding == kREALEncodingRaw || iconv_name(encoding) != nullptr; }

// Raw bytes on either side pass unchanged. Mac Roman and UTF-8, the pair every name
// crosses, go by the platform's table, so they need no converter loaded at run time.
bool transcode(const std::string& in, uint32_t from, uint32_t to, std::string& out) {
  if (!known(from) || !known(to)) return false;
  if (from == to || from == kREALEncodingRaw || to == kREALEncodingRaw) {
    out = in;
    return true;
  }
  if (from == kREALEncodingMacRoman && to == kREALEncodingUTF8) {
    out = capvox::platform::text::mac_roman_to_utf8(in);
    return true;
  }
  if (from == kREALEncodingUTF8 && to == kREALEncodingMacRoman) return capvox::platform::text::utf8_to_mac_roman(in, &out);
  iconv_t cd = iconv_open(iconv_name(to), iconv_name(from));
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[1024];
  bool ok = true;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;  // EILSEQ or a truncated sequence (EINVAL)
      break;
    }
  }
  if (ok) {
    char* dst = buf;
    size_t room = sizeof buf;
    if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) ok = false;
    out.append(buf, static_cast<size_t>(dst - buf));
  }
  iconv_close(cd);
  return ok;
}

}  // namespace

ObjHeader* Impl::new_string(std::string bytes, uint32_t encoding) {
  auto* n = new StringNative;
  n->bytes = std::move(bytes);
  n->encoding = encoding;
  ObjHeader* h = alloc(string_cls, n);
  if (!h) return nullptr;
  // std::string keeps its bytes NUL-terminated; they never change after this.
  h->bytes_minus_one = n->bytes.data() - 1;
  h->length = n->bytes.size();
  return h;
}

StringNative* Impl::str(const void* p) const {
  auto* h = live(p);
  return h && h->cls == string_cls ? static_cast<StringNative*>(h->native) : nullptr;
}

ObjHeader* Impl::convert(ObjHeader* s, uint32_t encoding) {
  auto* n = str(s);
  if (!n) return nullptr;
  std::string out;
  if (!transcode(n->bytes, n->encoding, encoding, out)) return nullptr;
  return new_string(std::move(out), encoding);
}

}  // namespace capvox::host::detail

namespace capvox::host {

Object Runtime::string(std::string_view bytes, uint32_t encoding) {
  auto* h = impl_->new_string(std::string(bytes), encoding);
  if (!h) throw Error("out of memory");
  return Object::adopt(reinterpret_cast<REALobject>(h));
}

std::string Runtime::bytes(const Object& str) const {
  auto* n = impl_->str(str.get());
  if (!n) throw Error("not a string");
  return n->bytes;
}

uint32_t Runtime::encoding(const Object& str) const {
  auto* n = impl_->str(str.get());
  if (!n) throw Error("not a string");
  return n->encoding;
}

}  // namespace capvox::host
