/*
 * Checks the XML reader by flattening whole documents into one string and comparing it with the
 * expected text. Walk puts the bytes in a temporary file, opens that as a stream and calls Read
 * until it returns something other than S_OK, which it passes back as the final result. The error
 * tests look at both, because nodes before an error must still come out.
 */
#include "platform/xmllite/xmllite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "platform/shell/shellapi.h"
#include "platform/win32/strings.h"

namespace {

// Reads `bytes` as a document and describes every node as "type:prefix:local=value".
std::wstring Walk(const std::string& bytes, LONG_PTR dtd = DtdProcessing_Prohibit,
                  HRESULT* final_result = nullptr) {
  // Must be a writable array: mkstemp replaces the X's in place.
  char path[] = "/tmp/krvn_xml.XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The unnamed stream is destroyed at the end of this statement, so the bytes are written out
  // before the file is opened for reading.
  std::ofstream(path, std::ios::binary) << bytes;
  IStream* stream = nullptr;
  EXPECT_EQ(SHCreateStreamOnFileW(krvn::win32::FromUtf8(path).c_str(), STGM_READ, &stream), S_OK);
  IXmlReader* reader = nullptr;
  EXPECT_EQ(CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&reader), nullptr), S_OK);
  EXPECT_EQ(reader->SetProperty(XmlReaderProperty_DtdProcessing, dtd), S_OK);
  EXPECT_EQ(reader->SetInput(stream), S_OK);
  std::wstring out;
  XmlNodeType type;
  HRESULT hr;
  while ((hr = reader->Read(&type)) == S_OK) {
    LPCWSTR prefix, local, value;
    reader->GetPrefix(&prefix, nullptr);
    reader->GetLocalName(&local, nullptr);
    reader->GetValue(&value, nullptr);
    out += std::to_wstring(type) + L":" + prefix + L":" + local + L"=" + value;
    // Asked before the attribute loop, which moves the reader off the element.
    if (reader->IsEmptyElement()) out += L"/";
    for (HRESULT a = reader->MoveToFirstAttribute(); a == S_OK; a = reader->MoveToNextAttribute()) {
      reader->GetLocalName(&local, nullptr);
      reader->GetValue(&value, nullptr);
      out += std::wstring(L"[") + local + L"=" + value + L"]";
    }
    out += L" ";
  }
  if (final_result != nullptr) *final_result = hr;
  reader->Release();
  stream->Release();
  unlink(path);
  return out;
}

TEST(XmlLiteTest, ReportsThePlatformsNodes) {
  HRESULT hr;
  const std::wstring nodes = Walk(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<m:root xmlns:m=\"u\" a=\"1\">"
      "<e/><t>x<!--c--><![CDATA[d]]></t>tail<?pi v?></m:root>",
      DtdProcessing_Prohibit, &hr);
  EXPECT_EQ(hr, S_FALSE);
  // The newline after the declaration gives no node, the empty element e gives no end element, and
  // the declaration of prefix m appears among the attributes under its local name.
  EXPECT_EQ(nodes,
            L"17::xml=[version=1.0][encoding=UTF-8] "
            L"1:m:root=[m=u][a=1] 1::e=/ 1::t= 3::=x 8::=c 4::=d 15::t= 3::=tail "
            L"7::pi=v 15:m:root= ");
}

TEST(XmlLiteTest, DocumentTypeIsRefusedUnlessAllowed) {
  const std::string doc = "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>";
  HRESULT hr;
  EXPECT_EQ(Walk(doc, DtdProcessing_Prohibit, &hr), L"");
  EXPECT_EQ(hr, WC_E_DTDPROHIBITED);
  EXPECT_EQ(Walk(doc, DtdProcessing_Parse, &hr).substr(0, 5), L"10::r");
}

TEST(XmlLiteTest, DetectsUtf16AndReportsSyntaxErrors) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<r>\xE9</r>")) {
    utf16 += c;
    utf16 += '\0';
  }
  // Two bytes of mark and three two-byte characters come first, so the fourth character starts at
  // index 2 + 3 * 2 = 8.
  utf16[8] = '\xE9';  // 'é' is U+00E9 in UTF-16LE
  HRESULT hr;
  EXPECT_EQ(Walk(utf16, DtdProcessing_Prohibit, &hr), L"1::r= 3::=\u00e9 15::r= ");
  // The end tag of r does not match the open b, so the start of b is the last node.
  EXPECT_EQ(Walk("<r><a>text</a><b></r>", DtdProcessing_Prohibit, &hr),
            L"1::r= 1::a= 3::=text 15::a= 1::b= ");
  EXPECT_TRUE(FAILED(hr));
}

// A text node is complete once the markup that follows it begins; the platform's reader hands
// it out before it reports an error in that markup. A text cut short by an error of its own, or
// by the end of the input, is not handed out.
TEST(XmlLiteTest, CompleteTextBeforeAnErrorIsHandedOutWhereverTheErrorFalls) {
  // The literal with \x01 is split because the hex escape would otherwise take the c and d after
  // it as digits.
  const struct {
    const char* body;  // follows "<m" and the padding
    const wchar_t* nodes;
  } cases[] = {
      {"><k>lost</m>", L"1::m= 1::k= 3::=lost "},
      {"><k>lost</k", L"1::m= 1::k= 3::=lost "},
      {"><k>lost<", L"1::m= 1::k= 3::=lost "},
      {"><k>lost<1/></k></m>", L"1::m= 1::k= 3::=lost "},
      {"><k>a &lt; b<!-- -- --></k></m>", L"1::m= 1::k= 3::=a < b "},
      {"><k/>tail</k>", L"1::m= 1::k=/ 3::=tail "},
      {"><k>  </x></m>", L"1::m= 1::k= 13::=   "},
      {"><k>cut", L"1::m= 1::k= "},
      {"><k>ab&zz;cd</k></m>", L"1::m= 1::k= "},
      {"><k>ab&zz<x/>;</k></m>", L"1::m= 1::k= "},
      {"><k>ab\x01"
       "cd</k></m>",
       L"1::m= 1::k= "},
      {"><k>ab]]>cd</k></m>", L"1::m= 1::k= "},
  };
  for (const auto& c : cases) {
    const std::string body = c.body;
    // Spaces inside the start tag change no node but move the error one byte further each time, so
    // it falls at 32 different offsets.
    for (int pad = 0; pad < 32; ++pad) {
      HRESULT hr;
      EXPECT_EQ(Walk("<m" + std::string(pad, ' ') + body, DtdProcessing_Prohibit, &hr), c.nodes)
          << c.body << " padded by " << pad;
      EXPECT_TRUE(FAILED(hr)) << c.body << " padded by " << pad;
    }
  }
}

}  // namespace
