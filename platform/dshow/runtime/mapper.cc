// The filter mapper: registrations under HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{filter}
// with the values FriendlyName, CLSID and FilterData. FilterData is the platform's own
// serialized REGFILTER2, version 2 (platform/dshow/filter_data.h, which reads it back), so that
// one registry export means the same to both mappers; each GUID is stored once. Pin names are
// not part of it: a version 1 registration loses them, as on the platform.
#include <string.h>

#include <algorithm>
#include <new>

#include "platform/dshow/runtime/internal.h"
#include "platform/win32/registry.h"

namespace krvn::dshow {

namespace {

// Written as the first value of FilterData, also for a version 1 registration, since PinAt brings
// its pins into version 2 form.
constexpr DWORD kFilterDataVersion = 2;
const HRESULT kNotRegistered = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// The text form with braces takes 38 characters and a terminator, so 40 are enough.
std::wstring GuidText(const GUID& guid) {
  WCHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

// The parent key of a category's filters. RemoveFilter and WriteFilter append the instance name to
// it.
std::wstring InstanceRoot(const CLSID& category) {
  return L"CLSID\\" + GuidText(category) + L"\\Instance";
}

// The lowest byte goes first whatever the machine's byte order: 2 becomes 02 00 00 00.
void PutDword(std::vector<BYTE>* out, DWORD value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Appends 16 bytes, and GUID_NULL for a null pointer. Data2 goes into the low half of the second
// DWORD and Data3 into the high half, which gives the byte order of a GUID in memory on a
// little-endian machine.
void PutGuid(std::vector<BYTE>* out, const GUID* guid) {
  const GUID value = guid != nullptr ? *guid : GUID_NULL;
  PutDword(out, value.Data1);
  PutDword(out, static_cast<DWORD>(value.Data2) | (static_cast<DWORD>(value.Data3) << 16));
  for (BYTE b : value.Data4) out->push_back(b);
}

// Overwrites four bytes that are already there, so at + 4 must not go beyond the end.
// EncodeFilterData uses it to fill in places it left as zero.
void SetDword(std::vector<BYTE>* out, size_t at, DWORD value) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<BYTE>(value >> (8 * i));
}

// The index is the lowest byte and so comes first in the data: index 0 with 'p' and 'i' is written
// as 0pi3. From index 10 on, the character is no longer a digit, as '0' + 10 is ':'.
DWORD Signature(ULONG index, char second, char third) {
  return static_cast<DWORD>(static_cast<BYTE>('0' + index)) | static_cast<DWORD>(second) << 8 |
         static_cast<DWORD>(third) << 16 | static_cast<DWORD>('3') << 24;
}

// A version 2 pin, whatever version the registration came in.
struct PinRecord {
  DWORD flags;
  UINT instances;
  // Zero whenever types is null, so a loop over the count never reads through a null table.
  UINT typeCount;
  // Borrowed from the caller's REGFILTER2, like category, so a record must not outlive it.
  const REGPINTYPES* types;
  // Null when the pin has no category, which is so for every version 1 pin.
  const CLSID* category;
};

// The index must be below the pin count of the version in use. Any version other than 1 is read as
// version 2, so WriteFilter rejects other values first.
PinRecord PinAt(const REGFILTER2& rf2, ULONG i) {
  if (rf2.dwVersion == 1) {
    const REGFILTERPINS& pin = rf2.rgPins[i];
    // The separate BOOLs of version 1 become flag bits: an output pin that allows many instances
    // gets REG_PINFLAG_B_MANY | REG_PINFLAG_B_OUTPUT. Version 1 has no instance count, so that is
    // 0.
    return {static_cast<DWORD>((pin.bZero ? REG_PINFLAG_B_ZERO : 0) |
                               (pin.bRendered ? REG_PINFLAG_B_RENDERER : 0) |
                               (pin.bMany ? REG_PINFLAG_B_MANY : 0) |
                               (pin.bOutput ? REG_PINFLAG_B_OUTPUT : 0)),
            0, pin.lpMediaType != nullptr ? pin.nMediaTypes : 0, pin.lpMediaType, nullptr};
  }
  const REGFILTERPINS2& pin = rf2.rgPins2[i];
  return {pin.dwFlags, pin.cInstances, pin.lpMediaType != nullptr ? pin.nMediaTypes : 0,
          pin.lpMediaType, pin.clsPinCategory};
}

// Writes a 16-byte header, the pin and type records, and then the GUIDs the records point to. One
// pin with one type and no category takes 16 + 24 + 16 bytes, so its major type is at offset 56
// and its minor type at 72, 88 bytes in all. If both are the same GUID, both offsets are 56 and
// the size is 72.
std::vector<BYTE> EncodeFilterData(const REGFILTER2& rf2) {
  const ULONG pins = rf2.dwVersion == 1 ? rf2.cPins : rf2.cPins2;
  std::vector<BYTE> out;
  PutDword(&out, kFilterDataVersion);
  PutDword(&out, rf2.dwMerit);
  PutDword(&out, pins);
  PutDword(&out, 0);
  // Records first, with the places of their GUID offsets noted; the GUIDs follow.
  std::vector<std::pair<size_t, GUID>> offsets;
  for (ULONG i = 0; i < pins; ++i) {
    const PinRecord pin = PinAt(rf2, i);
    PutDword(&out, Signature(i, 'p', 'i'));
    PutDword(&out, pin.flags);
    PutDword(&out, pin.instances);
    PutDword(&out, pin.typeCount);
    PutDword(&out, 0);  // mediums
    // A flag that the category's offset follows.
    PutDword(&out, pin.category != nullptr ? 1 : 0);
    if (pin.category != nullptr) {
      // The size before the placeholder is added is the placeholder's own position, so this must
      // come before the PutDword.
      offsets.emplace_back(out.size(), *pin.category);
      PutDword(&out, 0);
    }
    for (UINT t = 0; t < pin.typeCount; ++t) {
      PutDword(&out, Signature(t, 't', 'y'));
      PutDword(&out, 0);
      const GUID* major = pin.types[t].clsMajorType;
      const GUID* minor = pin.types[t].clsMinorType;
      // A missing major or minor type is stored as GUID_NULL, which GuidMatches treats as a
      // wildcard unless the match is exact.
      offsets.emplace_back(out.size(), major != nullptr ? *major : GUID_NULL);
      PutDword(&out, 0);
      offsets.emplace_back(out.size(), minor != nullptr ? *minor : GUID_NULL);
      PutDword(&out, 0);
    }
  }
  // The GUIDs written so far with their offsets. One that appears again, such as a major type
  // shared by several pins, gets the first offset and adds no bytes.
  std::vector<std::pair<GUID, DWORD>> stored;
  for (const auto& [at, guid] : offsets) {
    // Bound by name: clang 14 does not capture structured bindings.
    auto found = std::find_if(stored.begin(), stored.end(), [&guid = guid](const auto& entry) {
      return IsEqualGUID(entry.first, guid);
    });
    DWORD offset;
    if (found != stored.end()) {
      offset = found->second;
    } else {
      // Offsets count from the start of the data, so the size has to be read before PutGuid
      // appends.
      offset = static_cast<DWORD>(out.size());
      stored.emplace_back(guid, offset);
      PutGuid(&out, &guid);
    }
    SetDword(&out, at, offset);
  }
  return out;
}

// In an inexact match GUID_NULL on either side fits any type. In an exact one it is equal only to
// itself.
bool GuidMatches(const GUID& registered, const GUID& wanted, BOOL exact) {
  if (IsEqualGUID(registered, wanted)) return true;
  return !exact && (IsEqualGUID(registered, GUID_NULL) || IsEqualGUID(wanted, GUID_NULL));
}

// Whether the filter has a pin of the direction that matches the wanted types.
bool HasMatchingPin(const RegisteredFilter& filter, bool output, BOOL exact, DWORD typeCount,
                    const GUID* types, bool mustRender) {
  // Input and output pins are told apart by their flag alone. With no wanted types, the first pin
  // that passes the flag tests is enough; otherwise a pin registered without types can't match.
  for (const RegisteredPin& pin : filter.pins) {
    if (((pin.flags & REG_PINFLAG_B_OUTPUT) != 0) != output) continue;
    if (mustRender && (pin.flags & REG_PINFLAG_B_RENDERER) == 0) continue;
    if (typeCount == 0 || types == nullptr) return true;
    for (const RegisteredPinType& type : pin.types) {
      for (DWORD i = 0; i < typeCount; ++i) {
        // Major and minor must fit the same registered type and the same wanted pair. A major from
        // one type and a minor from another do not make a match.
        if (GuidMatches(type.major, types[2 * i], exact) &&
            GuidMatches(type.minor, types[2 * i + 1], exact)) {
          return true;
        }
      }
    }
  }
  return false;
}

// A registered filter as an IMoniker: binding creates the filter through COM.
class CFilterMoniker : public CUnknown, public IMoniker {
 public:
  // Holds just the two CLSIDs and no filter, so listing matches creates no filters. The code that
  // creates a moniker gets its reference through NonDelegatingQueryInterface.
  CFilterMoniker(const CLSID& category, const CLSID& clsid)
      : CUnknown(NAME("Filter moniker"), nullptr), m_category(category), m_clsid(clsid) {}

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IMoniker)) return GetInterface(static_cast<IMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // The bind context and the moniker to the left are ignored. Each call goes to COM again, as no
  // object is kept here.
  STDMETHODIMP BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    return CoCreateInstance(m_clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }
  // The text is allocated with CoTaskMemAlloc and belongs to the caller, who frees it with
  // CoTaskMemFree. The + 1 makes room for the terminator, which is copied too.
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (name == nullptr) return E_POINTER;
    const std::wstring text = L"@device:sw:" + GuidText(m_category) + L"\\" + GuidText(m_clsid);
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (*name == nullptr) return E_OUTOFMEMORY;
    memcpy(*name, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return S_OK;
  }

 private:
  // Used only for the display name; binding needs the filter's CLSID alone.
  CLSID m_category;
  CLSID m_clsid;
};

// Walks a fixed list of monikers, so registry changes made after the enumeration started don't
// show up in it. It owns one reference to each moniker, released in the destructor.
class CMonikerEnum : public CUnknown, public IEnumMoniker {
 public:
  // Takes over the caller's references and adds none of its own, so the caller must hold one for
  // each moniker passed in.
  explicit CMonikerEnum(std::vector<IMoniker*> monikers)
      : CUnknown(NAME("Moniker enumerator"), nullptr), m_monikers(std::move(monikers)) {}
  ~CMonikerEnum() override {
    for (IMoniker* moniker : m_monikers) moniker->Release();
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IEnumMoniker)) {
      return GetInterface(static_cast<IEnumMoniker*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP Next(ULONG celt, IMoniker** rgelt, ULONG* fetched) override {
    if (rgelt == nullptr) return E_POINTER;
    // Without a count the caller could not tell how many of several entries were filled, so null
    // is allowed only for a request of at most one.
    if (fetched == nullptr && celt > 1) return E_INVALIDARG;
    ULONG n = 0;
    while (n < celt && m_position < m_monikers.size()) {
      rgelt[n] = m_monikers[m_position++];
      // The caller gets its own reference to release, apart from the one the list keeps.
      rgelt[n++]->AddRef();
    }
    if (fetched != nullptr) *fetched = n;
    // S_FALSE tells of a short answer: with three monikers and the position at 2, a request for
    // two returns one.
    return n == celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG celt) override {
    // Comparing with what is left, not with the sum, avoids an overflow for a large celt. Skipping
    // too far stops at the end and returns S_FALSE.
    const size_t left = m_monikers.size() - m_position;
    if (celt > left) {
      m_position = m_monikers.size();
      return S_FALSE;
    }
    m_position += celt;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_position = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumMoniker** ppenum) override {
    if (ppenum == nullptr) return E_POINTER;
    // The clone's constructor takes over references, so they are added first and given back if the
    // allocation fails. Otherwise both enumerators would release the same ones.
    for (IMoniker* moniker : m_monikers) moniker->AddRef();
    auto* clone = new (std::nothrow) CMonikerEnum(m_monikers);
    if (clone == nullptr) {
      for (IMoniker* moniker : m_monikers) moniker->Release();
      return E_OUTOFMEMORY;
    }
    // A clone goes on from the same place as the original, not from the start.
    clone->m_position = m_position;
    return clone->NonDelegatingQueryInterface(IID_IEnumMoniker, reinterpret_cast<void**>(ppenum));
  }

 private:
  std::vector<IMoniker*> m_monikers;  // referenced
  size_t m_position = 0;
};

// IFilterMapper2 over the registry. Stateless: every call reads or writes the registry, whose
// own lock serialises writers.
class CFilterMapper : public CUnknown, public IFilterMapper2 {
 public:
  // The outer object may be null. When it is set, the mapper is aggregated and its IUnknown calls
  // go to that object.
  explicit CFilterMapper(LPUNKNOWN pUnk) : CUnknown(NAME("Filter mapper"), pUnk) {}

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IFilterMapper2)) {
      return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit,
                              LPCWSTR Description) override {
    // The transaction has to exist before the helper runs: WriteCategory is evaluated as the
    // argument of Commit and so makes its changes inside it. The other two changing methods follow
    // the same pattern.
    Transaction transaction;
    return transaction.Commit(WriteCategory(clsidCategory, dwCategoryMerit, Description));
  }

