// The thread-safety annotation macros live in sync/, below every layer, so that the emulated
// board (which does not use the platform) can carry them too.
#ifndef KRVN_PLATFORM_THREAD_ANNOTATIONS_H_
#define KRVN_PLATFORM_THREAD_ANNOTATIONS_H_

#include "sync/thread_annotations.h"

#endif  // KRVN_PLATFORM_THREAD_ANNOTATIONS_H_
