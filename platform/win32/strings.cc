/*
 * Converts between wide strings and UTF-8, and upper-cases or compares wide strings one character
 * at a time. Both conversions take one wchar_t as one whole code point and put U+FFFD in place of
 * what cannot be encoded or decoded, so bad input changes the result and is not reported. The
 * functions share no state.
 */
#include "platform/win32/strings.h"

#include <cwctype>

namespace krvn::win32 {

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    // The unsigned cast turns a negative wchar_t into a huge value, so the upper bound catches
    // that too.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Stays for a byte that can start no sequence (80 to BF, F8 to FF); with extra at 0, just that
    // byte is consumed.
    uint32_t c = 0xFFFD;
    size_t extra = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    }
    ++i;
    if (extra > 0) {
      if (i + extra > text.size()) {
        // A sequence cut off by the end of the text turns all that remains into a single U+FFFD.
        c = 0xFFFD;
        i = text.size();
      } else {
        const size_t length = extra;
        for (size_t k = 0; k < extra; ++k) {
          const auto cb = static_cast<unsigned char>(text[i + k]);
          if ((cb & 0xC0) != 0x80) {
            c = 0xFFFD;
            // Skips just the continuation bytes that matched, so the offending byte is decoded
            // afresh: E2 82 41 gives U+FFFD, then 'A'.
            extra = k;
            break;
          }
          c = (c << 6) | (cb & 0x3F);
        }
        i += extra;
        // What is not a character (a surrogate, a point past U+10FFFF) or is a longer form than
        // the character needs is not UTF-8 either: ToUtf8 could never write it back.
        static constexpr uint32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the 0x80 that two bytes require, and is replaced.
        if (extra == length &&
            (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
          c = 0xFFFD;
      }
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

std::wstring ToUpper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
      return false;
  }
  return true;
}

}  // namespace krvn::win32
