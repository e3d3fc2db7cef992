// krvDIL: the board maker's device interface library, as both deliverables call it.
//
// Every function takes the 32-bit device handle that DtsDeviceOpen wrote, uses the C calling
// convention and returns a 32-bit status, 0 for success. The library behind these declarations
// is either the board maker's (on a machine with the board) or our emulated board (emulator/).
#ifndef KRVN_DEVICELIB_KRVDIL_H_
#define KRVN_DEVICELIB_KRVDIL_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KRVDIL_CALL __cdecl
#if defined(KRVDIL_BUILD)
#define KRVDIL_API __declspec(dllexport)
#else
#define KRVDIL_API __declspec(dllimport)
#endif
#else
#define KRVDIL_CALL
#define KRVDIL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DtsDeviceHandle;
typedef int32_t DtsStatus;

// Status values that callers act on.
enum {
  DTS_STS_SUCCESS = 0,
  DTS_STS_IN_USE = 1,          // DtsDeviceOpen: another client holds the board
  DTS_STS_BUSY = 2,            // DtsProcInput: input buffer full, send again
  DTS_STS_INVALID_ARG = 3,     // bad handle, null pointer or out-of-range argument
  DTS_STS_NOT_OPEN = 4,        // decoder call outside an open decoder
  DTS_STS_NO_DEVICE = 5,       // DtsDeviceOpen: no board present
  DTS_STS_FW_LOAD_FAILED = 6,  // DtsDeviceOpen mode 0: firmware download failed
  DTS_STS_DEVICE_FAILURE = 7,  // fatal on the output path
  DTS_STS_BUFFER_TOO_SMALL = 8,
  DTS_STS_TIMEOUT = 10,  // no picture within the time-out
  DTS_STS_NOT_SUPPORTED = 11,
  DTS_STS_DEVICE_ERROR = 14,  // fatal on the output path
  DTS_STS_PIC_UNUSABLE = 15,  // picture unusable
  DTS_STS_FMT_CHANGE = 18,    // format change: the PictureInfo describes the new format
};

// Open modes of DtsDeviceOpen.
enum {
  DTS_MODE_DECODE = 0,      // loads the decoder firmware
  DTS_MODE_REGISTERS = 1,   // register and memory access
  DTS_MODE_STATISTICS = 2,  // driver statistics, beside any other client
};

// Video algorithm codes of DtsSetVideoParams.
enum {
  DTS_ALGO_H264_MPEG1 = 0,
  DTS_ALGO_MPEG2 = 1,
  DTS_ALGO_VC1 = 4,
};

// ProcOutRecord request flags (set by the caller) and result flags (OR-ed in by the library).
enum {
  DTS_REQ_YV12 = 0x1,            // separate V and U planes
  DTS_REQ_LINE_PADDING = 0x2,    // the line padding field is valid
  DTS_REQ_SIZE_VALID = 0x4,      // width and height of the PictureInfo are valid
  DTS_REQ_INTERLACED = 0x8,      // the stream is interlaced: one field per call
  DTS_RES_FMT_CHANGE = 0x10000,  // the picture format changed
  DTS_RES_INFO_VALID = 0x20000,  // the PictureInfo is valid
  DTS_RES_SECOND_FIELD = 0x80000,
};

// Bit of the configuration word (DtsGetRegConfig) that selects copy retrieval (DtsProcOutput);
// clear means no-copy retrieval (DtsProcOutputNoCopy).
enum { DTS_CONFIG_COPY_RETRIEVAL = 0x40 };

// Picture flags of PictureInfo::picture_flags.
enum {
  DTS_PIC_FLAG_INTERLACED = 0x08,
  DTS_PIC_FLAG_BOTTOM_FIRST = 0x10,
  DTS_PIC_FLAG_FIELD_CONTENT = 0x20,
  // The board's decoder found errors in the picture's data and concealed them: what it shows is
  // not the picture the stream meant (a damaged stream, or data it cannot decode).
  DTS_PIC_FLAG_DAMAGED = 0x40,
};

