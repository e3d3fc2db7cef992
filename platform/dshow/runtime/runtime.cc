// Makes the run time's classes creatable with CoCreateInstance in every process that loads
// this library, as the platform's own run time is on Windows.
#include "platform/dshow/runtime/internal.h"

namespace krvn::dshow {

namespace {

CFactoryTemplate g_runtimeClasses[] = {
    {L"Filter Graph", &CLSID_FilterGraph, CreateFilterGraph, nullptr, nullptr},
    {L"Filter Mapper2", &CLSID_FilterMapper2, CreateFilterMapper, nullptr, nullptr},
    {L"System Clock", &CLSID_SystemClock, CreateSystemClock, nullptr, nullptr},
    {L"Seeking", &CLSID_SeekingPassThru, CreateSeekingPassThru, nullptr, nullptr},
    {L"Memory Allocator", &CLSID_MemoryAllocator, CMemAllocator::CreateInstance, nullptr, nullptr},
};

class Registration {
 public:
  Registration() {
    for (size_t i = 0; i < kCount; ++i) {
      auto* factory = new CClassFactory(&g_runtimeClasses[i]);
      factory->AddRef();
      CoRegisterClassObject(*g_runtimeClasses[i].m_ClsID, factory, CLSCTX_INPROC_SERVER,
                            REGCLS_MULTIPLEUSE, &m_cookies[i]);
      factory->Release();
    }
  }
  ~Registration() {
    for (size_t i = 0; i < kCount; ++i) CoRevokeClassObject(m_cookies[i]);
  }

 private:
  static constexpr size_t kCount = sizeof(g_runtimeClasses) / sizeof(g_runtimeClasses[0]);
  DWORD m_cookies[kCount] = {};
};

Registration g_registration;

}  // namespace

}  // namespace krvn::dshow
