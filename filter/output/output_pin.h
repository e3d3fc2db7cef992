// CHDdecOutputPin: the filter's video output pin "OutputPin".
//
// Connection calls come from the application's thread with the filter lock held. The output
// thread takes samples (GetDeliveryBuffer), delivers them (through CHDDecFilter::Receive),
// forwards end of stream (EndOfStream) and reconnects downstream on a format change
// (ChangeOutputFormat, which takes the filter lock). Notify arrives on the renderer's thread.
#ifndef KRVN_FILTER_OUTPUT_OUTPUT_PIN_H_
#define KRVN_FILTER_OUTPUT_OUTPUT_PIN_H_

#include "filter/core/filter.h"
#include "platform/dshow.h"

class CHDdecOutputPin : public CBaseOutputPin {
 public:
  CHDdecOutputPin(CHDDecFilter* filter, HRESULT* phr);
  ~CHDdecOutputPin() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT SetMediaType(const CMediaType* type) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT DecideAllocator(IMemInputPin* inputPin, IMemAllocator** allocator) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override;

  HRESULT BreakConnect() override;
  // Attaches a type that downstream accepted but could not reconnect with to the sample.
  HRESULT Deliver(IMediaSample* sample) override;

  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP Notify(IBaseFilter* sender, Quality quality) override;

  // Rebuilds the output type from the decoder's new picture format and reconnects downstream.
  HRESULT ChangeOutputFormat(PictureInfo* info);

 private:
  bool BuildOutputType(double rate, CMediaType* type);
  HRESULT Reconnect(IPin* connected, const CMediaType& type, HRESULT* accepted);
  bool ConnectedForFrames() const;

  CHDDecFilter* const m_pOwner;
  IPin* m_pDownstream = nullptr;    // not referenced: the connection holds it
  IUnknown* m_pPosition = nullptr;  // seeking pass-through, aggregated by this pin
  // A new type that goes downstream with the next delivered sample: output thread only (the
  // format change and the delivery), cleared when the connection breaks.
  CMediaType m_typeForNextSample;
  bool m_bTypeForNextSample = false;
};

// The format-change entry point the output thread calls.
HRESULT ChangeOutputFormat(CHDDecFilter* filter, PictureInfo* info);

#endif  // KRVN_FILTER_OUTPUT_OUTPUT_PIN_H_
