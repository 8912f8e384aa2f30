// The designed-form example: its form is what the designer makes from
// make_form.sh, and the application loads it into its own root and runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "MerovinTestSupport.h"
#include "TempDir.h"

namespace {

std::string Slurp(const std::string& Path) {
  std::ifstream F(Path);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

int Shell(const std::string& Cmd) {
  const int Status = std::system(Cmd.c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

const std::string Dir = std::string(VN_SOURCE_DIR) + "/examples/designed_form";

// The shipped form is exactly what the designer makes of the script.
TEST(DesignedFormExampleTest, ShippedFormIsWhatTheDesignerMakes) {
  const VNTest::TTempDir Tmp{"designed_form"};
  const std::string Form = Tmp.File("gain.form");
  ASSERT_EQ(Shell("bash '" + Dir + "/make_form.sh' '" VN_DESIGNER "' '" + Form + "' >/dev/null"), 0);
  EXPECT_EQ(Slurp(Form), Slurp(Dir + "/gain.form"));
}

// The application loads the form into its TGainForm: the events reach its
// methods, every frame is scaled by the form's Gain (0.5) or by --gain.
TEST(DesignedFormExampleTest, ApplicationLoadsAndRunsTheForm) {
  const std::string In = MerovinTest::TempWave("gain_in"), Out = MerovinTest::TempWave("gain_out");
  const std::vector<int> Samples = MerovinTest::TestSignal(5000, 2);
  MerovinTest::WriteWave(In, SF_FORMAT_PCM_16, 2, 44100, Samples);
  for (const auto& [Option, Gain] : {std::pair<std::string, double>{"", 0.5}, {" --gain 0.125", 0.125}}) {
    ASSERT_EQ(Shell("'" VN_GAIN_FORM "' --input '" + In + "' --output '" + Out + "'" + Option + " >/dev/null"), 0);
    const MerovinTest::TWaveContents W = MerovinTest::ReadWave(Out);
    ASSERT_EQ(W.Ints.size(), Samples.size());
    for (std::size_t I = 0; I < Samples.size(); ++I)
      ASSERT_EQ(W.Ints[I] >> 16, static_cast<int>(std::round((Samples[I] >> 16) * Gain))) << Option << " " << I;
  }
  // A form the visual designer saved carries where its boxes stood; the
  // application reads past those lines and runs the same chain.
  std::string Positioned = Slurp(Dir + "/gain.form");
  for (const std::string Block : {"BufferFrames = 1024\n", "SynchronizeType = stMainThread\n",
                                  "FileName = 'output.wav'\n"})
    Positioned.insert(Positioned.find(Block) + Block.size(), "    DesignLeft = 40\n    DesignTop = 160\n");
  const VNTest::TTempDir Tmp{"designed_form_positions"};
  const std::string FormFile = Tmp.File("positioned.form");
  std::ofstream(FormFile) << Positioned;
  ASSERT_EQ(Shell("'" VN_GAIN_FORM "' --form '" + FormFile + "' --input '" + In + "' --output '" + Out +
                  "' >/dev/null"),
            0);
  EXPECT_EQ(MerovinTest::ReadWave(Out).Ints.size(), Samples.size());
  // The output may not be the input.
  EXPECT_EQ(Shell("'" VN_GAIN_FORM "' --input '" + In + "' --output '" + In + "' 2>/dev/null >/dev/null"), 1);
  std::remove(In.c_str());
  std::remove(Out.c_str());
}

}  // namespace
