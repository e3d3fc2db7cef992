// The filters registered with the platform's filter mapper, as the tools list them and look for
// the decoder, and where those registrations live. On every system they are read from the
// mapper's registry entries in the platform's FilterData layout (platform/dshow/filter_data.h).
#ifndef KRVN_TOOLS_FILTERS_FILTER_LIST_H_
#define KRVN_TOOLS_FILTERS_FILTER_LIST_H_

#include <string>
#include <vector>

#include "platform/dshow.h"
#include "platform/dshow/filter_data.h"

namespace krvn::tools {

using ListedPinType = krvn::dshow::RegisteredPinType;
using ListedPin = krvn::dshow::RegisteredPin;
using ListedFilter = krvn::dshow::RegisteredFilter;

// Every filter of the legacy DirectShow filter category, in registry order; registrations whose
// data cannot be read are skipped.
inline HRESULT ListRegisteredFilters(std::vector<ListedFilter>* filters) {
  return krvn::dshow::ReadRegisteredFilters(filters);
}

// Where the registrations live: the registry file here, the registry key on Windows.
std::string RegistryName();

// Why the registry could not be used (which file, which line), or "" when it could.
std::string RegistryProblem();

// The file name of the decoder's server library, for the hints that tell how to register it.
const char* FilterLibraryName();

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_FILTER_LIST_H_
