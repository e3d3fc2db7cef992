// Byte streams: ISequentialStream and IStream, as SHCreateStreamOnFileW hands them out and the
// XML reader consumes them.
#ifndef KRVN_PLATFORM_SHELL_OBJIDL_H_
#define KRVN_PLATFORM_SHELL_OBJIDL_H_

#include "platform/com/com.h"

// Declares the COM stream contract: the interface ids, the record that Stat fills, the mode and
// error constants, and the abstract interfaces. IStream derives from ISequentialStream, so one
// object serves plain reads and writes as well as seeking and sizing. Nothing is implemented here;
// a concrete stream must override every method, those of IUnknown included.
DEFINE_GUID(IID_ISequentialStream, 0x0c733a30, 0x2a1c, 0x11ce, 0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44,
            0x77, 0x3d);
DEFINE_GUID(IID_IStream, 0x0000000c, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// The halves overlay QuadPart: on a little-endian target 0x100000002 reads as HighPart 1 and
// LowPart 2. They are reached through u.
typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER;

typedef struct tagSTATSTG {
  // Allocated by the stream and freed by the caller with CoTaskMemFree; STATFLAG_NONAME asks Stat
  // to leave it out.
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
} STATSTG;

#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#define STGM_SHARE_DENY_WRITE 0x00000020L
#define STGM_CREATE 0x00001000L
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STATFLAG_NONAME 1
#define STGTY_STREAM 2
#define STG_E_INVALIDFUNCTION _HRESULT_TYPEDEF_(0x80030001L)
#define STG_E_FILENOTFOUND _HRESULT_TYPEDEF_(0x80030002L)
#define STG_E_ACCESSDENIED _HRESULT_TYPEDEF_(0x80030005L)
#define STG_E_INVALIDPOINTER _HRESULT_TYPEDEF_(0x80030009L)

// Declaration order fixes the vtable layout, so methods must not be reordered.
interface ISequentialStream : public IUnknown {
  STDMETHOD(Read)(void* data, ULONG size, ULONG* read) = 0;
  STDMETHOD(Write)(const void* data, ULONG size, ULONG* written) = 0;
};

interface IStream : public ISequentialStream {
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
  STDMETHOD(SetSize)(ULARGE_INTEGER size) = 0;
  STDMETHOD(CopyTo)
  (IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
  STDMETHOD(Commit)(DWORD flags) = 0;
  STDMETHOD(Revert)() = 0;
  STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) = 0;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) = 0;
  STDMETHOD(Stat)(STATSTG* stat, DWORD flags) = 0;
  STDMETHOD(Clone)(IStream** clone) = 0;
};

#endif  // KRVN_PLATFORM_SHELL_OBJIDL_H_
