/*
 * Checks the locale lookup with a table of names, the choice between the two environment
 * variables, and the UTF-8 conversion with its size query and its failures.
 */
#include "platform/win32/nls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/win32/kernel.h"

namespace {

TEST(NlsTest, LocaleNamesMapToLanguageIdentifiers) {
  // The rows cover a listed country, a codeset or modifier suffix, a bare language, an unlisted
  // country, and the fallback for unknown or null names.
  const struct {
    const char* locale;
    LANGID id;
  } cases[] = {
      {"es_ES.UTF-8", 0x0C0A}, {"es_AR", 0x2C0A}, {"en_GB.UTF-8", 0x0809},
      {"zh_SG.UTF-8", 0x1004}, {"zh_CN", 0x0804}, {"de_AT@euro", 0x0C07},
      {"de", 0x0407},          {"fr_XX", 0x040C}, {"pt_BR", 0x0416},
      {"C", 0x0409},           {"POSIX", 0x0409}, {nullptr, 0x0409},
      {"xx_YY", 0x0409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krvn::win32::LangIdFromLocale(c.locale), c.id) << (c.locale ? c.locale : "null");
  }
}

TEST(NlsTest, LcAllWinsOverLang) {
  // The environment belongs to the whole process, so both variables are set explicitly here and
  // removed at the end.
  setenv("LANG", "ja_JP.UTF-8", 1);
  unsetenv("LC_ALL");
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0411);
  setenv("LC_ALL", "ko_KR.UTF-8", 1);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0412);
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

}  // namespace

namespace {

TEST(WideCharToMultiByteTest, ConvertsToUtf8AndReportsTheSizeNeeded) {
  const wchar_t text[] = L"Stra\u00dfe \u20ac";
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(needed, 12);  // six single bytes, two for the sharp s, three for the euro, the NUL
  char out[16];
  // Four bytes cannot hold the 12 needed, so the call returns 0.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof(out), nullptr, nullptr), 12);
  EXPECT_STREQ(out,
               "Stra\xC3\x9F"
               "e \xE2\x82\xAC");
  // Code page 1252 is neither UTF-8 nor CP_ACP and is refused.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, text, -1, out, sizeof(out), nullptr, nullptr), 0);
}

}  // namespace
