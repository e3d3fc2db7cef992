/*
 * Supplies the program's texts, with a message file chosen by the system language laid over
 * built-in English. LoadMessageTexts finds the directory beside the program and the file name, and
 * LoadMessageTextsFrom resets the working table to the defaults, lets ReadTexts overwrite entries
 * from the XML, and copies the table to the caller. A missing or broken file is not an error to
 * the caller: texts read before the fault count and the rest stay English. The keys, the defaults
 * and the MessageIndex values are tied together by position alone. The working table is shared and
 * unlocked, so loads must not overlap.
 */
#include "utility/messages.h"

#include <stdarg.h>

#include <deque>
#include <string>

#include "platform/shellapi.h"
#include "platform/xmllite.h"

// Entry i must be the name of the MessageIndex value i, since KeyIndex returns the position found
// here as the index of the text to replace. L"ML_PASS" at position 1, for example, replaces entry
// 1 of the table.
const LPCWSTR g_pszMessageKeys[kMessageCount] = {
    L"ML_FAIL",
    L"ML_PASS",
    L"ML_NOT_IMPL",
    L"ML_NOT_SUPPORT_D",
    L"ML_NOT_SEL_ODMA",
    L"ML_NOT_EXECUTED",
    L"ML_NOT_SEL",
    L"ML_DEV_OCCUPIED",
    L"ML_DEV_OPEN_FAILED",
    L"ML_DEV_NOT_FOUND",
    L"ML_DEV_NOT_INSTALL",
    L"ML_MAIN_TITLE",
    L"ML_DIAG_TITLE",
    L"ML_DIAG_TESTS",
    L"ML_DIAG_INFORMATION",
    L"ML_DIAG_SYNOPSIS",
    L"ML_DIAG_RESULTS",
    L"ML_DIAG_SEL_ALL",
    L"ML_DIAG_UNSEL_ALL",
    L"ML_DIAG_START",
    L"ML_DIAG_LOG",
    L"ML_DIAG_VER_COMP",
    L"ML_DIAG_CONTROL_REG",
    L"ML_DIAG_NON_VOLATILE_MEM",
    L"ML_DIAG_DDR_MEM",
    L"ML_DIAG_FW_DOWNLOAD",
    L"ML_DIAG_IN_DMA",
    L"ML_DIAG_OUT_DMA",
    L"ML_DIAG_OUT_DMA_CRC",
    L"ML_DIAG_VER_COMP_INFO",
    L"ML_DIAG_CONTROL_REG_INFO",
    L"ML_DIAG_NON_VOLATILE_MEM_INFO",
    L"ML_DIAG_DDR_MEM_INFO",
    L"ML_DIAG_FW_DOWNLOAD_INFO",
    L"ML_DIAG_IN_DMA_INFO",
    L"ML_DIAG_OUT_DMA_INFO",
    L"ML_DIAG_OUT_DMA_CRC_INFO",
    L"ML_DIAG_LOG_NOT_EXIST",
    L"ML_MONI_TITLE",
    L"ML_INFO_TITLE",
    L"ML_INFO_HEADER",
    L"ML_INFO_SW_VER",
    L"ML_INFO_SW_DETAILS",
    L"ML_INFO_HW_DETAILS",
    L"ML_INFO_PRODUCT_VER",
    L"ML_INFO_DRIVER_VER",
    L"ML_INFO_API_VER",
    L"ML_INFO_FW_VER",
    L"ML_INFO_FILTER_GUID",
    L"ML_INFO_DECODER_NAME",
    L"ML_INFO_BOARD_TYPE",
    L"ML_INFO_REVISION_ID",
    L"ML_INFO_SERIAL_NUMBER",
    L"ML_INFO_REFRESH",
    L"ML_DIAG_LOG_NO_PROGRAM",
};

