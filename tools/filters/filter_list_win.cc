// Where the filter mapper's registrations live on Windows.
#include <windows.h>

#include "tools/filters/filter_list.h"

namespace krvn::tools {

std::string RegistryName() {
  return "HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance";
}

std::string RegistryProblem() { return ""; }

const char* FilterLibraryName() { return "krvDFilter.dll"; }

}  // namespace krvn::tools
