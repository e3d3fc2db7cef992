/*
 * Implements the COM entry points on top of the registry and dlopen. An object request runs from
 * CoCreateInstance to CoGetClassObject, which searches the class objects registered in this
 * process and then falls back to the library named in the registry. The table of registered
 * classes and the table of open libraries are shared by the whole process under one lock, while
 * apartment state belongs to each thread and must be set up before a class object is requested.
 * The GUID text functions also build the registry key for that lookup.
 */
#include "platform/com/com.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/strings.h"

namespace {

// The count is the number of successful initialisations still open on this thread. The model means
// something only while the count is above zero.
struct Apartment {
  int count = 0;
  DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment t_apartment;

// The table holds its own reference to the object, taken at registration and given back at
// revocation.
struct RegisteredClass {
  CLSID clsid;
  IUnknown* object;
  DWORD cookie;
};

// The handle stays open until CoFreeUnusedLibraries closes it. A null can_unload_now is legal and
// means the library is kept.
struct LoadedLibrary {
  std::string path;
  void* handle;
  LPFNGETCLASSOBJECT get_class_object;
  LPFNCANUNLOADNOW can_unload_now;
};

// One lock guards both tables. DllGetClassObject runs outside it, since a server may call back
// into COM while it builds its class object.
std::recursive_mutex g_mutex;
// The vector is allocated once and not deleted, so no destructor runs at exit while other static
// objects may still call COM. The same holds for Loaded.
std::vector<RegisteredClass>& Registered() {
  static auto* classes = new std::vector<RegisteredClass>();
  return *classes;
}
std::vector<LoadedLibrary>& Loaded() {
  static auto* libraries = new std::vector<LoadedLibrary>();
  return *libraries;
}
// Starts at 1, so the first registration gets a non-zero cookie. Changed under g_mutex.
DWORD g_next_cookie = 1;

std::wstring GuidText(REFGUID guid) {
  WCHAR text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

// The server path named by the class's InprocServer32 key, or an HRESULT saying why not.
HRESULT ServerPath(REFCLSID rclsid, std::string& path) {
  // For the class {6E0D1F3A-...} this gives CLSID\{6E0D1F3A-...}\InprocServer32.
  const std::wstring key = L"CLSID\\" + GuidText(rclsid) + L"\\InprocServer32";
  HKEY k;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  DWORD type = 0, size = 0;
  // With no data buffer the call reports only the type and the size, and the size is in bytes.
  LSTATUS status = RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &size);
  std::wstring value;
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    // Bytes become characters: with a 4-byte WCHAR, "/a.so" stored with its terminator is 24
    // bytes, so 6 characters.
    value.resize(size / sizeof(WCHAR));
    status = RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()),
                              &size);
    value.resize(size / sizeof(WCHAR));
    // The stored terminator counts towards the size. Cutting at the first NUL drops it, and turns
    // a value holding nothing else into an empty one, which is refused below.
    if (auto nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
  } else {
    status = ERROR_FILE_NOT_FOUND;
  }
  RegCloseKey(k);
  if (status != ERROR_SUCCESS || value.empty()) return REGDB_E_CLASSNOTREG;
  path = krvn::win32::ToUtf8(value);
  return S_OK;
}

// Libraries are matched by the exact text of their path, and a library is recorded only once its
// entry point has been found.
HRESULT LibraryClassObject(REFCLSID rclsid, REFIID riid, LPVOID* object) {
  std::string path;
  if (HRESULT hr = ServerPath(rclsid, path); FAILED(hr)) return hr;
  LPFNGETCLASSOBJECT get_class_object = nullptr;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& library : Loaded()) {
      if (library.path == path) get_class_object = library.get_class_object;
    }
    if (get_class_object == nullptr) {
      // Loading stays under the lock so that two threads cannot both add the same path. RTLD_NOW
      // makes unresolved functions fail here instead of at a later call, and RTLD_LOCAL keeps the
      // identically named exports of different servers apart.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        std::fprintf(stderr, "COM: cannot load %s: %s\n", path.c_str(), ::dlerror());
        return CO_E_DLLNOTFOUND;
      }
      get_class_object = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(handle, "DllGetClassObject"));
      auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(::dlsym(handle, "DllCanUnloadNow"));
      if (get_class_object == nullptr) {
        ::dlclose(handle);
        return CO_E_ERRORINDLL;
      }
      Loaded().push_back({path, handle, get_class_object, can_unload});
    }
  }
  return get_class_object(rclsid, riid, object);
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Accepts just the braced 38-character form, in either letter case. The result is written after
// the whole text has passed, so a refused text leaves guid untouched.
bool ParseGuid(LPCOLESTR text, GUID& guid) {
  if (text == nullptr || wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') return false;
  // Index 0 is the brace and 1 to 8 are the first eight digits, so the dashes fall at 9, 14, 19
  // and 24.
  static const int kDashes[] = {9, 14, 19, 24};
  for (int d : kDashes)
    if (text[d] != L'-') return false;
  uint8_t bytes[16];
  int n = 0;
  for (int i = 1; i < 37 && n < 16; ++i) {
    if (text[i] == L'-') continue;
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    // Together with the loop's own step this moves past both digits of the pair.
    ++i;
  }
  // Extra dashes where a pair should start are skipped above, which leaves fewer than 16 bytes.
  if (n != 16) return false;
  // The text puts the high byte first. Shifting makes 6E 0D 1F 3A into 0x6E0D1F3A whatever the
  // host's byte order.
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
               bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return true;
}

}  // namespace

