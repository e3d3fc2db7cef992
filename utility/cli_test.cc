// Quentor's command line, run as the program it is: what it prints, how it exits, which files
// it uses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32/strings.h"
#include "tests/support/support.h"
#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

using krvn::testing::ReadFile;

class CommandLineTest : public ::testing::Test {
 protected:
  // A copy of the program with a message directory of its own, which tests may add files to;
  // the copy finds the build's libraries through its run path.
  void SetUp() override {
    const char* build = std::getenv("KRVN_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    std::filesystem::create_directories(dir_ + "/bin/message");
    std::filesystem::copy_file(std::string(build) + "/utility/quentor", dir_ + "/bin/quentor");
    std::filesystem::copy_file(std::string(KRVN_SOURCE_DIR) + "/utility/message/eng.xml",
                               dir_ + "/bin/message/eng.xml");
    // The log goes to a temporary directory of this test's own.
    mkdir((dir_ + "/tmp").c_str(), 0700);
  }

  struct Result {
    int status;
    std::string out, err;
  };
  // Runs the program in the test's directory, with `env` (NAME=value words) added to the
  // environment.
  Result Quentor(const std::string& args, const std::string& env = "") {
    // A run that hangs is ended (exit 124) rather than left to the suite's time limit.
    const std::string command = "cd '" + dir_ + "' && env TMPDIR='" + dir_ + "/tmp' " + env +
                                " /usr/bin/timeout -k 5 120 bin/quentor " + args +
                                " >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir_ + "/out.txt"),
            ReadFile(dir_ + "/err.txt")};
  }
  // Writes the file `name` in the test's directory and returns its full path.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    return dir_ + "/" + name;
  }

  krvn::testing::TempDir temp_{"quentor_test"};
  const std::string dir_ = temp_.path();
};

constexpr const char* kFirstGeneration = "device_id = 0x0A31\nfpga_version = 0x2EA10000\n";

TEST_F(CommandLineTest, RelativePathsInTheEnvironmentMeanTheStartDirectory) {
  Write("first.board", kFirstGeneration);
  const Result r = Quentor("--info", "KRVN_BOARD=first.board KRVN_BOARD_JOURNAL=calls.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Decoder Name           KRVN 582114"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(dir_ + "/calls.txt").find("DtsDeviceOpen("), std::string::npos);
}

TEST_F(CommandLineTest, NotSupportedOnAFirstGenerationBoardIsNoFailure) {
  const Result r = Quentor("--run", "KRVN_BOARD=" + Write("first.board", kFirstGeneration));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Not supported on KRV 582114"), std::string::npos) << r.out;
  EXPECT_NE(Quentor("--help").out.find("not supported"), std::string::npos);
  const std::string failing =
      Write("failing.board", std::string(kFirstGeneration) + "fail.DtsDevMemWr = 5\n");
  EXPECT_EQ(Quentor("--run", "KRVN_BOARD=" + failing).status, 1);
}

TEST_F(CommandLineTest, LogPathIsPrintedOnlyWhereTheLogWasWritten) {
  Result r = Quentor("--run 0");
  const std::string log = dir_ + "/tmp/krvn-" + std::to_string(getuid()) + "/Diagnostic_Log.txt";
  EXPECT_NE(r.out.find("Log: " + log + "\n"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(log).find("Version Compatibility Test:    Pass."), std::string::npos);

  // A temporary directory that is not ours leaves the log nowhere.
  std::filesystem::remove_all(dir_ + "/tmp");
  mkdir((dir_ + "/tmp").c_str(), 0700);
  Write("tmp/krvn-" + std::to_string(getuid()), "not a directory");
  r = Quentor("--run 0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Log: C:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Log: not written"), std::string::npos) << r.out;
}

// A pipe where the work file or the log should be is not waited on: the work file's is named
// with the reason and no log is written; the log's is replaced by the new log.
TEST_F(CommandLineTest, APipeInPlaceOfTheLogFilesIsNotWaitedOn) {
  ASSERT_EQ(Quentor("--run 0").status, 0);  // makes the log's directory
  const std::string logs = dir_ + "/tmp/krvn-" + std::to_string(getuid());
  ASSERT_EQ(mkfifo((logs + "/Temp_Log.txt").c_str(), 0600), 0);
  Result r = Quentor("--run 0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Log: not written: " + logs +
                       "/Temp_Log.txt: it is not a regular file, or the user may not write it"),
            std::string::npos)
      << r.out;
  unlink((logs + "/Temp_Log.txt").c_str());

  unlink((logs + "/Diagnostic_Log.txt").c_str());
  ASSERT_EQ(mkfifo((logs + "/Diagnostic_Log.txt").c_str(), 0600), 0);
  r = Quentor("--run 0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Log: " + logs + "/Diagnostic_Log.txt\n"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(stat((logs + "/Diagnostic_Log.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(ReadFile(logs + "/Diagnostic_Log.txt").find("Version Compatibility Test:    Pass."),
            std::string::npos);
}

TEST_F(CommandLineTest, BoardInUseIsSaidSo) {
  const std::string busy = Write("busy.board", "fail.DtsDeviceOpen = 1\n");
  for (const char* args : {"--run", "--open-log"}) {
    const Result r = Quentor(args, "KRVN_BOARD=" + busy);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("is occupied."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
  }
}

TEST_F(CommandLineTest, OpenLogWithoutAViewerSaysSo) {
  ASSERT_EQ(Quentor("--run 0").status, 0);
  const Result r = Quentor("--open-log", "PATH=/nonexistent KRVN_SHELL_OPEN=");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no program to open the log with could be started"), std::string::npos)
      << r.err;
}

// The result column starts at the same character in every row, whatever the translated
// names' bytes.
TEST_F(CommandLineTest, TranslatedColumnsLineUp) {
  Write("bin/message/spa.xml",
        "<m><ML_PASS>CORRECTO</ML_PASS><ML_DIAG_VER_COMP>Compatibilidad de versi\xC3\xB3n"
        "</ML_DIAG_VER_COMP><ML_DIAG_CONTROL_REG>Registros de control</ML_DIAG_CONTROL_REG>"
        "<ML_INFO_PRODUCT_VER>Versi\xC3\xB3n del producto</ML_INFO_PRODUCT_VER>"
        "<ML_INFO_DRIVER_VER>Controlador</ML_INFO_DRIVER_VER></m>");
  const Result r = Quentor("--run 0,1", "LANG=es_ES.UTF-8 LC_ALL=");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<size_t> results, values;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::wstring wide = krvn::win32::FromUtf8(line);
    if (const size_t at = wide.find(L"CORRECTO"); at != std::wstring::npos) results.push_back(at);
    if (const size_t at = wide.find(L"2.6.0.5"); at != std::wstring::npos) values.push_back(at);
    if (const size_t at = wide.find(L"2.7.1.0"); at != std::wstring::npos) values.push_back(at);
  }
  ASSERT_EQ(results.size(), 2u) << r.out;
  EXPECT_EQ(results[0], results[1]) << r.out;
  ASSERT_EQ(values.size(), 2u) << r.out;
  EXPECT_EQ(values[0], values[1]) << r.out;
}

}  // namespace
}  // namespace quentor_test
