// bmptool as the build runs it: exit status, messages, and no output file
// left behind by a failed conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "RunCommand.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

using TRun = VNTest::TCommandResult;

TRun RunTool(const std::string& Args) {
  return VNTest::RunCommand(std::string("'") + VN_BMPTOOL + "' " + Args);
}

class BmpTool : public testing::Test {
 protected:
  std::string Write(const std::string& Name, const std::string& Text) {
    std::ofstream(Dir / Name) << Text;
    return (Dir / Name).string();
  }
  VNTest::TTempDir Tmp{"bmptool"};
  const fs::path Dir{Tmp.Path()};
};

const std::string Real = std::string(VN_PICTURES_DIR) + "/signal/bitmaps/TVNGenericReal.txt";

TEST_F(BmpTool, ConvertsAndChecksAPictureText) {
  const TRun Check = RunTool("--check " + Real);
  EXPECT_EQ(Check.ExitCode, 0) << Check.Output;
  EXPECT_THAT(Check.Output, HasSubstr("24x24, 4 bits"));
  const fs::path Out = Dir / "real.bmp";
  const TRun Convert = RunTool(Real + " " + Out.string());
  EXPECT_EQ(Convert.ExitCode, 0) << Convert.Output;
  EXPECT_EQ(fs::file_size(Out), 14u + 40 + 64 + 12 * 24);
  EXPECT_EQ(RunTool(Out.string() + " " + (Dir / "real.png").string()).ExitCode, 0);
  EXPECT_TRUE(fs::exists(Dir / "real.png"));
}

TEST_F(BmpTool, MalformedTextFailsWithLocationAndWritesNothing) {
  const std::string Bad = Write("bad.txt", "size 2 1\nbits 4\ncolour . red\nrows\n.x\n");
  const fs::path Out = Dir / "bad.bmp";
  const TRun Run = RunTool(Bad + " " + Out.string());
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_THAT(Run.Output, HasSubstr(Bad + ":5:2: unknown pixel character 'x'"));
  EXPECT_FALSE(fs::exists(Out));
  EXPECT_EQ(RunTool("--check " + Bad).ExitCode, 1);
}

TEST_F(BmpTool, RefusesAPictureOfTheWrongKindForTheOutput) {
  const std::string Icon = std::string(VN_PICTURES_DIR) + "/signal/bitmaps/MainIcon.txt";
  const TRun Run = RunTool(Icon + " " + (Dir / "icon.bmp").string());
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_THAT(Run.Output, HasSubstr("needs 'bits 4'"));
  EXPECT_EQ(RunTool(Real + " " + (Dir / "real.ico").string()).ExitCode, 1);
}

TEST_F(BmpTool, UsageErrorsExitWithTwo) {
  EXPECT_EQ(RunTool("").ExitCode, 2);
  EXPECT_EQ(RunTool("--check").ExitCode, 2);
  EXPECT_EQ(RunTool("a.txt").ExitCode, 2);
  EXPECT_EQ(RunTool(Real + " " + (Dir / "out.gif").string()).ExitCode, 2);
  const TRun Help = RunTool("--help");
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_THAT(Help.Output, HasSubstr("usage: bmptool"));
}

}  // namespace
