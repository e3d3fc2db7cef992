// Language identifiers: the system's default language, taken from the host's locale.
#ifndef KRVN_PLATFORM_WIN32_NLS_H_
#define KRVN_PLATFORM_WIN32_NLS_H_

#include "platform/win32/windef.h"

#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)

// The language of LC_ALL, else LANG ("es_AR.UTF-8" → 0x2C0A). A language whose country is not
// known gets its default sublanguage; "C", "POSIX", an unset or unknown locale give 0x0409.
LANGID WINAPI GetSystemDefaultLangID();
LANGID WINAPI GetUserDefaultLangID();

#define CP_ACP 0
#define CP_UTF8 65001

// Wide text to multi-byte text; this host's only code page is UTF-8 (CP_ACP means it too).
// With a source length of -1 the terminator is converted as well; with no destination the
// bytes needed are returned.
int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_chars,
                               LPSTR destination, int destination_bytes, LPCSTR default_char,
                               LPBOOL used_default);

namespace krvn::win32 {
// The identifier of a locale name such as "de_CH.UTF-8".
LANGID LangIdFromLocale(const char* locale);
}  // namespace krvn::win32

#endif  // KRVN_PLATFORM_WIN32_NLS_H_
