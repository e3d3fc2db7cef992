// CKrvnDecoderPage: the decoder's property page (IPropertyPage), the window of
// DecoderPageModel. Windows builds only: the Linux build tests the model on its own.
//
// A property frame (a player's "Properties", OleCreatePropertyFrame) calls it on its own
// thread: SetPageSite, SetObjects, GetPageInfo, then Activate and Show when the page is shown,
// and Apply for the frame's Apply and OK buttons. While shown, the page refreshes the status
// every 500 ms from the filter's IKrvnDecoderStatus, which never waits on the streaming
// threads.
#ifndef KRVN_FILTER_PROPERTYPAGE_PAGE_H_
#define KRVN_FILTER_PROPERTYPAGE_PAGE_H_

#include <ocidl.h>
#include <olectl.h>

#include "filter/propertypage/page_model.h"
#include "platform/dshow.h"

class CKrvnDecoderPage : public CUnknown, public IPropertyPage {
 public:
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* result);
  ~CKrvnDecoderPage() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
  STDMETHODIMP Show(UINT command) override;
  STDMETHODIMP Move(LPCRECT rect) override;
  STDMETHODIMP IsPageDirty() override;
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR helpDir) override;
  STDMETHODIMP TranslateAccelerator(MSG* msg) override;

 private:
  explicit CKrvnDecoderPage(LPUNKNOWN outer);

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void OnCommand(int control, int code);
  void ShowStatus();
  void ShowSettings();
  void SetDirty(bool wasDirty);
  void WatchFrame(HWND parent);
  void UnwatchFrame();

  HWND m_hwnd = nullptr;
  IPropertyPageSite* m_pSite = nullptr;
  IKrvnDecoderStatus* m_pStatus = nullptr;
  krvn::page::DecoderPageModel m_model;
  bool m_bFilling = false;  // set while the page fills its controls: their notices are not edits
  // A frame built on a property sheet hands its Apply button to the sheet's page window, our
  // parent, as PSN_APPLY; the page listens there for it.
  HWND m_hwndFrame = nullptr;
  WNDPROC m_frameProc = nullptr;
};

#endif  // KRVN_FILTER_PROPERTYPAGE_PAGE_H_
