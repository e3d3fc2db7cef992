// No-copy picture retrieval: the library lends its own picture buffers, and these routines find
// the picture information the board left behind the picture, put back the four luma bytes the
// board's line marker took, and copy the picture once into the output sample in the layout
// downstream accepted (NV12, YV12, or packed 4:2:2 as YUY2/UYVY).
//
// Callers: only the output thread, once per picture; the functions keep no state, take no lock
// and allocate nothing. They live in the global namespace beside the output thread's other entry
// points. Status and copy results are the library's status values: 0 done, 1 a required address
// (or the request's size flag) is missing, 15 the picture is unusable for this request (too
// little picture data, a wrong marker line, a width the library pitch cannot carry, or a picture
// that would not fit the request's buffers). Nothing is written to the request's buffers unless 0
// is returned.
//
// The request's buffer sizes (luma_size, chroma_size, in 32-bit words) must give the bytes that
// may be written from the buffer address given (for YV12 the chroma buffer holds the V plane and
// then the U plane): the copies refuse a picture that would not fit.
#ifndef KRVN_FILTER_OUTPUT_PICTURE_COPY_H_
#define KRVN_FILTER_OUTPUT_PICTURE_COPY_H_

#include <stdint.h>

#include "devicelib/krvDIL.h"
#include "devicelib/line_pitch.h"

// Widest picture the library's line pitch can carry; wider output widths are refused with 15.
constexpr uint32_t kMaxLibraryPitch = krvn::board::kMaxLinePitch;

// Pictures of 1088 coded lines go out with the 1080 lines of the picture (the format change
// crops the rest); their information block still follows the coded lines.
constexpr uint32_t kCodedHeight = 1088;
constexpr uint32_t kCroppedHeight = 1080;

// The layout of an output picture of W x N, lines S = W + D pixels apart:
// - NV12: N luma lines, then ceil(N / 2) lines of interleaved Cb Cr pairs, S bytes apart;
// - YV12: N luma lines, then the V plane and the U plane of ceil(N / 2) lines of S / 2 bytes;
// - YUY2/UYVY: N lines of 2 x S bytes.
// An odd width ends on a whole chroma pair (its Cr one byte past the width), which needs an even
// stride: the filter declares its lines OutputStride(W) apart.
uint32_t OutputStride(uint32_t width);
// Bytes of one output picture of `lines` lines of `stride` pixels.
uint64_t OutputImageBytes(bool packed, uint64_t stride, uint64_t lines);

// The library's line pitch in bytes (of luma, and of interleaved chroma) for an output width:
// 720 up to 720 pixels, 1280 up to 1280, 1920 above.
uint32_t LibraryLinePitch(uint32_t width);

// Replaces DtsProcOutput when the board is set for no-copy retrieval: takes the next picture from
// the library, copies it into the request's buffers and gives the library its buffers back.
// Returns the library's status, 1 when the request's size flag is missing, or a copy result.
// Status 18 fills the request's PictureInfo and flags and holds no buffers.
DtsStatus ProcessOutputNoCopy(DtsDeviceHandle device, uint32_t timeoutMs, ProcOutRecord* request);

// Finds the picture information block of the library picture by its marker line (`height` or
// `height` / 2 lines down at `pitch`), parses it into `picture` and points `*block` at it.
// Returns 0, 1 (missing record, address, height or pitch) or 15 (wrong marker, or a marker line
// beyond the picture data). `pitch` is one of the library pitches.
DtsStatus LocatePictureInfoBlock(ProcOutRecord* picture, uint32_t height, uint8_t** block,
                                 uint32_t pitch);

// Reads a located block into `record` (PictureInfo words 0 to 31, info-valid and second-field
// flags) and restores the picture's first luma bytes over the marker. For packed pictures the
// block's 256 bytes are compacted in place to 128. Word 0 and the 32 PictureInfo words take 132
// bytes: the last word comes from the four bytes behind the 128-byte block as they stand. `block`
// must hold 256 readable bytes and the record's luma buffer at least 8; LocatePictureInfoBlock
// checks both.
void ParsePictureInfoBlock(uint8_t* block, ProcOutRecord* record);

// Fields (request flag 0x8): a field owns every second chroma line of its frame, so of a frame
// with an odd number of chroma lines the bottom field has one less. A field woven into a frame
// (recognised by the padding that carries the other field's line) fills the chroma lines of its
// slot, the second field (result flag 0x80000 in `picture`) one less when N is odd; a field in a
// sample of its own that is a chroma line short repeats its last one.
//
// NV12 output: luma lines, then interleaved chroma lines, unchanged.
DtsStatus CopyPlanar420(ProcOutRecord* request, const ProcOutRecord* picture);
// YV12 output: luma lines, then the chroma split into the V plane (at the chroma address) and the
// U plane behind it. Note the argument order: the library picture comes first.
DtsStatus CopyPlanar420ToYV12(const ProcOutRecord* picture, ProcOutRecord* request);
// YUY2/UYVY output: the library's packed lines, unchanged (the board packed them in the order
// the output subtype needs).
DtsStatus CopyPacked422(ProcOutRecord* request, const ProcOutRecord* picture);

#endif  // KRVN_FILTER_OUTPUT_PICTURE_COPY_H_
