// Quentor's message file: arbitrary bytes as "message/eng.xml", read through the XmlLite reader
// into the text table, with the reader's node trace on. Every one of the 55 texts must come out
// as a whole string, the file's own or the built-in default, whatever the file holds.
#include <stdlib.h>
#include <sys/stat.h>

#include <cwchar>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/win32/strings.h"
#include "utility/messages.h"

namespace {

const std::string& MessageDir() {
  static const std::string dir = [] {
    std::string d = krvn::fuzz::PrivateDir() + "/message/";
    mkdir(d.c_str(), 0700);
    ::setenv("QUENTOR_XML_TRACE", "1", 1);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::wstring dir = krvn::win32::FromUtf8(MessageDir());
  krvn::fuzz::WriteFile(MessageDir() + "eng.xml", data, size);
  LPCWSTR texts[kMessageCount] = {};
  KRVN_FUZZ_CHECK(LoadMessageTextsFrom(dir.c_str(), L"eng.xml", texts) == 0);
  for (int i = 0; i < kMessageCount; ++i) {
    KRVN_FUZZ_CHECK(texts[i] != nullptr);
    // A text is a whole string no longer than the file could make it.
    KRVN_FUZZ_CHECK(wcslen(texts[i]) <= size + wcslen(g_pszMessageDefaults[i]));
  }
  return 0;
}
