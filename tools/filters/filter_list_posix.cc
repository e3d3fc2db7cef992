/*
 * Finds the registry file through the environment: KRVN_REGISTRY gives the whole path, otherwise a
 * fixed path is added to XDG_DATA_HOME, then HOME, then /tmp; a variable set to empty counts as
 * unset.
 */
#include <cstdlib>

#include "tools/filters/filter_list.h"

namespace krvn::tools {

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
