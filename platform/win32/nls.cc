/*
 * Turns POSIX locale names into numeric language identifiers and wide text into UTF-8. A locale is
 * looked up in two steps: first the whole language and country pair in kLocales, then the language
 * alone in kLanguages with the default sublanguage, and last US English. The system language feeds
 * LC_ALL or LANG through that lookup, and the user language is the same. The text conversion
 * stands apart and shares no state with it.
 */
#include "platform/win32/nls.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/kernel.h"
#include "platform/win32/strings.h"

namespace {

// Holds only the primary language, the low 10 bits of an identifier; the sublanguage is added at
// lookup.
struct Language {
  const char* code;
  WORD primary;
};

constexpr Language kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
    {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18},
    {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F},
    {"uk", 0x22}, {"vi", 0x2A},
};

// Holds a complete identifier: de_CH is 0x0807, sublanguage 2 shifted left by 10 (0x0800) plus
// German, 0x07.
struct Locale {
  const char* name;
  LANGID id;
};

// Countries whose sublanguage is not the language's default one.
constexpr Locale kLocales[] = {
    {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407}, {"en_GB", 0x0809},
    {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09},
    {"en_IN", 0x4009}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"es_GT", 0x100A}, {"es_CR", 0x140A},
    {"es_PA", 0x180A}, {"es_DO", 0x1C0A}, {"es_VE", 0x200A}, {"es_CO", 0x240A}, {"es_PE", 0x280A},
    {"es_AR", 0x2C0A}, {"es_EC", 0x300A}, {"es_CL", 0x340A}, {"es_UY", 0x380A}, {"es_PY", 0x3C0A},
    {"es_BO", 0x400A}, {"es_SV", 0x440A}, {"es_HN", 0x480A}, {"es_NI", 0x4C0A}, {"es_PR", 0x500A},
    {"es_US", 0x540A}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C},
    {"fr_MC", 0x180C}, {"it_CH", 0x0810}, {"nl_BE", 0x0813}, {"pt_PT", 0x0816}, {"sv_FI", 0x081D},
};

constexpr LANGID kEnglishUs = 0x0409;

}  // namespace

namespace krvn::win32 {

LANGID LangIdFromLocale(const char* locale) {
  if (locale == nullptr) return kEnglishUs;
  // "ll_CC.codeset@modifier": keep "ll_CC".
  std::string name(locale, std::strcspn(locale, ".@"));
  // The pairs must be tried first, since the language table would turn de_CH into 0x0407.
  for (const auto& l : kLocales) {
    if (name == l.name) return l.id;
  }
  // Without an underscore find returns npos and substr keeps the whole name, so "de" works like
  // "de_DE". "fr_XX" is cut to "fr" and gives 0x040C.
  const std::string language = name.substr(0, name.find('_'));
  for (const auto& l : kLanguages) {
    if (language == l.code) return MAKELANGID(l.primary, 0x01);
  }
  return kEnglishUs;
}

}  // namespace krvn::win32

LANGID WINAPI GetSystemDefaultLangID() {
  const char* all = std::getenv("LC_ALL");
  // An empty LC_ALL counts as unset. LANG may be null here, which LangIdFromLocale accepts.
  return krvn::win32::LangIdFromLocale(all != nullptr && *all != '\0' ? all : std::getenv("LANG"));
}

LANGID WINAPI GetUserDefaultLangID() { return GetSystemDefaultLangID(); }

int WINAPI WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR source, int source_chars,
                               LPSTR destination, int destination_bytes, LPCSTR,
                               LPBOOL used_default) {
  if ((code_page != CP_UTF8 && code_page != CP_ACP) || source == nullptr || source_chars == 0 ||
      source_chars < -1 || destination_bytes < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // UTF-8 has a form for every Unicode character, so no default character is ever substituted.
  if (used_default) *used_default = FALSE;
  // With -1 the terminator is counted in and gets converted; with an explicit length the output
  // has no NUL unless the source range holds one.
  const size_t length = source_chars == -1 ? wcslen(source) + 1 : static_cast<size_t>(source_chars);
  const std::string text = krvn::win32::ToUtf8(std::wstring_view(source, length));
  if (destination_bytes == 0) return static_cast<int>(text.size());
  // A result that does not fit is refused whole, with nothing written to the destination.
  if (text.size() > static_cast<size_t>(destination_bytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(destination, text.data(), text.size());
  return static_cast<int>(text.size());
}
