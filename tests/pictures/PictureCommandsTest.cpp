// The pictures from the command line, as a user asks for them: the designer's
// --dot, form-render and form-run --plot on a form it designed, and the
// demo's --plot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RunCommand.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> ReadAll(const fs::path& P) {
  std::ifstream In(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A PNG's width and height from its IHDR, or {0, 0} for anything else.
std::pair<unsigned, unsigned> PngSize(const fs::path& P) {
  const auto D = ReadAll(P);
  if (D.size() < 24 || D[0] != 0x89 || D[1] != 'P' || D[12] != 'I' || D[13] != 'H') return {0, 0};
  auto U32 = [&](std::size_t At) {
    return unsigned(D[At]) << 24 | D[At + 1] << 16 | D[At + 2] << 8 | D[At + 3];
  };
  return {U32(16), U32(20)};
}

class PictureCommandsTest : public ::testing::Test {
 protected:
  VNTest::TCommandResult Designer(const std::string& Args) {
    return VNTest::RunCommand(std::string(VN_DESIGNER) + " " + Args);
  }
  // Gen1 (5 buffers) -> Real1 (DoubleReal, stMainThread) -> Sink1.
  void DesignChain() {
    for (const std::string& Args :
         {"form-new --form " + Form(),
          "form-add " + Pkg() + " --class TVNSineGenerator --name Gen1",
          "form-add " + Pkg() + " --class TVNGenericReal --name Real1",
          "form-add " + Pkg() + " --class TVNCollectingSink --name Sink1",
          "form-set " + Pkg() + " --component Gen1 --property BufferCount --value 5",
          "form-set " + Pkg() + " --component Real1 --property OnProcessData --value DoubleReal",
          "form-set " + Pkg() +
              " --component Real1 --property SynchronizeType --value stMainThread",
          "form-connect " + Pkg() + " --from Gen1.OutputPin --to Real1.InputPin",
          "form-connect " + Pkg() + " --from Real1.OutputPin --to Sink1.InputPin"}) {
      const auto R = Designer(Args);
      ASSERT_EQ(R.ExitCode, 0) << Args << "\n" << R.Output;
    }
  }
  std::string Form() const { return (Dir / "chain.dfm").string(); }
  std::string Pkg() const { return "VantorGenericBasicPkg --form " + Form(); }
  VNTest::TTempDir Tmp{"pictures"};
  const fs::path Dir{Tmp.Path()};
};

TEST_F(PictureCommandsTest, DotShowsTheChainPinToPin) {
  DesignChain();
  const auto R = Designer("form-show " + Pkg() + " --dot");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output.rfind("digraph Form1 {", 0), 0u) << R.Output;
  EXPECT_NE(R.Output.find("Gen1:OutputPin:e -> Real1:InputPin:w"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Real1:OutputPin:e -> Sink1:InputPin:w"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("stMainThread"), std::string::npos) << R.Output;
}

TEST_F(PictureCommandsTest, RenderWritesSvgAndPngAndRefusesOtherFormats) {
  DesignChain();
  const auto Svg = Designer("form-render " + Pkg() + " --output " + (Dir / "chain.svg").string());
  ASSERT_EQ(Svg.ExitCode, 0) << Svg.Output;
  EXPECT_NE(Svg.Output.find("Rendered Form1 (3 components, 2 connections)"), std::string::npos)
      << Svg.Output;
  const auto Text = ReadAll(Dir / "chain.svg");
  EXPECT_NE(std::string(Text.begin(), Text.end()).find("data:image/png;base64,"),
            std::string::npos);
  const auto Png = Designer("form-render " + Pkg() + " --output " + (Dir / "chain.png").string());
  ASSERT_EQ(Png.ExitCode, 0) << Png.Output;
  EXPECT_GT(PngSize(Dir / "chain.png").first, 300u);

  const auto Pdf = Designer("form-render " + Pkg() + " --output " + (Dir / "chain.pdf").string());
  EXPECT_EQ(Pdf.ExitCode, 2);
  EXPECT_NE(Pdf.Output.find("must end in .svg or .png"), std::string::npos) << Pdf.Output;
  const auto Over = Designer("form-render " + Pkg() + " --output " + Form());
  EXPECT_NE(Over.ExitCode, 0);
  EXPECT_NE(ReadAll(Form()).size(), 0u) << "the form survived";
}

TEST_F(PictureCommandsTest, RunPlotsInputAndOutputAtTheSizeAsked) {
  DesignChain();
  const auto R = Designer("form-run " + Pkg() + " --plot " + (Dir / "run.png").string() +
                          " --plot-size 800x500 --plot-scale db --plot-spectrum");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("Input: Gen1.OutputPin: 1280 frames, 1 channel at 48000 Hz"),
            std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("Output: Real1.OutputPin to Sink1: 1280 frames"), std::string::npos)
      << R.Output;
  EXPECT_EQ(PngSize(Dir / "run.png"), std::make_pair(800u, 500u));

  const auto Bad =
      Designer("form-run " + Pkg() + " --plot " + (Dir / "x.png").string() + " --plot-size 80x50");
  EXPECT_NE(Bad.ExitCode, 0);
  EXPECT_EQ(Bad.ExitCode, 2);
  EXPECT_NE(Bad.Output.find("--plot-size: the plot size is WIDTHxHEIGHT"), std::string::npos)
      << Bad.Output;
  EXPECT_FALSE(fs::exists(Dir / "x.png"));
  const auto Given = Designer("form-run " + Pkg() + " --plot " + (Dir / "r.png").string() +
                              " --plot-range -3:3");
  EXPECT_EQ(Given.ExitCode, 0) << Given.Output;
  const auto BadRange =
      Designer("form-run " + Pkg() + " --plot " + (Dir / "x.png").string() + " --plot-range 3:-3");
  EXPECT_EQ(BadRange.ExitCode, 2);
  EXPECT_NE(BadRange.Output.find("--plot-range: the plot range is MIN:MAX"), std::string::npos)
      << BadRange.Output;
  EXPECT_FALSE(fs::exists(Dir / "x.png"));
  const auto Svg = Designer("form-run " + Pkg() + " --plot " + (Dir / "x.svg").string());
  EXPECT_EQ(Svg.ExitCode, 2);
  EXPECT_NE(Svg.Output.find("must end in .png"), std::string::npos) << Svg.Output;
}

// The audio job: the reader and the writer publish both pins, so the plot
// finds where the chain begins and ends by its connections.
TEST_F(PictureCommandsTest, RunPlotsTheAudioJobFromReaderToWriter) {
  const auto Tone = VNTest::RunCommand("cd " + Dir.string() + " && " + DEMO_MAIN_PATH +
                                       " --tone 0.5 --output x.wav");
  ASSERT_EQ(Tone.ExitCode, 0) << Tone.Output;
  const std::string P = "MerovinGenericBasicPkg --form " + Form();
  for (const std::string& Args :
       {"form-new --form " + Form(), "form-add " + P + " --class TMVWaveFileReader --name Reader",
        "form-add " + P + " --class TMVGenericFilter --name Gain",
        "form-add " + P + " --class TMVWaveFileWriter --name Writer",
        "form-set " + P + " --component Reader --property FileName --value \"'demo-in.wav'\"",
        "form-set " + P + " --component Writer --property FileName --value \"'quiet.wav'\"",
        "form-set " + P + " --component Gain --property OnProcessData --value ApplyGain",
        "form-connect " + P + " --from Reader.OutputPin --to Gain.InputPin",
        "form-connect " + P + " --from Gain.OutputPin --to Writer.InputPin"}) {
    const auto R = Designer(Args);
    ASSERT_EQ(R.ExitCode, 0) << Args << "\n" << R.Output;
  }
  const auto R = VNTest::RunCommand("cd " + Dir.string() + " && " + VN_DESIGNER + " form-run " + P +
                                    " --plot job.png");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("Input: Reader.OutputPin: 22050 frames, 2 channels at 44100 Hz"),
            std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("Output: Gain.OutputPin to Writer: 22050 frames, 2 channels"),
            std::string::npos)
      << R.Output;
  EXPECT_EQ(PngSize(Dir / "job.png"), std::make_pair(1200u, 720u));
  // The plot may not take the place of the wave the reader reads.
  const auto Over = VNTest::RunCommand(
      "cd " + Dir.string() + " && cp demo-in.wav in.png && " + VN_DESIGNER + " form-set " + P +
      " --component Reader --property FileName --value \"'in.png'\" && " + VN_DESIGNER +
      " form-run " + P + " --plot in.png");
  EXPECT_EQ(Over.ExitCode, 1);
  EXPECT_NE(Over.Output.find("output in.png is the input in.png"), std::string::npos)
      << Over.Output;
}

