#include "platform/xmllite/xmllite.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/shell/objidl.h"
#include "platform/win32/strings.h"

namespace {

// Larger inputs are refused rather than read whole into memory.
constexpr size_t kMaxInput = 64u << 20;

struct Attribute {
  std::wstring prefix, local, qualified, uri, value;
  bool is_default = false;
};

struct Node {
  XmlNodeType type = XmlNodeType_None;
  std::wstring prefix, local, qualified, uri, value;
  bool empty = false;
  UINT depth = 0;
  std::vector<Attribute> attributes;
};

std::wstring Wide(const xmlChar* text) {
  return text == nullptr ? std::wstring()
                         : krvn::win32::FromUtf8(reinterpret_cast<const char*>(text));
}

void IgnoreError(void*, xmlErrorPtr) {}

// The reader's input starts with an XML declaration, in any of the encodings a declaration can
// be detected in.
bool HasXmlDeclaration(const std::vector<unsigned char>& d) {
  auto starts = [&](size_t at, std::initializer_list<unsigned char> bytes) {
    if (d.size() < at + bytes.size()) return false;
    size_t i = at;
    for (unsigned char b : bytes) {
      if (d[i++] != b) return false;
    }
    return true;
  };
  return starts(0, {'<', '?', 'x', 'm', 'l'}) ||
         (starts(3, {'<', '?', 'x', 'm', 'l'}) && starts(0, {0xEF, 0xBB, 0xBF})) ||
         starts(0, {'<', 0, '?', 0, 'x', 0}) || starts(2, {'<', 0, '?', 0, 'x', 0}) ||
         starts(0, {0, '<', 0, '?', 0, 'x'}) || starts(2, {0, '<', 0, '?', 0, 'x'});
}

// The text run that the document's first error cut off, and whether it was complete: the markup
// after it had begun. libxml2's text reader keeps a text node back until the node after it
// exists, so an error in that next node loses the text; the platform's reader has handed it out
// by then. This parses the input again, fed as the reader is fed, and watches the runs.
struct CutOffText {
  bool complete = false;
  std::string text;  // UTF-8
  UINT depth = 0;
};

class ErrorProbe {
 public:
  static CutOffText Run(const std::vector<unsigned char>& data) {
    ErrorProbe probe;
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);  // keeps the document type's entity declarations as the reader does
    sax.startElementNs = StartElement;
    sax.endElementNs = EndElement;
    sax.characters = Characters;
    sax.ignorableWhitespace = Characters;
    sax.cdataBlock = OtherNode;
    sax.comment = Comment;
    sax.processingInstruction = ProcessingInstruction;
    sax.reference = Reference;
    sax.serror = Error;
    // The SAX2 handlers kept above expect the parser context as their context.
    probe.ctxt_ = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (probe.ctxt_ == nullptr) return {};
    probe.ctxt_->_private = &probe;
    xmlCtxtUseOptions(probe.ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool failed = false;
    for (size_t i = 0; i < data.size() && !failed; ++i) {
      failed = xmlParseChunk(probe.ctxt_, reinterpret_cast<const char*>(&data[i]), 1, 0) != 0 ||
               probe.ctxt_->wellFormed == 0;
    }
    if (!failed) xmlParseChunk(probe.ctxt_, nullptr, 0, 1);
    if (probe.ctxt_->myDoc != nullptr) xmlFreeDoc(probe.ctxt_->myDoc);
    xmlFreeParserCtxt(probe.ctxt_);
    return probe.at_error_;
  }

