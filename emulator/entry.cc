// The exported Dts functions: each call goes to the board server when the process runs in
// client mode (KRVN_BOARD_SERVER), else to the board in this process (board.cc).
#include "devicelib/krvDIL.h"
#include "emulator/client.h"
#include "emulator/protocol.h"

// board.cc defines the board's entry points under these names (board_entry.h).
extern "C" {
// Expands once per entry of KRVN_DTS_FUNCTIONS. decltype(name) gives the board function exactly
// the type of the public declaration: for DtsStopDecoder the line becomes decltype(DtsStopDecoder)
// BoardDtsStopDecoder. The id argument is not used here.
#define KRVN_DECLARE_BOARD_ENTRY(id, name) decltype(name) Board##name;
// These declarations have C linkage, so the linker sees names without parameter types. Taking the
// types from the public header keeps the calls below in step with it when a signature changes
// there.
KRVN_DTS_FUNCTIONS(KRVN_DECLARE_BOARD_ENTRY)
#undef KRVN_DECLARE_BOARD_ENTRY
}

namespace {

using krvn::emu::BoardClient;
using krvn::emu::wire::Fn;

// Sends one call to the client or to the board. Both targets are template arguments, and nothing
// checks that board and fn name the same function, so each wrapper must pair them itself. The
// argument types are deduced from the wrapper's own parameters and taken by value, which for an
// output parameter means the caller's pointer is passed on.
template <auto board, Fn fn, class... A>
DtsStatus Route(A... args) {
  // Asked anew on each call, before the board is touched; a null client selects the board in this
  // process.
  if (BoardClient* client = BoardClient::ForProcess()) return client->Forward(fn, args...);
  return board(args...);
}

}  // namespace

