// krvreg: registers and unregisters COM server libraries (as regsvr32 does) and lists the
// filters of the filter mapper.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dshow.h"
#include "tools/filters/filter_list.h"
#include "tools/filters/names.h"

namespace krvn::tools {
namespace {

const char kUsageText[] =
    "usage: krvreg register PATH     load the library and call its DllRegisterServer\n"
    "       krvreg unregister PATH   load the library and call its DllUnregisterServer\n"
    "       krvreg list              list every filter registered with the filter mapper\n"
#ifdef _WIN32
    "The filters are registered in the system registry, as regsvr32 registers them.\n";
#else
    "The registry is the file named by KRVN_REGISTRY, else the user's default one.\n";
#endif

// What the registry stand-in knows about a registry file it could not use (which file, which
// line, why): the error code alone would leave the user guessing.
void ShowRegistryProblem() {
  const std::string problem = RegistryProblem();
  if (!problem.empty()) std::fprintf(stderr, "krvreg: %s\n", problem.c_str());
}

using EntryPoint = HRESULT(STDAPICALLTYPE*)();

// The library's entry point, as regsvr32 finds it: 3 when the library cannot be loaded, 4 when
// it has no such entry point (having said why), else 0. The library stays loaded: COM may
// still hold classes of it until the process ends.
#ifdef _WIN32
int FindEntryPoint(const std::string& path, const char* entry, EntryPoint* function) {
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) {
    const DWORD error = GetLastError();
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof(text), nullptr);
    std::string reason = text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::fprintf(stderr, "krvreg: cannot load %s: error %lu%s%s\n", path.c_str(),
                 static_cast<unsigned long>(error), reason.empty() ? "" : ": ", reason.c_str());
    return 3;
  }
  *function = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(library, entry)));
  if (*function == nullptr) FreeLibrary(library);
  return *function == nullptr ? 4 : 0;
}
#else
int FindEntryPoint(const std::string& path, const char* entry, EntryPoint* function) {
  // A bare file name would make the loader search its path; the registration records the
  // path given, so it must name the file itself.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "krvreg: cannot load %s: %s\n", path.c_str(), dlerror());
    return 3;
  }
  *function = reinterpret_cast<EntryPoint>(dlsym(library, entry));
  if (*function == nullptr) dlclose(library);
  return *function == nullptr ? 4 : 0;
}
#endif

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "krvreg: %s\n", problem);
  std::fputs(kUsageText, problem != nullptr ? stderr : stdout);
  return 2;
}

int CallEntryPoint(const std::string& path, const char* entry) {
  EntryPoint function = nullptr;
  const int found = FindEntryPoint(path, entry, &function);
  if (found == 4) {
    std::fprintf(stderr, "krvreg: %s has no entry point %s: it is not a COM server library\n",
                 path.c_str(), entry);
  }
  if (found != 0) return found;
  const HRESULT hr = function();
  if (FAILED(hr)) {
    std::fprintf(stderr, "krvreg: %s in %s failed: %s\n", entry, path.c_str(),
                 DescribeResult(hr).c_str());
    ShowRegistryProblem();
    return 1;
  }
  std::printf("%s in %s succeeded: %s\n", entry, path.c_str(), DescribeResult(hr).c_str());
  return 0;
}

std::string PinFlags(DWORD flags) {
  std::string text = (flags & REG_PINFLAG_B_OUTPUT) ? "output" : "input";
  if (flags & REG_PINFLAG_B_RENDERER) text += ", rendered";
  if (flags & REG_PINFLAG_B_ZERO) text += ", zero allowed";
  if (flags & REG_PINFLAG_B_MANY) text += ", many";
  return text;
}

int List() {
  std::vector<ListedFilter> filters;
  const HRESULT hr = ListRegisteredFilters(&filters);
  if (FAILED(hr)) {
    std::fprintf(stderr, "krvreg: cannot read the filter mapper: %s\n", DescribeResult(hr).c_str());
    ShowRegistryProblem();
    return 1;
  }
  if (filters.empty()) {
    std::printf("No filters are registered.\n");
    return 0;
  }
  for (const auto& f : filters) {
    std::printf("%s\n  class  %s\n  merit  0x%08X\n", Narrow(f.name).c_str(),
                GuidText(f.clsid).c_str(), static_cast<unsigned>(f.merit));
    for (size_t i = 0; i < f.pins.size(); ++i) {
      const auto& pin = f.pins[i];
      // The mapper's record keeps no pin names: pins go by their number.
      std::printf("  pin    %zu (%s)\n", i, PinFlags(pin.flags).c_str());
      for (const auto& type : pin.types) {
        std::printf("           %s / %s\n", GuidName(type.major).c_str(),
                    GuidName(type.minor).c_str());
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace krvn::tools

int main(int argc, char** argv) {
  using namespace krvn::tools;
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") return Usage(nullptr);
  if (command == "list") {
    if (argc != 2) return Usage("list takes no arguments");
    CoInitialize(nullptr);
    const int code = List();
    CoUninitialize();
    return code;
  }
  if (command == "register" || command == "unregister") {
    if (argc != 3) return Usage((command + " needs the path of one library").c_str());
    // As regsvr32 does: the entry point creates the filter mapper through COM.
    CoInitialize(nullptr);
    const int code = CallEntryPoint(
        argv[2], command == "register" ? "DllRegisterServer" : "DllUnregisterServer");
    CoUninitialize();
    return code;
  }
  return Usage(("unknown command '" + command + "'").c_str());
}
