// The filter mapper's registrations as the platform keeps them: a key per filter under
// HKEY_CLASSES_ROOT\CLSID\{category}\Instance with FriendlyName, CLSID and FilterData, the
// serialized REGFILTER2: a header (version 2, merit, pin count, 0), then per pin "0pi3" with the
// pin's index in its first byte, flags, instances, type count, medium count and a flag that a
// category offset follows; then the pin's types ("0ty3", 0, major offset, minor offset) and
// medium offsets. Offsets count from the start of the data.
#include <windows.h>

#include "tools/filters/filter_list.h"

namespace krvn::tools {

namespace {

// {083863F1-70DE-11d0-BD40-00A0C911CE86}
constexpr wchar_t kInstanceRoot[] = L"CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance";
constexpr size_t kGuidBytes = 16;

class Reader {
 public:
  Reader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
  bool Dword(DWORD* value) {
    if (m_size - m_pos < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value |= static_cast<DWORD>(m_data[m_pos + i]) << (8 * i);
    m_pos += 4;
    return true;
  }
  size_t Left() const { return m_size - m_pos; }

 private:
  const BYTE* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

bool GuidAt(const std::vector<BYTE>& data, DWORD offset, GUID* guid) {
  if (offset > data.size() || data.size() - offset < kGuidBytes) return false;
  const BYTE* p = data.data() + offset;
  guid->Data1 = static_cast<DWORD>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24);
  guid->Data2 = static_cast<WORD>(p[4] | p[5] << 8);
  guid->Data3 = static_cast<WORD>(p[6] | p[7] << 8);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = p[8 + i];
  return true;
}

bool Decode(const std::vector<BYTE>& data, ListedFilter* filter) {
  Reader in(data.data(), data.size());
  DWORD version = 0, pins = 0, unused = 0;
  if (!in.Dword(&version) || version != 2 || !in.Dword(&filter->merit) || !in.Dword(&pins) ||
      !in.Dword(&unused)) {
    return false;
  }
  // A count that cannot fit in the data is a damaged value.
  if (pins > in.Left() / 24) return false;
  for (DWORD i = 0; i < pins; ++i) {
    ListedPin pin{};
    DWORD signature = 0, instances = 0, types = 0, mediums = 0, category = 0, offset = 0;
    if (!in.Dword(&signature) || !in.Dword(&pin.flags) || !in.Dword(&instances) ||
        !in.Dword(&types) || !in.Dword(&mediums) || !in.Dword(&category) ||
        (category != 0 && !in.Dword(&offset))) {
      return false;
    }
    if (types > in.Left() / 16) return false;
    for (DWORD t = 0; t < types; ++t) {
      DWORD typeSignature = 0, typeUnused = 0, major = 0, minor = 0;
      ListedPinType type{};
      if (!in.Dword(&typeSignature) || !in.Dword(&typeUnused) || !in.Dword(&major) ||
          !in.Dword(&minor) || !GuidAt(data, major, &type.major) ||
          !GuidAt(data, minor, &type.minor)) {
        return false;
      }
      pin.types.push_back(type);
    }
    if (mediums > in.Left() / 4) return false;
    for (DWORD m = 0; m < mediums; ++m) in.Dword(&offset);
    filter->pins.push_back(std::move(pin));
  }
  return true;
}

bool ReadString(HKEY key, const wchar_t* name, std::wstring* value) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) !=
      ERROR_SUCCESS) {
    return false;
  }
  *value = text.data();
  return true;
}

bool ReadFilter(HKEY key, ListedFilter* filter) {
  std::wstring clsid;
  DWORD type = 0, bytes = 0;
  if (!ReadString(key, L"FriendlyName", &filter->name) || !ReadString(key, L"CLSID", &clsid) ||
      FAILED(CLSIDFromString(clsid.c_str(), &filter->clsid)) ||
      RegQueryValueExW(key, L"FilterData", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    return false;
  }
  std::vector<BYTE> data(bytes);
  return RegQueryValueExW(key, L"FilterData", nullptr, &type, data.data(), &bytes) ==
             ERROR_SUCCESS &&
         Decode(data, filter);
}

}  // namespace

HRESULT ListRegisteredFilters(std::vector<ListedFilter>* filters) {
  filters->clear();
  HKEY root = nullptr;
  LONG result = RegOpenKeyExW(HKEY_CLASSES_ROOT, kInstanceRoot, 0, KEY_READ, &root);
  if (result == ERROR_FILE_NOT_FOUND) return S_OK;
  if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(root, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    ListedFilter filter{};
    if (ReadFilter(key, &filter)) filters->push_back(std::move(filter));
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return S_OK;
}

std::string RegistryName() {
  return "HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance";
}

std::string RegistryProblem() { return ""; }

const char* FilterLibraryName() { return "krvDFilter.dll"; }

}  // namespace krvn::tools
