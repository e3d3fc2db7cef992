// The filter mapper's registrations as the platform keeps them, read back: a key per filter
// under HKEY_CLASSES_ROOT\CLSID\{category}\Instance with the values FriendlyName, CLSID and
// FilterData, the platform's serialized REGFILTER2 (version 2): a header (version, merit, pin
// count, 0), then per pin a record ("0pi3" with the pin's index in its first byte, flags,
// instances, type count, medium count, and a flag that the offset of the pin's category
// follows), the pin's type records ("0ty3", 0, major offset, minor offset) and its medium
// offsets. The GUIDs follow all records; offsets count from the start of the data. Pin names
// are not part of it. Our mapper (Linux) and the tools (on Windows too) read it here.
#ifndef KRVN_PLATFORM_DSHOW_FILTER_DATA_H_
#define KRVN_PLATFORM_DSHOW_FILTER_DATA_H_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dshow.h"

namespace krvn::dshow {

struct RegisteredPinType {
  GUID major;
  GUID minor;
};

struct RegisteredPin {
  std::wstring name;  // empty for pins registered without a name
  DWORD flags;        // REG_PINFLAG_B_*
  UINT instances;
  std::vector<RegisteredPinType> types;
};

struct RegisteredFilter {
  CLSID clsid;
  std::wstring name;
  DWORD merit;
  std::vector<RegisteredPin> pins;
};

// Reads a FilterData value into the merit and pins of `filter`; false when it is not version 2
// or is cut short or damaged.
bool DecodeFilterData(const BYTE* data, size_t size, RegisteredFilter* filter);

// Every filter registered with the filter mapper in a category (the legacy DirectShow filter
// category unless given), in registry order. Entries whose data cannot be read are skipped.
HRESULT ReadRegisteredFilters(std::vector<RegisteredFilter>* filters,
                              const CLSID& category = CLSID_LegacyAmFilterCategory);

}  // namespace krvn::dshow

#endif  // KRVN_PLATFORM_DSHOW_FILTER_DATA_H_
