// COM for hosts without Windows: GUIDs and their text form, IUnknown and IClassFactory, task
// memory, apartments, and CoCreateInstance.
//
// CoCreateInstance first asks the class objects registered in this process with
// CoRegisterClassObject (the media run time's own classes), then the registry:
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 names a shared library, which is loaded once and
// asked through its DllGetClassObject. CoFreeUnusedLibraries unloads every such library whose
// DllCanUnloadNow answers S_OK.
#ifndef KRVN_PLATFORM_COM_COM_H_
#define KRVN_PLATFORM_COM_COM_H_

#include <string.h>

#include "platform/win32/win32.h"

// The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding between them, which is what lets
// IsEqualGUID compare raw memory. The first three are in host byte order.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;

// These are all names for one type. A single operator== serves them, but the compiler will not
// notice a CLSID passed where an IID is expected, and functions cannot be overloaded on the
// difference.
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID* LPCGUID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualIID(a, b) IsEqualGUID((a), (b))
#define IsEqualCLSID(a, b) IsEqualGUID((a), (b))
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// Every GUID is defined where it is declared; a program needs no INITGUID translation unit.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
#define CLSID_NULL GUID_NULL
#define IID_NULL GUID_NULL

// A plain macro, so any later use of the word interface as an identifier is replaced too.
#define interface struct
#define PURE = 0
// STDMETHOD declares a virtual method and is closed with PURE or = 0. STDMETHODIMP leaves out
// virtual and suits the implementing side, where override can follow.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// C linkage keeps the exported name unmangled, which the dlsym lookup of "DllGetClassObject"
// relies on.
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define DECLARE_INTERFACE(iface) interface iface
#define DECLARE_INTERFACE_(iface, base) interface iface : public base

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// The order of the virtual methods is the binary contract between separately built libraries, so
// methods must not be reordered or inserted. The destructor is protected and not virtual: deleting
// through an interface pointer does not compile, and no extra slot enters the table. Objects end
// through Release instead.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

// Its two methods follow the three inherited ones in the table. A non-null outer asks for
// aggregation, which a class may refuse.
struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
typedef IClassFactory* LPCLASSFACTORY;

struct IPersist : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* class_id) = 0;

 protected:
  ~IPersist() = default;
};

// Each context is one bit, so they combine freely: CLSCTX_SERVER is 0x15 and CLSCTX_ALL is 0x17.
// CoGetClassObject opens a library only when one of the two in-process bits is set.
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL \
  (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Multithreaded is the absence of the 0x2 bit, so it cannot be tested for with a mask.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2

// The address from dlsym is cast to these types unchecked, so they have to match the exports
// declared below in both signature and calling convention.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

// What an in-process server exports.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* object);
// S_OK permits the library to be closed at once, so a server must answer S_FALSE while any of its
// objects or locks remain.
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();

// Each call that returns S_OK or S_FALSE is paired with one CoUninitialize on the same thread.
HRESULT WINAPI CoInitialize(LPVOID reserved);
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init);
void WINAPI CoUninitialize();
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD cls_context, REFIID riid,
                                LPVOID* object);
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD cls_context, LPVOID server_info, REFIID riid,
                                LPVOID* object);
// The cookie is the only handle for undoing the registration, so the caller has to keep it for
// CoRevokeClassObject.
HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN class_object, DWORD cls_context,
                                     DWORD flags, LPDWORD cookie);
HRESULT WINAPI CoRevokeClassObject(DWORD cookie);
void WINAPI CoFreeUnusedLibraries();

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
LPVOID WINAPI CoTaskMemRealloc(LPVOID memory, SIZE_T size);
void WINAPI CoTaskMemFree(LPVOID memory);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 38 characters and the terminator.
int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int max_chars);
// The text is allocated with CoTaskMemAlloc, and the caller frees it with CoTaskMemFree. The same
// goes for StringFromIID.
HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT WINAPI StringFromIID(REFIID iid, LPOLESTR* text);
HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid);

#endif  // KRVN_PLATFORM_COM_COM_H_