// One decoded picture: 36 unsigned 32-bit words in host byte order.
typedef struct PictureInfo {
  uint32_t word0;            // 0x00
  uint32_t word1;            // 0x04
  uint32_t picture_number;   // 0x08
  uint32_t width;            // 0x0C
  uint32_t height;           // 0x10
  uint32_t word5;            // 0x14
  uint32_t field_code;       // 0x18
  uint32_t picture_flags;    // 0x1C
  uint32_t frame_rate_code;  // 0x20
  uint32_t aspect_code;      // 0x24
  uint32_t word10;           // 0x28
  uint32_t word11;           // 0x2C
  uint32_t picture_tag;      // 0x30
  uint32_t marker_bytes;     // 0x34: the first four luma bytes the no-copy path restores
  uint32_t other[22];        // 0x38 .. 0x8F
} PictureInfo;

// The request and result record of DtsProcOutput and DtsProcOutputNoCopy. The callers zero it
// completely before every call. Buffer sizes and data lengths count 32-bit words.
typedef struct ProcOutRecord {
  uint8_t* luma;           // in; out in the no-copy path
  uint32_t luma_size;      // in
  uint32_t luma_length;    // out
  uint8_t* chroma;         // in; out in the no-copy path; 0 for packed 4:2:2
  uint32_t chroma_size;    // in
  uint32_t chroma_length;  // out
  uint32_t line_padding;   // in, valid with DTS_REQ_LINE_PADDING
  uint32_t flags;          // in/out
  uint32_t library_value;  // out, carried through unchanged
  uint32_t reserved0;
  PictureInfo picture;     // in: width and height; out: the picture
  uint32_t caption_count;  // out: bytes, a multiple of 3
  uint8_t captions[1792];  // out: caption triplets
  uint8_t reserved1[8];
  uint8_t skip_count;  // in: pictures the decoder may skip, 0 to 3
  uint8_t packing;     // out (no-copy): 0 planar, 1 or 2 packed 4:2:2
  uint8_t reserved2[2];
} ProcOutRecord;

// Driver statistics: 132 bytes, little-endian, zeroed by the caller before every call. The
// 64-bit byte count sits on a 4-byte boundary, so the record is packed to 4.
#pragma pack(push, 4)
typedef struct DriverStats {
  uint8_t ready_list;            // 0
  uint8_t free_list;             // 1
  uint8_t reset_request;         // 2
  uint8_t reserved0;             // 3
  uint32_t frames_dropped;       // 4
  uint32_t frames_captured;      // 8
  uint32_t input_count;          // 12
  uint64_t input_bytes;          // 16
  uint32_t reserved1;            // 24
  uint32_t pause_count;          // 28
  uint32_t reserved2[2];         // 32
  uint32_t input_busy_count;     // 40
  uint32_t interrupts;           // 44
  uint32_t spurious_interrupts;  // 48
  uint32_t hw_frame_drops;       // 52
  uint32_t hw_errors;            // 56
  uint32_t pib_flushes;          // 60
  uint32_t reserved3[2];         // 64
  uint32_t pause_time;           // 72
  uint32_t reserved4[14];        // 76
} DriverStats;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(PictureInfo) == 144, "PictureInfo is 144 bytes");
static_assert(offsetof(PictureInfo, picture_number) == 0x08, "PictureInfo layout");
static_assert(offsetof(PictureInfo, width) == 0x0C, "PictureInfo layout");
static_assert(offsetof(PictureInfo, height) == 0x10, "PictureInfo layout");
static_assert(offsetof(PictureInfo, field_code) == 0x18, "PictureInfo layout");
static_assert(offsetof(PictureInfo, picture_flags) == 0x1C, "PictureInfo layout");
static_assert(offsetof(PictureInfo, frame_rate_code) == 0x20, "PictureInfo layout");
static_assert(offsetof(PictureInfo, aspect_code) == 0x24, "PictureInfo layout");
static_assert(offsetof(PictureInfo, picture_tag) == 0x30, "PictureInfo layout");
static_assert(offsetof(PictureInfo, marker_bytes) == 0x34, "PictureInfo layout");

