// Where the two fields of an interlaced picture go in a woven frame: the top field on the even
// lines, the bottom field on the odd ones, whatever the order in which the fields come. The
// decoder's woven samples and krvdec's frames follow this one rule; the picture's field order
// (its bottom-field-first flag) says which of its two fields is the top one.
//
// Plain functions on memory, no platform calls: the output thread and the tools both use them.
#ifndef KRVN_FILTER_OUTPUT_FIELD_WEAVE_H_
#define KRVN_FILTER_OUTPUT_FIELD_WEAVE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krvn::weave {

// Whether a field is its picture's bottom field: the first field of a bottom-field-first
// picture, the second of a top-field-first one.
constexpr bool IsBottomField(bool bottomFirst, bool secondField) {
  return bottomFirst != secondField;
}

// The frame line a field's first line takes; its other lines follow every second line.
constexpr int FirstLine(bool bottom) { return bottom ? 1 : 0; }

// Moves a field that was written on the other field's lines of a woven plane of `rows` lines
// (`stride` bytes apart) to its own lines: the bottom field's onto the odd lines, the top
// field's onto the even ones. A top field of as many lines as the bottom field's plus one has
// its last line one line below the plane; it is read there while it lies within the
// `available` bytes from the plane's start, which the caller's buffer really has.
inline void MoveToOwnLines(uint8_t* plane, size_t stride, int rows, size_t available, bool bottom) {
  const int to = FirstLine(bottom), from = 1 - to;
  for (int i = 0; 2 * i + to < rows; ++i) {
    const size_t src = size_t(2 * i + from) * stride, dst = size_t(2 * i + to) * stride;
    if (src >= available) break;
    std::memmove(plane + dst, plane + src, std::min(stride, available - src));
  }
}

}  // namespace krvn::weave

#endif  // KRVN_FILTER_OUTPUT_FIELD_WEAVE_H_
