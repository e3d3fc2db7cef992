// What the board can decode, judged from a stream's media type before it is connected: the
// picture size the format block gives, and the profile, chroma format and bit depth that its
// profile field and sequence header (MPEG-2 sequence header and extension, H.264 sequence
// parameter set) tell. A stream the board would turn into no pictures at all is refused at
// connection, so that a player finds another decoder instead of showing nothing.
#ifndef KRVN_FILTER_INPUT_STREAM_LIMITS_H_
#define KRVN_FILTER_INPUT_STREAM_LIMITS_H_

#include <cstddef>
#include <cstdint>

#include "platform/dshow.h"

// The largest picture the board decodes; 1088 is the coded height of a 1080-line picture.
constexpr uint32_t kBoardMaxWidth = 1920;
constexpr uint32_t kBoardMaxHeight = 1088;

enum class StreamCodec { kH264, kMpeg2, kOther };

struct StreamTraits {
  uint32_t width = 0;      // 0: not told
  uint32_t height = 0;     // 0: not told
  int profile = -1;        // the codec's own profile number; -1: not told
  int chroma_format = -1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4; -1: not told
  int bit_depth = -1;      // -1: not told
};

// Reads what the format block `block` of `size` bytes (format type `format`) tells of the
// stream; nothing outside the block is read.
StreamTraits ReadStreamTraits(const GUID& format, const BYTE* block, size_t size,
                              StreamCodec codec);

// True when the board decodes a stream with these traits; what is not told is not held
// against it.
bool BoardDecodes(const StreamTraits& traits, StreamCodec codec);

#endif  // KRVN_FILTER_INPUT_STREAM_LIMITS_H_