TEST_F(PictureCommandsTest, DemoPlotsItsInputAndOutput) {
  const auto R = VNTest::RunCommand("cd " + Dir.string() + " && " + DEMO_MAIN_PATH +
                                    " --tone 1.5 --fade-out 1 --plot demo.png --plot-spectrum");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("plot:     demo.png"), std::string::npos) << R.Output;
  EXPECT_EQ(PngSize(Dir / "demo.png"), std::make_pair(1200u, 720u));

  const auto Bad =
      VNTest::RunCommand("cd " + Dir.string() + " && " + DEMO_MAIN_PATH + " --plot-scale log");
  EXPECT_EQ(Bad.ExitCode, 2);
  EXPECT_NE(Bad.Output.find("--plot-scale: log not in {linear,db}"), std::string::npos)
      << Bad.Output;
  // A picture is a PNG, never the wave it draws.
  const auto Wave = VNTest::RunCommand("cd " + Dir.string() + " && " + DEMO_MAIN_PATH +
                                       " --tone 0.1 --output out.wav --plot out.wav");
  EXPECT_EQ(Wave.ExitCode, 2);
  EXPECT_NE(Wave.Output.find("--plot: 'out.wav' must end in .png"), std::string::npos)
      << Wave.Output;
}

}  // namespace
