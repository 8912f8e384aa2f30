// The demo's --play and --record, the designer's `devices` and the level
// meter's --play against a JACK server the test starts (the dummy backend),
// and each of them without one.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "JackServer.h"
#include "RunCommand.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Runs Command in Dir with JACK_DEFAULT_SERVER set to Server.
VNTest::TCommandResult RunWith(const std::string& Server, const fs::path& Dir, const std::string& Command) {
  return VNTest::RunCommand("cd '" + Dir.string() + "' && JACK_DEFAULT_SERVER='" + Server + "' " + Command);
}

sf_count_t FramesOf(const fs::path& P, SF_INFO& Info) {
  SNDFILE* F = sf_open(P.c_str(), SFM_READ, &Info);
  if (F == nullptr) return -1;
  sf_close(F);
  return Info.frames;
}

const std::string Demo = std::string("'") + DEMO_MAIN_PATH + "'";
const std::string Designer = std::string("'") + VN_DESIGNER + "'";
#ifdef VN_LEVEL_METER
// The Qt level meter on Qt's offscreen platform.
const std::string Meter = std::string("QT_QPA_PLATFORM=offscreen '") + VN_LEVEL_METER + "'";
#endif

class DemoDeviceTest : public ::testing::Test {
 protected:
  VNTest::TTempDir Dir{"demo-dev"};
  VNTest::TJackServer Server;
};

TEST_F(DemoDeviceTest, PlayPlaysEveryFrameAndWritesOnlyWhenAskedTo) {
  const auto Played = RunWith(Server.Name(), Dir.Path(), Demo + " --play --tone 0.25 --progress 0");
  ASSERT_EQ(Played.ExitCode, 0) << Played.Output;
  EXPECT_NE(Played.Output.find("played:   12000 frames through system at 48000 Hz; 0 underruns"), std::string::npos)
      << Played.Output;
  EXPECT_NE(Played.Output.find("none written (--play without --output)"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(Dir.Path()) / "demo-out.wav"));

  const auto Both = RunWith(Server.Name(), Dir.Path(), Demo + " --play --tone 0.25 --output both.wav --progress 0");
  ASSERT_EQ(Both.ExitCode, 0) << Both.Output;
  SF_INFO Info{};
  EXPECT_EQ(FramesOf(fs::path(Dir.Path()) / "both.wav", Info), 12000);
  EXPECT_EQ(Info.samplerate, 48000);
}

TEST_F(DemoDeviceTest, RecordCapturesExactlyTheSecondsAsked) {
  const auto R = RunWith(Server.Name(), Dir.Path(), Demo + " --record 0.25 --output take.wav --progress 0");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  SF_INFO Info{};
  EXPECT_EQ(FramesOf(fs::path(Dir.Path()) / "take.wav", Info), 12000);
  EXPECT_EQ(Info.channels, 2);
  EXPECT_EQ(Info.samplerate, 48000);
  EXPECT_EQ(Info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
}

TEST_F(DemoDeviceTest, DesignerListsTheDevicesWithRatesAndChannels) {
  const auto R = RunWith(Server.Name(), Dir.Path(), Designer + " devices");
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("JACK server '" + Server.Name() + "': 48000 Hz, 256 frames per period"), std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("  0  system (physical): 2 playback, 2 capture channels, 48000 Hz"), std::string::npos);
}

#ifdef VN_LEVEL_METER
// A 16-bit stereo 440 Hz tone of Frames frames at Rate.
void WriteTone(const fs::path& P, int Rate, int Frames) {
  SF_INFO Info{};
  Info.samplerate = Rate;
  Info.channels = 2;
  Info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* F = sf_open(P.c_str(), SFM_WRITE, &Info);
  ASSERT_NE(F, nullptr) << sf_strerror(nullptr);
  std::vector<short> Samples(static_cast<std::size_t>(Frames) * 2);
  for (std::size_t N = 0; N < Samples.size(); ++N)
    Samples[N] = static_cast<short>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(N / 2) / Rate));
  EXPECT_EQ(sf_writef_short(F, Samples.data(), Frames), Frames);
  sf_close(F);
}

class LevelMeterDeviceTest : public DemoDeviceTest {
 protected:
  // The meter playing a tone of Frames frames at Rate through the server,
  // offscreen, with a screenshot at the end.
  VNTest::TCommandResult PlayInMeter(int Rate, int Frames) {
    WriteTone(fs::path(Dir.Path()) / "tone.wav", Rate, Frames);
    return VNTest::RunCommand("cd '" + Dir.Path() + "' && " + Meter + " --input tone.wav --play --server " +
                              Server.Name() + " --screenshot meter.png");
  }
};

// Every frame of the file is played by the device and reaches the window,
// whose picture is written once the device has played the end.
TEST_F(LevelMeterDeviceTest, PlaysEveryFrameThroughTheDevice) {
  const auto R = PlayInMeter(48000, 12000);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("12000 frames shown; wrote meter.png"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("played: 12000 frames through system at 48000 Hz"), std::string::npos) << R.Output;
  EXPECT_GT(fs::file_size(fs::path(Dir.Path()) / "meter.png"), 0u);
}

// A file the device cannot play (it does not resample) ends the stream with
// the device's reason instead of leaving the window waiting for a play head.
TEST_F(LevelMeterDeviceTest, ReportsAFileAtAnotherRate) {
  const auto R = PlayInMeter(44100, 4410);
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_NE(R.Output.find("level_meter: the stream failed: "), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("runs at 48000 Hz and cannot play"), std::string::npos) << R.Output;
  EXPECT_FALSE(fs::exists(fs::path(Dir.Path()) / "meter.png"));
}
#endif

struct TNoServerCase {
  const char* Name;
  std::string Command;
};

class NoServerTest : public ::testing::TestWithParam<TNoServerCase> {};

// Without a server each command fails at once, names the server it looked
// for, and writes nothing.
TEST_P(NoServerTest, FailsNamingTheServerAndWritesNothing) {
  const VNTest::TTempDir Dir{"demo-noserver"};
  const std::string Missing = "vn-none-" + std::to_string(::getpid());
  const auto R = RunWith(Missing, Dir.Path(), GetParam().Command);
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_NE(R.Output.find("no JACK server '" + Missing + "' is running"), std::string::npos) << R.Output;
  EXPECT_TRUE(fs::is_empty(Dir.Path())) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NoServerTest,
    ::testing::Values(TNoServerCase{"Play", Demo + " --play --output out.wav"},
                      TNoServerCase{"Record", Demo + " --record 1 --output take.wav"},
                      TNoServerCase{"Devices", Designer + " devices"}
#ifdef VN_LEVEL_METER
                      // before any window opens or the input is read
                      , TNoServerCase{"LevelMeter", Meter + " --play --input in.wav --screenshot meter.png"}
#endif
                      ),
    [](const ::testing::TestParamInfo<TNoServerCase>& I) { return std::string(I.param.Name); });

}  // namespace
