// Entry points of a filter library built on the base classes, and the registration of its
// template table.
#include "platform/dshow/server.h"

#include <wchar.h>

#include <new>
#include <string>

#ifndef _WIN32
#include "platform/win32/registry.h"

// A program that links the base classes without being a server has no template table.
#pragma weak g_Templates
#pragma weak g_cTemplates
#endif

namespace {

// The value is 0x80070002, which RegisterServer turns into S_OK at its end.
const HRESULT kNotRegistered = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

int TemplateCount() {
#ifdef _WIN32
  return g_cTemplates;
#else
  // Off Windows the symbol is weak: without a definition its address is null and reading it would
  // crash. A count of 0 also keeps the callers' loops away from g_Templates.
  return &g_cTemplates != nullptr ? g_cTemplates : 0;
#endif
}

// "CLSID\{...}" for a class.
std::wstring ClassKey(REFCLSID clsid) {
  // The text form of a GUID has 38 characters with its braces, 39 with the terminator, so 40 is
  // enough.
  WCHAR text[40] = {};
  StringFromGUID2(clsid, text, 40);
  return std::wstring(L"CLSID\\") + text;
}

LONG SetStringValue(HKEY key, LPCWSTR name, LPCWSTR value) {
  // A REG_SZ value is stored with its terminator, so L"Both" counts as five characters, not four.
  // The size is in bytes. A null name sets the key's default value.
  const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

// Writes the class name as the default value of CLSID\{...}, then the module path and threading
// model under InprocServer32. Each step runs only if the one before succeeded, and the first error
// is the one returned.
HRESULT RegisterClassKeys(const CFactoryTemplate& entry, LPCWSTR modulePath) {
  const std::wstring path = ClassKey(*entry.m_ClsID);
  HKEY classKey = nullptr;
  LONG result =
      RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &classKey, nullptr);
  if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
  result = SetStringValue(classKey, nullptr, entry.m_Name != nullptr ? entry.m_Name : L"");
  HKEY serverKey = nullptr;
  if (result == ERROR_SUCCESS) {
    result = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &serverKey, nullptr);
  }
  if (result == ERROR_SUCCESS) {
    result = SetStringValue(serverKey, nullptr, modulePath);
    if (result == ERROR_SUCCESS) result = SetStringValue(serverKey, L"ThreadingModel", L"Both");
    // Reached only when serverKey was opened; a failed value write still passes here, so the
    // handle is closed either way.
    RegCloseKey(serverKey);
  }
  RegCloseKey(classKey);
  return HRESULT_FROM_WIN32(result);
}

}  // namespace

#ifdef _WIN32
HINSTANCE g_hInst = nullptr;
OSVERSIONINFOW g_osInfo = {};

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    // The library does nothing per thread, so the loader need not call DllMain for each thread
    // that starts or ends.
    DisableThreadLibraryCalls(hInstance);
    g_hInst = hInstance;
    // GetVersionExW reads this size to learn which structure it was given, so it must be set
    // before the call.
    g_osInfo.dwOSVersionInfoSize = sizeof(g_osInfo);
    GetVersionExW(&g_osInfo);
    // The init routines run after g_hInst and g_osInfo are filled, so they can use both.
    for (int i = 0; i < TemplateCount(); ++i) {
      if (g_Templates[i].m_lpfnInit != nullptr)
        g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
    }
  } else if (dwReason == DLL_PROCESS_DETACH) {
    for (int i = 0; i < TemplateCount(); ++i) {
      if (g_Templates[i].m_lpfnInit != nullptr)
        g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
    }
  }
  return TRUE;
}
#endif

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
  if (pv == nullptr) return E_POINTER;
  *pv = nullptr;
  // Checked before the table is searched: an unsupported interface gives E_NOINTERFACE even for a
  // class the library does not have.
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
    return E_NOINTERFACE;
  }
  for (int i = 0; i < TemplateCount(); ++i) {
    if (!g_Templates[i].IsClassID(rClsID)) continue;
    auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
    if (factory == nullptr) return E_OUTOFMEMORY;
    // A new factory has a count of 0; this takes the single reference that the caller receives and
    // must release.
    factory->AddRef();
    *pv = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
  // A factory is a CBaseObject itself, so one that a client still holds keeps the library loaded
  // even without a server lock.
  return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}

namespace {
HRESULT RegisterServer(BOOL bRegister);
}

HRESULT WINAPI AMovieDllRegisterServer2(BOOL bRegister) {
#ifdef _WIN32
  return RegisterServer(bRegister);
#else
  // One registration is one change of the registry: a program that reads it meanwhile finds
  // the library's classes and filters as they were before or as they are after, never without
  // them, and a registration that fails half-way changes nothing.
  krvn::win32::RegistryTransaction transaction(krvn::win32::RegistryTransaction::Kind::kWrite);
  const HRESULT hr = RegisterServer(bRegister);
  if (FAILED(hr)) return hr;
  const LONG result = transaction.Commit();
  return result == ERROR_SUCCESS ? hr : HRESULT_FROM_WIN32(result);
#endif
}

namespace {

// Registering writes the class keys first and the filters second; unregistering goes the other
// way. Thus a filter the mapper lists has its class keys in both directions.
HRESULT RegisterServer(BOOL bRegister) {
  // The library's own file, found from an address inside it.
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT leaves the module's load count alone, so the handle needs no FreeLibrary.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&AMovieDllRegisterServer2), &module)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  WCHAR modulePath[MAX_PATH] = {};
  if (GetModuleFileNameW(module, modulePath, MAX_PATH) == 0) {
    return HRESULT_FROM_WIN32(GetLastError());
  }

  HRESULT hr = S_OK;
  if (bRegister) {
    for (int i = 0; i < TemplateCount(); ++i) {
      hr = RegisterClassKeys(g_Templates[i], modulePath);
      if (FAILED(hr)) return hr;
    }
  }

  // S_FALSE, for a thread that already has COM, is a success and needs its CoUninitialize. If the
  // thread uses another concurrency model the call fails, but COM is usable there, so the work
  // goes on and the CoUninitialize is left out.
  const HRESULT hrInit = CoInitialize(nullptr);
  IFilterMapper2* mapper = nullptr;
  hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                        reinterpret_cast<void**>(&mapper));
  if (SUCCEEDED(hr)) {
    for (int i = 0; i < TemplateCount() && SUCCEEDED(hr); ++i) {
      // A template without setup data is a plain COM class: it has class keys but no entry with
      // the mapper.
      if (g_Templates[i].m_pAMovieSetup_Filter == nullptr) continue;
      hr = AMovieSetupRegisterFilter2(g_Templates[i].m_pAMovieSetup_Filter, mapper, bRegister);
    }
    // The mapper must be released before CoUninitialize, which may unload the library its code
    // lives in.
    mapper->Release();
  }
  CoFreeUnusedLibraries();
  if (SUCCEEDED(hrInit)) CoUninitialize();

  if (!bRegister && SUCCEEDED(hr)) {
    for (int i = 0; i < TemplateCount(); ++i) {
      const LONG result =
          RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(*g_Templates[i].m_ClsID).c_str());
      // A class without keys is already in the wanted state. Another error is kept in hr while the
      // loop goes on, so the remaining classes are still removed.
      if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        hr = HRESULT_FROM_WIN32(result);
      }
    }
  }
  return hr == kNotRegistered ? S_OK : hr;
}

}  // namespace