// On a 32-bit target the record is the device contract's 1992-byte table; on a 64-bit target
// the two address fields are 8 bytes wide and everything after them moves along.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ProcOutRecord) == 1992, "ProcOutRecord is 1992 bytes");
static_assert(offsetof(ProcOutRecord, luma) == 0x000, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, luma_size) == 0x004, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, luma_length) == 0x008, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, chroma) == 0x00C, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, chroma_size) == 0x010, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, chroma_length) == 0x014, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, line_padding) == 0x018, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, flags) == 0x01C, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, library_value) == 0x020, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, reserved0) == 0x024, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, picture) == 0x028, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, picture.width) == 0x034, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, picture.height) == 0x038, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, caption_count) == 0x0B8, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, captions) == 0x0BC, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, reserved1) == 0x7BC, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, skip_count) == 0x7C4, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, packing) == 0x7C5, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, reserved2) == 0x7C6, "ProcOutRecord layout");
#else
static_assert(sizeof(ProcOutRecord) == 2000, "ProcOutRecord is 2000 bytes on 64-bit targets");
static_assert(offsetof(ProcOutRecord, luma) == 0x000, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, luma_size) == 0x008, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, luma_length) == 0x00C, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, chroma) == 0x010, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, chroma_size) == 0x018, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, chroma_length) == 0x01C, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, line_padding) == 0x020, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, flags) == 0x024, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, library_value) == 0x028, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, reserved0) == 0x02C, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, picture) == 0x030, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, caption_count) == 0x0C0, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, captions) == 0x0C4, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, reserved1) == 0x7C4, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, skip_count) == 0x7CC, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, packing) == 0x7CD, "ProcOutRecord layout");
static_assert(offsetof(ProcOutRecord, reserved2) == 0x7CE, "ProcOutRecord layout");
#endif

static_assert(sizeof(DriverStats) == 132, "DriverStats is 132 bytes");
static_assert(offsetof(DriverStats, frames_dropped) == 4, "DriverStats layout");
static_assert(offsetof(DriverStats, input_bytes) == 16, "DriverStats layout");
static_assert(offsetof(DriverStats, pause_count) == 28, "DriverStats layout");
static_assert(offsetof(DriverStats, input_busy_count) == 40, "DriverStats layout");
static_assert(offsetof(DriverStats, hw_frame_drops) == 52, "DriverStats layout");
static_assert(offsetof(DriverStats, pib_flushes) == 60, "DriverStats layout");
static_assert(offsetof(DriverStats, pause_time) == 72, "DriverStats layout");
#endif

// Device.
KRVDIL_API DtsStatus KRVDIL_CALL DtsDeviceOpen(DtsDeviceHandle* handle, uint32_t mode);
KRVDIL_API DtsStatus KRVDIL_CALL DtsDeviceClose(DtsDeviceHandle handle);

// Identity, versions, PCI configuration and capabilities.
KRVDIL_API DtsStatus KRVDIL_CALL DtsGetHwType(DtsDeviceHandle handle, uint32_t* device_id,
                                              uint32_t* vendor_id, uint32_t* hw_revision);
KRVDIL_API DtsStatus KRVDIL_CALL DtsGetVersion(DtsDeviceHandle handle, uint32_t* driver_version,
                                               uint32_t* library_version);
KRVDIL_API DtsStatus KRVDIL_CALL DtsGetFWVersion(DtsDeviceHandle handle, uint32_t* stream_fw,
                                                 uint32_t* decoder_fw, uint32_t* hw_version,
                                                 uint32_t* reserved, uint32_t flags);
KRVDIL_API DtsStatus KRVDIL_CALL DtsReadPciConfigSpace(DtsDeviceHandle handle, uint32_t offset,
                                                       uint32_t* value, uint32_t size);
KRVDIL_API DtsStatus KRVDIL_CALL DtsIs422Supported(DtsDeviceHandle handle, uint8_t* supported);
KRVDIL_API DtsStatus KRVDIL_CALL DtsGetRegConfig(DtsDeviceHandle handle, uint32_t* config_word);

// Registers.
KRVDIL_API DtsStatus KRVDIL_CALL DtsFPGARegisterRead(DtsDeviceHandle handle, uint32_t address,
                                                     uint32_t* value);
KRVDIL_API DtsStatus KRVDIL_CALL DtsFPGARegisterWr(DtsDeviceHandle handle, uint32_t address,
                                                   uint32_t value);
KRVDIL_API DtsStatus KRVDIL_CALL DtsDevRegisterRead(DtsDeviceHandle handle, uint32_t address,
                                                    uint32_t* value);
KRVDIL_API DtsStatus KRVDIL_CALL DtsDevRegisterWr(DtsDeviceHandle handle, uint32_t address,
                                                  uint32_t value);

