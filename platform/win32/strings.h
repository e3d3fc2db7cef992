// Conversions between the platform's wide strings and the host's UTF-8, for the stand-ins and
// the tools (product code stays with WCHAR).
#ifndef KRVN_PLATFORM_WIN32_STRINGS_H_
#define KRVN_PLATFORM_WIN32_STRINGS_H_

#include <string>
#include <string_view>

namespace krvn::win32 {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// Case-insensitive comparison the way the registry and file names compare on the platform.
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);
std::wstring ToUpper(std::wstring_view text);

}  // namespace krvn::win32

#endif  // KRVN_PLATFORM_WIN32_STRINGS_H_
