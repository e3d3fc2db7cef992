// The DirectShow base classes: everything a filter library builds on.
#ifndef KRVN_PLATFORM_DSHOW_BASE_H_
#define KRVN_PLATFORM_DSHOW_BASE_H_

#include "platform/dshow/allocator.h"
#include "platform/dshow/base_filter.h"
#include "platform/dshow/base_object.h"
#include "platform/dshow/media_type.h"
#include "platform/dshow/server.h"

#endif  // KRVN_PLATFORM_DSHOW_BASE_H_