  STDMETHODIMP UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance,
                                REFCLSID Filter) override {
    Transaction transaction;
    return transaction.Commit(RemoveFilter(pclsidCategory, szInstance, Filter));
  }

  // The moniker is optional and made only after the commit, so a failure to create it leaves the
  // filter registered.
  STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker,
                              const CLSID* pclsidCategory, LPCOLESTR szInstance,
                              const REGFILTER2* prf2) override {
    Transaction transaction;
    HRESULT hr =
        transaction.Commit(WriteFilter(clsidFilter, Name, pclsidCategory, szInstance, prf2));
    if (FAILED(hr) || ppMoniker == nullptr) return hr;
    *ppMoniker = nullptr;
    const CLSID& category =
        pclsidCategory != nullptr ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    auto* moniker = new (std::nothrow) CFilterMoniker(category, clsidFilter);
    if (moniker == nullptr) return E_OUTOFMEMORY;
    return moniker->NonDelegatingQueryInterface(IID_IMoniker, reinterpret_cast<void**>(ppMoniker));
  }

 private:
  // Each call of the mapper is one change of the registry: a filter's key never shows without
  // its values, and another program's removal cannot come between them.
  class Transaction {
   public:
    // A failed change is returned as it is and the transaction is not committed. If the commit
    // itself fails, its error replaces the helper's success.
    HRESULT Commit(HRESULT hr) {
      if (FAILED(hr)) return hr;
      const LONG result = m_transaction.Commit();
      return result == ERROR_SUCCESS ? hr : HRESULT_FROM_WIN32(result);
    }

   private:
    krvn::win32::RegistryTransaction m_transaction{krvn::win32::RegistryTransaction::Kind::kWrite};
  };

  static HRESULT WriteCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) {
    const std::wstring path = L"CLSID\\" + GuidText(clsidCategory);
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
    // A null description is stored as an empty string, so the FriendlyName value exists in either
    // case.
    const std::wstring name = Description != nullptr ? Description : L"";
    result =
        RegSetValueExW(key, L"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)));
    if (result == ERROR_SUCCESS) {
      result = RegSetValueExW(key, L"Merit", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&dwCategoryMerit), sizeof(DWORD));
    }
    // Reached whichever value failed, so the key is closed on every path after it was opened. A
    // result of ERROR_SUCCESS turns into S_OK.
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(result);
  }

  static HRESULT RemoveFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) {
    const CLSID& category =
        pclsidCategory != nullptr ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    // The defaults for category and instance must stay the same as in WriteFilter, or a filter
    // registered with nulls would not be found here.
    const std::wstring instance = szInstance != nullptr ? szInstance : GuidText(Filter);
    const std::wstring path = InstanceRoot(category) + L"\\" + instance;
    // Deletes the key with its values and subkeys. A filter that is not registered gives the
    // file-not-found error as an HRESULT.
    const LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
    return S_OK;
  }

  // Checks all arguments before it touches the registry, then writes three values under the
  // filter's instance key. An existing key is opened and its values replaced, so registering again
  // updates the entry.
  static HRESULT WriteFilter(REFCLSID clsidFilter, LPCWSTR Name, const CLSID* pclsidCategory,
                             LPCOLESTR szInstance, const REGFILTER2* prf2) {
    if (prf2 == nullptr || Name == nullptr) return E_POINTER;
    if (prf2->dwVersion != 1 && prf2->dwVersion != 2) return E_INVALIDARG;
    // A null pin table is an error only if the count for that version is not zero, as a filter may
    // be registered without pins.
    if ((prf2->dwVersion == 1 ? prf2->cPins != 0 && prf2->rgPins == nullptr
                              : prf2->cPins2 != 0 && prf2->rgPins2 == nullptr)) {
      return E_POINTER;
    }
    const CLSID& category =
        pclsidCategory != nullptr ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    const std::wstring instance = szInstance != nullptr ? szInstance : GuidText(clsidFilter);
    const std::wstring path = InstanceRoot(category) + L"\\" + instance;
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
    const std::wstring name = Name;
    const std::wstring clsidText = GuidText(clsidFilter);
    const std::vector<BYTE> data = EncodeFilterData(*prf2);
    result =
        RegSetValueExW(key, L"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)));
    // Each further value is written only if the one before succeeded, so result holds the first
    // error, and Commit then leaves the transaction uncommitted.
    if (result == ERROR_SUCCESS) {
      result =
          RegSetValueExW(key, L"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsidText.c_str()),
                         static_cast<DWORD>((clsidText.size() + 1) * sizeof(WCHAR)));
    }
    if (result == ERROR_SUCCESS) {
      result = RegSetValueExW(key, L"FilterData", 0, REG_BINARY, data.data(),
                              static_cast<DWORD>(data.size()));
    }
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(result);
  }

 public:
  // The unnamed parameters, which are the flags, mediums and pin categories, take no part in the
  // match. With no match the caller still gets an enumerator, whose Next returns S_FALSE.
  STDMETHODIMP EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD, BOOL bExactMatch, DWORD dwMerit,
                                   BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                   const REGPINMEDIUM*, const CLSID*, BOOL bRender,
                                   BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                   const REGPINMEDIUM*, const CLSID*) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<RegisteredFilter> matches;
    MatchFilters(bExactMatch, dwMerit, bInputNeeded, cInputTypes, pInputTypes, bRender,
                 bOutputNeeded, cOutputTypes, pOutputTypes, &matches);
    std::vector<IMoniker*> monikers;
    for (const RegisteredFilter& filter : matches) {
      auto* moniker = new (std::nothrow) CFilterMoniker(CLSID_LegacyAmFilterCategory, filter.clsid);
      if (moniker == nullptr) break;
      IMoniker* out = nullptr;
      // This takes the reference that the list holds and that CMonikerEnum later releases.
      moniker->NonDelegatingQueryInterface(IID_IMoniker, reinterpret_cast<void**>(&out));
      monikers.push_back(out);
    }
    auto* enumerator = new (std::nothrow) CMonikerEnum(std::move(monikers));
    if (enumerator == nullptr) return E_OUTOFMEMORY;
    return enumerator->NonDelegatingQueryInterface(IID_IEnumMoniker,
                                                   reinterpret_cast<void**>(ppEnum));
  }
};

}  // namespace