// Same order as the keys. Neighbouring literals with no comma between them form one entry, as in
// the longer test descriptions, so a comma added or lost there shifts each text after it.
const LPCWSTR g_pszMessageDefaults[kMessageCount] = {
    L"FAIL",
    L"PASS",
    L"Not implemented yet",
    L"Not supported on KRV 582114",
    L"Output DMA test not selected",
    L"Not executed",
    L"Not selected",
    L"Korvane High Definition Video Decoder is occupied.",
    L"Could not open Korvane High Definition Video Decoder Device.",
    L"Korvane High Definition Video Decoder not found.",
    L"Korvane High Definition Video Decoder driver is not installed or disabled.",
    L"Korvane High Definition Video Decoder Utility",
    L"Diagnostics",
    L"Tests",
    L"Information",
    L"Synopsis",
    L"Results",
    L"Select All",
    L"Clear All",
    L"Start Test",
    L"Open Log File",
    L"Version Compatibility",
    L"Control Registers",
    L"Non-Volatile Memory",
    L"DDR Memory",
    L"Firmware Download",
    L"Input DMA Test",
    L"Output DMA Test",
    L"Output DMA CRC Test",
    L"This test checks the compatibility between the hardware and software components needed "
    L"for the Korvane High Definition Video Hardware Decoder.",
    L"This test ensures that all Control Registers of the Korvane High Definition Video Hardware "
    L"Decoder can be accessed correctly.",
    L"This test ensures that all necessary data has been programmed into Korvane High Definition "
    L"Video Hardware Decoder correctly.",
    L"This test runs basic memory tests on the Korvane High Definition Video Hardware Decoder.",
    L"This test verifies that the firmware can be downloaded into Korvane High Definition Video "
    L"Hardware Decoder correctly.",
    L"This test verifies that the input DMA device in the Korvane High Definition Video Hardware "
    L"Decoder is functioning correctly.",
    L"This test verifies that the output DMA device in the Korvane High Definition Video "
    L"Hardware Decoder is functioning correctly.",
    L"This test verifies that the output data from the Korvane High Definition Video Hardware "
    L"Decoder is correct.",
    L"Log file does not exist. Please run a test first.",
    L"Monitor",
    L"Information",
    L"High Definition Video Decoder Status Utility",
    L"Version",
    L"Software Details",
    L"Hardware Details",
    L"Product Version",
    L"Driver Version",
    L"API Library Version",
    L"Firmware Version",
    L"Filter GUID",
    L"Decoder Name",
    L"Board Type",
    L"Revision ID",
    L"Serial Number",
    L"Refresh",
    L"No program is associated with the log file. Please open it with a text editor:",
};

namespace {

struct LanguageFile {
  LPCWSTR file;
  // The Spanish row uses all 20 places and has no terminating zero; its search ends with the
  // array. A longer row needs a larger array.
  LANGID ids[20];  // zero-terminated when shorter
};

// Full language identifiers are listed, not just primary languages. A regional variant that is
// absent, such as 0x540A, gets English even though other Spanish ones are here.
constexpr LanguageFile kLanguageFiles[] = {
    {L"chn_t.xml", {0x0404, 0x0C04, 0x1004, 0x1404}},
    {L"chn_s.xml", {0x0804}},
    {L"ger.xml", {0x0407, 0x0807, 0x0C07, 0x1007, 0x1407}},
    {L"spa.xml", {0x040A, 0x080A, 0x0C0A, 0x100A, 0x140A, 0x180A, 0x1C0A, 0x200A, 0x240A, 0x280A,
                  0x2C0A, 0x300A, 0x340A, 0x380A, 0x3C0A, 0x400A, 0x440A, 0x480A, 0x4C0A, 0x500A}},
    {L"fre.xml", {0x040C, 0x080C, 0x0C0C, 0x100C, 0x140C, 0x180C}},
    {L"ita.xml", {0x0410, 0x0810}},
    {L"jpn.xml", {0x0411}},
    {L"kor.xml", {0x0412}},
    {L"dut.xml", {0x0413, 0x0813}},
    {L"por.xml", {0x0416, 0x0816}},
};

// The loader's own table; a replaced text points into g_copies, which is never shrunk, so
// every text handed out lives until the process ends.
LPCWSTR g_texts[kMessageCount];
// A deque does not move its elements when it grows at the end, so pointers from c_str() stay
// valid; in a vector, short strings stored inside the objects would move. It is allocated and
// never deleted, so no destructor frees the texts at exit.
std::deque<std::wstring>* g_copies = new std::deque<std::wstring>();

// The reader's node trace, in the formats the loader has always used. A windowed program shows
// it nowhere; here it would land in the command line's output, so it is written only to the
// debug output, and only when QUENTOR_XML_TRACE is set.
void Trace(LPCWSTR format, ...) {
  WCHAR flag[4];
  // Only the returned length matters, not the value. "1" gives 1, and a value too long for the
  // buffer gives the size it needs, so both switch the trace on; an unset variable gives 0.
  if (GetEnvironmentVariableW(L"QUENTOR_XML_TRACE", flag, 4) == 0) return;
  // wvsprintfW writes at most 1024 characters, so a long text is cut in the trace and still fits
  // here.
  WCHAR line[1100];
  va_list args;
  va_start(args, format);
  wvsprintfW(line, format, args);
  va_end(args);
  OutputDebugStringW(line);
}

// Returns the table position of a key, or -1 for a null or unknown name. The comparison is
// case-sensitive: "ml_pass" finds nothing.
int KeyIndex(LPCWSTR name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kMessageCount; ++i) {
    if (lstrcmpW(name, g_pszMessageKeys[i]) == 0) return i;
  }
  return -1;
}

