// The decoder's status as its property page reads it: a private interface of the filter,
// IKrvnDecoderStatus, whose one method fills a snapshot of the board, the streams and the
// counters, and the counters themselves.
//
// The snapshot is taken on the caller's thread (the page's timer) from fields the streaming
// threads share without a lock: it takes neither the filter lock nor the receive lock, so a
// page that refreshes never holds up the input or the output path. Its fields are read one by
// one; a snapshot taken while a format changes may mix the two formats for one refresh.
#ifndef KRVN_FILTER_CORE_STATUS_H_
#define KRVN_FILTER_CORE_STATUS_H_

#include <atomic>

#include "platform/objbase.h"

// {0E5C9A61-4F27-4D8B-9A3E-71C2B5D48F10}
inline constexpr GUID IID_IKrvnDecoderStatus = {
    0x0E5C9A61, 0x4F27, 0x4D8B, {0x9A, 0x3E, 0x71, 0xC2, 0xB5, 0xD4, 0x8F, 0x10}};

// The decoder's property page, the one page the filter names in GetPages.
// {8C3F2A17-6B1E-4E59-B0D4-5A9E27C61B34}
inline constexpr GUID CLSID_KrvnDecoderPropertyPage = {
    0x8C3F2A17, 0x6B1E, 0x4E59, {0xB0, 0xD4, 0x5A, 0x9E, 0x27, 0xC6, 0x1B, 0x34}};

// The codec of the connected input stream.
enum : DWORD {
  kCodecNone = 0,  // the input pin is not connected
  kCodecH264 = 1,
  kCodecMpeg2 = 2,
  kCodecMpeg1 = 3,
  kCodecVC1 = 4,
};

constexpr int kStatusTextChars = 64;

struct KrvnDecoderStatus {
  DWORD cbSize;  // set by the caller: sizeof(KrvnDecoderStatus)
  // The board, as the diagnostics utility's Information page names it; empty when the board
  // did not answer.
  WCHAR szBoardName[kStatusTextChars];
  WCHAR szHardwareType[kStatusTextChars];
  WCHAR szFirmwareVersion[kStatusTextChars];
  WCHAR szDriverVersion[kStatusTextChars];
  // The input stream.
  DWORD dwCodec;  // kCodec...
  LONG lWidth;
  LONG lHeight;
  double dFrameRate;  // frames per second as the filter stamps pictures with it
  BOOL bInterlacedStream;
  // The output.
  BOOL bOutputConnected;
  DWORD dwOutputFormat;  // 0 NV12, 1 YV12, 2 YUY2, 3 UYVY
  LONG lOutputWidth;
  LONG lOutputHeight;
  BOOL bOneFieldPerSample;  // else a sample holds a whole (woven or progressive) frame
  BOOL bFieldWeave;
  // Counters since the filter was made.
  DWORD dwPicturesDelivered;
  DWORD dwRepeatsDropped;
  DWORD dwStaleDropped;
  DWORD dwLateSkips;  // pictures the board was asked to skip for a late renderer
  DWORD dwCaptionSamples;
};

struct IKrvnDecoderStatus : public IUnknown {
  // E_POINTER for a null record, E_INVALIDARG when cbSize is not the record's size.
  STDMETHOD(GetStatus)(KrvnDecoderStatus* status) = 0;
};

// The counters the status reports. Each is counted where its event happens (the output
// thread for all but the connection's codec, which the application's thread sets at
// connection) and read from any thread.
class DecoderCounters {
 public:
  void PictureDelivered() { Add(delivered_, 1); }
  void RepeatDropped() { Add(repeats_, 1); }
  void StaleDropped() { Add(stale_, 1); }
  void SkipsRequested(DWORD count) { Add(skips_, count); }
  void CaptionDelivered() { Add(captions_, 1); }
  void InputConnected(const GUID& subtype);

  DWORD Codec() const { return codec_.load(std::memory_order_relaxed); }
  void Read(KrvnDecoderStatus* status) const;

 private:
  static void Add(std::atomic<DWORD>& counter, DWORD n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  std::atomic<DWORD> codec_{kCodecNone};
  std::atomic<DWORD> delivered_{0};
  std::atomic<DWORD> repeats_{0};
  std::atomic<DWORD> stale_{0};
  std::atomic<DWORD> skips_{0};
  std::atomic<DWORD> captions_{0};
};

#endif  // KRVN_FILTER_CORE_STATUS_H_
