// The graph run time for hosts without Windows: the filter graph, filter mapper, system clock
// and seeking pass-through classes, available to CoCreateInstance in every program that links
// krvn_dshow_runtime (they are registered as class objects when the library loads), and the
// read-out of the filter mapper's registrations for tools.
#ifndef KRVN_PLATFORM_DSHOW_RUNTIME_RUNTIME_H_
#define KRVN_PLATFORM_DSHOW_RUNTIME_RUNTIME_H_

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

// Every filter registered with the filter mapper in a category (the legacy DirectShow filter
// category unless given), in registry order. Entries whose data cannot be read are skipped.
HRESULT ReadRegisteredFilters(std::vector<RegisteredFilter>* filters,
                              const CLSID& category = CLSID_LegacyAmFilterCategory);

}  // namespace krvn::dshow

#endif  // KRVN_PLATFORM_DSHOW_RUNTIME_RUNTIME_H_