// Walks the attributes of the current node for the trace; the values carry no meaning.
HRESULT WalkAttributes(IXmlReader* reader) {
  HRESULT hr = reader->MoveToFirstAttribute();
  // S_FALSE means that the node has no attributes, which is no error.
  if (hr == S_FALSE) return S_OK;
  if (hr != S_OK) {
    Trace(L"Error moving to first attribute, error is %08.8lx", hr);
    return hr;
  }
  while (hr == S_OK) {
    // Attributes that the reader supplied as defaults are skipped; those written in the file are
    // traced.
    if (!reader->IsDefault()) {
      LPCWSTR prefix = nullptr, local = nullptr, value = nullptr;
      if (FAILED(hr = reader->GetPrefix(&prefix, nullptr))) {
        Trace(L"Error getting prefix, error is %08.8lx", hr);
        return hr;
      }
      if (FAILED(hr = reader->GetLocalName(&local, nullptr))) {
        Trace(L"Error getting local name, error is %08.8lx", hr);
        return hr;
      }
      if (FAILED(hr = reader->GetValue(&value, nullptr))) {
        Trace(L"Error getting value, error is %08.8lx", hr);
        return hr;
      }
      if (prefix != nullptr && *prefix != L'\0') {
        Trace(L"Attr: %s:%s=\"%s\" \n", prefix, local, value);
      } else {
        Trace(L"Attr: %s=\"%s\" \n", local, value);
      }
    }
    hr = reader->MoveToNextAttribute();
  }
  // The loop normally ends on S_FALSE after the last attribute, which is turned into S_OK here.
  // The reader is then still on an attribute, so a caller that needs the element must move back.
  return SUCCEEDED(hr) ? S_OK : hr;
}

