#include "filter/input/stream_limits.h"

#include <cstring>

namespace {

// Where each accepted format block keeps the picture size and its sequence header.
struct BlockLayout {
  const GUID* format;
  size_t width_offset;
  size_t height_offset;
  size_t header_length_offset;  // 0: the block carries no sequence header
  size_t header_offset;
  size_t profile_offset;  // 0: no profile field
};
const BlockLayout kLayouts[] = {
    {&FORMAT_VideoInfo2, 76, 80, 0, 0, 0},
    // MPEG1VIDEOINFO: VIDEOINFOHEADER, start time code, header length, header bytes.
    {&FORMAT_MPEGVideo, 52, 56, 92, 96, 0},
    // MPEG2VIDEOINFO: VIDEOINFOHEADER2, start time code, header length, profile, level, flags,
    // header bytes.
    {&FORMAT_MPEG2Video, 76, 80, 116, 132, 120},
};

bool ReadLe32(const BYTE* block, size_t size, size_t offset, uint32_t* value) {
  if (offset > size || size - offset < 4) return false;
  memcpy(value, block + offset, 4);
  return true;
}

// Bits of a NAL unit's payload, most significant first, with the emulation prevention bytes
// (00 00 03) taken out. Reading past the end yields zeros and marks the reader failed.
class BitReader {
 public:
  BitReader(const BYTE* data, size_t size, bool unescape)
      : data_(data), size_(size), unescape_(unescape) {}

  uint32_t Bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 1) | Bit();
    return value;
  }
  // Exp-Golomb code, unsigned; longer codes than a 32-bit value are a damaged header.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + Bits(zeros);
  }
  bool Failed() const { return failed_; }

 private:
  uint32_t Bit() {
    if (bit_ == 0) {
      if (!NextByte()) {
        failed_ = true;
        return 0;
      }
      bit_ = 8;
    }
    --bit_;
    return (current_ >> bit_) & 1;
  }
  bool NextByte() {
    if (at_ >= size_) return false;
    if (unescape_ && zeros_ >= 2 && data_[at_] == 3) {
      zeros_ = 0;
      if (++at_ >= size_) return false;
    }
    current_ = data_[at_++];
    zeros_ = current_ == 0 ? zeros_ + 1 : 0;
    return true;
  }

  const BYTE* data_;
  size_t size_;
  bool unescape_;
  size_t at_ = 0;
  int bit_ = 0;
  uint32_t current_ = 0;
  int zeros_ = 0;
  bool failed_ = false;
};

bool HighProfile(uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// A sequence parameter set from its NAL header byte on.
void ReadSequenceParameterSet(const BYTE* nal, size_t size, StreamTraits* traits) {
  BitReader bits(nal + 1, size - 1, true);
  const uint32_t profile = bits.Bits(8);
  bits.Bits(16);  // constraint flags, level
  bits.Ue();      // seq_parameter_set_id
  uint32_t chroma = 1, luma_depth = 0, chroma_depth = 0;
  if (HighProfile(profile)) {
    chroma = bits.Ue();
    if (chroma == 3) bits.Bits(1);  // separate_colour_plane_flag
    luma_depth = bits.Ue();
    chroma_depth = bits.Ue();
  }
  if (bits.Failed()) return;
  traits->profile = static_cast<int>(profile);
  traits->chroma_format = static_cast<int>(chroma);
  traits->bit_depth = static_cast<int>(8 + (luma_depth > chroma_depth ? luma_depth : chroma_depth));
}

// H.264 headers come as start-code units, or as units behind 16-bit lengths (the form of
// length-prefixed streams); the first sequence parameter set found is read.
void ReadH264Header(const BYTE* header, size_t size, StreamTraits* traits) {
  for (size_t at = 0; at + 3 < size; ++at) {
    if (header[at] == 0 && header[at + 1] == 0 && header[at + 2] == 1) {
      if ((header[at + 3] & 0x1F) == 7) {
        ReadSequenceParameterSet(header + at + 3, size - at - 3, traits);
        return;
      }
    }
  }
  for (size_t at = 0; at + 2 < size;) {
    const size_t length = size_t{header[at]} << 8 | header[at + 1];
    at += 2;
    if (length == 0 || length > size - at) return;
    if ((header[at] & 0x1F) == 7) {
      ReadSequenceParameterSet(header + at, length, traits);
      return;
    }
    at += length;
  }
}

// The MPEG-2 sequence header gives the size, its sequence extension the size's high bits and
// the chroma format.
void ReadMpeg2Header(const BYTE* header, size_t size, StreamTraits* traits) {
  uint32_t width = 0, height = 0;
  bool sized = false;
  for (size_t at = 0; at + 3 < size; ++at) {
    if (header[at] != 0 || header[at + 1] != 0 || header[at + 2] != 1) continue;
    const BYTE code = header[at + 3];
    if (code == 0xB3 && size - at >= 7) {
      BitReader bits(header + at + 4, size - at - 4, false);
      width = bits.Bits(12);
      height = bits.Bits(12);
      sized = !bits.Failed();
    } else if (code == 0xB5 && size - at >= 10 && (header[at + 4] >> 4) == 1) {
      BitReader bits(header + at + 4, size - at - 4, false);
      bits.Bits(4);  // extension id
      bits.Bits(8);  // profile and level
      bits.Bits(1);  // progressive sequence
      const uint32_t chroma = bits.Bits(2);
      const uint32_t width_high = bits.Bits(2);
      const uint32_t height_high = bits.Bits(2);
      if (bits.Failed()) continue;
      traits->chroma_format = static_cast<int>(chroma);
      traits->bit_depth = 8;
      width |= width_high << 12;
      height |= height_high << 12;
    }
  }
  if (sized) {
    traits->width = width;
    traits->height = height;
  }
}

}  // namespace

