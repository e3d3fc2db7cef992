#include "fuzz/filter_instance.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"

namespace krvn::fuzz {

CHDDecFilter* Filter() {
  static CHDDecFilter* const filter = [] {
    PrivateDir();  // the registry and the board directory first
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    CUnknown* object = CHDDecFilter::CreateInstance(nullptr, &hr);
    if (object == nullptr || FAILED(hr)) {
      std::fprintf(stderr, "krvn fuzz: the filter cannot be made (%08x)\n",
                   static_cast<unsigned>(hr));
      std::abort();
    }
    auto* made = static_cast<CHDDecFilter*>(object);
    made->AddRef();  // kept for the life of the process
    return made;
  }();
  return filter;
}

}  // namespace krvn::fuzz
