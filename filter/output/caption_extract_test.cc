#include "filter/output/caption_extract.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The marker line behind a no-copy picture: the 128-byte information block, then user-data
// records up to the end of the line. The vector is exactly one line long, so a sanitizer build
// catches any read past it.
struct UserDataLine {
  Bytes line;
  size_t at = 128;
  explicit UserDataLine(uint32_t pitch = 720) : line(pitch, 0) {}

  // Appends a record; `length` overrides the header's length. Bytes past the line are dropped.
  UserDataLine& Record(const Bytes& payload, uint8_t byte3 = 0, int length = -1) {
    const size_t l = length < 0 ? payload.size() : size_t(length);
    Bytes record = {uint8_t(l >> 8), uint8_t(l), 0, byte3};
    record.insert(record.end(), payload.begin(), payload.end());
    record.resize(4 + ((payload.size() + 3) & ~size_t{3}), 0);
    for (size_t i = 0; i < record.size() && at < line.size(); ++i) line[at++] = record[i];
    return *this;
  }
  size_t AreaLeft() const { return line.size() - at; }

  Bytes Extract() const {
    ProcOutRecord record;
    memset(&record, 0xAB, sizeof(record));
    ExtractCaptionData(uint32_t(line.size()), &record, line.data());
    EXPECT_EQ(record.caption_count % 3, 0u);
    EXPECT_LE(record.caption_count, sizeof(record.captions));
    for (size_t i = record.caption_count; i < sizeof(record.captions); ++i) {
      if (record.captions[i] != 0) {
        ADD_FAILURE() << "caption byte " << i << " past the count is not zero";
        break;
      }
    }
    return Bytes(record.captions, record.captions + record.caption_count);
  }
};

const Bytes kCaptionHeader = {0x43, 0x43, 0x01, 0xF8};
const Bytes kRegistered = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9, 0x8C, 0xD6,
                           0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66, 0x47, 0x41, 0x39, 0x34};
const Bytes kHdmv = {0x48, 0x44, 0x4D, 0x56, 0x47, 0x41, 0x39, 0x34};
const Bytes kGa94 = {0xB2, 0x47, 0x41, 0x39, 0x34, 0x03};

// A payload: some leading bytes, the signature, its count byte, the byte some forms keep between
// count and triplets, and `n` triplets whose marker bytes are not 0xFF. By default the markers
// say "valid, Line 21 field 1" in the ATSC cc_data way, with and without the reserved bits.
Bytes Payload(const Bytes& signature, uint8_t count, int n, uint8_t first, bool gap,
              size_t lead = 3, const Bytes& markers = {0xFC, 0x04, 0x7C}) {
  Bytes p(lead, 0x00);
  p.insert(p.end(), signature.begin(), signature.end());
  p.push_back(count);
  if (gap) p.push_back(0xEE);
  for (int t = 0; t < n; ++t) {
    p.push_back(markers[size_t(t) % markers.size()]);
    p.push_back(uint8_t(first + 2 * t));
    p.push_back(uint8_t(first + 2 * t + 1));
  }
  return p;
}

Bytes Triplets(int n, uint8_t first) {
  Bytes out;
  for (int t = 0; t < n; ++t) {
    out.push_back(0xFF);
    out.push_back(uint8_t(first + 2 * t));
    out.push_back(uint8_t(first + 2 * t + 1));
  }
  return out;
}

TEST(ExtractCaptionDataTest, SignaturesDecideWhereTripletsAre) {
  Bytes no_ga94 = kRegistered;
  no_ga94[19] = 0x35;
  Bytes hdmv_no_ga94 = kHdmv;
  hdmv_no_ga94[4] = 0x48;
  Bytes ga94_type4 = kGa94;
  ga94_type4[5] = 0x04;
  Bytes near_header = kCaptionHeader;
  near_header[3] = 0xF9;
  const struct {
    const char* name;
    Bytes signature;
    bool gap;
    size_t want;  // triplets
  } cases[] = {
      {"caption header", kCaptionHeader, false, 3},
      {"registered identifier", kRegistered, true, 3},
      {"HDMV", kHdmv, true, 3},
      {"GA94", kGa94, true, 3},
      {"registered without GA94", no_ga94, true, 0},
      {"HDMV without GA94", hdmv_no_ga94, true, 0},
      {"GA94 of type 4", ga94_type4, true, 0},
      {"near caption header", near_header, false, 0},
  };
  for (const auto& c : cases) {
    // 0xE3: the count is the low five bits.
    UserDataLine line;
    line.Record(Payload(c.signature, 0xE3, 3, 0x10, c.gap));
    EXPECT_EQ(line.Extract(), Triplets(int(c.want), 0x10)) << c.name;
  }
}

