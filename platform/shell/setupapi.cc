/*
 * Takes a snapshot of the devices when SetupDiGetClassDevsW is called and answers the later calls
 * from it. PCI functions read from sysfs and root devices read from the registry both become
 * Device records holding ready-made REG_MULTI_SZ strings. The handle is the address of a
 * DeviceList and counts as valid while that address is in the live set. SetupDiEnumDeviceInfo
 * stores the device's index in the caller's data, the property call reads it back, and
 * SetupDiDestroyDeviceInfoList ends the handle and frees the list.
 */
#include "platform/shell/setupapi.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "platform/win32/strings.h"

namespace {

struct Device {
  std::wstring hardware_ids;    // REG_MULTI_SZ, final empty string included; empty if none
  std::wstring compatible_ids;  // likewise
};

struct DeviceList {
  std::vector<Device> devices;
};

// Guards the set of live lists, not their contents: Lookup lets go of it before returning, so a
// list must not be destroyed while another call is using it.
std::mutex g_lists_mutex;
std::set<DeviceList*>& LiveLists() {
  // Never freed, so the set stays usable during static destruction at exit.
  static auto* lists = new std::set<DeviceList*>();
  return *lists;
}

// The handle is only compared as an address, never dereferenced, so null, INVALID_HANDLE_VALUE or
// a destroyed list gives nullptr.
DeviceList* Lookup(HDEVINFO handle) {
  std::lock_guard lock(g_lists_mutex);
  auto* list = static_cast<DeviceList*>(handle);
  return LiveLists().count(list) ? list : nullptr;
}

// A sysfs id file holds "0x7e2d\n"; anything else makes the device unreadable.
bool ReadHex(const std::string& path, unsigned long max, unsigned long* value) {
  std::ifstream in(path);
  std::string text;
  // Reading a word drops the newline. The length limits allow "0x" and one to eight characters
  // after it, so the digits fit 32 bits.
  if (!in || !(in >> text) || text.size() < 3 || text.size() > 10 ||
      text.compare(0, 2, "0x") != 0) {
    return false;
  }
  char* end = nullptr;
  *value = std::strtoul(text.c_str() + 2, &end, 16);
  return end != nullptr && *end == '\0' && *value <= max;
}

// Pads with zeros to at least `digits` upper-case digits: Hex(0x1, 4) is "0001". A wider value is
// not cut; the limits passed to ReadHex keep the ids within their width.
std::wstring Hex(unsigned long value, int digits) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%0*lX", digits, value);
  return text;
}

// {"A", "BC"} becomes A, null, B, C, null, null. An empty item would read as the end of the list.
std::wstring MultiSz(const std::vector<std::wstring>& items) {
  std::wstring out;
  for (const auto& item : items) {
    out += item;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// The ids the platform's PCI bus driver reports, most specific first.
bool ReadDevice(const std::string& dir, Device* device) {
  unsigned long vendor, id, revision, sub_vendor, sub_device, cls;
  if (!ReadHex(dir + "/vendor", 0xFFFF, &vendor) || !ReadHex(dir + "/device", 0xFFFF, &id) ||
      !ReadHex(dir + "/revision", 0xFF, &revision) || !ReadHex(dir + "/class", 0xFFFFFF, &cls)) {
    return false;
  }
  // The subsystem files are optional: if either cannot be read both ids become 0, giving
  // SUBSYS_00000000 rather than half an id.
  if (!ReadHex(dir + "/subsystem_vendor", 0xFFFF, &sub_vendor) ||
      !ReadHex(dir + "/subsystem_device", 0xFFFF, &sub_device)) {
    sub_vendor = sub_device = 0;
  }
  const std::wstring ven = L"PCI\\VEN_" + Hex(vendor, 4);
  const std::wstring dev = ven + L"&DEV_" + Hex(id, 4);
  // The subsystem device comes before its vendor: device 0x0a33 of vendor 0x7e2d gives
  // SUBSYS_0A337E2D.
  const std::wstring subsys = dev + L"&SUBSYS_" + Hex(sub_device, 4) + Hex(sub_vendor, 4);
  const std::wstring rev = L"&REV_" + Hex(revision, 2);
  // The shift drops the lowest byte of the class: 0x048000 gives CC_048000 and the broader
  // CC_0480.
  const std::wstring cc6 = Hex(cls, 6), cc4 = Hex(cls >> 8, 4);
  device->hardware_ids =
      MultiSz({subsys + rev, subsys, dev + rev, dev + L"&CC_" + cc6, dev + L"&CC_" + cc4});
  device->compatible_ids = MultiSz({dev + rev, dev, ven + L"&CC_" + cc6, ven + L"&CC_" + cc4, ven,
                                    L"PCI\\CC_" + cc6, L"PCI\\CC_" + cc4});
  return true;
}

std::vector<Device> ScanPci() {
  const char* root = std::getenv("KRVN_SYSFS_ROOT");
  const std::string base =
      std::string(root != nullptr && *root != '\0' ? root : "/sys") + "/bus/pci/devices";
  std::vector<std::string> names;
  // A directory that cannot be opened counts as a bus without devices, not as an error.
  if (DIR* dir = ::opendir(base.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());  // bus order, stable from one list to the next
  std::vector<Device> devices;
  for (const auto& name : names) {
    Device device;
    if (ReadDevice(base + "/" + name, &device)) devices.push_back(std::move(device));
  }
  return devices;
}

// A REG_MULTI_SZ value as the setup service hands it out, or empty when there is none.
std::wstring MultiSzValue(HKEY key, LPCWSTR name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ || size < sizeof(WCHAR)) {
    return {};
  }
  std::wstring value(size / sizeof(WCHAR), L'\0');
  // The size may have changed since the first query: growth makes this call fail and gives an
  // empty result, and shrinkage is cut off by the resize below.
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  value.resize(size / sizeof(WCHAR));
  // The registry does not enforce the closing nulls, so they are added here: a bare "A" becomes A,
  // null, null. The size test comes first to keep both indexes in range.
  while (value.size() < 2 || value[value.size() - 1] != L'\0' || value[value.size() - 2] != L'\0') {
    value += L'\0';
  }
  return value;
}

// The subkey names of `key`, in the registry's order.
std::vector<std::wstring> Subkeys(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    // In and out: the buffer's room on entry, the name's length without its null on return, so it
    // is set anew each round. Key names have at most 255 characters.
    DWORD chars = 256;
    if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      // Any failure ends the list, not just running out of subkeys; the names found so far are
      // returned.
      return names;
    }
    names.emplace_back(name, chars);
  }
}

