/*
 * Writes debug text to a log and formats strings by the platform's rules instead of the host's
 * printf. The formatting entry points lead to Format, which walks the format, has ParseSpec read
 * each conversion into a Spec, and passes it to the appender for its type. Text is built as a wide
 * string throughout; narrow input and output are converted as UTF-8 at the edges. The narrow debug
 * call likewise converts and forwards to the wide one, where a mutex keeps the lines of different
 * threads apart.
 */
#include "platform/win32/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>

#include "platform/win32/strings.h"

namespace {

// Counts the terminator, so the text itself has at most 1023 characters.
constexpr size_t kMaxChars = 1024;

std::mutex g_debug_mutex;

// Cuts first, then pads with spaces: "abcdef" with precision 3 and width 5 becomes two spaces and
// "abc". A negative precision means no cut.
void Append(std::wstring& out, const std::wstring& text, bool left, int width, int precision) {
  std::wstring body = precision >= 0 && static_cast<size_t>(precision) < text.size()
                          ? text.substr(0, static_cast<size_t>(precision))
                          : text;
  const size_t pad = width > 0 && static_cast<size_t>(width) > body.size()
                         ? static_cast<size_t>(width) - body.size()
                         : 0;
  if (!left) out.append(pad, L' ');
  out += body;
  if (left) out.append(pad, L' ');
}

// One conversion of a format: "%-08.3lld" and the like.
struct Spec {
  // Kept as written, because AppendInteger puts them back into a host format.
  std::string flags;
  int width = 0;
  // -1 stands for no precision given; 0 is a real one and makes a string empty.
  int precision = -1;
  // Size prefixes. 'l' and 'h' name 32-bit integers on this platform, whatever the host's long.
  bool wide64 = false, narrow = false, wide = false;
  char type = 0;  // 0: the format ended inside the conversion
  bool Left() const { return flags.find('-') != std::string::npos; }
};

// Reads the conversion after a '%' at `p` (a '*' width from `args`); returns where its type is.
template <typename CharT>
const CharT* ParseSpec(const CharT* p, va_list* args, Spec* spec) {
  // A leading zero is taken here as a flag, so "%08x" yields the flag '0' and width 8.
  while (*p == '-' || *p == '+' || *p == '0' || *p == ' ' || *p == '#')
    spec->flags += static_cast<char>(*p++);
  if (*p == '*') {
    spec->width = va_arg(*args, int);
    ++p;
  }
  while (*p >= '0' && *p <= '9') spec->width = spec->width * 10 + (*p++ - '0');
  if (*p == '.') {
    ++p;
    spec->precision = 0;
    while (*p >= '0' && *p <= '9') spec->precision = spec->precision * 10 + (*p++ - '0');
  }
  // The two-letter sizes come before the single 'l'; otherwise "lld" would leave its second 'l' to
  // be read as the type. Each later character is looked at only when the one before it matched, so
  // the test stops at the terminator.
  if (*p == 'I' && p[1] == '6' && p[2] == '4') {
    spec->wide64 = true;
    p += 3;
  } else if (*p == 'l' && p[1] == 'l') {
    spec->wide64 = true;
    p += 2;
  } else if (*p == 'l' || *p == 'w') {
    // This matters for strings only; AppendInteger does not look at it and reads 32 bits for
    // "%ld".
    spec->wide = true;
    ++p;
  } else if (*p == 'h') {
    spec->narrow = true;
    ++p;
  }
  // A type outside ASCII is no conversion; it is shown as it is.
  spec->type = *p > 0 && *p < 0x80 ? static_cast<char>(*p) : (*p == 0 ? 0 : '?');
  return p;
}

// Rebuilds the conversion for the host's snprintf with "ll" as its size, after widening the value:
// "%08.8lx" becomes "%08.8llx", and 0xBEEF prints as "0000beef".
void AppendInteger(std::wstring& out, const Spec& spec, va_list* args) {
  const char type = spec.type;
  std::string format = "%" + spec.flags + (spec.width ? std::to_string(spec.width) : "") +
                       (spec.precision >= 0 ? "." + std::to_string(spec.precision) : "") + "ll" +
                       static_cast<char>(type == 'i' ? 'd' : type);
  char buffer[64];
  if (type == 'd' || type == 'i') {
    // Without a 64-bit prefix the argument is fetched as an int even for 'l', since the platform's
    // LONG has 32 bits while the host's long may have 64.
    const long long v =
        spec.wide64 ? va_arg(*args, long long) : static_cast<int32_t>(va_arg(*args, int));
    std::snprintf(buffer, sizeof(buffer), format.c_str(), v);
  } else {
    const unsigned long long v = spec.wide64 ? va_arg(*args, unsigned long long)
                                             : static_cast<uint32_t>(va_arg(*args, unsigned));
    std::snprintf(buffer, sizeof(buffer), format.c_str(), v);
  }
  out += krvn::win32::FromUtf8(buffer);
}

// Prints upper-case digits padded with zeros to the full pointer size, 16 digits on a 64-bit
// target. Flags and width of the conversion are not used.
void AppendPointer(std::wstring& out, va_list* args) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%0*llX", static_cast<int>(2 * sizeof(void*)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(*args, void*))));
  out += krvn::win32::FromUtf8(buffer);
}

