// DirectShow declarations that our filters use and that the mingw-w64 headers lack: the sample
// field flags, the rate-change property set's records and a few FourCC subtypes. Included on
// every host, after the platform's own headers.
#ifndef KRVN_PLATFORM_DSHOW_EXTRAS_H_
#define KRVN_PLATFORM_DSHOW_EXTRAS_H_

// dwTypeSpecificFlags of a video sample (AM_SAMPLE2_PROPERTIES).
#define AM_VIDEO_FLAG_FIELD_MASK 0x0003L
#define AM_VIDEO_FLAG_INTERLEAVED_FRAME 0x0000L
#define AM_VIDEO_FLAG_FIELD1 0x0001L
#define AM_VIDEO_FLAG_FIELD2 0x0002L
#define AM_VIDEO_FLAG_FIELD1FIRST 0x0004L
#define AM_VIDEO_FLAG_WEAVE 0x0008L
#define AM_VIDEO_FLAG_IPB_MASK 0x0030L
#define AM_VIDEO_FLAG_I_SAMPLE 0x0000L
#define AM_VIDEO_FLAG_P_SAMPLE 0x0010L
#define AM_VIDEO_FLAG_B_SAMPLE 0x0020L
#define AM_VIDEO_FLAG_REPEAT_FIELD 0x0040L

// Properties of AM_KSPROPSETID_TSRateChange.
typedef enum {
  AM_RATE_SimpleRateChange = 1,
  AM_RATE_ExactRateChange = 2,
  AM_RATE_MaxFullDataRate = 3,
  AM_RATE_Step = 4,
  AM_RATE_UseRateVersion = 5,
  AM_RATE_QueryFullFrameRate = 6,
  AM_RATE_QueryLastRateSegPTS = 7,
  AM_RATE_CorrectTS = 8
} AM_PROPERTY_TS_RATE_CHANGE;

typedef struct {
  REFERENCE_TIME StartTime;  // stream time at which the new rate applies
  LONG Rate;                 // 10000 is normal speed; negative plays backwards
} AM_SimpleRateChange;

static_assert(sizeof(AM_SimpleRateChange) == 16);

#ifdef _WIN32
// FourCC subtypes that only the Media Foundation headers name; defined here so that no program
// needs an extra GUID library for them.
inline constexpr GUID MEDIASUBTYPE_H264 = {
    0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID MEDIASUBTYPE_AVC1 = {
    0x31435641, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID MEDIASUBTYPE_WVC1 = {
    0x31435657, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
#endif

#endif  // KRVN_PLATFORM_DSHOW_EXTRAS_H_
