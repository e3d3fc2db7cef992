#include <cstdlib>

#include "platform/dshow/runtime/runtime.h"
#include "tools/filters/filter_list.h"

namespace krvn::tools {

HRESULT ListRegisteredFilters(std::vector<ListedFilter>* filters) {
  std::vector<krvn::dshow::RegisteredFilter> registered;
  const HRESULT hr = krvn::dshow::ReadRegisteredFilters(&registered);
  filters->clear();
  for (const auto& f : registered) {
    ListedFilter listed{f.clsid, f.name, f.merit, {}};
    for (const auto& pin : f.pins) {
      ListedPin p{pin.flags, {}};
      for (const auto& type : pin.types) p.types.push_back({type.major, type.minor});
      listed.pins.push_back(std::move(p));
    }
    filters->push_back(std::move(listed));
  }
  return hr;
}

std::string RegistryName() {
  if (const char* path = std::getenv("KRVN_REGISTRY"); path && *path) return path;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return std::string(data) + "/krvn/registry.reg";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/share/krvn/registry.reg";
  }
  return "/tmp/krvn/registry.reg";
}

std::string RegistryProblem() { return krvn::win32::RegistryProblem(); }

const char* FilterLibraryName() { return "libkrvDFilter.so"; }

}  // namespace krvn::tools