// Board memory.
KRVDIL_API DtsStatus KRVDIL_CALL DtsDevMemRd(DtsDeviceHandle handle, void* buffer,
                                             uint32_t size_bytes, uint32_t device_address);
KRVDIL_API DtsStatus KRVDIL_CALL DtsDevMemWr(DtsDeviceHandle handle, const void* buffer,
                                             uint32_t size_bytes, uint32_t device_address);
KRVDIL_API DtsStatus KRVDIL_CALL DtsSoftReset(DtsDeviceHandle handle);
KRVDIL_API DtsStatus KRVDIL_CALL DtsInitDRAM(DtsDeviceHandle handle, uint32_t address,
                                             uint32_t size_words, uint32_t pattern);

// Decoder control.
KRVDIL_API DtsStatus KRVDIL_CALL DtsOpenDecoder(DtsDeviceHandle handle, uint32_t stream_type);
KRVDIL_API DtsStatus KRVDIL_CALL DtsSetVideoParams(DtsDeviceHandle handle, uint32_t algorithm,
                                                   uint32_t field_pictures, uint32_t svc_mode,
                                                   uint32_t host_mode, uint32_t reserved);
KRVDIL_API DtsStatus KRVDIL_CALL DtsSet422Mode(DtsDeviceHandle handle, uint8_t mode);
KRVDIL_API DtsStatus KRVDIL_CALL DtsStartDecoder(DtsDeviceHandle handle);
KRVDIL_API DtsStatus KRVDIL_CALL DtsStartCapture(DtsDeviceHandle handle);
KRVDIL_API DtsStatus KRVDIL_CALL DtsStartCaptureImmidiate(DtsDeviceHandle handle,
                                                          uint32_t reserved);
KRVDIL_API DtsStatus KRVDIL_CALL DtsPauseDecoder(DtsDeviceHandle handle);
KRVDIL_API DtsStatus KRVDIL_CALL DtsResumeDecoder(DtsDeviceHandle handle);
KRVDIL_API DtsStatus KRVDIL_CALL DtsStepDecoder(DtsDeviceHandle handle);
KRVDIL_API DtsStatus KRVDIL_CALL DtsSetRateChange(DtsDeviceHandle handle, uint32_t rate,
                                                  uint8_t direction);
KRVDIL_API DtsStatus KRVDIL_CALL DtsStopDecoder(DtsDeviceHandle handle);
KRVDIL_API DtsStatus KRVDIL_CALL DtsCloseDecoder(DtsDeviceHandle handle);

// Compressed data in. DtsProcInput takes one whole sample; DtsFlushInput mode 0 drains (decodes
// and returns everything held), mode 2 discards.
KRVDIL_API DtsStatus KRVDIL_CALL DtsProcInput(DtsDeviceHandle handle, const uint8_t* buffer,
                                              uint32_t size_bytes, uint32_t timestamp,
                                              uint32_t encrypted, uint32_t reserved);
KRVDIL_API DtsStatus KRVDIL_CALL DtsFlushInput(DtsDeviceHandle handle, uint32_t mode);

// Pictures out.
KRVDIL_API DtsStatus KRVDIL_CALL DtsProcOutput(DtsDeviceHandle handle, uint32_t timeout_ms,
                                               ProcOutRecord* record);
KRVDIL_API DtsStatus KRVDIL_CALL DtsProcOutputNoCopy(DtsDeviceHandle handle, uint32_t timeout_ms,
                                                     ProcOutRecord* record);
KRVDIL_API DtsStatus KRVDIL_CALL DtsReleaseOutputBuffs(DtsDeviceHandle handle, void* reserved,
                                                       uint32_t flags);
KRVDIL_API DtsStatus KRVDIL_CALL DtsFlushRxCapture(DtsDeviceHandle handle, uint32_t discard_only);

// Driver statistics.
KRVDIL_API DtsStatus KRVDIL_CALL DtsGetDrvStat(DtsDeviceHandle handle, DriverStats* stats);
KRVDIL_API DtsStatus KRVDIL_CALL DtsRstDrvStat(DtsDeviceHandle handle);

#ifdef __cplusplus
}
#endif

#endif  // KRVN_DEVICELIB_KRVDIL_H_
