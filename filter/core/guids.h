// Identifiers of the decoder filter: its class and the stream types it accepts that the
// platform's headers do not name.
#ifndef KRVN_FILTER_CORE_GUIDS_H_
#define KRVN_FILTER_CORE_GUIDS_H_

#include "platform/dshow.h"

// {5B1D7C42-93AE-4F0B-8C61-2E7D40A9F3B8}
inline constexpr GUID CLSID_KrvnHDDecoder = {
    0x5B1D7C42, 0x93AE, 0x4F0B, {0x8C, 0x61, 0x2E, 0x7D, 0x40, 0xA9, 0xF3, 0xB8}};

// H.264 subtypes of players' splitters, besides the FourCC ones.
inline constexpr GUID MEDIASUBTYPE_KrvnH264A = {
    0x8D2D71CB, 0x243F, 0x45E3, {0xB2, 0xD8, 0x5F, 0xD7, 0x96, 0x7E, 0xC0, 0x9B}};
inline constexpr GUID MEDIASUBTYPE_KrvnH264B = {
    0x8D2D71CC, 0x243F, 0x45E3, {0xB2, 0xD8, 0x5F, 0xD7, 0x96, 0x7E, 0xC0, 0x9B}};
// A VC-1 subtype that is accepted but never proposed.
inline constexpr GUID MEDIASUBTYPE_KrvnVC1 = {
    0xD979F77B, 0xDBEA, 0x4BF6, {0x9E, 0x6D, 0x1D, 0x7E, 0x57, 0xFB, 0xAD, 0x53}};

// The caption pin's subtype, {6E8D4A23-310C-11D0-B79A-00AA003767A7}: its samples are GOP
// user-data packets ("00 00 01 B2 'CC' 01 F8 ..."), the platform's Line 21 GOP packet type.
inline constexpr GUID MEDIASUBTYPE_KrvnCaptions = {
    0x6E8D4A23, 0x310C, 0x11D0, {0xB7, 0x9A, 0x00, 0xAA, 0x00, 0x37, 0x67, 0xA7}};

#endif  // KRVN_FILTER_CORE_GUIDS_H_
