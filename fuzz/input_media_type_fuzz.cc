// The input pin's connection: an arbitrary media type (major type, subtype and format type
// mostly among those the pin knows, format block of any length and content) goes through
// CheckMediaType and, where accepted, SetMediaType, as the pin's connection does; the video
// output pin then proposes its types from what was taken. The format block is exactly as long
// as the type says, so a read past it is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "emulator/control.h"
#include "filter/input/input_pin.h"
#include "filter/input/stream_limits.h"
#include "filter/output/output_pin.h"
#include "fuzz/filter_instance.h"
#include "fuzz/fuzz_support.h"

namespace {

GUID PickGuid(FuzzedDataProvider& in, const GUID* const* known, size_t count) {
  const size_t pick = in.ConsumeIntegralInRange<size_t>(0, count);
  if (pick < count) return *known[pick];
  GUID made{};
  in.ConsumeData(&made, sizeof(made));
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const GUID* const kMajors[] = {&MEDIATYPE_Video, &MEDIATYPE_Video, &MEDIATYPE_Video,
                                        &MEDIATYPE_Stream};
  static const GUID* const kSubtypes[] = {
      &MEDIASUBTYPE_KrvnH264A, &MEDIASUBTYPE_MPEG2_VIDEO, &MEDIASUBTYPE_MPEG1Video,
      &MEDIASUBTYPE_WVC1,      &MEDIASUBTYPE_H264,        &MEDIASUBTYPE_KrvnH264B,
      &MEDIASUBTYPE_AVC1,      &MEDIASUBTYPE_KrvnVC1,     &MEDIASUBTYPE_NV12};
  static const GUID* const kFormats[] = {&FORMAT_VideoInfo2, &FORMAT_MPEGVideo, &FORMAT_MPEG2Video,
                                         &FORMAT_VideoInfo, &GUID_NULL};
  CHDDecFilter* filter = krvn::fuzz::Filter();
  CHDDecInputPin* pin = filter->InputPin();

  FuzzedDataProvider in(data, size);
  CMediaType type;
  type.majortype = PickGuid(in, kMajors, std::size(kMajors));
  type.subtype = PickGuid(in, kSubtypes, std::size(kSubtypes));
  type.formattype = PickGuid(in, kFormats, std::size(kFormats));
  // Now and then an upstream filter names a block length but hands no block.
  const bool no_block = in.ConsumeIntegralInRange(0, 15) == 0;
  const ULONG claimed = in.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> block = in.ConsumeRemainingBytes<uint8_t>();
  if (no_block) {
    type.pbFormat = nullptr;
    type.cbFormat = claimed;
  } else if (!block.empty()) {
    KRVN_FUZZ_CHECK(type.SetFormat(block.data(), static_cast<ULONG>(block.size())));
  }

  const HRESULT checked = pin->CheckMediaType(&type);
  KRVN_FUZZ_CHECK(checked == S_OK || checked == E_INVALIDARG || checked == VFW_E_TYPE_NOT_ACCEPTED);
  if (checked == S_OK) {
    KRVN_FUZZ_CHECK(CHDDecInputPin::AlgorithmForSubtype(type.subtype) >= 0);
    const HRESULT set = pin->SetMediaType(&type);
    KRVN_FUZZ_CHECK(set == S_OK || set == E_INVALIDARG);
    if (set == S_OK) {
      // What the pin took is what the board decodes.
      KRVN_FUZZ_CHECK(filter->Format().OutputWidth() <= static_cast<LONG>(kBoardMaxWidth));
      KRVN_FUZZ_CHECK(filter->Format().OutputHeight() <= static_cast<LONG>(kBoardMaxHeight));
      for (int position = 0; position < 5; ++position) {
        CMediaType proposal;
        const HRESULT got = filter->OutputPin()->GetMediaType(position, &proposal);
        KRVN_FUZZ_CHECK(got == S_OK || got == VFW_S_NO_MORE_ITEMS);
        if (got == S_OK && proposal.cbFormat >= sizeof(VIDEOINFOHEADER2))
          filter->OutputPin()->CheckMediaType(&proposal);
      }
    }
  }
  if (no_block) type.cbFormat = 0;  // nothing for the type to free
  krvn::emu::ClearJournal();        // the board's call journal would outgrow any input
  return 0;
}