 private:
  // The probe of the document's own parser; the parsers that check an entity's text have none
  // and are not watched.
  static ErrorProbe* Self(void* context) {
    const auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    auto* self = static_cast<ErrorProbe*>(ctxt->_private);
    return self != nullptr && self->ctxt_ == ctxt ? self : nullptr;
  }
  // Every node but text ends the run of text before it.
  static void EndRun(void* context, int depth_change) {
    if (ErrorProbe* self = Self(context)) {
      self->depth_ += depth_change;
      self->run_.clear();
    }
  }
  static void StartElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*, int,
                           const xmlChar**, int, int, const xmlChar**) {
    EndRun(context, 1);
  }
  static void EndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    EndRun(context, -1);
  }
  static void OtherNode(void* context, const xmlChar*, int) { EndRun(context, 0); }
  static void Comment(void* context, const xmlChar*) { EndRun(context, 0); }
  static void ProcessingInstruction(void* context, const xmlChar*, const xmlChar*) {
    EndRun(context, 0);
  }
  static void Reference(void* context, const xmlChar*) { EndRun(context, 0); }

  // Characters come straight from the document's buffer, or, for a reference, from elsewhere
  // once the reference has been read; either way the run goes on where the parser stands.
  static void Characters(void* context, const xmlChar* text, int length) {
    ErrorProbe* self = Self(context);
    if (self == nullptr) return;
    const xmlParserInputPtr in = self->ctxt_->inputTab[0];
    self->run_.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    const xmlChar* after = text >= in->base && text + length <= in->end ? text + length : in->cur;
    self->run_end_ = in->consumed + static_cast<size_t>(after - in->base);
  }

  // Called as the first well-formedness error is raised, before the parser drops its input.
  static void Error(void* context, xmlErrorPtr error) {
    ErrorProbe* self = Self(context);
    if (self == nullptr || self->seen_error_ || error == nullptr ||
        error->domain != XML_FROM_PARSER || error->level < XML_ERR_ERROR) {
      return;
    }
    self->seen_error_ = true;
    if (self->run_.empty()) return;
    const xmlParserInputPtr in = self->ctxt_->inputTab[0];
    const size_t first = in->consumed;
    const size_t last = first + static_cast<size_t>(in->end - in->base);
    // A run that ends where markup begins is complete. One that ends long before the data still
    // held was followed by markup too: a text or reference after it would have moved it on.
    self->at_error_.complete = self->run_end_ < first ||
                               (self->run_end_ < last && in->base[self->run_end_ - first] == '<');
    self->at_error_.text = self->run_;
    self->at_error_.depth = static_cast<UINT>(std::max(self->depth_, 0));
  }

  xmlParserCtxtPtr ctxt_ = nullptr;
  std::string run_;
  size_t run_end_ = 0;
  int depth_ = 0;
  bool seen_error_ = false;
  CutOffText at_error_;
};

