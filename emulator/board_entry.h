// The board's own entry points. board.cc includes this header just before it defines the Dts
// functions, so that it defines them as BoardDts...; entry.cc exports the Dts functions and
// sends each call either to the board server (client mode) or to these.
#ifndef KRVN_EMULATOR_BOARD_ENTRY_H_
#define KRVN_EMULATOR_BOARD_ENTRY_H_

#define DtsDeviceOpen BoardDtsDeviceOpen
#define DtsDeviceClose BoardDtsDeviceClose
#define DtsGetHwType BoardDtsGetHwType
#define DtsGetVersion BoardDtsGetVersion
#define DtsGetFWVersion BoardDtsGetFWVersion
#define DtsReadPciConfigSpace BoardDtsReadPciConfigSpace
#define DtsIs422Supported BoardDtsIs422Supported
#define DtsGetRegConfig BoardDtsGetRegConfig
#define DtsFPGARegisterRead BoardDtsFPGARegisterRead
#define DtsFPGARegisterWr BoardDtsFPGARegisterWr
#define DtsDevRegisterRead BoardDtsDevRegisterRead
#define DtsDevRegisterWr BoardDtsDevRegisterWr
#define DtsDevMemRd BoardDtsDevMemRd
#define DtsDevMemWr BoardDtsDevMemWr
#define DtsSoftReset BoardDtsSoftReset
#define DtsInitDRAM BoardDtsInitDRAM
#define DtsOpenDecoder BoardDtsOpenDecoder
#define DtsSetVideoParams BoardDtsSetVideoParams
#define DtsSet422Mode BoardDtsSet422Mode
#define DtsStartDecoder BoardDtsStartDecoder
#define DtsStartCapture BoardDtsStartCapture
#define DtsStartCaptureImmidiate BoardDtsStartCaptureImmidiate
#define DtsPauseDecoder BoardDtsPauseDecoder
#define DtsResumeDecoder BoardDtsResumeDecoder
#define DtsStepDecoder BoardDtsStepDecoder
#define DtsSetRateChange BoardDtsSetRateChange
#define DtsStopDecoder BoardDtsStopDecoder
#define DtsCloseDecoder BoardDtsCloseDecoder
#define DtsProcInput BoardDtsProcInput
#define DtsFlushInput BoardDtsFlushInput
#define DtsProcOutput BoardDtsProcOutput
#define DtsProcOutputNoCopy BoardDtsProcOutputNoCopy
#define DtsReleaseOutputBuffs BoardDtsReleaseOutputBuffs
#define DtsFlushRxCapture BoardDtsFlushRxCapture
#define DtsGetDrvStat BoardDtsGetDrvStat
#define DtsRstDrvStat BoardDtsRstDrvStat

#endif  // KRVN_EMULATOR_BOARD_ENTRY_H_
