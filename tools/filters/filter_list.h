// The filters registered with the platform's filter mapper, as the tools list them and look for
// the decoder, and where those registrations live. Our filter mapper's read-out on Linux; the
// mapper's registry entries, read with the platform's FilterData layout, on Windows.
#ifndef KRVN_TOOLS_FILTERS_FILTER_LIST_H_
#define KRVN_TOOLS_FILTERS_FILTER_LIST_H_

#include <string>
#include <vector>

#include "platform/dshow.h"

namespace krvn::tools {

struct ListedPinType {
  GUID major;
  GUID minor;
};

struct ListedPin {
  DWORD flags;  // REG_PINFLAG_B_*
  std::vector<ListedPinType> types;
};

struct ListedFilter {
  CLSID clsid;
  std::wstring name;
  DWORD merit;
  std::vector<ListedPin> pins;
};

// Every filter of the legacy DirectShow filter category, in registry order; registrations whose
// data cannot be read are skipped.
HRESULT ListRegisteredFilters(std::vector<ListedFilter>* filters);

// Where the registrations live: the registry file here, the registry key on Windows.
std::string RegistryName();

// Why the registry could not be used (which file, which line), or "" when it could.
std::string RegistryProblem();

// The file name of the decoder's server library, for the hints that tell how to register it.
const char* FilterLibraryName();

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_FILTER_LIST_H_
