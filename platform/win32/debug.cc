#include "platform/win32/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>

#include "platform/win32/strings.h"

namespace {

constexpr size_t kMaxChars = 1024;

std::mutex g_debug_mutex;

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

// The one formatter behind the wide and narrow entry points; CharT is the format's own width.
template <typename CharT>
std::wstring Format(const CharT* format, va_list args) {
  std::wstring out;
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
    std::string flags;
    while (*p == '-' || *p == '+' || *p == '0' || *p == ' ' || *p == '#')
      flags += static_cast<char>(*p++);
    int width = 0;
    if (*p == '*') {
      width = va_arg(args, int);
      ++p;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
    }
    // Size prefixes. 'l' and 'h' name 32-bit integers on this platform, whatever the host's long.
    bool wide64 = false, narrow = false, wide = false;
    if (*p == 'I' && p[1] == '6' && p[2] == '4') {
      wide64 = true;
      p += 3;
    } else if (*p == 'l' && p[1] == 'l') {
      wide64 = true;
      p += 2;
    } else if (*p == 'l' || *p == 'w') {
      wide = true;
      ++p;
    } else if (*p == 'h') {
      narrow = true;
      ++p;
    }
    const CharT type = *p;
    if (type == 0) break;
    const bool left = flags.find('-') != std::string::npos;
    switch (type) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        std::string spec = "%" + flags + (width ? std::to_string(width) : "") +
                           (precision >= 0 ? "." + std::to_string(precision) : "") + "ll" +
                           static_cast<char>(type == 'i' ? 'd' : type);
        char buffer[64];
        if (type == 'd' || type == 'i') {
          const long long v =
              wide64 ? va_arg(args, long long) : static_cast<int32_t>(va_arg(args, int));
          std::snprintf(buffer, sizeof(buffer), spec.c_str(), v);
        } else {
          const unsigned long long v = wide64 ? va_arg(args, unsigned long long)
                                              : static_cast<uint32_t>(va_arg(args, unsigned));
          std::snprintf(buffer, sizeof(buffer), spec.c_str(), v);
        }
        out += krvn::win32::FromUtf8(buffer);
        break;
      }
      case 'p': {
        char buffer[32];
        std::snprintf(
            buffer, sizeof(buffer), "%0*llX", static_cast<int>(2 * sizeof(void*)),
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
        out += krvn::win32::FromUtf8(buffer);
        break;
      }
      case 'c':
      case 'C': {
        // %c takes a character of the format's own width, %C the other width.
        const int c = va_arg(args, int);
        const bool as_narrow = narrow || (type == 'C') == (sizeof(CharT) != 1);
        wchar_t ch = as_narrow ? static_cast<wchar_t>(static_cast<unsigned char>(c))
                               : static_cast<wchar_t>(c);
        Append(out, std::wstring(1, ch), left, width, -1);
        break;
      }
      case 's':
      case 'S': {
        bool as_narrow = (type == 'S') == (sizeof(CharT) != 1);
        if (narrow) as_narrow = true;
        if (wide) as_narrow = false;
        std::wstring text;
        if (as_narrow) {
          const char* s = va_arg(args, const char*);
          text = krvn::win32::FromUtf8(s ? s : "(null)");
        } else {
          const wchar_t* s = va_arg(args, const wchar_t*);
          text = s ? s : L"(null)";
        }
        Append(out, text, left, width, precision);
        break;
      }
      default:
        out += static_cast<wchar_t>(type);
        break;
    }
  }
  if (out.size() > kMaxChars - 1) out.resize(kMaxChars - 1);
  return out;
}

}  // namespace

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
  const size_t n = std::min(text.size(), kMaxChars - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int WINAPI lstrlenW(LPCWSTR text) { return text ? static_cast<int>(wcslen(text)) : 0; }
LPWSTR WINAPI lstrcpyW(LPWSTR destination, LPCWSTR source) { return wcscpy(destination, source); }
LPWSTR WINAPI lstrcpynW(LPWSTR destination, LPCWSTR source, int max_chars) {
  if (max_chars <= 0) return destination;
  int i = 0;
  for (; i < max_chars - 1 && source[i]; ++i) destination[i] = source[i];
  destination[i] = L'\0';
  return destination;
}
LPWSTR WINAPI lstrcatW(LPWSTR destination, LPCWSTR source) { return wcscat(destination, source); }
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
  const int c = wcscmp(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  for (;; ++a, ++b) {
    const wint_t x = std::towlower(static_cast<wint_t>(*a));
    const wint_t y = std::towlower(static_cast<wint_t>(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}
