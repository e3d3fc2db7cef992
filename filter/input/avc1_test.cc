/*
 * Checks the conversion of length-prefixed H.264 samples by building the input and the expected
 * output from the same units. Header supplies the parameter sets for Configure, Prefixed writes
 * the sample, StartCoded writes the bytes expected back, and Framed runs one sample and checks the
 * result code. Tests make fresh framers because a framer carries state from call to call: whether
 * parameter sets are due, and how far its buffer has grown.
 */
#include "filter/input/avc1.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A sequence parameter set and a picture parameter set, each behind a 16-bit length, as the
// format block of an MP4 or Matroska splitter carries them.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
// Gives 15 bytes: 00 05 and the five of kSps, then 00 04 and the four of kPps.
Bytes Header() {
  Bytes h = {0x00, static_cast<uint8_t>(kSps.size())};
  h.insert(h.end(), kSps.begin(), kSps.end());
  h.insert(h.end(), {0x00, static_cast<uint8_t>(kPps.size())});
  h.insert(h.end(), kPps.begin(), kPps.end());
  return h;
}
Bytes StartCoded(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
Bytes Prefixed(const std::vector<Bytes>& units, uint32_t lengthSize) {
  Bytes out;
  for (const Bytes& u : units) {
    // The highest byte goes first: a unit of 300 bytes gets 01 2C at length size 2. At length size
    // 1 only 2C would be left, which is 44.
    for (uint32_t i = lengthSize; i-- > 0;)
      out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
// Returns a copy, because the framer's output pointer is valid only until its next call. A refused
// sample gives an empty result.
Bytes Framed(Avc1Framer* framer, const Bytes& sample, Avc1Framer::Result expected) {
  const uint8_t* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(framer->Frame(sample.data(), sample.size(), &out, &size), expected);
  return expected == Avc1Framer::Result::kOk ? Bytes(out, out + size) : Bytes();
}

TEST(Avc1FramerTest, EveryLengthSizeGivesStartCodesWithTheParameterSetsOnce) {
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
  const Bytes sei(300, 0x06);  // longer than a 1-byte length holds only at 2 and 4
  for (uint32_t lengthSize : {1u, 2u, 4u}) {
    SCOPED_TRACE(lengthSize);
    const std::vector<Bytes> units =
        lengthSize == 1 ? std::vector<Bytes>{idr, {0x09, 0xF0}} : std::vector<Bytes>{sei, idr};
    Avc1Framer framer;
    const Bytes header = Header();
    ASSERT_TRUE(framer.Configure(header.data(), header.size(), lengthSize));
    Bytes expected = StartCoded({kSps, kPps});
    const Bytes body = StartCoded(units);
    expected.insert(expected.end(), body.begin(), body.end());
    // The first sample after Configure carries both sets, 9 + 8 = 17 bytes with start codes, ahead
    // of the units. The second has the units alone, until ResendParameterSets makes the sets due
    // again.
    EXPECT_EQ(Framed(&framer, Prefixed(units, lengthSize), Avc1Framer::Result::kOk), expected);
    EXPECT_EQ(Framed(&framer, Prefixed(units, lengthSize), Avc1Framer::Result::kOk), body);
    framer.ResendParameterSets();
    EXPECT_EQ(Framed(&framer, Prefixed(units, lengthSize), Avc1Framer::Result::kOk), expected);
  }
}

TEST(Avc1FramerTest, ATruncatedSampleIsRefusedWithoutReadingPastItsEnd) {
  const Bytes header = Header();
  const Bytes unit = {0x65, 1, 2, 3, 4, 5, 6, 7};
  for (uint32_t lengthSize : {1u, 2u, 4u}) {
    SCOPED_TRACE(lengthSize);
    Avc1Framer framer;
    ASSERT_TRUE(framer.Configure(header.data(), header.size(), lengthSize));
    const Bytes whole = Prefixed({unit, unit}, lengthSize);
    // Cut inside the second unit's payload, and inside its length field. The copy on the heap
    // is exactly as long as the cut, so the address sanitizer sees any read past it.
    for (size_t cut : {whole.size() - 1, whole.size() - unit.size() - 1}) {
      // At length size 1 the second cut is 18 - 8 - 1 = 9 bytes, exactly one whole unit and so a
      // valid sample. At size 2 it is 11 bytes, one more than the first unit takes, and splits the
      // length field.
      if (cut <= lengthSize + unit.size()) continue;
      const Bytes sample(whole.begin(), whole.begin() + static_cast<long>(cut));
      Framed(&framer, sample, Avc1Framer::Result::kTruncated);
    }
    // The parameter sets are still due for the next good sample.
    const Bytes good = Framed(&framer, whole, Avc1Framer::Result::kOk);
    // Keeps the iterators below inside the result; the set itself lies at bytes 4 to 8, behind its
    // start code.
    ASSERT_GE(good.size(), 5u + kSps.size());
    EXPECT_EQ(Bytes(good.begin() + 4, good.begin() + 4 + static_cast<long>(kSps.size())), kSps);
  }
}

TEST(Avc1FramerTest, UnusableFormatBlocksAreRefusedAndChangeNothing) {
  const Bytes header = Header();
  Bytes overrun = header;
  // The length becomes 64, while only 13 of the header's 15 bytes follow it.
  overrun[1] = 0x40;  // the first set's length runs past the header
  const Bytes zero = {0x00, 0x00};
  // One complete set of one byte, then a single byte, too short for another length field.
  const Bytes oddByte = {0x00, 0x01, 0x67, 0x00};
  struct Case {
    const char* what;
    Bytes header;
    uint32_t lengthSize;
  };
  const Case cases[] = {
      {"no parameter sets", {}, 4},   {"length size 3", header, 3},
      {"length size 0", header, 0},   {"a length past the end", overrun, 4},
      {"a set of no bytes", zero, 4}, {"a byte left over", oddByte, 4},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Avc1Framer::Usable(c.header.data(), c.header.size(), c.lengthSize)) << c.what;
    Avc1Framer framer;
    // Set up with 2, which no case uses and which differs from the default of 4, so a length size
    // stored by a refused call would show.
    ASSERT_TRUE(framer.Configure(header.data(), header.size(), 2));
    EXPECT_FALSE(framer.Configure(c.header.data(), c.header.size(), c.lengthSize)) << c.what;
    EXPECT_EQ(framer.LengthSize(), 2u) << c.what;
  }
}

TEST(Avc1FramerTest, TheBufferGrowsOnlyForALargerSample) {
  const Bytes header = Header();
  Avc1Framer framer;
  ASSERT_TRUE(framer.Configure(header.data(), header.size(), 4));
  // Configure reserves 512 KiB plus the 17 bytes of parameter sets, 524305 bytes in all.
  const size_t initial = framer.Capacity();
  const Bytes small = Prefixed({Bytes(1000, 0x41)}, 4);
  // The first round also sends the parameter sets, so they no longer count towards the size of the
  // big sample below.
  for (int i = 0; i < 10; ++i) Framed(&framer, small, Avc1Framer::Result::kOk);
  EXPECT_EQ(framer.Capacity(), initial);
  // The start code takes the place of the 4-byte length, so the output is initial + 14 bytes, 14
  // more than the buffer holds.
  const Bytes big = Prefixed({Bytes(initial + 10, 0x41)}, 4);
  EXPECT_EQ(Framed(&framer, big, Avc1Framer::Result::kOk).size(), initial + 14);
  const size_t grown = framer.Capacity();
  EXPECT_GE(grown, initial + 14);
  // The same size again must fit in the grown buffer without another allocation.
  Framed(&framer, big, Avc1Framer::Result::kOk);
  EXPECT_EQ(framer.Capacity(), grown);
}

}  // namespace
