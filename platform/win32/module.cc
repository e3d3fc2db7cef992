/*
 * Maps the module calls onto the dynamic loader: an HMODULE is the loader's own handle, cast both
 * ways with no table beside it. References are therefore the loader's counts, and each dlopen made
 * here must either pass its reference to the caller or be undone by dlclose. Names cross from wide
 * text to UTF-8 on the way in and back again for file names. Failures are reported through
 * SetLastError with a null, zero or FALSE result.
 */
#include "platform/win32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/win32/kernel.h"
#include "platform/win32/strings.h"

namespace {

std::string ProgramPath() {
  char buffer[4096];
  // readlink writes no terminator, so the string is built from the returned length. A failure
  // gives an empty path, which GetModuleFileNameW reports as an error.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ModulePath(HMODULE module) {
  if (module == nullptr) return ProgramPath();
  link_map* map = nullptr;
  if (::dlinfo(reinterpret_cast<void*>(module), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    return {};
  // The main program's link map has an empty name.
  if (map->l_name == nullptr || map->l_name[0] == '\0') return ProgramPath();
  char resolved[4096];
  // The loader may hold a relative or linked name; if it cannot be resolved, that name is returned
  // as it stands.
  if (::realpath(map->l_name, resolved)) return resolved;
  return map->l_name;
}

}  // namespace

HMODULE WINAPI LoadLibraryW(LPCWSTR file_name) {
  if (file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not at a later
  // first call.
  void* handle = ::dlopen(krvn::win32::ToUtf8(file_name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(handle);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (module == nullptr || ::dlclose(reinterpret_cast<void*>(module)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (module == nullptr || proc_name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = ::dlsym(reinterpret_cast<void*>(module), proc_name);
  // A symbol whose address is null counts as not found too.
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  if (file_name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::wstring wide = krvn::win32::FromUtf8(path);
  // The terminator needs a place as well. For a path of 10 characters, size 11 returns 10 with
  // ERROR_SUCCESS; size 10 stores 9 characters and a NUL and also returns 10, so only the last
  // error tells the two apart.
  if (wide.size() >= size) {
    std::memcpy(file_name, wide.data(), (size - 1) * sizeof(WCHAR));
    file_name[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(file_name, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name) {
  // RTLD_NOLOAD finds a library only if it is already loaded, so asking for a handle never loads
  // one.
  void* handle = module_name == nullptr
                     ? ::dlopen(nullptr, RTLD_NOW)
                     : ::dlopen(krvn::win32::ToUtf8(module_name).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The platform's GetModuleHandle takes no reference.
  ::dlclose(handle);
  return reinterpret_cast<HMODULE>(handle);
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  void* handle = nullptr;
  // With this flag module_name is not text but an address inside the wanted module, so it must not
  // be converted.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info;
    if (::dladdr(reinterpret_cast<const void*>(module_name), &info) == 0 ||
        info.dli_fname == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    // The program itself is named by its path in dladdr but is not a loadable library.
    if (handle == nullptr) handle = ::dlopen(nullptr, RTLD_NOW);
  } else if (module_name == nullptr) {
    handle = ::dlopen(nullptr, RTLD_NOW);
  } else {
    handle = ::dlopen(krvn::win32::ToUtf8(module_name).c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Otherwise the reference taken by dlopen stays with the caller, who gives it back through
  // FreeLibrary.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) ::dlclose(handle);
  *module = reinterpret_cast<HMODULE>(handle);
  return TRUE;
}
