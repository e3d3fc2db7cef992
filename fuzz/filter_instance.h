// One decoder filter for the whole fuzzing process, made as the class factory makes it, on the
// emulated board in this process, with a registry and board directory of the process's own.
#ifndef KRVN_FUZZ_FILTER_INSTANCE_H_
#define KRVN_FUZZ_FILTER_INSTANCE_H_

#include "filter/core/filter.h"

namespace krvn::fuzz {

// The filter; made on the first call (the process stops when it cannot be made).
CHDDecFilter* Filter();

}  // namespace krvn::fuzz

#endif  // KRVN_FUZZ_FILTER_INSTANCE_H_
