// krvSource through COM as the platform's graph builder meets it: registered by its own
// DllRegisterServer (the class, the mapper's entry, the file extensions and check bytes), made
// with CoCreateInstance from the registry, told its file through IFileSourceFilter.
#include "tools/krvsource/krvsource.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/testing/server_library.h"
#include "tests/support/support.h"

namespace krvn::tools {
namespace {

// Widens byte by byte, which is right for ASCII paths only.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A string value under HKEY_CLASSES_ROOT; "(absent)" when the key or value is not there.
std::wstring ClassesValue(const std::wstring& path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return L"(absent)";
  WCHAR value[128] = {};
  // One WCHAR of the zeroed buffer is held back, so the text ends in a terminator even if the
  // stored value has none. A value that does not fit makes the query fail and reads as "(absent)".
  DWORD bytes = sizeof(value) - sizeof(WCHAR);
  const LONG rc =
      RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::wstring(value) : L"(absent)";
}

// Spelled out as StringFromGUID2 writes it, with braces and capitals, because the tests compare it
// as text with what the server stored. It must change together with kEsSourceClsid.
const wchar_t kClsid[] = L"{9C4E2A61-5B7F-4D3A-8E15-F0A6C2D8B394}";
const wchar_t kStream[] = L"Media Type\\{E436EB83-524F-11CE-9F53-0020AF0BA770}\\";

// Gives each test a registry of its own in a temporary directory, and the server library loaded
// but not yet registered. A test calls Register itself before it creates the filter.
class KrvSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    ASSERT_TRUE(server_.Load(KRVN_SOURCE_PATH));
  }
  void TearDown() override { CoUninitialize(); }
  // Works only after server_.Register(), since COM finds the class through the registry. The
  // caller owns the returned reference; on failure it is null.
  IFileSourceFilter* Create() {
    IFileSourceFilter* source = nullptr;
    EXPECT_EQ(CoCreateInstance(kEsSourceClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSourceFilter,
                               reinterpret_cast<void**>(&source)),
              S_OK);
    return source;
  }

  // The order of these members matters: dir_ is taken from temp_ and registry_ is built from dir_.
  // Destruction runs backwards, so the library object goes first and the directory last.
  krvn::testing::TempDir temp_{"krvn-source"};
  const std::string dir_ = temp_.path();
  krvn::testing::TempRegistry registry_{dir_};
  krvn::com::testing::ServerLibrary server_;
};

