// Text conversions the Wine probes share.
#ifndef KRVN_TESTS_WINE_PROBE_TEXT_H_
#define KRVN_TESTS_WINE_PROBE_TEXT_H_

#include <windows.h>

#include <string>

// A command-line argument in the program's code page, as the wide text the platform's calls take.
inline std::wstring Wide(const std::string& text) {
  const int chars = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(chars > 0 ? chars : 1), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), chars);
  wide.resize(wide.size() - 1);
  return wide;
}

#endif  // KRVN_TESTS_WINE_PROBE_TEXT_H_