// Root-enumerated devices, which the platform keeps in the machine's registry under
// Enum\ROOT\<device>\<instance>: software devices and devices installed by hand, whose ids are
// whatever their installer wrote, in any case.
std::vector<Device> ScanRoot() {
  std::vector<Device> devices;
  HKEY root;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\ROOT", 0, KEY_READ,
                    &root) != ERROR_SUCCESS) {
    return devices;
  }
  for (const auto& name : Subkeys(root)) {
    HKEY device;
    if (RegOpenKeyExW(root, name.c_str(), 0, KEY_READ, &device) != ERROR_SUCCESS) continue;
    for (const auto& instance_name : Subkeys(device)) {
      HKEY instance;
      if (RegOpenKeyExW(device, instance_name.c_str(), 0, KEY_READ, &instance) != ERROR_SUCCESS) {
        continue;
      }
      Device found{MultiSzValue(instance, L"HardwareID"), MultiSzValue(instance, L"CompatibleIDs")};
      // One of the two properties is enough to keep the instance; asking for the other then fails
      // with ERROR_INVALID_DATA.
      if (!found.hardware_ids.empty() || !found.compatible_ids.empty()) {
        devices.push_back(std::move(found));
      }
      RegCloseKey(instance);
    }
    RegCloseKey(device);
  }
  RegCloseKey(root);
  return devices;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND, DWORD flags) {
  if (class_guid == nullptr && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto list = std::make_unique<DeviceList>();
  const bool pci = enumerator == nullptr || krvn::win32::EqualsIgnoreCase(enumerator, L"PCI");
  const bool root = enumerator == nullptr || krvn::win32::EqualsIgnoreCase(enumerator, L"ROOT");
  // The class GUID is not looked at once DIGCF_ALLCLASSES is set, and DIGCF_PRESENT changes
  // nothing.
  if (flags & DIGCF_ALLCLASSES) {
    if (pci) list->devices = ScanPci();
    if (root) {
      for (auto& device : ScanRoot()) list->devices.push_back(std::move(device));
    }
  }
  // Taken after the scan, so reading files and registry does not hold up other callers. The list
  // is released only once it is in the set; if the insertion throws, it is still freed.
  std::lock_guard lock(g_lists_mutex);
  LiveLists().insert(list.get());
  SetLastError(ERROR_SUCCESS);
  return list.release();
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
  DeviceList* list = Lookup(handle);
  if (list == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (index >= list->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
  data->ClassGuid = GUID_NULL;
  data->DevInst = index + 1;
  // The link to the device for SetupDiGetDeviceRegistryPropertyW; callers must leave it unchanged.
  data->Reserved = index;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA data,
                                              DWORD property, PDWORD value_type, PBYTE buffer,
                                              DWORD size, PDWORD required_size) {
  DeviceList* list = Lookup(handle);
  if (list == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Only the range of the index is checked, so data must come from the same list.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
      data->Reserved >= list->devices.size() || (buffer == nullptr && size != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const Device& device = list->devices[data->Reserved];
  const std::wstring* value;
  if (property == SPDRP_COMPATIBLEIDS) {
    value = &device.compatible_ids;
  } else if (property == SPDRP_HARDWAREID) {
    value = &device.hardware_ids;
  } else {
    return Fail(ERROR_INVALID_DATA);
  }
  if (value->empty()) return Fail(ERROR_INVALID_DATA);  // the device has no such property
  const DWORD bytes = static_cast<DWORD>(value->size() * sizeof(WCHAR));
  // Set before the size check, so a call with a null buffer and size 0 fails but learns how many
  // bytes to allocate, closing nulls included.
  if (required_size != nullptr) *required_size = bytes;
  if (value_type != nullptr) *value_type = REG_MULTI_SZ;
  if (size < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, value->data(), bytes);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  std::lock_guard lock(g_lists_mutex);
  auto* list = static_cast<DeviceList*>(handle);
  // Erasing first makes a second destroy fail with ERROR_INVALID_HANDLE instead of deleting twice.
  if (!LiveLists().erase(list)) return Fail(ERROR_INVALID_HANDLE);
  delete list;
  return TRUE;
}
