// Device installation services: the list of present devices and their registry properties.
//
// The devices are the PCI functions under $KRVN_SYSFS_ROOT/bus/pci/devices (default /sys):
// each directory's vendor, device, revision, subsystem_vendor, subsystem_device and class files
// give the ids, in the form the platform builds them ("PCI\VEN_7E2D&DEV_0A33&REV_01" first in
// the compatible-id list); then the root-enumerated devices that the registry keeps under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\ROOT\<device>\<instance>, with the
// REG_MULTI_SZ values "HardwareID" and "CompatibleIDs" as written there. A list is a snapshot
// taken when it is made. Any thread may call; one list is used by one thread at a time.
#ifndef KRVN_PLATFORM_SHELL_SETUPAPI_H_
#define KRVN_PLATFORM_SHELL_SETUPAPI_H_

#include "platform/com/com.h"
#include "platform/win32/user.h"

typedef PVOID HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002

// Without DIGCF_ALLCLASSES a class is required, and no device here carries one: the list is
// then empty. An enumerator other than "PCI" or "ROOT" also gives an empty list. A property the
// device lacks fails with ERROR_INVALID_DATA.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND parent,
                                     DWORD flags);
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA data);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO list, PSP_DEVINFO_DATA data, DWORD property,
                                              PDWORD value_type, PBYTE buffer, DWORD size,
                                              PDWORD required_size);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO list);

#endif  // KRVN_PLATFORM_SHELL_SETUPAPI_H_