bool IsXmlWhitespace(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

class XmlReader final : public krvn::com::ComObject<IXmlReader, IID_IXmlReader> {
 public:
  XmlReader() {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
  }

  STDMETHODIMP SetInput(IUnknown* input) override {
    Reset();
    if (input == nullptr) return S_OK;
    ISequentialStream* stream = nullptr;
    if (FAILED(input->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream)))) {
      return E_NOINTERFACE;
    }
    unsigned char chunk[4096];
    HRESULT hr = S_OK;
    for (;;) {
      ULONG n = 0;
      hr = stream->Read(chunk, sizeof chunk, &n);
      if (FAILED(hr)) break;
      if (data_.size() + n > kMaxInput) {
        hr = E_OUTOFMEMORY;
        break;
      }
      data_.insert(data_.end(), chunk, chunk + n);
      if (n == 0 || hr == S_FALSE) {
        hr = S_OK;
        break;
      }
    }
    stream->Release();
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    // Fed a byte at a time: libxml2 drops every node of a piece in which it meets an error, and
    // the platform's reader hands out each node before the error.
    fed_ = 0;
    reader_ = xmlReaderForIO(&XmlReader::Feed, nullptr, this, nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (reader_ == nullptr) return E_OUTOFMEMORY;
    xmlTextReaderSetStructuredErrorHandler(reader_, IgnoreError, nullptr);
    declaration_pending_ = HasXmlDeclaration(data_);
    return S_OK;
  }

  STDMETHODIMP GetProperty(UINT property, LONG_PTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    if (property != XmlReaderProperty_DtdProcessing) return E_INVALIDARG;
    *value = dtd_;
    return S_OK;
  }
  STDMETHODIMP SetProperty(UINT property, LONG_PTR value) override {
    switch (property) {
      case XmlReaderProperty_DtdProcessing:
        if (value != DtdProcessing_Prohibit && value != DtdProcessing_Parse) return E_INVALIDARG;
        dtd_ = value;
        return S_OK;
      case XmlReaderProperty_MultiLanguage:
      case XmlReaderProperty_ConformanceLevel:
      case XmlReaderProperty_MaxElementDepth:
      case XmlReaderProperty_MaxEntityExpansion:
      case XmlReaderProperty_XmlResolver:
        return S_OK;
      default:
        return E_INVALIDARG;
    }
  }

  STDMETHODIMP Read(XmlNodeType* node_type) override {
    if (node_type != nullptr) *node_type = XmlNodeType_None;
    if (FAILED(error_)) return error_;
    if (reader_ == nullptr) return E_UNEXPECTED;
    if (at_end_) return S_FALSE;
    attribute_ = -1;
    if (declaration_pending_) {
      // The platform reports the declaration as a node with its pseudo-attributes; libxml2
      // keeps it to itself, so read the first node ahead to learn them.
      declaration_pending_ = false;
      const HRESULT hr = Advance();
      if (FAILED(hr)) return hr;
      held_ = hr == S_OK ? 1 : 2;
      held_node_ = node_;
      node_ = Node{};
      node_.type = XmlNodeType_XmlDeclaration;
      node_.local = node_.qualified = L"xml";
      AddPseudoAttribute(L"version", xmlTextReaderConstXmlVersion(reader_));
      AddPseudoAttribute(L"encoding", xmlTextReaderConstEncoding(reader_));
      if (node_type != nullptr) *node_type = node_.type;
      return S_OK;
    }
    HRESULT hr;
    if (held_ != 0) {
      hr = held_ == 1 ? S_OK : S_FALSE;
      node_ = held_node_;
      held_ = 0;
    } else {
      hr = Advance();
    }
    if (hr != S_OK) return hr;
    if (node_type != nullptr) *node_type = node_.type;
    return S_OK;
  }

  STDMETHODIMP GetNodeType(XmlNodeType* node_type) override {
    if (node_type == nullptr) return E_INVALIDARG;
    *node_type = attribute_ >= 0 ? XmlNodeType_Attribute : node_.type;
    return S_OK;
  }
  STDMETHODIMP MoveToFirstAttribute() override {
    if (node_.attributes.empty()) return S_FALSE;
    attribute_ = 0;
    return S_OK;
  }
  STDMETHODIMP MoveToNextAttribute() override {
    if (node_.attributes.empty()) return S_FALSE;
    if (attribute_ + 1 >= static_cast<int>(node_.attributes.size())) return S_FALSE;
    ++attribute_;
    return S_OK;
  }
  STDMETHODIMP MoveToAttributeByName(LPCWSTR local_name, LPCWSTR namespace_uri) override {
    if (local_name == nullptr) return E_INVALIDARG;
    for (size_t i = 0; i < node_.attributes.size(); ++i) {
      const auto& a = node_.attributes[i];
      if (a.local == local_name && a.uri == (namespace_uri ? namespace_uri : L"")) {
        attribute_ = static_cast<int>(i);
        return S_OK;
      }
    }
    return S_FALSE;
  }
  STDMETHODIMP MoveToElement() override {
    if (attribute_ < 0) return S_FALSE;
    attribute_ = -1;
    return S_OK;
  }
  STDMETHODIMP GetQualifiedName(LPCWSTR* name, UINT* length) override {
    return Out(attribute_ >= 0 ? Current().qualified : node_.qualified, name, length);
  }
  STDMETHODIMP GetNamespaceUri(LPCWSTR* uri, UINT* length) override {
    return Out(attribute_ >= 0 ? Current().uri : node_.uri, uri, length);
  }
  STDMETHODIMP GetLocalName(LPCWSTR* name, UINT* length) override {
    return Out(attribute_ >= 0 ? Current().local : node_.local, name, length);
  }
  STDMETHODIMP GetPrefix(LPCWSTR* prefix, UINT* length) override {
    return Out(attribute_ >= 0 ? Current().prefix : node_.prefix, prefix, length);
  }
  STDMETHODIMP GetValue(LPCWSTR* value, UINT* length) override {
    return Out(attribute_ >= 0 ? Current().value : node_.value, value, length);
  }
  STDMETHODIMP ReadValueChunk(WCHAR*, UINT, UINT* read) override {
    if (read != nullptr) *read = 0;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetBaseUri(LPCWSTR* uri, UINT* length) override {
    static const std::wstring empty;
    return Out(empty, uri, length);
  }
  STDMETHODIMP_(BOOL) IsDefault() override {
    return attribute_ >= 0 && Current().is_default ? TRUE : FALSE;
  }
  STDMETHODIMP_(BOOL) IsEmptyElement() override {
    return node_.type == XmlNodeType_Element && node_.empty ? TRUE : FALSE;
  }
  STDMETHODIMP GetLineNumber(UINT* line) override {
    if (line == nullptr) return E_INVALIDARG;
    *line = reader_ ? static_cast<UINT>(xmlTextReaderGetParserLineNumber(reader_)) : 0;
    return S_OK;
  }
  STDMETHODIMP GetLinePosition(UINT* position) override {
    if (position == nullptr) return E_INVALIDARG;
    *position = reader_ ? static_cast<UINT>(xmlTextReaderGetParserColumnNumber(reader_)) : 0;
    return S_OK;
  }
  STDMETHODIMP GetAttributeCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<UINT>(node_.attributes.size());
    return S_OK;
  }
  STDMETHODIMP GetDepth(UINT* depth) override {
    if (depth == nullptr) return E_INVALIDARG;
    *depth = node_.depth + (attribute_ >= 0 ? 1 : 0);
    return S_OK;
  }
  STDMETHODIMP_(BOOL) IsEOF() override { return at_end_ ? TRUE : FALSE; }

 private:
  ~XmlReader() { Reset(); }

  void Reset() {
    if (reader_ != nullptr) xmlFreeTextReader(reader_);
    reader_ = nullptr;
    data_.clear();
    node_ = Node{};
    held_node_ = Node{};
    held_ = 0;
    attribute_ = -1;
    at_end_ = false;
    declaration_pending_ = false;
    error_next_ = false;
    error_ = S_OK;
  }

  static int Feed(void* context, char* buffer, int size) {
    auto* self = static_cast<XmlReader*>(context);
    constexpr size_t kPiece = 1;
    const size_t n = std::min({static_cast<size_t>(size), kPiece, self->data_.size() - self->fed_});
    if (n == 0) return 0;  // an empty input has no bytes to copy from
    std::memcpy(buffer, self->data_.data() + self->fed_, n);
    self->fed_ += n;
    return static_cast<int>(n);
  }

  const Attribute& Current() const { return node_.attributes[attribute_]; }

  static HRESULT Out(const std::wstring& text, LPCWSTR* out, UINT* length) {
    if (out == nullptr) return E_INVALIDARG;
    *out = text.c_str();
    if (length != nullptr) *length = static_cast<UINT>(text.size());
    return S_OK;
  }

  void AddPseudoAttribute(const wchar_t* name, const xmlChar* value) {
    if (value == nullptr) return;
    Attribute a;
    a.local = a.qualified = name;
    a.value = Wide(value);
    node_.attributes.push_back(std::move(a));
  }

  // Moves libxml2 to the next node that the platform's reader reports and takes a copy of it.
  HRESULT Advance() {
    if (error_next_) return error_ = WC_E_SYNTAX;
    for (;;) {
      const int r = xmlTextReaderRead(reader_);
      if (r == 0) {
        at_end_ = true;
        node_ = Node{};
        return S_FALSE;
      }
      if (r < 0) return TextBeforeError();
      XmlNodeType type;
      switch (xmlTextReaderNodeType(reader_)) {
        case XML_READER_TYPE_ELEMENT:
          type = XmlNodeType_Element;
          break;
        case XML_READER_TYPE_END_ELEMENT:
          type = XmlNodeType_EndElement;
          break;
        case XML_READER_TYPE_TEXT:
          type = XmlNodeType_Text;
          break;
        case XML_READER_TYPE_CDATA:
          type = XmlNodeType_CDATA;
          break;
        case XML_READER_TYPE_PROCESSING_INSTRUCTION:
          type = XmlNodeType_ProcessingInstruction;
          break;
        case XML_READER_TYPE_COMMENT:
          type = XmlNodeType_Comment;
          break;
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
          type = XmlNodeType_Whitespace;
          break;
        case XML_READER_TYPE_DOCUMENT_TYPE:
          if (dtd_ == DtdProcessing_Prohibit) return error_ = WC_E_DTDPROHIBITED;
          type = XmlNodeType_DocumentType;
          break;
        default:
          continue;  // entity boundaries and the like have no node of their own here
      }
      Node node;
      node.type = type;
      node.depth = static_cast<UINT>(xmlTextReaderDepth(reader_));
      if (type == XmlNodeType_Element || type == XmlNodeType_EndElement ||
          type == XmlNodeType_ProcessingInstruction || type == XmlNodeType_DocumentType) {
        node.local = Wide(xmlTextReaderConstLocalName(reader_));
        node.prefix = Wide(xmlTextReaderConstPrefix(reader_));
        node.qualified = Wide(xmlTextReaderConstName(reader_));
        node.uri = Wide(xmlTextReaderConstNamespaceUri(reader_));
      }
      if (type != XmlNodeType_Element && type != XmlNodeType_EndElement) {
        node.value = Wide(xmlTextReaderConstValue(reader_));
      }
      if (type == XmlNodeType_Element) {
        node.empty = xmlTextReaderIsEmptyElement(reader_) == 1;
        for (int more = xmlTextReaderMoveToFirstAttribute(reader_); more == 1;
             more = xmlTextReaderMoveToNextAttribute(reader_)) {
          Attribute a;
          a.local = Wide(xmlTextReaderConstLocalName(reader_));
          a.prefix = Wide(xmlTextReaderConstPrefix(reader_));
          a.qualified = Wide(xmlTextReaderConstName(reader_));
          a.uri = Wide(xmlTextReaderConstNamespaceUri(reader_));
          a.value = Wide(xmlTextReaderConstValue(reader_));
          a.is_default = xmlTextReaderIsDefault(reader_) == 1;
          node.attributes.push_back(std::move(a));
        }
        xmlTextReaderMoveToElement(reader_);
      }
      node_ = std::move(node);
      return S_OK;
    }
  }

  // The reader has failed: hands out the complete text that libxml2 kept back, if any, and
  // reports the error at the next Read.
  HRESULT TextBeforeError() {
    const CutOffText cut = ErrorProbe::Run(data_);
    if (!cut.complete) return error_ = WC_E_SYNTAX;
    node_ = Node{};
    node_.type = IsXmlWhitespace(cut.text) ? XmlNodeType_Whitespace : XmlNodeType_Text;
    node_.value = Wide(reinterpret_cast<const xmlChar*>(cut.text.c_str()));
    node_.depth = cut.depth;
    error_next_ = true;
    return S_OK;
  }

  LONG_PTR dtd_ = DtdProcessing_Prohibit;
  std::vector<unsigned char> data_;
  size_t fed_ = 0;
  xmlTextReaderPtr reader_ = nullptr;
  Node node_, held_node_;
  int held_ = 0;  // 1: held_node_ is the next node; 2: the document ends next
  int attribute_ = -1;
  bool at_end_ = false;
  bool declaration_pending_ = false;
  bool error_next_ = false;
  HRESULT error_ = S_OK;
};

}  // namespace

STDAPI CreateXmlReader(REFIID riid, void** object, IMalloc*) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  auto* reader = new XmlReader();
  const HRESULT hr = reader->QueryInterface(riid, object);
  reader->Release();
  return hr;
}
