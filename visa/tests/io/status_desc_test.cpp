// viStatusDesc through the public API: the carriol, the installed
// error-message files and the fixed text for unknown codes.
#include "io_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace iotest {
namespace {

constexpr const char *kErrorsDir = "/Library/Application Support/Corvane/Errors/English";

// Fills the buffer with 'x' before the call, so text left from an earlier call cannot pass for the
// expected description; on a wrong return status the status is printed in hex.
std::string Desc(ViObject vi, ViStatus status, ViStatus expected) {
  char desc[256];
  std::memset(desc, 'x', sizeof desc);
  EXPECT_EQ(viStatusDesc(vi, status, desc), expected) << std::hex << status;
  return desc;
}

// Deletes the whole tree above kErrorsDir, so no error-message file from an earlier test or run
// can make a code known; tests call it before and after their checks.
void RemoveErrorFiles() { std::system("rm -rf '/Library/Application Support/Corvane'"); }

// Copies the file named by SHIPPED_ERRORS_FILE byte for byte into kErrorsDir as VISA-Status.xml;
// MakeDirs runs first because the output stream does not create missing directories.
void InstallShippedFile() {
  MakeDirs(kErrorsDir);
  std::ifstream in(SHIPPED_ERRORS_FILE, std::ios::binary);
  std::ofstream(std::string(kErrorsDir) + "/VISA-Status.xml", std::ios::binary) << in.rdbuf();
}

// With no error files installed, the text is "Unknown status value 0x" plus eight upper-case hex
// digits, zero-padded, so 0x12 becomes 0x00000012; a null buffer is refused with
// VI_ERROR_USER_BUF.
TEST_F(IoTest, UnknownCodesGetTheFixedText) {
  RemoveErrorFiles();
  EXPECT_EQ(Desc(VI_NULL, static_cast<ViStatus>(0xBFFF0015), VI_WARN_UNKNOWN_STATUS),
            "Unknown status value 0xBFFF0015");
  EXPECT_EQ(Desc(0x0FFF, 0x12, VI_WARN_UNKNOWN_STATUS), "Unknown status value 0x00000012");
  EXPECT_EQ(viStatusDesc(VI_NULL, VI_SUCCESS, nullptr), VI_ERROR_USER_BUF);
}

TEST_F(IoTest, TheCarriolIsAskedFirst) {
  MakeDirs(kErrorsDir);
  // The file is named VISAtest without an extension: any file whose name starts with VISA is read.
  // The name before the colon and the "(Hex ...)" part are dropped, leaving "file text".
  WriteFile(std::string(kErrorsDir) + "/VISAtest",
            "<qverror code=\"1073708544\">\nX: (Hex 0x3FFF7E00) file text\n"
            "<qverror code=\"-1073807339\">\nVI_ERROR_TMO: (Hex 0xBFFF0015) Timeout from the file.\n");
  const ViSession full = Open("IOTEST0::FULL::INSTR");
  const ViSession bare = Open("IOTEST0::BARE::INSTR");  // no StatusDesc slot
  // A session whose carriol fills the StatusDesc slot gets the carriol's text, even though the
  // file also describes this code.
  EXPECT_EQ(Desc(full, kIoTestKnownStatus, VI_SUCCESS), "carriol text");
  EXPECT_EQ(Desc(bare, kIoTestKnownStatus, VI_SUCCESS), "file text");
  EXPECT_EQ(Desc(rm_, kIoTestKnownStatus, VI_SUCCESS), "file text");  // only sessions ask a carriol
  // For this code the FULL session's answer comes from the file, so the carriol's text does not
  // cover it and the lookup falls back to the files.
  EXPECT_EQ(Desc(full, static_cast<ViStatus>(0xBFFF0015), VI_SUCCESS), "Timeout from the file.");
  viClose(bare);
  viClose(full);
  // Removed so later tests start without this test's file.
  RemoveErrorFiles();
}

// Reads every status definition of the public header and requires the shipped file to give each a
// non-empty description that is not the fixed unknown-code text.
TEST_F(IoTest, TheShippedFileDescribesEveryStatusOfThePublicHeader) {
  RemoveErrorFiles();
  InstallShippedFile();
  EXPECT_EQ(Desc(VI_NULL, VI_ERROR_TMO, VI_SUCCESS), "Timeout expired before operation completed.");
  EXPECT_EQ(Desc(VI_NULL, VI_SUCCESS, VI_SUCCESS), "Operation completed successfully.");

  // Every "#define VI_<ERROR|WARN|SUCCESS>... ((ViStatus)0x...)" of the header.
  std::ifstream header(PUBLIC_VISA_HEADER);
  std::string line;
  int checked = 0;
  while (std::getline(header, line)) {
    std::istringstream words(line);
    std::string define, name, value;
    words >> define >> name >> value;
    // Only lines of the form "#define NAME ((ViStatus)0x...)" pass; other defines and other casts
    // are skipped.
    if (define != "#define" || value.rfind("((ViStatus)0x", 0) != 0) continue;
    if (name.rfind("VI_ERROR", 0) != 0 && name.rfind("VI_WARN", 0) != 0 && name.rfind("VI_SUCCESS", 0) != 0) continue;
    // "((ViStatus)" is 11 characters, so for "((ViStatus)0xBFFF0015)" the substring is
    // "0xBFFF0015)"; base-16 stoul accepts the 0x prefix and stops at ')', giving 0xBFFF0015.
    // stoul rather than stoi, since values above 0x7FFFFFFF would overflow an int.
    const auto status = static_cast<ViStatus>(std::stoul(value.substr(11), nullptr, 16));
    const std::string text = Desc(VI_NULL, status, VI_SUCCESS);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find("Unknown status"), std::string::npos) << name;
    ++checked;
  }
  // Stops the test from passing vacuously when the header path is wrong or its format changes and
  // no line matches.
  EXPECT_GT(checked, 0) << "no status definitions read from " << PUBLIC_VISA_HEADER;
  RemoveErrorFiles();
}

}  // namespace
}  // namespace iotest
