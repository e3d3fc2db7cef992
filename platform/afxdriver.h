// Driving the MFC subset's windows from the program itself (platform/mfc/driver.h): the
// templates it registers, the backend that shows or hides its windows, and clicks and timers.
#ifndef KRVN_PLATFORM_AFXDRIVER_H_
#define KRVN_PLATFORM_AFXDRIVER_H_

#include "platform/mfc/driver.h"

#endif  // KRVN_PLATFORM_AFXDRIVER_H_
