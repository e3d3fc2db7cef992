// The input pin's IKsPropertySet: a run of Set, Get and QuerySupported calls with property sets
// and ids mostly among those the pin serves, instance and property buffers of any length and
// content (or none), with the session paused or not. Buffers are exactly as long as the call
// says, so a read or write past one is caught.
//
// Properties: only the documented results come back; an unknown set is E_NOTIMPL; what
// QuerySupported reports can be done (Get into a DWORD, Set with a whole rate record); Get
// says it wrote no more than it was given; the playback speed a rate change leaves is a
// finite, non-negative number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <memory>

#include "emulator/control.h"
#include "filter/input/input_pin.h"
#include "fuzz/filter_instance.h"
#include "fuzz/fuzz_support.h"

namespace {

// A buffer of exactly the length a call gives; null when the call gives none.
struct CallBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  DWORD size = 0;

  void Make(FuzzedDataProvider& in) {
    const bool present = in.ConsumeIntegralInRange(0, 7) != 0;
    size = in.ConsumeIntegralInRange<DWORD>(0, 40);
    bytes.reset(present ? new uint8_t[size] : nullptr);
    for (DWORD i = 0; present && i < size; ++i) bytes[i] = in.ConsumeIntegral<uint8_t>();
  }
  void* data() { return bytes.get(); }
};

bool Documented(HRESULT hr) {
  return hr == S_OK || hr == S_FALSE || hr == E_NOTIMPL || hr == E_PROP_ID_UNSUPPORTED ||
         hr == E_POINTER || hr == E_INVALIDARG;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CHDDecFilter* filter = krvn::fuzz::Filter();
  CHDDecInputPin* pin = filter->InputPin();
  IKsPropertySet* props = pin;

  FuzzedDataProvider in(data, size);
  for (int call = 0; call < 16 && in.remaining_bytes() > 0; ++call) {
    GUID set = GUID_NULL;
    const int which = in.ConsumeIntegralInRange(0, 4);
    if (which <= 1) set = AM_KSPROPSETID_TSRateChange;
    if (which == 2) set = AM_KSPROPSETID_FrameStep;
    if (which == 3) in.ConsumeData(&set, sizeof(set));
    const bool known =
        IsEqualGUID(set, AM_KSPROPSETID_TSRateChange) || IsEqualGUID(set, AM_KSPROPSETID_FrameStep);
    const DWORD id =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 9) : in.ConsumeIntegral<DWORD>();
    filter->Session()->m_dwPaused = in.ConsumeBool() ? 1 : 0;
    CallBuffer instance, value;
    instance.Make(in);
    value.Make(in);
    DWORD returned = 0xFFFFFFFF;
    const bool ask_returned = in.ConsumeBool();

    HRESULT hr = S_OK;
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        hr = props->Set(set, id, instance.data(), instance.size, value.data(), value.size);
        break;
      case 1:
        hr = props->Get(set, id, instance.data(), instance.size, value.data(), value.size,
                        ask_returned ? &returned : nullptr);
        if (ask_returned && returned != 0xFFFFFFFF) KRVN_FUZZ_CHECK(returned <= value.size);
        break;
      default: {
        DWORD support = 0;
        hr = props->QuerySupported(set, id, ask_returned ? &support : nullptr);
        if (hr == S_OK && ask_returned) {
          // What is reported supported works with a proper buffer.
          if (support & KSPROPERTY_SUPPORT_GET) {
            DWORD out = 0, written = 0;
            const HRESULT got = props->Get(set, id, nullptr, 0, &out, sizeof(out), &written);
            KRVN_FUZZ_CHECK(got == S_OK || got == S_FALSE);
          }
          if (support & KSPROPERTY_SUPPORT_SET) {
            AM_SimpleRateChange change = {0, 10000};
            KRVN_FUZZ_CHECK(props->Set(set, id, nullptr, 0, &change, sizeof(change)) == S_OK);
          }
        }
        break;
      }
    }
    KRVN_FUZZ_CHECK(Documented(hr));
    if (!known) KRVN_FUZZ_CHECK(hr == E_NOTIMPL);
    const float speed = filter->Trick().PlaybackSpeed();
    KRVN_FUZZ_CHECK(std::isfinite(speed) && speed >= 0.0f);
  }
  filter->Session()->m_dwPaused = 0;
  krvn::emu::ClearJournal();  // the board's call journal would outgrow any input
  return 0;
}
