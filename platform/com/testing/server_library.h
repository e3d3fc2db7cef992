// An in-process COM server's library, loaded for a test the way a host loads it, with the four
// exports every such server has. The library stays loaded while the object lives, so that what
// the test made through it (classes created through the registry, too) stays callable.
#ifndef KRVN_PLATFORM_COM_TESTING_SERVER_LIBRARY_H_
#define KRVN_PLATFORM_COM_TESTING_SERVER_LIBRARY_H_

#include <gtest/gtest.h>

#include <string>

#include "platform/com/com.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace krvn::com::testing {

class ServerLibrary {
 public:
  ServerLibrary() = default;
  ~ServerLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  ServerLibrary(const ServerLibrary&) = delete;
  ServerLibrary& operator=(const ServerLibrary&) = delete;

  // Loads the library at `path` and finds its exports; fails naming what is missing.
  //   ASSERT_TRUE(server_.Load(KRVN_FILTER_PATH));
  [[nodiscard]] ::testing::AssertionResult Load(const std::string& path) {
    module_ = LoadLibraryW(krvn::win32::FromUtf8(path).c_str());
    if (module_ == nullptr) return ::testing::AssertionFailure() << "cannot load " << path;
    for (const char* name :
         {"DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow", "DllGetClassObject"}) {
      if (GetProcAddress(module_, name) == nullptr)
        return ::testing::AssertionFailure() << path << " does not export " << name;
    }
    Export(&register_, "DllRegisterServer");
    Export(&unregister_, "DllUnregisterServer");
    Export(&can_unload_, "DllCanUnloadNow");
    Export(&get_class_object_, "DllGetClassObject");
    return ::testing::AssertionSuccess();
  }

  HRESULT Register() const { return register_(); }
  HRESULT Unregister() const { return unregister_(); }
  HRESULT CanUnloadNow() const { return can_unload_(); }
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) const {
    return get_class_object_(clsid, riid, object);
  }

 private:
  template <typename F>
  void Export(F* function, const char* name) {
    *function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  HMODULE module_ = nullptr;
  HRESULT(STDAPICALLTYPE* register_)() = nullptr;
  HRESULT(STDAPICALLTYPE* unregister_)() = nullptr;
  LPFNCANUNLOADNOW can_unload_ = nullptr;
  LPFNGETCLASSOBJECT get_class_object_ = nullptr;
};

}  // namespace krvn::com::testing

#endif  // KRVN_PLATFORM_COM_TESTING_SERVER_LIBRARY_H_