// %c and %s take the format's own width, %C and %S the other; 'h' and 'l' say it outright.
template <typename CharT>
void AppendCharacters(std::wstring& out, const Spec& spec, va_list* args) {
  const bool upper = spec.type == 'C' || spec.type == 'S';
  if (spec.type == 'c' || spec.type == 'C') {
    const int c = va_arg(*args, int);
    // The comparison picks the width: in a wide format the right side is true, so upper-case types
    // are narrow and lower-case ones wide; in a narrow format it is the reverse.
    const bool as_narrow = spec.narrow || upper == (sizeof(CharT) != 1);
    wchar_t ch =
        as_narrow ? static_cast<wchar_t>(static_cast<unsigned char>(c)) : static_cast<wchar_t>(c);
    Append(out, std::wstring(1, ch), spec.Left(), spec.width, -1);
    return;
  }
  bool as_narrow = upper == (sizeof(CharT) != 1);
  // A prefix overrides the default taken from the format's width, so "%hs" is narrow and "%ls"
  // wide in both kinds of format.
  if (spec.narrow) as_narrow = true;
  if (spec.wide) as_narrow = false;
  std::wstring text;
  if (as_narrow) {
    const char* s = va_arg(*args, const char*);
    text = krvn::win32::FromUtf8(s ? s : "(null)");
  } else {
    const wchar_t* s = va_arg(*args, const wchar_t*);
    text = s ? s : L"(null)";
  }
  Append(out, text, spec.Left(), spec.width, spec.precision);
}

// The one formatter behind the wide and narrow entry points; CharT is the format's own width.
template <typename CharT>
std::wstring Format(const CharT* format, va_list args) {
  std::wstring out;
  va_list rest;
  // The helpers need a pointer to the list so that each continues where the last one stopped.
  // Where va_list is an array type, a parameter has decayed to a pointer and its address has the
  // wrong type; a local copy avoids that.
  va_copy(rest, args);
  for (const CharT* p = format; *p && out.size() < kMaxChars; ++p) {
    if (*p != '%') {
      out += static_cast<wchar_t>(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      out += L'%';
      continue;
    }
    Spec spec;
    p = ParseSpec(p, &rest, &spec);
    // The format ended inside a conversion. Going on would let the loop's increment step past the
    // terminator.
    if (*p == 0) break;
    switch (spec.type) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        AppendInteger(out, spec, &rest);
        break;
      case 'p':
        AppendPointer(out, &rest);
        break;
      case 'c':
      case 'C':
      case 's':
      case 'S':
        AppendCharacters<CharT>(out, spec, &rest);
        break;
      default:
        // An unknown type is shown as its own character and its prefixes are dropped: "%5q" gives
        // "q".
        out += static_cast<wchar_t>(*p);
        break;
    }
  }
  va_end(rest);
  // The loop tests the length only between pieces, so one long string can overshoot and is cut
  // here.
  if (out.size() > kMaxChars - 1) out.resize(kMaxChars - 1);
  return out;
}

}  // namespace

// The variable is read on each call, so logging can be switched while the program runs. The file
// is opened and closed each time, which hands every text to the system before the call returns. If
// it cannot be opened, the text is dropped.
void WINAPI OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  const char* path = std::getenv("KRVN_DEBUG_LOG");
  if (path == nullptr || *path == '\0') return;
  const std::string line = krvn::win32::ToUtf8(text);
  std::lock_guard lock(g_debug_mutex);
  if (std::strcmp(path, "-") == 0) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } else if (FILE* f = std::fopen(path, "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void WINAPI OutputDebugStringA(LPCSTR text) {
  if (text) OutputDebugStringW(krvn::win32::FromUtf8(text).c_str());
}

// No buffer size is passed: the caller must provide room for 1024 characters, terminator included.
int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
  if (buffer == nullptr || format == nullptr) return 0;
  va_list copy;
  va_copy(copy, args);
  const std::wstring text = Format(format, copy);
  va_end(copy);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<int>(text.size());
}

int WINAPI wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = wvsprintfW(buffer, format, args);
  va_end(args);
  return n;
}

int WINAPI wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  if (buffer == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const std::string text = krvn::win32::ToUtf8(Format(format, args));
  va_end(args);
  // The limit is applied again, now in bytes, because one wide character can become several in
  // UTF-8.
  const size_t n = std::min(text.size(), kMaxChars - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int WINAPI lstrlenW(LPCWSTR text) { return text ? static_cast<int>(wcslen(text)) : 0; }
LPWSTR WINAPI lstrcpyW(LPWSTR destination, LPCWSTR source) { return wcscpy(destination, source); }
// `max_chars` includes the terminator: with 4, "abcdef" is stored as "abc". With zero or less
// nothing is written, not even a terminator.
LPWSTR WINAPI lstrcpynW(LPWSTR destination, LPCWSTR source, int max_chars) {
  if (max_chars <= 0) return destination;
  int i = 0;
  for (; i < max_chars - 1 && source[i]; ++i) destination[i] = source[i];
  destination[i] = L'\0';
  return destination;
}
LPWSTR WINAPI lstrcatW(LPWSTR destination, LPCWSTR source) { return wcscat(destination, source); }
// wcscmp promises only the sign of its result; it is reduced to -1, 0 or 1 here.
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
  const int c = wcscmp(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  for (;; ++a, ++b) {
    const wint_t x = std::towlower(static_cast<wint_t>(*a));
    const wint_t y = std::towlower(static_cast<wint_t>(*b));
    if (x != y) return x < y ? -1 : 1;
    // Both characters are equal at this point, so one zero means both strings ended. A shorter
    // string has already differed: "ab" against "abc" compares 0 with 'c' and gives -1.
    if (x == 0) return 0;
  }
}
