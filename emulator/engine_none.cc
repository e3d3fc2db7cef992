// Builds without a decode library: no engine, the board delivers scripted pictures only.
#include "emulator/engine.h"

namespace krvn::emu {
std::unique_ptr<DecodeEngine> CreateEngine(uint32_t, uint32_t) { return nullptr; }
}  // namespace krvn::emu
