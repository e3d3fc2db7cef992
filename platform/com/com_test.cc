/*
 * Checks the COM layer from outside: GUID text in both directions, and the life of a real server
 * library from registration to unloading. The fixture gives each of its tests an initialised
 * apartment and a temporary registry, and RegisterServer writes the key that CoCreateInstance will
 * look up. Whether the library is mapped is asked of the dynamic loader itself, so the tests do
 * not depend on COM's own tables.
 */
#include "platform/com/com.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/com/test_server.h"
#include "platform/win32/strings.h"
#include "tests/support/support.h"

namespace {

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Writes the path as the key's unnamed value, the one the class lookup reads. A failed assertion
  // here leaves only this helper, not the calling test.
  static void RegisterServer(const std::string& path) {
    WCHAR clsid[40];
    StringFromGUID2(CLSID_TestCounter, clsid, 40);
    const std::wstring key = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::wstring wide = krvn::win32::FromUtf8(path);
    // The registry takes a size in bytes, and the + 1 stores the terminator as well.
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)));
    const wchar_t model[] = L"Both";
    RegSetValueExW(k, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model),
                   sizeof(model));
    RegCloseKey(k);
  }

  // Under the address sanitizer a closed library may stay mapped, so whether it was unloaded
  // cannot be seen there.
#ifdef __SANITIZE_ADDRESS__
  static constexpr bool kUnloadVisible = false;
#else
  static constexpr bool kUnloadVisible = true;
#endif

  static bool ServerLoaded() {
    // RTLD_NOLOAD yields a handle only if the library is already loaded. That handle adds a
    // reference, which must be closed or the check itself would keep the library mapped.
    void* handle = dlopen(KRVN_TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
  }

  // The order matters: dir_ is read from temp_ and registry_ is built on dir_. Destruction runs in
  // reverse, so the registry goes before its directory.
  krvn::testing::TempDir temp_{"krvn-com"};
  const std::string dir_ = temp_.path();
  krvn::testing::TempRegistry registry_{dir_};
};

TEST(GuidTest, TextFormRoundTrips) {
  WCHAR text[40];
  ASSERT_EQ(StringFromGUID2(CLSID_TestCounter, text, 40), 39);
  EXPECT_STREQ(text, L"{6E0D1F3A-2B7C-4C59-9A61-0F3E5D7C8B21}");
  CLSID parsed;
  ASSERT_EQ(CLSIDFromString(L"{6e0d1f3a-2b7c-4c59-9a61-0f3e5d7c8b21}", &parsed), S_OK);
  EXPECT_TRUE(IsEqualGUID(parsed, CLSID_TestCounter));
  // In turn: an empty text, one without braces, one with a digit that is not hexadecimal, and one
  // of the right length whose last dash is one place late.
  for (const wchar_t* bad :
       {L"", L"6E0D1F3A-2B7C-4C59-9A61-0F3E5D7C8B21", L"{6E0D1F3A-2B7C-4C59-9A61-0F3E5D7C8B2G}",
        L"{6E0D1F3A-2B7C-4C59-9A610-F3E5D7C8B21}"}) {
    EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING) << bad;
  }
  // 38 characters would hold the text but not its terminator.
  EXPECT_EQ(StringFromGUID2(CLSID_TestCounter, text, 38), 0);
}

TEST_F(ComTest, CreatesARegisteredServerAndUnloadsItWhenItSaysSo) {
  ICounter* counter = nullptr;
  // Nothing is registered yet, so this also shows that the temporary registry starts without the
  // class.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             reinterpret_cast<void**>(&counter)),
            REGDB_E_CLASSNOTREG);
  RegisterServer(KRVN_TEST_SERVER_PATH);
  ASSERT_FALSE(ServerLoaded());
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  EXPECT_TRUE(ServerLoaded());
  LONG total = 0;
  counter->Add(2, &total);
  counter->Add(3, &total);
  EXPECT_EQ(total, 5);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // The lock is counted by the server, not by this factory, so it outlives the Release that
  // follows.
  factory->LockServer(TRUE);
  factory->Release();

  // A live object or a server lock keeps the library loaded.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ServerLoaded());
  // The last object is gone now, and the lock alone has to hold the library.
  counter->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ServerLoaded());
  // The first factory was released, so a new one is fetched to undo the lock. It counts as an
  // object itself and must be released before the library can go.
  ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  CoFreeUnusedLibraries();
  if (kUnloadVisible) {
    EXPECT_FALSE(ServerLoaded());
  }
}

TEST_F(ComTest, ReportsAMissingServerLibraryAndAMissingApartment) {
  RegisterServer(dir_ + "/missing.so");
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CO_E_DLLNOTFOUND);
  EXPECT_EQ(object, nullptr);
  // Ends the fixture's apartment early; the CoInitialize below restores it, so that TearDown stays
  // balanced. The refused CoInitializeEx adds nothing to the count.
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
}

}  // namespace
