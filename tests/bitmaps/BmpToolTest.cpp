// bmptool as the build runs it: exit status, messages, and no output file
// left behind by a failed conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

struct TRun {
  int Status;
  std::string Output;  // stdout and stderr together
};

TRun RunTool(const std::string& Args) {
  const std::string Command = std::string("'") + VN_BMPTOOL + "' " + Args + " 2>&1";
  FILE* Pipe = popen(Command.c_str(), "r");
  if (!Pipe) return {-1, "popen failed"};
  std::string Output;
  char Buffer[4096];
  while (std::size_t N = std::fread(Buffer, 1, sizeof Buffer, Pipe)) Output.append(Buffer, N);
  const int Status = pclose(Pipe);
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Output};
}

class BmpTool : public testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::path(testing::TempDir()) /
          ("bmptool_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  std::string Write(const std::string& Name, const std::string& Text) {
    std::ofstream(Dir / Name) << Text;
    return (Dir / Name).string();
  }
  fs::path Dir;
};

const std::string Real = std::string(VN_PICTURES_DIR) + "/signal/bitmaps/TVNGenericReal.txt";

TEST_F(BmpTool, ConvertsAndChecksAPictureText) {
  const TRun Check = RunTool("--check " + Real);
  EXPECT_EQ(Check.Status, 0) << Check.Output;
  EXPECT_THAT(Check.Output, HasSubstr("24x24, 4 bits"));
  const fs::path Out = Dir / "real.bmp";
  const TRun Convert = RunTool(Real + " " + Out.string());
  EXPECT_EQ(Convert.Status, 0) << Convert.Output;
  EXPECT_EQ(fs::file_size(Out), 14u + 40 + 64 + 12 * 24);
  EXPECT_EQ(RunTool(Out.string() + " " + (Dir / "real.png").string()).Status, 0);
  EXPECT_TRUE(fs::exists(Dir / "real.png"));
}

TEST_F(BmpTool, MalformedTextFailsWithLocationAndWritesNothing) {
  const std::string Bad = Write("bad.txt", "size 2 1\nbits 4\ncolour . red\nrows\n.x\n");
  const fs::path Out = Dir / "bad.bmp";
  const TRun Run = RunTool(Bad + " " + Out.string());
  EXPECT_EQ(Run.Status, 1);
  EXPECT_THAT(Run.Output, HasSubstr(Bad + ":5:2: unknown pixel character 'x'"));
  EXPECT_FALSE(fs::exists(Out));
  EXPECT_EQ(RunTool("--check " + Bad).Status, 1);
}

TEST_F(BmpTool, RefusesAPictureOfTheWrongKindForTheOutput) {
  const std::string Icon = std::string(VN_PICTURES_DIR) + "/signal/bitmaps/MainIcon.txt";
  const TRun Run = RunTool(Icon + " " + (Dir / "icon.bmp").string());
  EXPECT_EQ(Run.Status, 1);
  EXPECT_THAT(Run.Output, HasSubstr("needs 'bits 4'"));
  EXPECT_EQ(RunTool(Real + " " + (Dir / "real.ico").string()).Status, 1);
}

TEST_F(BmpTool, UsageErrorsExitWithTwo) {
  EXPECT_EQ(RunTool("").Status, 2);
  EXPECT_EQ(RunTool("--check").Status, 2);
  EXPECT_EQ(RunTool("a.txt").Status, 2);
  EXPECT_EQ(RunTool(Real + " " + (Dir / "out.gif").string()).Status, 2);
  const TRun Help = RunTool("--help");
  EXPECT_EQ(Help.Status, 0);
  EXPECT_THAT(Help.Output, HasSubstr("usage: bmptool"));
}

}  // namespace