// Reads the document; returns when it ends or on the first error.
void ReadTexts(IXmlReader* reader) {
  std::wstring current;  // local name of the last element start, element end or PI
  XmlNodeType type;
  HRESULT hr;
  // Read returns S_FALSE at the end of the input and a failure code on malformed XML. Both end the
  // loop, and texts stored so far are kept.
  while ((hr = reader->Read(&type)) == S_OK) {
    LPCWSTR prefix = nullptr, local = nullptr, value = nullptr;
    switch (type) {
      case XmlNodeType_Element:
      case XmlNodeType_EndElement: {
        if (FAILED(hr = reader->GetPrefix(&prefix, nullptr))) {
          Trace(L"Error getting prefix, error is %08.8lx", hr);
          return;
        }
        if (FAILED(hr = reader->GetLocalName(&local, nullptr))) {
          Trace(L"Error getting local name, error is %08.8lx", hr);
          return;
        }
        // Copied because the reader's pointer is good only until it moves on. End tags set it too,
        // so in "<ML_PASS>a</ML_PASS>tail" the tail still belongs to ML_PASS and replaces "a".
        current = local;
        const bool start = type == XmlNodeType_Element;
        if (prefix != nullptr && *prefix != L'\0') {
          Trace(start ? L"Element: %s:%s\n" : L"End Element: %s:%s\n", prefix, local);
        } else {
          Trace(start ? L"Element: %s\n" : L"End Element: %s\n", local);
        }
        if (start) {
          if (FAILED(hr = WalkAttributes(reader))) {
            Trace(L"Error writing attributes, error is %08.8lx", hr);
            return;
          }
          // IsEmptyElement reports on the element, so the reader has to leave the attributes
          // first.
          if (FAILED(hr = reader->MoveToElement())) return;
          if (reader->IsEmptyElement()) Trace(L" (empty)");
        }
        break;
      }
      case XmlNodeType_Text: {
        if (FAILED(hr = reader->GetValue(&value, nullptr))) {
          Trace(L"Error getting value, error is %08.8lx", hr);
          return;
        }
        Trace(L"Text: >%s<\n", value);
        // Only the local name is looked up, so a prefixed element such as q:ML_PASS matches as
        // well. Text under an unknown name is dropped.
        const int index = KeyIndex(current.empty() ? nullptr : current.c_str());
        if (index >= 0) {
          // A later text for the same key wins: "one<!-- c -->two" arrives as two text nodes and
          // ends as "two". The copy of "one" stays in the deque, because pointers to it may have
          // been handed out.
          g_copies->emplace_back(value);
          g_texts[index] = g_copies->back().c_str();
        }
        break;
      }
      case XmlNodeType_ProcessingInstruction: {
        if (FAILED(hr = reader->GetLocalName(&local, nullptr))) {
          Trace(L"Error getting name, error is %08.8lx", hr);
          return;
        }
        if (FAILED(hr = reader->GetValue(&value, nullptr))) {
          Trace(L"Error getting value, error is %08.8lx", hr);
          return;
        }
        // A processing instruction also changes the current name, so text right after <?ML_PASS
        // data?> is stored under ML_PASS.
        current = local;
        Trace(L"Processing Instruction name:%s value:%s\n", local, value);
        break;
      }
      // These nodes are read but never stored. An element whose content is only a CDATA section
      // therefore keeps its default text.
      case XmlNodeType_CDATA:
      case XmlNodeType_Comment:
      case XmlNodeType_Whitespace:
        if (FAILED(hr = reader->GetValue(&value, nullptr))) {
          Trace(L"Error getting value, error is %08.8lx", hr);
          return;
        }
        if (type == XmlNodeType_CDATA) Trace(L"CDATA: %s\n", value);
        if (type == XmlNodeType_Comment) Trace(L"Comment: %s\n", value);
        break;
      case XmlNodeType_DocumentType:
        Trace(L"DOCTYPE is not printed\n");
        break;
      case XmlNodeType_XmlDeclaration:
        Trace(L"XmlDeclaration\n");
        if (FAILED(hr = WalkAttributes(reader))) {
          Trace(L"Error writing attributes, error is %08.8lx", hr);
          return;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Expects an exact identifier, and falls back to the English file for whatever the table does not
// list.
LPCWSTR MessageFileName(LANGID language) {
  for (const auto& entry : kLanguageFiles) {
    for (LANGID id : entry.ids) {
      // Zero marks the unused places of a row. Stopping here also keeps language 0 from matching
      // them, so it gets eng.xml.
      if (id == 0) break;
      if (id == language) return entry.file;
    }
  }
  return L"eng.xml";
}

int LoadMessageTextsFrom(LPCWSTR directory, LPCWSTR file_name, LPCWSTR* texts) {
  // Starting over from the defaults keeps the texts of an earlier load out of this one.
  for (int i = 0; i < kMessageCount; ++i) g_texts[i] = g_pszMessageDefaults[i];
  SetCurrentDirectoryW(directory);  // nothing else relies on it; a failure changes nothing

  std::wstring path = std::wstring(directory) + file_name;
  IStream* stream = nullptr;
  IXmlReader* reader = nullptr;
  HRESULT hr = SHCreateStreamOnFileW(path.c_str(), STGM_READ, &stream);
  if (FAILED(hr)) {
    Trace(L"Error creating file reader, error is %08.8lx", hr);
  } else if (FAILED(hr = CreateXmlReader(
#ifdef _WIN32
                        __uuidof(IXmlReader),
#else
                        IID_IXmlReader,
#endif
                        reinterpret_cast<void**>(&reader), nullptr))) {
    Trace(L"Error creating xml reader, error is %08.8lx", hr);
  } else if (FAILED(hr = reader->SetProperty(XmlReaderProperty_DtdProcessing,
                                             DtdProcessing_Prohibit))) {
    Trace(L"Error setting XmlReaderProperty_DtdProcessing, error is %08.8lx", hr);
  } else if (FAILED(hr = reader->SetInput(stream))) {
    Trace(L"Error setting input for reader, error is %08.8lx", hr);
  } else {
    // DTDs are prohibited by this point, so a file with a DOCTYPE fails there and its texts are
    // not reached.
    ReadTexts(reader);
  }
  // Both pointers start as null, and whichever step failed, only what was really created is
  // released.
  if (reader != nullptr) reader->Release();
  if (stream != nullptr) stream->Release();

  for (int i = 0; i < kMessageCount; ++i) {
    if (g_texts[i] != nullptr) texts[i] = g_texts[i];
  }
  return 0;
}

int LoadMessageTexts(LPCWSTR* texts) {
  WCHAR path[MAX_PATH] = {};
  // If this fails, the zeroed buffer gives an empty path and the directory becomes the relative
  // "message\".
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  // Strips quotes around the path by dropping the first and last character. A lone quote becomes
  // an empty string, which also avoids a negative length.
  if (!directory.empty() && directory.front() == L'"') {
    directory = directory.size() >= 2 ? directory.substr(1, directory.size() - 2) : L"";
  }
  const size_t slash = directory.find_last_of(L"\\/");
  // Keeps the separator: for C:\Q\a.exe the last one is at 4, so the first 5 characters, C:\Q\,
  // are kept and the result is C:\Q\message\.
  directory = (slash == std::wstring::npos ? std::wstring() : directory.substr(0, slash + 1)) +
              L"message\\";
  return LoadMessageTextsFrom(directory.c_str(), MessageFileName(GetSystemDefaultLangID()), texts);
}