StreamTraits ReadStreamTraits(const GUID& format, const BYTE* block, size_t size,
                              StreamCodec codec) {
  StreamTraits traits;
  if (block == nullptr) return traits;
  const BlockLayout* layout = nullptr;
  for (const auto& candidate : kLayouts)
    if (IsEqualGUID(*candidate.format, format)) layout = &candidate;
  if (layout == nullptr) return traits;
  uint32_t width = 0, height = 0;
  if (ReadLe32(block, size, layout->width_offset, &width) &&
      ReadLe32(block, size, layout->height_offset, &height)) {
    traits.width = width;
    // A negative height means a top-down picture of that many lines.
    const int32_t signed_height = static_cast<int32_t>(height);
    traits.height = signed_height < 0 ? 0u - height : height;
  }
  uint32_t profile = 0;
  if (layout->profile_offset != 0 && codec == StreamCodec::kH264 &&
      ReadLe32(block, size, layout->profile_offset, &profile) && profile != 0) {
    traits.profile = static_cast<int>(profile & 0xFF);  // without constraint flags above
  }
  uint32_t length = 0;
  if (layout->header_length_offset == 0 ||
      !ReadLe32(block, size, layout->header_length_offset, &length) ||
      layout->header_offset > size) {
    return traits;
  }
  const size_t available = size - layout->header_offset;
  const size_t header_size = length < available ? length : available;
  const BYTE* header = block + layout->header_offset;
  if (codec == StreamCodec::kH264) {
    ReadH264Header(header, header_size, &traits);
  } else if (codec == StreamCodec::kMpeg2) {
    StreamTraits fromHeader;
    ReadMpeg2Header(header, header_size, &fromHeader);
    // The sequence header's size is the coded one; the block's wins where it gives one.
    if (traits.width == 0) traits.width = fromHeader.width;
    if (traits.height == 0) traits.height = fromHeader.height;
    traits.chroma_format = fromHeader.chroma_format;
    traits.bit_depth = fromHeader.bit_depth;
  }
  return traits;
}

bool BoardDecodes(const StreamTraits& traits, StreamCodec /*codec*/) {
  if (traits.width > kBoardMaxWidth || traits.height > kBoardMaxHeight) return false;
  if (traits.chroma_format >= 0 && traits.chroma_format != 1) return false;
  if (traits.bit_depth >= 0 && traits.bit_depth != 8) return false;
  // Without the sequence parameter set the profile alone proves nothing: every H.264 profile,
  // the High 10, 4:2:2 and 4:4:4 ones too, allows 8-bit 4:2:0 pictures, which the board decodes.
  return true;
}
