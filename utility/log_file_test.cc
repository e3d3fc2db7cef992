/*
 * Pins down the diagnostics log at two levels. One test compares a single formatted block byte for
 * byte with a literal, so spacing, line ends and result wording can't drift unnoticed. The fixture
 * tests then write the real log file through WriteLogFile and read it back, checking that new runs
 * go in front, that old history is cut at a block border and that a symbolic link in the log's
 * place is left alone. They depend on SampleInfo giving the same texts each time, because they
 * compare block sizes.
 */
#include "utility/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/win32/strings.h"
#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

DeviceInfo SampleInfo() {
  DeviceInfo info{};
  lstrcpyW(info.szProductVersion, L"2.6.0.5");
  lstrcpyW(info.szDriverVersion, L"2.7.1.0");
  lstrcpyW(info.szLibraryVersion, L"2.11.0.3");
  lstrcpyW(info.szFirmwareVersion, L"2.2.12.5");
  lstrcpyW(info.szDecoderName, L"KRVN 582116");
  lstrcpyW(info.szBoardType, L"PCIe x1 (R4M/VOL)");
  lstrcpyW(info.szRevisionId, L"0x00000002");
  // The serial number stays empty: its line ends in the label and one space.
  return info;
}

TEST(LogBlockTest, ByteForByte) {
  // One result per output row, in row order. The wording depends on the row as well as the code:
  // ML_NOT_SEL_ODMA prints "Not Selected." in the Output DMA row but a full sentence in the CRC
  // row, and ML_NOT_EXECUTED also prints "Not Selected."
  const int32_t results[kTestCount] = {ML_PASS,         ML_FAIL, ML_NOT_SUPPORT_D, ML_NOT_SEL,
                                       ML_NOT_EXECUTED, ML_PASS, ML_NOT_SEL_ODMA,  ML_NOT_SEL_ODMA};
  // The third field of SYSTEMTIME is the day of the week, so 9 is the day of the month. The
  // single-digit parts check the zero padding: 2024-03-09 07:05:04.
  SYSTEMTIME now{2024, 3, 0, 9, 7, 5, 4, 0};
  const std::string expected = "\r\n\r\n" + std::string(87, '=') + "\r\n" +
                               "\t\t\t\t\tKorvane High Definition Video Decoder Utility.\r\n" +
                               std::string(34, ' ') +
                               "2024-03-09 07:05:04\r\n"
                               "\r\n" +
                               std::string(46, '-') +
                               "\r\n"
                               "Software Details.\r\n"
                               "\tProduct Version: 2.6.0.5\r\n"
                               "\tDriver Version: 2.7.1.0\r\n"
                               "\tAPI Library Version: 2.11.0.3\r\n"
                               "\tFirmware Version: 2.2.12.5\r\n"
                               "\r\n" +
                               std::string(46, '-') +
                               "\r\n"
                               "Hardware Details.\r\n"
                               "\tDecoder Name: KRVN 582116\r\n"
                               "\tBoard Type: PCIe x1 (R4M/VOL)\r\n"
                               "\tRevision ID: 0x00000002\r\n"
                               "\tSerial Number: \r\n"
                               "\r\n" +
                               std::string(46, '-') +
                               "\r\n"
                               "Test Results.\r\n"
                               "\tVersion Compatibility Test:    Pass.\r\n"
                               "\tControl Registers Test:        Fail.\r\n"
                               "\tNon-Volatile Memory Test:      Not support on Grallo.\r\n"
                               "\tDDR Memory Test:               Not Selected.\r\n"
                               "\tFW Download Test:              Not Selected.\r\n"
                               "\tInput DMA Test:                Pass.\r\n"
                               "\tOutput DMA Test:               Not Selected.\r\n"
                               "\tOutput DMA CRC Test:           Output DMA test not selected.\r\n";
  EXPECT_EQ(FormatLogBlock(SampleInfo(), results, now), expected);
}

// Works on the path that LogFilePath returns, so the file is removed both before and after each
// test; a leftover log would be taken for history.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = krvn::win32::ToUtf8(LogFilePath());
    unlink(path_.c_str());
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string ReadLog() {
    std::stringstream text;
    // Binary mode keeps each "\r\n" as two bytes, which the size arithmetic below needs. A missing
    // file reads as an empty string.
    text << std::ifstream(path_, std::ios::binary).rdbuf();
    return text.str();
  }
  std::string path_;
  // 6 is ML_NOT_SEL, so a run is told apart later by changing one entry to ML_PASS.
  int32_t results_[kTestCount] = {6, 6, 6, 6, 6, 6, 6, 6};
};

TEST_F(LogFileTest, NewestRunFirstAndTheHistoryIsCut) {
  WriteLogFile(SampleInfo(), results_);
  const std::string one = ReadLog();
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one.find("\tVersion Compatibility Test:    Not Selected.\r\n") != std::string::npos,
            true);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // 0077 masks the group and other permission bits; none of them may be set.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the log lives in a directory private to the user";
  results_[0] = ML_PASS;
  WriteLogFile(SampleInfo(), results_);
  const std::string two = ReadLog();
  ASSERT_GT(two.size(), one.size());
  // The earlier file must be the exact tail of the new one: the second run is put in front and the
  // first is not rewritten.
  EXPECT_EQ(two.substr(two.size() - one.size()), one);
  EXPECT_NE(two.find("Pass."), std::string::npos);
  EXPECT_LT(two.find("Pass."), two.find("Not Selected.", two.find("Output DMA CRC")));

  // Grow the history past the limit: the copy stops before an older run's "=" rule.
  for (int i = 0; i < 120; ++i) WriteLogFile(SampleInfo(), results_);
  const std::string big = ReadLog();
  // Not the same as one.size(): the first run prints "Not Selected." where the later ones print
  // "Pass.", eight characters less. If that first block were still in the file, the division below
  // would leave a remainder.
  const size_t block = two.size() - one.size();  // every later run's block
  EXPECT_GT(big.size(), kLogHistoryLimit);
  EXPECT_LT(big.size(), kLogHistoryLimit + 2 * block + 256);
  // Whole blocks, each begun by its blank lines; the cut leaves the last one's "\r\n\r\n" only.
  EXPECT_EQ((big.size() - 4) % block, 0u);
  EXPECT_EQ(big.substr(big.size() - 4), "\r\n\r\n");
}

TEST_F(LogFileTest, LinkedLogIsNotFollowed) {
  const std::string dir = path_.substr(0, path_.rfind('/'));
  const std::string target = dir + "/elsewhere.txt";
  std::ofstream(target) << "precious";
  // symlink fails when the name is already taken, so it is cleared first.
  unlink((dir + "/Temp_Log.txt").c_str());
  ASSERT_EQ(symlink(target.c_str(), (dir + "/Temp_Log.txt").c_str()), 0);
  WriteLogFile(SampleInfo(), results_);
  std::stringstream text;
  text << std::ifstream(target).rdbuf();
  EXPECT_EQ(text.str(), "precious");
  // unlink removes the link itself and not its target, so the target needs a call of its own.
  unlink((dir + "/Temp_Log.txt").c_str());
  unlink(target.c_str());
}

}  // namespace
}  // namespace quentor_test
