// The device interface declarations as the emulator compiles them. The statistics record is
// 132 bytes with its 64-bit counter at offset 16, so it needs 4-byte packing on targets that
// align 64-bit members to 8; the other records have the same layout either way.
#ifndef KRVN_EMULATOR_DIL_H_
#define KRVN_EMULATOR_DIL_H_

#pragma pack(push, 4)
#include "devicelib/krvDIL.h"
#pragma pack(pop)

#endif  // KRVN_EMULATOR_DIL_H_
