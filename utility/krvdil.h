// The device library's declarations as the library itself is built: its statistics record is
// 132 bytes with a 64-bit counter at offset 16, which needs 4-byte packing on targets that
// align 64-bit members to 8. Every file of the utility includes the library through here.
#ifndef KRVN_UTILITY_KRVDIL_H_
#define KRVN_UTILITY_KRVDIL_H_

#pragma pack(push, 4)
#include "devicelib/krvDIL.h"
#pragma pack(pop)

#endif  // KRVN_UTILITY_KRVDIL_H_
