// Targets without windows of their own: every window is the model's.
#include "platform/mfc/window_system.h"

namespace krvn::mfc {

WindowSystem& NativeWindows() { return ModelWindows(); }

}  // namespace krvn::mfc
