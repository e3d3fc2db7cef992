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
  ~CHDdecCCOutputPin() override;

  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override;
  // Pause from Stopped: a renderer that waits for a sample to finish pausing gets a packet of
  // empty caption pairs at once (Active), so that the graph can run before captions come.
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP EndOfStream() override;

 private:
  bool DownstreamPausing();
  static DWORD WINAPI CueThread(LPVOID pin);

  CHDDecFilter* const m_pOwner;
  IPin* m_pDownstream = nullptr;  // not referenced: the connection holds it
  // The thread that delivers the empty packet, from Active until it has ended (it ends when
  // the renderer lets the packet go: when it runs, stops or flushes). Application's thread.
  HANDLE m_hCue = nullptr;
};

// Adds one picture's caption triplets to the accumulator and sends a packet, stamped start to
// stop, each time twelve triplets have gathered. E_FAIL when no packet was completed.
HRESULT ReceiveCaptionBytes(CHDDecFilter* filter, const BYTE* bytes, ULONG byteCount,
                            REFERENCE_TIME start, REFERENCE_TIME stop);

#endif  // KRVN_FILTER_OUTPUT_CAPTION_PIN_H_
