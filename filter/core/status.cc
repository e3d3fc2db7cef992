// The filter's property page interfaces: ISpecifyPropertyPages names the page, and
// IKrvnDecoderStatus gives it a snapshot of the board, the streams and the counters.
#include "devicelib/board_names.h"
#include "filter/core/filter.h"
#include "filter/input/input_pin.h"
#include "filter/output/output_pin.h"

namespace {

using krvn::board::FormatVersion;

// The board's facts as the diagnostics utility reads them; a question the board does not
// answer leaves its text empty. The device library serialises its calls on one handle itself,
// so asking from the page's thread waits for the library, never for a lock of the filter.
void ReadBoardFacts(DtsDeviceHandle device, KrvnDecoderStatus* status) {
  // With no open device the four texts stay as GetStatus cleared them, and the page shows them
  // empty.
  if (device == 0) return;
  uint32_t id = 0, vendor = 0, revision = 0;
  // A return of 0 means success here and in the queries below. Each answer is tested on its own,
  // so one failing query blanks only its own text.
  if (DtsGetHwType(device, &id, &vendor, &revision) == 0)
    lstrcpynW(status->szBoardName, krvn::board::DecoderNameOf(id), kStatusTextChars);
  uint32_t subsystem = 0;
  // In PCI configuration space, offset 0x2C holds the subsystem vendor ID in the low word and the
  // subsystem ID in the high word, so one four-byte read gets both.
  if (DtsReadPciConfigSpace(device, 0x2C, &subsystem, 4) == 0)
    lstrcpynW(status->szHardwareType, krvn::board::BoardTypeOf(subsystem), kStatusTextChars);
  uint32_t stream = 0, decoder = 0, hardware = 0;
  if (DtsGetFWVersion(device, &stream, &decoder, &hardware, nullptr, 0) == 0)
    FormatVersion(stream | 0x02000000, status->szFirmwareVersion);
  uint32_t driver = 0, library = 0;
  if (DtsGetVersion(device, &driver, &library) == 0) FormatVersion(driver, status->szDriverVersion);
}

}  // namespace

void DecoderCounters::InputConnected(const GUID& subtype) {
  DWORD codec = kCodecNone;
  // MPEG-1 is recognised by its GUID before the switch, because a subtype that reaches it with
  // DTS_ALGO_H264_MPEG1 is reported as H.264.
  if (IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1Video)) {
    codec = kCodecMpeg1;
  } else {
    switch (CHDDecInputPin::AlgorithmForSubtype(subtype)) {
      case DTS_ALGO_H264_MPEG1:
        codec = kCodecH264;
        break;
      case DTS_ALGO_MPEG2:
        codec = kCodecMpeg2;
        break;
      case DTS_ALGO_VC1:
        codec = kCodecVC1;
        break;
      // An unknown subtype keeps kCodecNone, which the page cannot tell from an unconnected pin.
      default:
        break;
    }
  }
  codec_.store(codec, std::memory_order_relaxed);
}

// The loads are separate, so a picture counted between two of them may show in one total and not
// yet in another.
void DecoderCounters::Read(KrvnDecoderStatus* status) const {
  status->dwPicturesDelivered = delivered_.load(std::memory_order_relaxed);
  status->dwRepeatsDropped = repeats_.load(std::memory_order_relaxed);
  status->dwStaleDropped = stale_.load(std::memory_order_relaxed);
  status->dwLateSkips = skips_.load(std::memory_order_relaxed);
  status->dwCaptionSamples = captions_.load(std::memory_order_relaxed);
}

STDMETHODIMP CHDDecFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_ISpecifyPropertyPages))
    return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  // The cast selects the base whose method table matches the requested interface; handing out the
  // plain filter pointer would give the caller the wrong table.
  if (IsEqualGUID(riid, IID_IKrvnDecoderStatus))
    return GetInterface(static_cast<IKrvnDecoderStatus*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CHDDecFilter::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  // The count stays 0 until the array exists, so a failed allocation leaves a valid empty list. On
  // success the caller owns the array and frees it with CoTaskMemFree.
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (pages->pElems == nullptr) return E_OUTOFMEMORY;
  pages->cElems = 1;
  pages->pElems[0] = CLSID_KrvnDecoderPropertyPage;
  return S_OK;
}

STDMETHODIMP CHDDecFilter::GetStatus(KrvnDecoderStatus* status) {
  if (status == nullptr) return E_POINTER;
  // A caller with another layout of the record is refused before anything is written to it.
  if (status->cbSize != sizeof(KrvnDecoderStatus)) return E_INVALIDARG;
  *status = {};
  status->cbSize = sizeof(KrvnDecoderStatus);
  ReadBoardFacts(m_pSession != nullptr ? m_pSession->m_hDevice : 0, status);

  const bool inputConnected = m_pInputPin != nullptr && m_pInputPin->IsConnected();
  // The stored codec outlives a disconnection, so it counts only while the pin is connected.
  status->dwCodec = inputConnected ? m_counters.Codec() : kCodecNone;
  if (inputConnected) {
    status->lWidth = m_format.OutputWidth();
    status->lHeight = m_format.OutputHeight();
  }
  status->dFrameRate = m_dFrameRate;
  status->bInterlacedStream = m_format.InterlacedStream();

  status->bOutputConnected = m_pOutputPin != nullptr && m_pOutputPin->IsConnected();
  // Unconnected, these fields stay 0, and 0 is also the code for NV12: readers must check
  // bOutputConnected first.
  if (status->bOutputConnected) {
    status->dwOutputFormat = m_format.PixelFormat();
    status->lOutputWidth = m_format.OutputWidth();
    status->lOutputHeight = m_format.OutputHeight();
  }
  status->bOneFieldPerSample = OneFieldPerSample();
  status->bFieldWeave = m_format.FieldWeave();
  m_counters.Read(status);
  return S_OK;
}