void MatchFilters(BOOL exact, DWORD minimumMerit, BOOL inputNeeded, DWORD inputTypeCount,
                  const GUID* inputTypes, BOOL render, BOOL outputNeeded, DWORD outputTypeCount,
                  const GUID* outputTypes, std::vector<RegisteredFilter>* matches) {
  // The registry is read anew on every call, so a filter registered a moment ago is found by the
  // next Connect or Render.
  std::vector<RegisteredFilter> all;
  ReadRegisteredFilters(&all, CLSID_LegacyAmFilterCategory);
  for (RegisteredFilter& filter : all) {
    // The minimum itself is allowed, which is why Candidates adds 1 to MERIT_DO_NOT_USE to leave
    // that merit out.
    if (filter.merit < minimumMerit) continue;
    // Wanted input types or a call for a renderer imply an input pin, even if inputNeeded is
    // FALSE. The renderer flag is looked for on input pins only, so the output test below passes
    // false.
    if ((inputNeeded || inputTypeCount > 0 || render) &&
        !HasMatchingPin(filter, false, exact, inputTypeCount, inputTypes, render)) {
      continue;
    }
    if ((outputNeeded || outputTypeCount > 0) &&
        !HasMatchingPin(filter, true, exact, outputTypeCount, outputTypes, false)) {
      continue;
    }
    matches->push_back(std::move(filter));
  }
  // The sort has to be stable to keep registry order among equals: merits 2, 5, 5 become 5, 5, 2
  // with the two fives in the order they were read. Connect and Render try candidates in this
  // order. Entries the caller already had in matches are sorted along with the new ones.
  std::stable_sort(
      matches->begin(), matches->end(),
      [](const RegisteredFilter& a, const RegisteredFilter& b) { return a.merit > b.merit; });
}

// Returns null when out of memory, and writes phr only in that case, so the caller sets it to a
// success value beforehand.
CUnknown* WINAPI CreateFilterMapper(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* mapper = new (std::nothrow) CFilterMapper(pUnk);
  if (mapper == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return mapper;
}

}  // namespace krvn::dshow
