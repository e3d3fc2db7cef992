// CHDdecCCOutputPin: the caption output pin "~Line 21", and the caption accumulator that turns
// each picture's caption triplets into 45-byte caption packets.
//
// Connection calls come from the application's thread with the filter lock held.
// ReceiveCaptionBytes and EndOfStream run on the output thread; the accumulator is emptied by
// the application's thread at BeginFlush, Stop and Pause from Stopped (under the filter's
// caption lock, which is never held while a packet goes downstream).
#ifndef KRVN_FILTER_OUTPUT_CAPTION_PIN_H_
#define KRVN_FILTER_OUTPUT_CAPTION_PIN_H_

#include "filter/core/filter.h"

constexpr LONG kCaptionSampleBytes = 45;

class CHDdecCCOutputPin : public CBaseOutputPin {
 public:
  CHDdecCCOutputPin(CHDDecFilter* filter, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override;
  STDMETHODIMP EndOfStream() override;

 private:
  CHDDecFilter* const m_pOwner;
  IPin* m_pDownstream = nullptr;  // not referenced: the connection holds it
};

// Adds one picture's caption triplets to the accumulator and sends a packet, stamped start to
// stop, each time twelve triplets have gathered. E_FAIL when no packet was completed.
HRESULT ReceiveCaptionBytes(CHDDecFilter* filter, const BYTE* bytes, ULONG byteCount,
                            REFERENCE_TIME start, REFERENCE_TIME stop);

#endif  // KRVN_FILTER_OUTPUT_CAPTION_PIN_H_
