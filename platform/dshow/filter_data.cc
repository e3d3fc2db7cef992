/*
 * Turns the registry keys of one filter category into RegisteredFilter records.
 * ReadRegisteredFilters walks the instance keys, ReadFilter collects the values of one key, and
 * DecodeFilterData unpacks the binary value through Reader, which holds the read position and
 * checks bounds. Records are read in sequence, while type GUIDs are fetched by offset through
 * separate short-lived readers, so the main position stays on the records. An entry that fails to
 * decode is dropped, whereas a failure to enumerate the category ends the call with an error.
 */
#include "platform/dshow/filter_data.h"

#include <cstring>

#include "platform/windows.h"
#ifndef _WIN32
#include "platform/win32/registry.h"
#endif

namespace krvn::dshow {

namespace {

constexpr DWORD kFilterDataVersion = 2;
// Minimum sizes, used to bound the counts found in the data: a pin takes at least six DWORDs, with
// a seventh only when its category flag is set, and a type record takes four.
constexpr size_t kHeaderBytes = 16, kPinBytes = 24, kTypeBytes = 16, kGuidBytes = 16;

class Reader {
 public:
  Reader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
  // The position never passes m_size, so the subtraction cannot wrap. Bytes are combined lowest
  // first whatever the host's byte order: 02 00 00 00 gives 2.
  bool Dword(DWORD* value) {
    if (m_size - m_pos < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value |= static_cast<DWORD>(m_data[m_pos + i]) << (8 * i);
    m_pos += 4;
    return true;
  }
  // The second DWORD carries Data2 in its low half and Data3 in its high half. A failure can leave
  // the position advanced, so callers give up at the first false.
  bool Guid(GUID* guid) {
    DWORD data1 = 0, words = 0;
    if (!Dword(&data1) || !Dword(&words) || m_size - m_pos < 8) return false;
    guid->Data1 = data1;
    guid->Data2 = static_cast<WORD>(words);
    guid->Data3 = static_cast<WORD>(words >> 16);
    std::memcpy(guid->Data4, m_data + m_pos, 8);
    m_pos += 8;
    return true;
  }
  size_t Left() const { return m_size - m_pos; }

 private:
  const BYTE* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

bool ReadStringValue(HKEY key, LPCWSTR name, std::wstring* value) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  // The extra zeroed element ends the text even if the stored value has no terminator: 10 bytes
  // give 6 elements.
  std::vector<WCHAR> buffer(bytes / sizeof(WCHAR) + 1, 0);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) !=
      ERROR_SUCCESS) {
    return false;
  }
  *value = buffer.data();
  return true;
}

bool ReadFilter(HKEY key, RegisteredFilter* filter) {
  std::wstring clsidText;
  DWORD type = 0, bytes = 0;
  if (!ReadStringValue(key, L"FriendlyName", &filter->name) ||
      !ReadStringValue(key, L"CLSID", &clsidText) ||
      FAILED(CLSIDFromString(clsidText.c_str(), &filter->clsid)) ||
      RegQueryValueExW(key, L"FilterData", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    return false;
  }
  // The size from the first query serves as the capacity of the second, which updates it to the
  // length actually read.
  std::vector<BYTE> data(bytes);
  return RegQueryValueExW(key, L"FilterData", nullptr, &type, data.data(), &bytes) ==
             ERROR_SUCCESS &&
         DecodeFilterData(data.data(), bytes, filter);
}

}  // namespace

bool DecodeFilterData(const BYTE* data, size_t size, RegisteredFilter* filter) {
  Reader in(data, size);
  DWORD version = 0, pins = 0, reserved = 0;
  if (!in.Dword(&version) || version != kFilterDataVersion || !in.Dword(&filter->merit) ||
      !in.Dword(&pins) || !in.Dword(&reserved)) {
    return false;
  }
  // Testing the offset against size first keeps the subtraction from wrapping. With 100 bytes of
  // data, 84 is the last offset accepted.
  auto guidAt = [&](DWORD offset, GUID* guid) {
    if (offset > size || size - offset < kGuidBytes) return false;
    return Reader(data + offset, kGuidBytes).Guid(guid);
  };
  // A count that cannot fit in the data is a damaged value.
  if (pins > (size - kHeaderBytes) / kPinBytes) return false;
  // Pins are appended as they decode, so after a false return the filter may hold the merit and
  // some pins; callers must discard it.
  for (DWORD i = 0; i < pins; ++i) {
    RegisteredPin pin;
    DWORD signature = 0, instances = 0, typeCount = 0, mediums = 0, category = 0, offset = 0;
    // The category offset is consumed only to keep the type records aligned with the reader; its
    // value is not kept.
    if (!in.Dword(&signature) || !in.Dword(&pin.flags) || !in.Dword(&instances) ||
        !in.Dword(&typeCount) || !in.Dword(&mediums) || !in.Dword(&category) ||
        (category != 0 && !in.Dword(&offset))) {
      return false;
    }
    pin.instances = instances;
    // Checked before the loop so that a damaged count cannot drive it: 40 bytes left allow two
    // types.
    if (typeCount > in.Left() / kTypeBytes) return false;
    for (DWORD t = 0; t < typeCount; ++t) {
      DWORD typeSignature = 0, unused = 0, major = 0, minor = 0;
      RegisteredPinType type;
      if (!in.Dword(&typeSignature) || !in.Dword(&unused) || !in.Dword(&major) ||
          !in.Dword(&minor) || !guidAt(major, &type.major) || !guidAt(minor, &type.minor)) {
        return false;
      }
      pin.types.push_back(type);
    }
    if (mediums > in.Left() / 4) return false;
    // The check above guarantees the room, so the result is not tested. The offsets are skipped to
    // reach the next pin record.
    for (DWORD m = 0; m < mediums; ++m) in.Dword(&offset);
    filter->pins.push_back(std::move(pin));
  }
  return true;
}

HRESULT ReadRegisteredFilters(std::vector<RegisteredFilter>* filters, const CLSID& category) {
  if (filters == nullptr) return E_POINTER;
  filters->clear();
  // A GUID in braces takes 38 characters plus the terminator, so it fits.
  WCHAR categoryText[40] = {};
  StringFromGUID2(category, categoryText, 40);
  const std::wstring path = std::wstring(L"CLSID\\") + categoryText + L"\\Instance";
#ifndef _WIN32
  // One version of the registry for the whole listing: a filter registered or removed by
  // another program meanwhile must not shift the others out of it.
  krvn::win32::RegistryTransaction snapshot(krvn::win32::RegistryTransaction::Kind::kRead);
#endif
  HKEY root = nullptr;
  LONG result = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &root);
  // A category without an Instance key has no filters, which is an empty list and not an error.
  if (result == ERROR_FILE_NOT_FOUND) return S_OK;
  if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD chars = 256;
    result = RegEnumKeyExW(root, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result == ERROR_MORE_DATA) continue;  // a name no filter registration has
    if (result != ERROR_SUCCESS) {
      RegCloseKey(root);
      return HRESULT_FROM_WIN32(result);
    }
    HKEY key = nullptr;
    // A key that cannot be opened costs only its own entry.
    if (RegOpenKeyExW(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    RegisteredFilter filter{};
    if (ReadFilter(key, &filter)) filters->push_back(std::move(filter));
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return S_OK;
}

}  // namespace krvn::dshow