// Only the apartment bit is compared, so 0x6 and 0x2 are the same model. S_FALSE also counts and
// needs its own CoUninitialize; RPC_E_CHANGED_MODE does not.
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD co_init) {
  const DWORD model = co_init & COINIT_APARTMENTTHREADED;
  if (t_apartment.count > 0) {
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment.model = model;
  t_apartment.count = 1;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}

// The context and flags are ignored. If a class is registered twice, lookups find the earlier
// entry until it is revoked.
HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN class_object, DWORD, DWORD,
                                     LPDWORD cookie) {
  if (class_object == nullptr || cookie == nullptr) return E_INVALIDARG;
  class_object->AddRef();
  std::lock_guard lock(g_mutex);
  *cookie = g_next_cookie++;
  Registered().push_back({rclsid, class_object, *cookie});
  return S_OK;
}

HRESULT WINAPI CoRevokeClassObject(DWORD cookie) {
  IUnknown* object = nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto& classes = Registered();
    for (auto it = classes.begin(); it != classes.end(); ++it) {
      if (it->cookie == cookie) {
        object = it->object;
        classes.erase(it);
        break;
      }
    }
  }
  if (object == nullptr) return E_INVALIDARG;
  // Released outside the lock, since the last Release may run the object's own code.
  object->Release();
  return S_OK;
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD cls_context, LPVOID, REFIID riid,
                                LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  IUnknown* registered = nullptr;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& entry : Registered()) {
      if (entry.clsid == rclsid) {
        registered = entry.object;
        // Taken under the lock, so that a revocation on another thread cannot drop the last
        // reference before QueryInterface runs.
        registered->AddRef();
        break;
      }
    }
  }
  if (registered) {
    const HRESULT hr = registered->QueryInterface(riid, object);
    registered->Release();
    return hr;
  }
  // The context limits only the library route: CLSCTX_LOCAL_SERVER alone (0x4) shares no bit with
  // 0x3 and ends here, though a registered class would have answered above.
  if (!(cls_context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  return LibraryClassObject(rclsid, riid, object);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD cls_context, REFIID riid,
                                LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, cls_context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, object);
  // The factory was needed for this one call; the new object carries its own reference.
  factory->Release();
  return hr;
}

void WINAPI CoFreeUnusedLibraries() {
  std::lock_guard lock(g_mutex);
  auto& libraries = Loaded();
  for (auto it = libraries.begin(); it != libraries.end();) {
    if (it->can_unload_now && it->can_unload_now() == S_OK) {
      ::dlclose(it->handle);
      // erase returns the following entry, so the iterator is advanced only in the other branch.
      it = libraries.erase(it);
    } else {
      ++it;
    }
  }
}

// malloc(0) may return null, so one byte is requested and null can only mean failure.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
LPVOID WINAPI CoTaskMemRealloc(LPVOID memory, SIZE_T size) { return std::realloc(memory, size); }
void WINAPI CoTaskMemFree(LPVOID memory) { std::free(memory); }

// Returns the characters written, terminator included, or 0 with the buffer untouched if it holds
// fewer than 39.
int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int max_chars) {
  if (text == nullptr || max_chars < 39) return 0;
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  for (int i = 0; i < 39; ++i) text[i] = static_cast<WCHAR>(buffer[i]);
  return 39;
}

HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}

HRESULT WINAPI StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

// A malformed or null text resets the result to GUID_NULL, whereas IIDFromString leaves its output
// as it was and returns E_INVALIDARG.
HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (!ParseGuid(text, *clsid)) {
    *clsid = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid) {
  if (iid == nullptr) return E_INVALIDARG;
  return ParseGuid(text, *iid) ? S_OK : E_INVALIDARG;
}
