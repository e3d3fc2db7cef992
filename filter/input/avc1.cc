#include "filter/input/avc1.h"

#include <cstring>
#include <new>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// Room at connection for a typical high-definition access unit; larger ones grow the buffer.
constexpr size_t kInitialCapacity = 512 * 1024;

// Walks the parameter sets of a sequence header; calls take(data, length) for each. False when
// the header is empty, a length is zero or runs past the end.
template <typename Take>
bool WalkParameterSets(const uint8_t* header, size_t size, Take take) {
  if (header == nullptr || size == 0) return false;
  size_t at = 0;
  while (at < size) {
    if (size - at < 2) return false;
    const size_t length = size_t{header[at]} << 8 | header[at + 1];
    at += 2;
    if (length == 0 || length > size - at) return false;
    take(header + at, length);
    at += length;
  }
  return true;
}

}  // namespace

bool Avc1Framer::Usable(const uint8_t* header, size_t size, uint32_t lengthSize) {
  if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return false;
  return WalkParameterSets(header, size, [](const uint8_t*, size_t) {});
}

bool Avc1Framer::Configure(const uint8_t* header, size_t size, uint32_t lengthSize) {
  if (!Usable(header, size, lengthSize)) return false;
  try {
    std::vector<uint8_t> sets;
    sets.reserve(size + size / 2 * 2);
    WalkParameterSets(header, size, [&](const uint8_t* data, size_t length) {
      sets.insert(sets.end(), kStartCode, kStartCode + 4);
      sets.insert(sets.end(), data, data + length);
    });
    if (m_buffer.size() < kInitialCapacity + sets.size())
      m_buffer.resize(kInitialCapacity + sets.size());
    m_parameterSets = std::move(sets);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_lengthSize = lengthSize;
  m_sendParameterSets = true;
  return true;
}

Avc1Framer::Result Avc1Framer::Frame(const uint8_t* sample, size_t size, const uint8_t** out,
                                     size_t* outSize) {
  // First pass: every length lies inside the sample; the size of the start-code form.
  size_t needed = m_sendParameterSets ? m_parameterSets.size() : 0;
  for (size_t at = 0; at < size;) {
    if (size - at < m_lengthSize) return Result::kTruncated;
    size_t length = 0;
    for (uint32_t i = 0; i < m_lengthSize; ++i) length = length << 8 | sample[at + i];
    at += m_lengthSize;
    if (length > size - at) return Result::kTruncated;
    if (length > 0) needed += sizeof(kStartCode) + length;
    at += length;
  }
  if (needed > m_buffer.size()) {
    try {
      m_buffer.resize(needed > m_buffer.size() * 2 ? needed : m_buffer.size() * 2);
    } catch (const std::bad_alloc&) {
      return Result::kNoMemory;
    }
  }
  // Second pass: the parameter sets when due, then each unit behind a start code.
  uint8_t* write = m_buffer.data();
  if (m_sendParameterSets) {
    std::memcpy(write, m_parameterSets.data(), m_parameterSets.size());
    write += m_parameterSets.size();
  }
  for (size_t at = 0; at < size;) {
    size_t length = 0;
    for (uint32_t i = 0; i < m_lengthSize; ++i) length = length << 8 | sample[at + i];
    at += m_lengthSize;
    if (length == 0) continue;
    std::memcpy(write, kStartCode, sizeof(kStartCode));
    std::memcpy(write + sizeof(kStartCode), sample + at, length);
    write += sizeof(kStartCode) + length;
    at += length;
  }
  m_sendParameterSets = false;
  *out = m_buffer.data();
  *outSize = needed;
  return Result::kOk;
}
