// The graph run time for hosts without Windows: the filter graph, filter mapper, system clock
// and seeking pass-through classes, available to CoCreateInstance in every program that links
// krvn_dshow_runtime (they are registered as class objects when the library loads), and the
// read-out of the filter mapper's registrations for tools.
#ifndef KRVN_PLATFORM_DSHOW_RUNTIME_RUNTIME_H_
#define KRVN_PLATFORM_DSHOW_RUNTIME_RUNTIME_H_

#include "platform/dshow.h"
#include "platform/dshow/filter_data.h"  // the read-out: ReadRegisteredFilters

#endif  // KRVN_PLATFORM_DSHOW_RUNTIME_RUNTIME_H_
