// The in-process server of a filter library: its factory templates, class factory, the
// entry points DllGetClassObject and DllCanUnloadNow (and DllMain on Windows), and the
// registration helpers behind DllRegisterServer and DllUnregisterServer.
//
// A filter library defines g_Templates and g_cTemplates, and its own DllRegisterServer and
// DllUnregisterServer that call AMovieDllRegisterServer2(TRUE / FALSE). The entry points come
// from this library (server.cc): on Windows the library's export list pulls them in; on other
// hosts linking krvn_dshow_base does.
#ifndef KRVN_PLATFORM_DSHOW_SERVER_H_
#define KRVN_PLATFORM_DSHOW_SERVER_H_

#include "platform/dshow/base_filter.h"

typedef CUnknown*(WINAPI* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
typedef void(WINAPI* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

// One creatable class of the library. An aggregate, so that g_Templates is a plain table.
class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// CClassFactory: the class object of one template, handed out by DllGetClassObject.
// CreateInstance runs the template's creation function (any thread); an object whose
// construction reported a failure is deleted and the failure returned. LockServer counts
// server locks for DllCanUnloadNow.
class CClassFactory : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* pTemplate);

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

  static BOOL IsLocked() { return m_cLocked.load() > 0; }

 private:
  const CFactoryTemplate* const m_pTemplate;
  std::atomic<LONG> m_cRef{0};
  static std::atomic<LONG> m_cLocked;
};

// Registers (TRUE) or unregisters (FALSE) every template of g_Templates: the COM keys under
// HKEY_CLASSES_ROOT\CLSID and, for templates with setup data, the filter with the filter
// mapper. Returns the last result.
HRESULT WINAPI AMovieDllRegisterServer2(BOOL bRegister);

// Registers or unregisters one filter's setup data with the given mapper; a filter that is not
// registered counts as unregistered.
HRESULT WINAPI AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* psetupdata,
                                          IFilterMapper2* pIFM2, BOOL bRegister);

// The same, creating the filter mapper for the call.
HRESULT WINAPI AMovieSetupRegisterFilterWithMapper(const AMOVIESETUP_FILTER* psetupdata,
                                                   BOOL bRegister);

// Creates the platform's seeking pass-through object (CLSID_SeekingPassThru), aggregated by
// pAgg, bound to pPin: the input pin whose upstream pin answers the seeking calls.
// bRenderer tells whether the owner renders (then it reports positions itself).
STDAPI CreatePosPassThru(LPUNKNOWN pAgg, BOOL bRenderer, IPin* pPin, IUnknown** ppPassThru);

#endif  // KRVN_PLATFORM_DSHOW_SERVER_H_
