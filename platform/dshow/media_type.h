// CMediaType: an AM_MEDIA_TYPE that owns its format block (allocated with CoTaskMemAlloc, as
// the platform's media types are) and its reference-counted pUnk, plus the free functions that
// create, copy and free AM_MEDIA_TYPE records handed across interfaces.
#ifndef KRVN_PLATFORM_DSHOW_MEDIA_TYPE_H_
#define KRVN_PLATFORM_DSHOW_MEDIA_TYPE_H_

#include "platform/dshow/base_object.h"

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  CMediaType(const AM_MEDIA_TYPE& type, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& type, HRESULT* phr = nullptr);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& type);
  CMediaType& operator=(const AM_MEDIA_TYPE& type);
  bool operator==(const CMediaType& type) const;
  bool operator!=(const CMediaType& type) const { return !(*this == type); }

  // Copies type into this one; E_OUTOFMEMORY leaves this type empty.
  HRESULT Set(const CMediaType& type);
  HRESULT Set(const AM_MEDIA_TYPE& type);

  BOOL IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }
  const GUID* Type() const { return &majortype; }
  const GUID* Subtype() const { return &subtype; }
  const GUID* FormatType() const { return &formattype; }
  void SetType(const GUID* type) { majortype = *type; }
  void SetSubtype(const GUID* type) { subtype = *type; }
  void SetFormatType(const GUID* type) { formattype = *type; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Replaces the format block with a copy of the given bytes.
  BOOL SetFormat(const BYTE* format, ULONG length);
  // Gives the type a new, uninitialised format block of the given length; null when out of
  // memory. The old block is freed.
  BYTE* AllocFormatBuffer(ULONG length);
  // Grows or shrinks the format block, keeping its leading bytes.
  BYTE* ReallocFormatBuffer(ULONG length);
  void ResetFormatBuffer();

  void SetSampleSize(ULONG size);
  ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }

  // Back to the state of a new type: no format block, fixed-size samples of size 1.
  void InitMediaType();
  // Any of the major type, subtype or format type is GUID_NULL.
  BOOL IsPartiallySpecified() const;
  // GUID_NULL fields of the partial type match anything; a partial type with a format type
  // also needs an equal format block.
  BOOL MatchesPartial(const CMediaType* partial) const;
};

// Frees the format block and pUnk of a type, leaving the record itself.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a type that CreateMediaType (or an enumerator) allocated, and its contents.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// Allocates a copy with CoTaskMemAlloc; null when out of memory.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);

#endif  // KRVN_PLATFORM_DSHOW_MEDIA_TYPE_H_
