// vcldesigner launch: a chain in one line. The line's errors point at the
// column of the word at fault; chains that work run to their end as form-run
// runs them, and --save-form writes the form that was built.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DesignRoots.h"
#include "DesignerCore.h"
#include "Launch.h"
#include "MerovinTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"

namespace {

using namespace Designer;

struct TErrorCase {
  const char* Name;
  const char* Line;
  int Column;
  const char* Message;  // what is said there (a part of it)
};

class LaunchErrorTest : public ::testing::TestWithParam<TErrorCase> {
 protected:
  TPackageSession Session{{"VantorGenericBasicPkg", "MerovinGenericBasicPkg"}};
};

TEST_P(LaunchErrorTest, PointsAtTheColumnOfTheFault) {
  const TErrorCase& C = GetParam();
  try {
    BuildLaunchForm(C.Line, DesignFormClass(), "launch");
    FAIL() << C.Line << " was built";
  } catch (const ELaunchError& E) {
    EXPECT_EQ(E.Column(), C.Column) << E.what();
    EXPECT_NE(E.What().find(C.Message), std::string::npos) << E.what();
    EXPECT_EQ(std::string(E.what()).rfind("launch:1:" + std::to_string(C.Column) + ": ", 0), 0u) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LaunchErrorTest,
    ::testing::Values(
        TErrorCase{"UnknownProperty", "TVNSineGenerator Fo=1 ! TVNCollectingSink", 18,
                   "unknown property Form1.VNSineGenerator1.Fo: TVNSineGenerator has no property Fo; its properties "
                   "are Tag, Frequency"},
        TErrorCase{"UnknownClass", "TVNSineGenerator ! TVNSine", 20, "class TVNSine is not on the palette"},
        TErrorCase{"BadInteger", "TVNSineGenerator BufferCount=many ! TVNCollectingSink", 30, "Form1.VNSineGenerator1.BufferCount expects"},
        TErrorCase{"SetterRefusesTheValue", "TVNSineGenerator BufferSize=0 ! TVNCollectingSink", 29, "BufferSize"},
        TErrorCase{"BadEnum", "TVNSineGenerator ! TVNGenericReal SynchronizeType=stSometimes ! TVNCollectingSink",
                   51, "stSometimes is not a value of TVNSynchronizeType"},
        TErrorCase{"MistypedHandler", "TVNSineGenerator ! TVNGenericReal OnProcessData=ApplyGain ! TVNCollectingSink",
                   49, "the method ApplyGain of Form1 is a TMVProcessAudioNotify, not the TVNProcessRealNotify"},
        TErrorCase{"UnknownHandler", "TVNSineGenerator ! TVNGenericReal OnProcessData=Triple ! TVNCollectingSink",
                   49, "Form1 (TDesignForm) has no published method Triple"},
        TErrorCase{"NameIsNoProperty", "TVNSineGenerator Name=Gen ! TVNCollectingSink", 18,
                   "Name is given in the object header"},
        TErrorCase{"NoValue", "TVNSineGenerator Frequency ! TVNCollectingSink", 18,
                   "expected Property=Value after TVNSineGenerator, found 'Frequency'"},
        TErrorCase{"UnterminatedString", "TMVWaveFileReader FileName='in.wav ! TMVWaveFileWriter", 28,
                   "unterminated string"},
        TErrorCase{"Empty", "  ", 1, "the chain is empty"},
        TErrorCase{"NothingBeforeBang", "! TVNCollectingSink", 1, "expected a class name before '!'"},
        TErrorCase{"NothingBetweenBangs", "TVNSineGenerator ! ! TVNCollectingSink", 18, "expected a class name after '!'"},
        TErrorCase{"NothingAfterBang", "TVNSineGenerator !", 18, "expected a class name after '!'"},
        TErrorCase{"SinkFeedsNothing", "TVNCollectingSink ! TVNSineGenerator", 19,
                   "VNCollectingSink1 (TVNCollectingSink) has no output pin to feed VNSineGenerator1"},
        TErrorCase{"SourceTakesNothing", "TVNSineGenerator ! TVNSineGenerator", 18,
                   "VNSineGenerator2 (TVNSineGenerator) has no input pin"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The caret stands under the column, as a compiler shows it.
TEST(LaunchCaretTest, CaretStandsUnderTheColumn) {
  const ELaunchError E("TVNSineGenerator Fo=1", 18, "unknown property");
  EXPECT_EQ(E.Caret(), "  TVNSineGenerator Fo=1\n                   ^\n");
}

VNTest::TCommandResult Launch(const std::string& Dir, const std::string& Args) {
  return VNTest::RunCommand("cd '" + Dir + "' && " VN_DESIGNER " launch " + Args);
}

// sine -> generic real (doubling) -> sink, run to its end as form-run runs
// it; the line may come as separate words, after an option that repeats.
TEST(LaunchRunTest, SineThroughGenericRealIntoSink) {
  const VNTest::TTempDir Tmp{"launch"};
  const auto R = Launch(Tmp.Path(), "--package VantorGenericBasicPkg TVNSineGenerator BufferCount=3 ! TVNGenericReal "
                                    "OnProcessData=DoubleReal SynchronizeType=stMainThread ! TVNCollectingSink");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("Running launch (at most 10000 ms):\n  VNSineGenerator1 (TVNSineGenerator: 3 buffers"),
            std::string::npos)
      << R.Output;
  // Sample 1 of a 440 Hz sine at 48 kHz is 0.0575641; doubled by the handler.
  EXPECT_NE(R.Output.find("VNCollectingSink1: 3 buffers, 1 stop; first buffer: 0 0.115128"), std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("Stopped: every end saw the stream stop"), std::string::npos) << R.Output;
}

// wave reader -> ApplyGain -> writer: the output file holds every frame at
// the root's gain (0.5), and --save-form writes the form that ran, which
// form-run runs the same way.
TEST(LaunchRunTest, WaveReaderThroughGainIntoWriterAndSavedForm) {
  const VNTest::TTempDir Tmp{"launch"};
  const std::vector<int> Samples = MerovinTest::TestSignal(3000, 2);
  MerovinTest::WriteWave(Tmp.File("in.wav"), SF_FORMAT_PCM_16, 2, 44100, Samples);
  const auto R = Launch(Tmp.Path(), "\"TMVWaveFileReader FileName=in.wav ! TMVGenericFilter OnProcessData=ApplyGain ! "
                                    "TMVWaveFileWriter FileName='out.wav'\" --save-form job.form");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("MVWaveFileWriter1: 3000 frames written to out.wav"), std::string::npos) << R.Output;
  const MerovinTest::TWaveContents W = MerovinTest::ReadWave(Tmp.File("out.wav"));
  ASSERT_EQ(W.Ints.size(), Samples.size());
  for (std::size_t I = 0; I < Samples.size(); ++I)
    ASSERT_EQ(W.Ints[I] >> 16, static_cast<int>(std::round((Samples[I] >> 16) * 0.5))) << I;

  std::ifstream F(Tmp.File("job.form"));
  std::stringstream Form;
  Form << F.rdbuf();
  EXPECT_NE(Form.str().find("  object MVGenericFilter1: TMVGenericFilter\n    Tag = 0\n    Enabled = True\n"
                            "    Bypass = False\n    InputPin.SourcePin = MVWaveFileReader1.OutputPin\n"
                            "    OnProcessData = ApplyGain\n"),
            std::string::npos)
      << Form.str();
  const auto Again = VNTest::RunCommand("cd '" + Tmp.Path() + "' && " VN_DESIGNER
                                        " form-run MerovinGenericBasicPkg --form job.form");
  EXPECT_EQ(Again.ExitCode, 0) << Again.Output;
}

// A bad line exits 1 with the message, the line and the caret, and runs and
// saves nothing.
TEST(LaunchRunTest, BadLineShowsTheCaretAndSavesNothing) {
  const VNTest::TTempDir Tmp{"launch"};
  const auto R = Launch(Tmp.Path(), "\"TVNSineGenerator Fo=1 ! TVNCollectingSink\" --save-form job.form");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Output.find("vcldesigner: launch:1:18: unknown property Form1.VNSineGenerator1.Fo"), std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("\n  TVNSineGenerator Fo=1 ! TVNCollectingSink\n                   ^\n"), std::string::npos)
      << R.Output;
  EXPECT_FALSE(std::filesystem::exists(Tmp.File("job.form")));
}

}  // namespace
