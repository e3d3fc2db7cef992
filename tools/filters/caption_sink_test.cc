// The caption sink's SCC writing (sinks.h): time codes, and the time each caption pair gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/filters/sinks.h"

namespace krvn::tools {
namespace {

TEST(SccTimecodeTest, CountsFramesDropFrameAtNtscRates) {
  const struct {
    int num, den;
    int64_t frame;  // a picture's start: frame × the period, truncated as the decoder does
    const char* want;
  } cases[] = {
      {30000, 1001, 0, "00:00:00;00"},
      {30000, 1001, 29, "00:00:00;29"},
      {30000, 1001, 1799, "00:00:59;29"},
      {30000, 1001, 1800, "00:01:00;02"},   // 00 and 01 are skipped
      {30000, 1001, 17982, "00:10:00;00"},  // but not at the tenth minute
      {30000, 1001, 107892, "01:00:00;00"},
      {60000, 1001, 3600, "00:01:00;02"},  // 59.94: frames counted at 29.97
      {60000, 1001, 3601, "00:01:00;02"},
      {25, 1, 1524, "00:01:00:24"},
      {24000, 1001, 1440, "00:01:00:00"},
      {50, 1, 2999, "00:01:00:00"},  // 50: counted at 25, to the nearest
  };
  for (const auto& c : cases) {
    const int64_t period = 10000000LL * c.den / c.num;
    EXPECT_EQ(SccTimecode(c.frame * period, c.num, c.den), c.want) << c.num << " " << c.frame;
  }
}

// The SCC text a writer gives for caption packets of 12 pairs (a, b, c, ... with no parity,
// enough to tell them apart), each stamped like the picture with the given number.
std::string Write(int num, int den, const std::vector<int>& packetPictures,
                  const std::vector<int>& restartBefore = {}) {
  char* text = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&text, &size);
  {
    SccWriter writer(file, num, den);
    const int64_t period = 10000000LL * den / num;
    uint8_t next = 'a';
    for (size_t p = 0; p < packetPictures.size(); ++p) {
      for (int r : restartBefore) {
        if (size_t(r) == p) writer.Restart();
      }
      std::vector<uint8_t> pairs;
      for (int k = 0; k < 12; ++k) {
        // Null pairs (80 80) are nothing sent: every third pair of the packets after the first.
        const bool null = p > 0 && k % 3 == 1;
        pairs.push_back(null ? 0x80 : next);
        pairs.push_back(null ? 0x80 : next);
        if (!null) next = next == 'z' ? 'a' : next + 1;
      }
      const REFERENCE_TIME time = packetPictures[p] * period;
      writer.Packet(pairs, &time);
    }
  }
  std::fclose(file);
  std::string out(text, size);
  std::free(text);
  return out;
}

// Lines "time code<TAB>pairs" of an SCC text, without the blank lines.
std::vector<std::string> Lines(const std::string& scc) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < scc.size()) {
    const size_t end = scc.find('\n', at);
    const std::string line = scc.substr(at, end - at);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST(SccWriterTest, EachPairGetsThePictureItCameWith) {
  // 29.97: one pair a picture, pictures 0 to 35 (the packets complete on 11, 23 and 35).
  std::vector<std::string> lines = Lines(Write(30000, 1001, {11, 23, 35}));
  ASSERT_EQ(lines.size(), 12u + 8u + 8u);
  EXPECT_EQ(lines[0], "00:00:00;00\t6161");
  EXPECT_EQ(lines[11], "00:00:00;11\t6c6c");
  EXPECT_EQ(lines[12], "00:00:00;12\t6d6d");  // picture 13 brought a null pair
  EXPECT_EQ(lines[13], "00:00:00;14\t6e6e");
  EXPECT_EQ(lines.back(), "00:00:01;05\t6262");  // picture 35: 1 s and 5 frames

  // 59.94: a Line 21 field 1 pair every other picture, the last one with the packet's picture;
  // the first packet takes that from the frame rate, the later ones from the time between
  // packets. Time codes count 29.97 frames.
  lines = Lines(Write(60000, 1001, {23, 47}));
  ASSERT_EQ(lines.size(), 12u + 8u);
  EXPECT_EQ(lines[0], "00:00:00;00\t6161");      // picture 1
  EXPECT_EQ(lines[1], "00:00:00;01\t6262");      // picture 3
  EXPECT_EQ(lines[11], "00:00:00;11\t6c6c");     // picture 23
  EXPECT_EQ(lines[12], "00:00:00;12\t6d6d");     // picture 25
  EXPECT_EQ(lines.back(), "00:00:00;23\t7474");  // picture 47

  // Two pairs a picture, on a line each picture; the first packet cannot reach back past the
  // stream's start.
  lines = Lines(Write(30000, 1001, {5, 11}));
  ASSERT_EQ(lines.size(), 6u + 6u);
  EXPECT_EQ(lines[0], "00:00:00;00\t6161 6262");
  EXPECT_EQ(lines[6], "00:00:00;06\t6d6d");  // the first pair after the null one
  EXPECT_EQ(lines[7], "00:00:00;07\t6e6e 6f6f");
}

// Across a flush the time between packets says nothing: the count before it stands.
TEST(SccWriterTest, AFlushKeepsTheLastCount) {
  const std::vector<std::string> lines = Lines(Write(30000, 1001, {11, 23, 40}, {2}));
  ASSERT_EQ(lines.size(), 12u + 8u + 8u);
  EXPECT_EQ(lines[20], "00:00:00;29\t7575");     // picture 40 - 11
  EXPECT_EQ(lines.back(), "00:00:01;10\t6262");  // picture 40
}

}  // namespace
}  // namespace krvn::tools