// ATSC cc_data marks each triplet: cc_valid (bit 2) and cc_type (bits 0-1: 0 Line 21 field 1,
// 1 field 2, 2 and 3 DTVCC). Of the "GA94" forms only valid field 1 pairs reach the Line 21 pin;
// the caption header form has no such marks and keeps every triplet.
TEST(ExtractCaptionDataTest, AtscFormsKeepOnlyValidField1Pairs) {
  // A broadcast picture: field 1, field 2, a DTVCC packet start and its data, padding, and a
  // field 1 pair marked not valid.
  const Bytes markers = {0xFC, 0xFD, 0xFF, 0xFE, 0xFA, 0xF8, 0xFC};
  const Bytes kept = {0xFF, 0x10, 0x11, 0xFF, 0x1C, 0x1D};  // triplets 0 and 6
  const struct {
    const char* name;
    Bytes signature;
    bool gap;
    Bytes want;
  } cases[] = {
      {"registered identifier", kRegistered, true, kept},
      {"HDMV", kHdmv, true, kept},
      {"GA94", kGa94, true, kept},
      {"caption header", kCaptionHeader, false, Triplets(7, 0x10)},
  };
  for (const auto& c : cases) {
    UserDataLine line;
    line.Record(Payload(c.signature, 7, 7, 0x10, c.gap, 3, markers));
    EXPECT_EQ(line.Extract(), c.want) << c.name;
  }
}

TEST(ExtractCaptionDataTest, FirstMatchEndsTheRecordAndRecordsAppend) {
  Bytes first = Payload(kHdmv, 2, 2, 0x20, true);
  const Bytes second = Payload(kCaptionHeader, 1, 1, 0x60, false, 0);
  first.insert(first.end(), second.begin(), second.end());
  UserDataLine line;
  line.Record(first).Record(Payload(kGa94, 4, 4, 0x40, true));
  Bytes want = Triplets(2, 0x20);
  const Bytes more = Triplets(4, 0x40);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(line.Extract(), want);
}

TEST(ExtractCaptionDataTest, EndMarkerAndZeroLengthEndTheList) {
  const Bytes captions = Payload(kCaptionHeader, 1, 1, 0x30, false);
  for (bool by_marker : {true, false}) {
    UserDataLine line;
    line.Record(captions);
    if (by_marker)
      line.Record(captions, 0x75);
    else
      line.Record(captions, 0, 0);
    line.Record(captions);
    EXPECT_EQ(line.Extract(), Triplets(1, 0x30)) << by_marker;
  }
}

// Reading stays inside the user-data area: a record that runs past the line is not read at all,
// a record that ends on the line's last byte is, and its triplets stop at the line's end.
TEST(ExtractCaptionDataTest, ReadsNothingPastTheArea) {
  const Bytes last = Payload(kCaptionHeader, 31, 1, 0x50, false, 0);  // 8 bytes, 31 announced
  for (int spare : {0, 4}) {
    UserDataLine line;
    line.Record(Bytes(line.AreaLeft() - 4 - 12 + spare, 0x00));
    line.Record(last);
    EXPECT_EQ(line.Extract(), spare == 0 ? Triplets(1, 0x50) : Bytes()) << spare;
  }
}

// Inside the area, announced triplets are read even where they run on into the next record.
TEST(ExtractCaptionDataTest, TripletsPastTheirRecordAreReadInsideTheArea) {
  UserDataLine line;
  line.Record(Payload(kCaptionHeader, 2, 1, 0x10, false, 0));
  line.Record(Payload(kCaptionHeader, 1, 1, 0x70, false, 0));
  const Bytes want = {0xFF, 0x10, 0x11, 0xFF, 0x08, 0x00, 0xFF, 0x70, 0x71};
  EXPECT_EQ(line.Extract(), want);
}

// Short records each announcing 31 triplets read far more than the caption area holds: it keeps
// the first 597 whole triplets.
TEST(ExtractCaptionDataTest, KeepsWhatFitsTheCaptionArea) {
  UserDataLine line(1920);
  while (line.AreaLeft() >= 12) line.Record(Payload(kCaptionHeader, 31, 1, 0x01, false, 0));
  const Bytes got = line.Extract();
  ASSERT_EQ(got.size(), 1791u);
  for (size_t t = 0; t < got.size(); t += 3) ASSERT_EQ(got[t], 0xFF) << t;
  // The first record's triplets are the 93 bytes from its first triplet on.
  const uint8_t* source = line.line.data() + 128 + 4 + 5;
  for (size_t t = 0; t < 31; ++t) {
    ASSERT_EQ(got[3 * t + 1], source[3 * t + 1]) << t;
    ASSERT_EQ(got[3 * t + 2], source[3 * t + 2]) << t;
  }
}

TEST(ExtractCaptionDataTest, NoAreaNoCaptions) {
  UserDataLine line(132);
  line.Record(Bytes());
  ProcOutRecord record;
  memset(&record, 0xAB, sizeof(record));
  ExtractCaptionData(128, &record, line.line.data());
  EXPECT_EQ(record.caption_count, 0u);
  EXPECT_EQ(record.captions[0], 0);
  ExtractCaptionData(720, &record, nullptr);
  EXPECT_EQ(record.caption_count, 0u);
}

}  // namespace
