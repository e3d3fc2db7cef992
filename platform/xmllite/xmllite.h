// XmlLite: a pull reader of XML documents over a byte stream, with the platform's node types,
// properties and results.
//
// The reader is libxml2's text reader. The encoding is detected as the platform's reader does
// (byte-order mark, then the XML declaration, else UTF-8). A document type declaration fails
// Read with WC_E_DTDPROHIBITED unless DtdProcessing_Parse was set; external entities and DTDs
// are never loaded. Strings handed out stay valid until the next Read or SetInput. One thread
// uses one reader.
#ifndef KRVN_PLATFORM_XMLLITE_XMLLITE_H_
#define KRVN_PLATFORM_XMLLITE_XMLLITE_H_

#include "platform/com/com.h"

struct IMalloc;

typedef enum XmlNodeType {
  XmlNodeType_None = 0,
  XmlNodeType_Element = 1,
  XmlNodeType_Attribute = 2,
  XmlNodeType_Text = 3,
  XmlNodeType_CDATA = 4,
  XmlNodeType_ProcessingInstruction = 7,
  XmlNodeType_Comment = 8,
  XmlNodeType_DocumentType = 10,
  XmlNodeType_Whitespace = 13,
  XmlNodeType_EndElement = 15,
  XmlNodeType_XmlDeclaration = 17,
} XmlNodeType;

typedef enum DtdProcessing {
  DtdProcessing_Prohibit = 0,
  DtdProcessing_Parse = 1,
} DtdProcessing;

typedef enum XmlReaderProperty {
  XmlReaderProperty_MultiLanguage = 0,
  XmlReaderProperty_ConformanceLevel = 1,
  XmlReaderProperty_RandomAccess = 2,
  XmlReaderProperty_XmlResolver = 3,
  XmlReaderProperty_DtdProcessing = 4,
  XmlReaderProperty_ReadState = 5,
  XmlReaderProperty_MaxElementDepth = 6,
  XmlReaderProperty_MaxEntityExpansion = 7,
} XmlReaderProperty;

#define MX_E_INPUTEND _HRESULT_TYPEDEF_(0xC00CEE01L)
#define MX_E_ENCODING _HRESULT_TYPEDEF_(0xC00CEE02L)
#define WC_E_SYNTAX _HRESULT_TYPEDEF_(0xC00CEE2DL)
#define WC_E_DTDPROHIBITED _HRESULT_TYPEDEF_(0xC00CEE4FL)

DEFINE_GUID(IID_IXmlReader, 0x7279fc81, 0x709d, 0x4095, 0xb6, 0x3d, 0x69, 0xfe, 0x4b, 0x0d, 0x90,
            0x30);

interface IXmlReader : public IUnknown {
  STDMETHOD(SetInput)(IUnknown* input) = 0;
  STDMETHOD(GetProperty)(UINT property, LONG_PTR* value) = 0;
  STDMETHOD(SetProperty)(UINT property, LONG_PTR value) = 0;
  // S_OK with the next node, S_FALSE at the end of the document, an error when the document is
  // malformed (the reader then stays in error). Every node before the error comes first, a text
  // node too once the markup after it has begun.
  STDMETHOD(Read)(XmlNodeType* node_type) = 0;
  STDMETHOD(GetNodeType)(XmlNodeType* node_type) = 0;
  STDMETHOD(MoveToFirstAttribute)() = 0;
  STDMETHOD(MoveToNextAttribute)() = 0;
  STDMETHOD(MoveToAttributeByName)(LPCWSTR local_name, LPCWSTR namespace_uri) = 0;
  STDMETHOD(MoveToElement)() = 0;
  STDMETHOD(GetQualifiedName)(LPCWSTR* name, UINT* length) = 0;
  STDMETHOD(GetNamespaceUri)(LPCWSTR* uri, UINT* length) = 0;
  STDMETHOD(GetLocalName)(LPCWSTR* name, UINT* length) = 0;
  STDMETHOD(GetPrefix)(LPCWSTR* prefix, UINT* length) = 0;
  STDMETHOD(GetValue)(LPCWSTR* value, UINT* length) = 0;
  STDMETHOD(ReadValueChunk)(WCHAR* buffer, UINT chunk_size, UINT* read) = 0;
  STDMETHOD(GetBaseUri)(LPCWSTR* uri, UINT* length) = 0;
  STDMETHOD_(BOOL, IsDefault)() = 0;
  STDMETHOD_(BOOL, IsEmptyElement)() = 0;
  STDMETHOD(GetLineNumber)(UINT* line) = 0;
  STDMETHOD(GetLinePosition)(UINT* position) = 0;
  STDMETHOD(GetAttributeCount)(UINT* count) = 0;
  STDMETHOD(GetDepth)(UINT* depth) = 0;
  STDMETHOD_(BOOL, IsEOF)() = 0;
};

STDAPI CreateXmlReader(REFIID riid, void** object, IMalloc* malloc);

#endif  // KRVN_PLATFORM_XMLLITE_XMLLITE_H_
