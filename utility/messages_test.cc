/*
 * Tests the choice of message file by language and the rules by which its XML replaces the default
 * texts. The fixture writes a document as eng.xml in a temporary directory and runs
 * LoadMessageTextsFrom on it, so the tests don't depend on the system's language or the program's
 * location. The case table records small details of the reader's behaviour, which translated files
 * may rely on. The remaining tests check that an absent, empty or unsuitable file leaves the
 * defaults in force.
 */
#include "utility/messages.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/win32/strings.h"
#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

// Covers the edges of the table: 0x500A is the last id of a row with no terminating zero, 0x540A
// is a Spanish variant that is not listed, and 0 equals the padding of the shorter rows.
TEST(MessageFileTest, LanguageChoice) {
  const struct {
    LANGID id;
    const wchar_t* file;
  } cases[] = {{0x0C0A, L"spa.xml"}, {0x500A, L"spa.xml"},   {0x540A, L"eng.xml"},
               {0x0809, L"eng.xml"}, {0x1004, L"chn_t.xml"}, {0x0804, L"chn_s.xml"},
               {0x0407, L"ger.xml"}, {0x180C, L"fre.xml"},   {0x0810, L"ita.xml"},
               {0x0411, L"jpn.xml"}, {0x0412, L"kor.xml"},   {0x0813, L"dut.xml"},
               {0x0816, L"por.xml"}, {0x0000, L"eng.xml"}};
  for (const auto& c : cases) EXPECT_STREQ(MessageFileName(c.id), c.file) << std::hex << c.id;
}

class MessagesTest : public ::testing::Test {
 protected:
  // Loads `xml` as the message file and returns the table.
  std::vector<std::wstring> Load(const std::string& xml) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded. Binary mode passes the test's bytes on unchanged.
    std::ofstream(dir_ + "eng.xml", std::ios::binary) << xml;
    LPCWSTR texts[kMessageCount] = {};
    EXPECT_EQ(LoadMessageTextsFrom(krvn::win32::FromUtf8(dir_).c_str(), L"eng.xml", texts), 0);
    return {texts, texts + kMessageCount};
  }
  krvn::testing::TempDir temp_{"quentor_test"};
  // Built from temp_, so it must stay declared after it. The slash is required because the loader
  // simply joins directory and file name.
  const std::string dir_ = temp_.path() + "/";
};

TEST_F(MessagesTest, FileRules) {
  // Each row names one key to check. Where a document is malformed, the expected text shows how
  // far reading got: "kept" was stored before the error, while text cut by a bad entity is not
  // stored.
  const struct {
    const char* xml;
    int index;
    const wchar_t* text;
  } cases[] = {
      {"<m><ML_PASS>Bien</ML_PASS></m>", ML_PASS, L"Bien"},
      {"<m><ml_pass>x</ml_pass></m>", ML_PASS, L"PASS"},
      {"<m xmlns:q='urn:q'><q:ML_PASS>Q</q:ML_PASS></m>", ML_PASS, L"Q"},
      {"<m><ML_PASS>a</ML_PASS>tail</m>", ML_PASS, L"tail"},
      {"<m><ML_FAIL>one<!-- c -->two</ML_FAIL></m>", ML_FAIL, L"two"},
      {"<m><ML_FAIL><![CDATA[cdata]]></ML_FAIL></m>", ML_FAIL, L"FAIL"},
      {"<m><ML_FAIL/><ML_PASS></ML_PASS></m>", ML_FAIL, L"FAIL"},
      {"<m><ML_FAIL a='1'>&lt;x&gt;</ML_FAIL></m>", ML_FAIL, L"<x>"},
      {"<!DOCTYPE m [<!ENTITY e 'E'>]><m><ML_PASS>&e;</ML_PASS></m>", ML_PASS, L"PASS"},
      {"<m><ML_PASS>kept</ML_PASS><ML_FAIL>lost</m>", ML_PASS, L"kept"},
      // The text is complete when the broken end tag begins, so it is read before the error.
      {"<m><ML_PASS>kept</ML_PASS><ML_FAIL>taken</m>", ML_FAIL, L"taken"},
      {"<m><ML_FAIL>cut &bad; short</ML_FAIL></m>", ML_FAIL, L"FAIL"},
      {"<m><?ML_PASS data?>after pi</m>", ML_PASS, L"after pi"},
      {"\xEF\xBB\xBF<m><ML_PASS>\xC3\xA9t\xC3\xA9</ML_PASS></m>", ML_PASS, L"\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    const auto texts = Load(c.xml);
    EXPECT_EQ(texts[c.index], c.text) << c.xml;
    for (int i = 0; i < kMessageCount; ++i) {
      // ML_PASS and ML_FAIL are left out because a document may set both while the row checks just
      // one. The other 53 texts must be the defaults.
      if (i != ML_PASS && i != ML_FAIL) {
        EXPECT_EQ(texts[i], g_pszMessageDefaults[i]) << c.xml;
      }
    }
  }
}

TEST_F(MessagesTest, MissingFileKeepsEveryDefault) {
  LPCWSTR texts[kMessageCount] = {};
  LoadMessageTextsFrom(L"/nonexistent/message/", L"eng.xml", texts);
  for (int i = 0; i < kMessageCount; ++i) EXPECT_STREQ(texts[i], g_pszMessageDefaults[i]);
}

TEST_F(MessagesTest, EmptyFileKeepsEveryDefault) {
  // Here the file opens but holds no root element, so the failure comes from the reader and not
  // from opening the file.
  const auto texts = Load("");
  for (int i = 0; i < kMessageCount; ++i) EXPECT_EQ(texts[i], g_pszMessageDefaults[i]) << i;
}

// A pipe in the file's place has no writer and never ends; only a regular file is read.
TEST_F(MessagesTest, FifoInsteadOfAFileKeepsEveryDefault) {
  ASSERT_EQ(mkfifo((dir_ + "eng.xml").c_str(), 0600), 0);
  LPCWSTR texts[kMessageCount] = {};
  LoadMessageTextsFrom(krvn::win32::FromUtf8(dir_).c_str(), L"eng.xml", texts);
  for (int i = 0; i < kMessageCount; ++i) EXPECT_STREQ(texts[i], g_pszMessageDefaults[i]);
}

TEST_F(MessagesTest, ShippedEnglishFileReadsCleanly) {
  std::ifstream shipped(std::string(KRVN_SOURCE_DIR) + "/utility/message/eng.xml");
  std::stringstream text;
  text << shipped.rdbuf();
  // Ties the shipped file to g_pszMessageDefaults: a text changed in one of them but not in the
  // other fails here.
  const auto texts = Load(text.str());
  for (int i = 0; i < kMessageCount; ++i) EXPECT_EQ(texts[i], g_pszMessageDefaults[i]) << i;
}

}  // namespace
}  // namespace quentor_test