extern "C" {

// The choice between client and board is made before any handle exists, so it belongs to the
// process and not to a handle.
DtsStatus DtsDeviceOpen(DtsDeviceHandle* handle, uint32_t mode) {
  return Route<BoardDtsDeviceOpen, Fn::kDtsDeviceOpen>(handle, mode);
}

// Does not use Route: the client has its own Close, which takes only the handle and no Fn value.
// The choice of side is the same as in Route and must stay so.
DtsStatus DtsDeviceClose(DtsDeviceHandle h) {
  if (BoardClient* client = BoardClient::ForProcess()) return client->Close(h);
  return BoardDtsDeviceClose(h);
}

DtsStatus DtsGetHwType(DtsDeviceHandle h, uint32_t* device_id, uint32_t* vendor_id,
                       uint32_t* hw_revision) {
  return Route<BoardDtsGetHwType, Fn::kDtsGetHwType>(h, device_id, vendor_id, hw_revision);
}

DtsStatus DtsGetVersion(DtsDeviceHandle h, uint32_t* driver_version, uint32_t* library_version) {
  return Route<BoardDtsGetVersion, Fn::kDtsGetVersion>(h, driver_version, library_version);
}

// The four output pointers have the same type, so a swapped pair would still compile. Keep the
// order equal to the declaration when editing.
DtsStatus DtsGetFWVersion(DtsDeviceHandle h, uint32_t* stream_fw, uint32_t* decoder_fw,
                          uint32_t* hw_version, uint32_t* reserved, uint32_t flags) {
  return Route<BoardDtsGetFWVersion, Fn::kDtsGetFWVersion>(h, stream_fw, decoder_fw, hw_version,
                                                           reserved, flags);
}

DtsStatus DtsReadPciConfigSpace(DtsDeviceHandle h, uint32_t offset, uint32_t* value,
                                uint32_t size) {
  return Route<BoardDtsReadPciConfigSpace, Fn::kDtsReadPciConfigSpace>(h, offset, value, size);
}

DtsStatus DtsIs422Supported(DtsDeviceHandle h, uint8_t* supported) {
  return Route<BoardDtsIs422Supported, Fn::kDtsIs422Supported>(h, supported);
}

DtsStatus DtsGetRegConfig(DtsDeviceHandle h, uint32_t* config_word) {
  return Route<BoardDtsGetRegConfig, Fn::kDtsGetRegConfig>(h, config_word);
}

DtsStatus DtsFPGARegisterRead(DtsDeviceHandle h, uint32_t address, uint32_t* value) {
  return Route<BoardDtsFPGARegisterRead, Fn::kDtsFPGARegisterRead>(h, address, value);
}

DtsStatus DtsFPGARegisterWr(DtsDeviceHandle h, uint32_t address, uint32_t value) {
  return Route<BoardDtsFPGARegisterWr, Fn::kDtsFPGARegisterWr>(h, address, value);
}

DtsStatus DtsDevRegisterRead(DtsDeviceHandle h, uint32_t address, uint32_t* value) {
  return Route<BoardDtsDevRegisterRead, Fn::kDtsDevRegisterRead>(h, address, value);
}

DtsStatus DtsDevRegisterWr(DtsDeviceHandle h, uint32_t address, uint32_t value) {
  return Route<BoardDtsDevRegisterWr, Fn::kDtsDevRegisterWr>(h, address, value);
}

// The buffer is an untyped pointer whose length is in another argument, which a call forwarded by
// argument type alone could not tell. The client therefore has a method of its own for it, as for
// DtsDevMemWr and DtsProcInput.
DtsStatus DtsDevMemRd(DtsDeviceHandle h, void* buffer, uint32_t size_bytes,
                      uint32_t device_address) {
  if (BoardClient* client = BoardClient::ForProcess())
    return client->MemoryRead(h, buffer, size_bytes, device_address);
  return BoardDtsDevMemRd(h, buffer, size_bytes, device_address);
}

// The size comes before the device address, and both are uint32_t: the compiler will not notice
// them exchanged.
DtsStatus DtsDevMemWr(DtsDeviceHandle h, const void* buffer, uint32_t size_bytes,
                      uint32_t device_address) {
  if (BoardClient* client = BoardClient::ForProcess())
    return client->MemoryWrite(h, buffer, size_bytes, device_address);
  return BoardDtsDevMemWr(h, buffer, size_bytes, device_address);
}

DtsStatus DtsSoftReset(DtsDeviceHandle h) { return Route<BoardDtsSoftReset, Fn::kDtsSoftReset>(h); }

// The size is named in words here but in bytes in DtsDevMemRd and DtsDevMemWr; it is passed on as
// given, with no conversion.
DtsStatus DtsInitDRAM(DtsDeviceHandle h, uint32_t address, uint32_t size_words, uint32_t pattern) {
  return Route<BoardDtsInitDRAM, Fn::kDtsInitDRAM>(h, address, size_words, pattern);
}

DtsStatus DtsOpenDecoder(DtsDeviceHandle h, uint32_t stream_type) {
  return Route<BoardDtsOpenDecoder, Fn::kDtsOpenDecoder>(h, stream_type);
}

DtsStatus DtsSetVideoParams(DtsDeviceHandle h, uint32_t algorithm, uint32_t field_pictures,
                            uint32_t svc_mode, uint32_t host_mode, uint32_t reserved) {
  return Route<BoardDtsSetVideoParams, Fn::kDtsSetVideoParams>(h, algorithm, field_pictures,
                                                               svc_mode, host_mode, reserved);
}

// Route deduces uint8_t for the mode, so Forward receives a one-byte argument and not one promoted
// to int.
DtsStatus DtsSet422Mode(DtsDeviceHandle h, uint8_t mode) {
  return Route<BoardDtsSet422Mode, Fn::kDtsSet422Mode>(h, mode);
}

DtsStatus DtsStartDecoder(DtsDeviceHandle h) {
  return Route<BoardDtsStartDecoder, Fn::kDtsStartDecoder>(h);
}

DtsStatus DtsStartCapture(DtsDeviceHandle h) {
  return Route<BoardDtsStartCapture, Fn::kDtsStartCapture>(h);
}

// The spelling is part of the exported C name, and the board function and the Fn value follow it;
// all of them have to change together or not at all.
DtsStatus DtsStartCaptureImmidiate(DtsDeviceHandle h, uint32_t reserved) {
  return Route<BoardDtsStartCaptureImmidiate, Fn::kDtsStartCaptureImmidiate>(h, reserved);
}

DtsStatus DtsPauseDecoder(DtsDeviceHandle h) {
  return Route<BoardDtsPauseDecoder, Fn::kDtsPauseDecoder>(h);
}

DtsStatus DtsResumeDecoder(DtsDeviceHandle h) {
  return Route<BoardDtsResumeDecoder, Fn::kDtsResumeDecoder>(h);
}

DtsStatus DtsStepDecoder(DtsDeviceHandle h) {
  return Route<BoardDtsStepDecoder, Fn::kDtsStepDecoder>(h);
}

DtsStatus DtsSetRateChange(DtsDeviceHandle h, uint32_t rate, uint8_t direction) {
  return Route<BoardDtsSetRateChange, Fn::kDtsSetRateChange>(h, rate, direction);
}

DtsStatus DtsStopDecoder(DtsDeviceHandle h) {
  return Route<BoardDtsStopDecoder, Fn::kDtsStopDecoder>(h);
}

DtsStatus DtsCloseDecoder(DtsDeviceHandle h) {
  return Route<BoardDtsCloseDecoder, Fn::kDtsCloseDecoder>(h);
}

// Input gets the pointer and the byte count side by side, along with every other argument in the
// order of the public function.
DtsStatus DtsProcInput(DtsDeviceHandle h, const uint8_t* buffer, uint32_t size_bytes,
                       uint32_t timestamp, uint32_t encrypted, uint32_t reserved) {
  if (BoardClient* client = BoardClient::ForProcess())
    return client->Input(h, buffer, size_bytes, timestamp, encrypted, reserved);
  return BoardDtsProcInput(h, buffer, size_bytes, timestamp, encrypted, reserved);
}

DtsStatus DtsFlushInput(DtsDeviceHandle h, uint32_t mode) {
  return Route<BoardDtsFlushInput, Fn::kDtsFlushInput>(h, mode);
}

DtsStatus DtsProcOutput(DtsDeviceHandle h, uint32_t timeout_ms, ProcOutRecord* record) {
  if (BoardClient* client = BoardClient::ForProcess()) return client->Output(h, timeout_ms, record);
  return BoardDtsProcOutput(h, timeout_ms, record);
}

// Has a client method separate from the one DtsProcOutput uses, so a change to one path does not
// reach the other.
DtsStatus DtsProcOutputNoCopy(DtsDeviceHandle h, uint32_t timeout_ms, ProcOutRecord* record) {
  if (BoardClient* client = BoardClient::ForProcess())
    return client->OutputNoCopy(h, timeout_ms, record);
  return BoardDtsProcOutputNoCopy(h, timeout_ms, record);
}

// Makes the same choice as DtsProcOutputNoCopy, so a release goes to the side that served the
// retrieval as long as ForProcess answers alike for both calls.
DtsStatus DtsReleaseOutputBuffs(DtsDeviceHandle h, void* reserved, uint32_t flags) {
  if (BoardClient* client = BoardClient::ForProcess()) return client->Release(h, reserved, flags);
  return BoardDtsReleaseOutputBuffs(h, reserved, flags);
}

DtsStatus DtsFlushRxCapture(DtsDeviceHandle h, uint32_t discard_only) {
  return Route<BoardDtsFlushRxCapture, Fn::kDtsFlushRxCapture>(h, discard_only);
}

// The structure goes through the generic route as a typed pointer, so Forward has to accept a
// DriverStats pointer as an argument.
DtsStatus DtsGetDrvStat(DtsDeviceHandle h, DriverStats* stats) {
  return Route<BoardDtsGetDrvStat, Fn::kDtsGetDrvStat>(h, stats);
}

DtsStatus DtsRstDrvStat(DtsDeviceHandle h) {
  return Route<BoardDtsRstDrvStat, Fn::kDtsRstDrvStat>(h);
}

}  // extern "C"
