// Avc1Framer: turns H.264 as MP4 and Matroska splitters deliver it (MEDIASUBTYPE_AVC1: NAL
// units behind 1, 2 or 4-byte big-endian lengths, the parameter sets only in the MPEG2VIDEOINFO
// format block) into the start-code form the board reads.
//
// Configure runs at connection (application thread, filter lock held, not streaming); Frame and
// ResendParameterSets run under the filter's receive lock. The parameter sets go out ahead of the
// first sample after Configure and after every ResendParameterSets (a flush, a restart), because
// the board forgets them with the stream. The output buffer is sized at connection and grows
// only when a sample needs more than any before it: no allocation per sample.
#ifndef KRVN_FILTER_INPUT_AVC1_H_
#define KRVN_FILTER_INPUT_AVC1_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class Avc1Framer {
 public:
  enum class Result { kOk, kTruncated, kNoMemory };

  // Reads the parameter sets (each behind a 16-bit big-endian length) and the length size
  // (1, 2 or 4) of a format block's sequence header. False, with nothing changed, when the
  // header holds no complete parameter set, has bytes left over, or the size is unusable.
  bool Configure(const uint8_t* header, size_t size, uint32_t lengthSize);
  // Judges a format block's parameter sets and length size as Configure would, keeping nothing.
  static bool Usable(const uint8_t* header, size_t size, uint32_t lengthSize);

  void ResendParameterSets() { m_sendParameterSets = true; }

  // Converts one sample. On kOk, *out and *outSize give the start-code form (with the parameter
  // sets ahead of it when they are due), valid until the next call. On kTruncated (a length
  // that runs past the sample's end, or a partial length field) nothing past the sample is
  // read and nothing is given out; the parameter sets stay due.
  Result Frame(const uint8_t* sample, size_t size, const uint8_t** out, size_t* outSize);

  uint32_t LengthSize() const { return m_lengthSize; }
  size_t Capacity() const { return m_buffer.size(); }

 private:
  std::vector<uint8_t> m_parameterSets;  // start-code form
  std::vector<uint8_t> m_buffer;
  uint32_t m_lengthSize = 4;
  bool m_sendParameterSets = true;
};

#endif  // KRVN_FILTER_INPUT_AVC1_H_