// Registers, checks each kind of entry, then unregisters and checks that the entries are gone
// while a foreign one is intact.
TEST_F(KrvSourceTest, RegistersItsExtensionsAndCheckBytesAndRemovesOnlyItsOwn) {
  // Another program's source for an extension we do not read stays as it is.
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Media Type\\Extensions\\.ts", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  const std::wstring foreign = L"{E436EBB5-524F-11CE-9F53-0020AF0BA770}";
  // The size is in bytes and counts the terminator, as REG_SZ data requires.
  RegSetValueExW(other, L"Source Filter", 0, REG_SZ, reinterpret_cast<const BYTE*>(foreign.c_str()),
                 static_cast<DWORD>((foreign.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(other);

  ASSERT_EQ(server_.Register(), S_OK);
  for (const wchar_t* ext : {L".m2v", L".mpv", L".m1v", L".h264", L".264"}) {
    EXPECT_EQ(ClassesValue(std::wstring(L"Media Type\\Extensions\\") + ext, L"Source Filter"),
              kClsid)
        << ext;
  }
  EXPECT_EQ(ClassesValue(L"Media Type\\Extensions\\.vc1", L"Source Filter"), L"(absent)");
  const std::wstring mpeg2 = std::wstring(kStream) + L"{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}";
  const std::wstring h264 = std::wstring(kStream) + L"{34363248-0000-0010-8000-00AA00389B71}";
  EXPECT_EQ(ClassesValue(mpeg2, L"Source Filter"), kClsid);
  // Offset 0, four bytes, no mask: the file must start with exactly 00 00 01 B3.
  EXPECT_EQ(ClassesValue(mpeg2, L"0"), L"0,4,,000001B3");
  EXPECT_EQ(ClassesValue(h264, L"Source Filter"), kClsid);
  // The mask byte 9F ignores the two nal_ref_idc bits, so a fifth byte of 09, 29, 49 or 69
  // matches: 69 & 9F = 09.
  EXPECT_EQ(ClassesValue(h264, L"0"), L"0,5,FFFFFFFF9F,0000000109");
  // The empty value name reads the key's default value, where COM looks for the library's path.
  EXPECT_EQ(ClassesValue(std::wstring(L"CLSID\\") + kClsid + L"\\InprocServer32", L""),
            Wide(KRVN_SOURCE_PATH));

  ASSERT_EQ(server_.Unregister(), S_OK);
  EXPECT_EQ(ClassesValue(L"Media Type\\Extensions\\.m2v", L"Source Filter"), L"(absent)");
  EXPECT_EQ(ClassesValue(h264, L"Source Filter"), L"(absent)");
  EXPECT_EQ(ClassesValue(std::wstring(L"CLSID\\") + kClsid, L""), L"(absent)");
  EXPECT_EQ(ClassesValue(L"Media Type\\Extensions\\.ts", L"Source Filter"), foreign);
}

// Goes through the refusals first and then loads a good file with the same filter, which shows
// that a failed Load does not use up the single one allowed.
TEST_F(KrvSourceTest, LoadOpensTheFileOnceAndGetCurFileNamesIt) {
  ASSERT_EQ(server_.Register(), S_OK);
  IFileSourceFilter* source = Create();
  ASSERT_NE(source, nullptr);
  LPOLESTR name = nullptr;
  EXPECT_EQ(source->GetCurFile(&name, nullptr), E_FAIL);
  EXPECT_EQ(source->Load(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(source->Load(Wide(dir_ + "/missing.m2v").c_str(), nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // This file exists and opens, but it is a container and no elementary stream, so it passes the
  // probe and is refused by the parser.
  EXPECT_EQ(source->Load(Wide(std::string(KRVN_SAMPLES) + "/h264-720p.mp4").c_str(), nullptr),
            VFW_E_UNSUPPORTED_STREAM);

  const std::wstring file = Wide(std::string(KRVN_SAMPLES) + "/mpeg2-480i-cc.m2v");
  ASSERT_EQ(source->Load(file.c_str(), nullptr), S_OK);
  AM_MEDIA_TYPE type = {};
  ASSERT_EQ(source->GetCurFile(&name, &type), S_OK);
  EXPECT_EQ(std::wstring(name), file);
  EXPECT_EQ(type.majortype, MEDIATYPE_Video);
  EXPECT_EQ(type.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
  EXPECT_EQ(type.formattype, FORMAT_MPEG2Video);
  CoTaskMemFree(name);
  // Frees only what the structure points to, as the structure itself is on the stack.
  // DeleteMediaType below also frees the structure, which the enumerator allocated.
  FreeMediaType(type);
  EXPECT_EQ(source->Load(file.c_str(), nullptr), E_UNEXPECTED);

  // The filter's pin offers the stream's type once loaded.
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(filter->FindPin(L"Output", &pin), S_OK);
  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(pin->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* offered = nullptr;
  // The count of fetched items may be null only because a single item is asked for.
  ASSERT_EQ(types->Next(1, &offered, nullptr), S_OK);
  EXPECT_EQ(offered->subtype, MEDIASUBTYPE_MPEG2_VIDEO);
  DeleteMediaType(offered);
  types->Release();
  pin->Release();
  filter->Release();
  // The last of the references taken here; they must all be gone before TearDown closes COM.
  source->Release();
}

}  // namespace
}  // namespace krvn::tools
