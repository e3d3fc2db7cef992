/*
 * Manages the memory and references inside AM_MEDIA_TYPE, first as free functions and then as the
 * owning class CMediaType built on them. A filled struct owns its format block and one reference
 * on pUnk. The class's assignments and copies go through Set, which releases the old contents
 * before CopyMediaType fills in the new ones. InitMediaType also releases first, so the fields
 * must be valid or zero before it runs.
 */
#include "platform/dshow/media_type.h"

#include <string.h>

// Releases what the struct owns but not the struct itself. The fields are cleared, so a second
// call does nothing.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat != nullptr) CoTaskMemFree(mt.pbFormat);
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// For structs that themselves come from the COM task allocator, such as those from
// CreateMediaType; one on the stack needs FreeMediaType.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

// Overwrites the target without releasing it, so the target may be raw memory, but anything it
// owned must be freed beforehand.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
  if (pmtTarget == nullptr || pmtSource == nullptr) return E_POINTER;
  *pmtTarget = *pmtSource;
  if (pmtSource->cbFormat != 0 && pmtSource->pbFormat != nullptr) {
    pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    if (pmtTarget->pbFormat == nullptr) {
      pmtTarget->cbFormat = 0;
      // The struct assignment copied this pointer without adding a reference; clearing it keeps a
      // later FreeMediaType from releasing the source's reference.
      pmtTarget->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
  } else {
    // A length without a block, or a block without a length, is normalised to no format.
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
  }
  if (pmtTarget->pUnk != nullptr) pmtTarget->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
  if (pSrc == nullptr) return nullptr;
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (pmt == nullptr) return nullptr;
  if (FAILED(CopyMediaType(pmt, pSrc))) {
    // A failed copy owns nothing, so freeing the struct alone is enough.
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

// The base is zeroed first because InitMediaType frees the current contents, which would otherwise
// be stray pointers.
CMediaType::CMediaType() : AM_MEDIA_TYPE() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) : AM_MEDIA_TYPE() {
  InitMediaType();
  if (type != nullptr) majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& type, HRESULT* phr) : AM_MEDIA_TYPE() {
  InitMediaType();
  const HRESULT hr = Set(type);
  // phr is written only on failure, so the caller must set it to S_OK beforehand.
  if (FAILED(hr) && phr != nullptr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& type, HRESULT* phr) : AM_MEDIA_TYPE() {
  InitMediaType();
  const HRESULT hr = Set(type);
  if (FAILED(hr) && phr != nullptr) *phr = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& type) {
  // A failure is not reported here and leaves an empty type; call Set where the result matters.
  Set(type);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& type) {
  Set(type);
  return *this;
}

// Compares the GUIDs and the format bytes; the sample size, the flags and pUnk do not count.
bool CMediaType::operator==(const CMediaType& type) const {
  return IsEqualGUID(majortype, type.majortype) && IsEqualGUID(subtype, type.subtype) &&
         IsEqualGUID(formattype, type.formattype) && cbFormat == type.cbFormat &&
         (cbFormat == 0 || memcmp(pbFormat, type.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType& type) {
  // The cast selects the other overload; without it this would call itself forever.
  return Set(static_cast<const AM_MEDIA_TYPE&>(type));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& type) {
  // Freeing the contents first would destroy the source if it were this same object.
  if (&type == static_cast<AM_MEDIA_TYPE*>(this)) return S_OK;
  FreeMediaType(*this);
  const HRESULT hr = CopyMediaType(this, &type);
  // The old value is already gone, so a failed copy ends as an initialised empty type.
  if (FAILED(hr)) InitMediaType();
  return hr;
}

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return TRUE;
  }
  if (format == nullptr) return FALSE;
  BYTE* block = AllocFormatBuffer(length);
  if (block == nullptr) return FALSE;
  memcpy(block, format, length);
  return TRUE;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) return nullptr;
  // A block of the same length is reused with its old bytes, while a new block is uninitialised,
  // so callers must fill it all.
  if (cbFormat == length && pbFormat != nullptr) return pbFormat;
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (block == nullptr) return nullptr;
  // The old block goes only after the new one exists, so a failed allocation leaves the format
  // intact.
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) return nullptr;
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (block == nullptr) return nullptr;
  // Keeps the bytes common to both lengths. Growing from 88 to 112 copies 88 and leaves the last
  // 24 uninitialised.
  if (pbFormat != nullptr) memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

void CMediaType::InitMediaType() {
  FreeMediaType(*this);
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  formattype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(subtype, GUID_NULL) ||
         IsEqualGUID(formattype, GUID_NULL);
}

// GUID_NULL in the partial type acts as a wildcard. The format block is compared only when partial
// names a format type, and then length and bytes must both match.
BOOL CMediaType::MatchesPartial(const CMediaType* partial) const {
  if (!IsEqualGUID(partial->majortype, GUID_NULL) && !IsEqualGUID(partial->majortype, majortype)) {
    return FALSE;
  }
  if (!IsEqualGUID(partial->subtype, GUID_NULL) && !IsEqualGUID(partial->subtype, subtype)) {
    return FALSE;
  }
  if (!IsEqualGUID(partial->formattype, GUID_NULL)) {
    if (!IsEqualGUID(partial->formattype, formattype)) return FALSE;
    if (partial->cbFormat != cbFormat) return FALSE;
    if (cbFormat != 0 && memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}
