// The frame-rate codes the board reports in PictureInfo::frame_rate_code, for the board that
// reports them and for the host that reads them back as rates.
#ifndef KRVN_DEVICELIB_FRAME_RATES_H_
#define KRVN_DEVICELIB_FRAME_RATES_H_

#include <cstdint>

namespace krvn::board {

struct FrameRateCode {
  uint32_t code;
  double rate;  // pictures per second: fields per second for interlaced content
};

// Several codes share a rate; the first code of a rate is the one the board reports for it.
// Code 0 means the board did not say.
inline constexpr FrameRateCode kFrameRateCodes[] = {
    {1, 59.94},  {2, 59.94}, {10, 59.94}, {11, 59.94}, {3, 60.0},
    {4, 60.0},   {5, 60.0},  {6, 23.976}, {7, 50.0},   {8, 50.0},
    {19, 29.97}, {20, 30.0}, {21, 24.0},  {22, 25.0},  {23, 25.0}};

// The rate of `code`; 0 for code 0 and for a code the board does not use.
constexpr double FrameRateOfCode(uint32_t code) {
  for (const FrameRateCode& c : kFrameRateCodes)
    if (c.code == code) return c.rate;
  return 0;
}

// The code the board reports for `rate` (to within 0.01); 0 for a rate without a code.
constexpr uint32_t CodeOfFrameRate(double rate) {
  for (const FrameRateCode& c : kFrameRateCodes)
    if (rate - c.rate < 0.01 && c.rate - rate < 0.01) return c.code;
  return 0;
}

}  // namespace krvn::board

#endif  // KRVN_DEVICELIB_FRAME_RATES_H_
