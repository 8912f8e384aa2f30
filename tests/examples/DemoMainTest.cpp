// Runs the demo program as a user would and checks the files it writes.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TRun {
  int ExitCode = -1;
  std::string Out, Err;
};

std::string Slurp(const fs::path& P) {
  std::ifstream F(P);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

// Runs demo_main with Args in Dir; stdout and stderr are captured to files there.
TRun RunDemo(const fs::path& Dir, const std::string& Args) {
  const std::string Cmd = "cd '" + Dir.string() + "' && '" DEMO_MAIN_PATH "' " + Args +
                          " >stdout.txt 2>stderr.txt";
  const int Status = std::system(Cmd.c_str());
  TRun R;
  if (WIFEXITED(Status)) R.ExitCode = WEXITSTATUS(Status);
  R.Out = Slurp(Dir / "stdout.txt");
  R.Err = Slurp(Dir / "stderr.txt");
  return R;
}

struct TWave {
  SF_INFO Info{};
  std::vector<short> Samples;  // interleaved
};

TWave ReadWave(const fs::path& P) {
  TWave W;
  SNDFILE* F = sf_open(P.c_str(), SFM_READ, &W.Info);
  if (F == nullptr) {
    ADD_FAILURE() << "cannot read " << P << ": " << sf_strerror(nullptr);
    return W;
  }
  W.Samples.resize(static_cast<std::size_t>(W.Info.frames * W.Info.channels));
  EXPECT_EQ(sf_readf_short(F, W.Samples.data(), W.Info.frames), W.Info.frames);
  sf_close(F);
  return W;
}

// 16-bit stereo with values over the whole range (both signs, odd values, full
// scale), long enough for several buffers and a partial last one.
void WriteInput(const fs::path& P, sf_count_t Frames) {
  SF_INFO Info{};
  Info.samplerate = 22050;
  Info.channels = 2;
  Info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* F = sf_open(P.c_str(), SFM_WRITE, &Info);
  ASSERT_NE(F, nullptr) << sf_strerror(nullptr);
  std::vector<short> S(static_cast<std::size_t>(Frames * 2));
  for (sf_count_t N = 0; N < Frames; ++N) {
    S[2 * N] = static_cast<short>(std::lround(32767.0 * std::sin(0.013 * static_cast<double>(N))));
    S[2 * N + 1] = static_cast<short>((N * 7919) % 65536 - 32768);
  }
  ASSERT_EQ(sf_writef_short(F, S.data(), Frames), Frames);
  sf_close(F);
}

class DemoMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& C : Name)
      if (C == '/') C = '_';
    Dir = fs::temp_directory_path() /
          ("demo_main_test_" + std::to_string(::getpid()) + "_" + Name);
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

}  // namespace

// The output is the input times the gain, sample by sample (one LSB of
// rounding allowed), whichever thread runs the handler.
class DemoMainGainTest : public DemoMainTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(DemoMainGainTest, OutputIsInputTimesGain) {
  constexpr sf_count_t Frames = 10000;  // about ten buffers, the last one partial
  WriteInput(Dir / "in.wav", Frames);
  const TRun R = RunDemo(Dir, std::string("--input in.wav --output out.wav --gain 0.5 --sync ") +
                                  GetParam());
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find(std::string("--sync ") + GetParam()), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find(std::string(GetParam()) == "none" ? "stream thread" : "main thread"),
            std::string::npos)
      << R.Out;

  const TWave In = ReadWave(Dir / "in.wav"), Out = ReadWave(Dir / "out.wav");
  ASSERT_EQ(Out.Info.frames, In.Info.frames);
  EXPECT_EQ(Out.Info.channels, In.Info.channels);
  EXPECT_EQ(Out.Info.samplerate, In.Info.samplerate);
  EXPECT_EQ(Out.Info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  int Worst = 0;
  std::size_t WorstAt = 0;
  for (std::size_t I = 0; I < In.Samples.size(); ++I) {
    const int Diff = std::abs(Out.Samples[I] - static_cast<int>(std::lround(In.Samples[I] * 0.5)));
    if (Diff > Worst) Worst = Diff, WorstAt = I;
  }
  EXPECT_LE(Worst, 1) << "sample " << WorstAt << ": in " << In.Samples[WorstAt] << ", out "
                      << Out.Samples[WorstAt];
}

INSTANTIATE_TEST_SUITE_P(EachSyncMode, DemoMainGainTest,
                         ::testing::Values("none", "main", "flagged"),
                         [](const auto& Info) { return std::string(Info.param); });

// With no argument the demo writes its own tone and processes it.
TEST_F(DemoMainTest, NoArgumentWritesItsFiles) {
  const TRun R = RunDemo(Dir, "");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const TWave In = ReadWave(Dir / "demo-in.wav"), Out = ReadWave(Dir / "demo-out.wav");
  EXPECT_EQ(In.Info.frames, 2 * 44100);
  EXPECT_EQ(In.Info.channels, 2);
  ASSERT_EQ(Out.Info.frames, In.Info.frames);
  EXPECT_NE(R.Out.find("frames:   88200 processed, 88200 written"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("main thread"), std::string::npos) << R.Out;
}

// A fade-in starts from silence and reaches the full gain after its length.
TEST_F(DemoMainTest, FadeInRampsFromSilence) {
  WriteInput(Dir / "in.wav", 22050);  // one second
  const TRun R = RunDemo(Dir, "--input in.wav --output out.wav --fade-in 0.5 --sync none");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const TWave In = ReadWave(Dir / "in.wav"), Out = ReadWave(Dir / "out.wav");
  ASSERT_EQ(Out.Samples.size(), In.Samples.size());
  EXPECT_EQ(Out.Samples[1], 0);  // frame 0, right channel: gain 0
  const std::size_t Quarter = 2 * 22050 / 4 + 1, Late = 2 * 20000 + 1;
  EXPECT_NEAR(Out.Samples[Quarter], In.Samples[Quarter] * 0.5, 1.0);
  EXPECT_NEAR(Out.Samples[Late], In.Samples[Late], 1.0);
}

struct TFormatCase {
  const char* Name;
  int Subtype;  // SF_FORMAT_PCM_U8, ...
  double Lsb;   // one step of the format, as libsndfile normalises it
};

// Every sample format the wave components stream is scaled sample by sample.
class DemoMainFormatTest : public DemoMainTest,
                           public ::testing::WithParamInterface<TFormatCase> {};

TEST_P(DemoMainFormatTest, GainKeepsTheFormat) {
  const TFormatCase& C = GetParam();
  constexpr sf_count_t Frames = 3000;
  SF_INFO Info{};
  Info.samplerate = 8000;
  Info.channels = 1;
  Info.format = SF_FORMAT_WAV | C.Subtype;
  SNDFILE* F = sf_open((Dir / "in.wav").c_str(), SFM_WRITE, &Info);
  ASSERT_NE(F, nullptr) << sf_strerror(nullptr);
  std::vector<double> Values(Frames);
  for (sf_count_t N = 0; N < Frames; ++N)
    Values[N] = 0.99 * std::sin(0.02 * static_cast<double>(N)) * (N % 2 ? 1.0 : -0.7);
  ASSERT_EQ(sf_writef_double(F, Values.data(), Frames), Frames);
  sf_close(F);

  const TRun R = RunDemo(Dir, "--input in.wav --output out.wav --gain 0.5 --sync none");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;

  auto Read = [](const fs::path& P, SF_INFO& I) {
    SNDFILE* H = sf_open(P.c_str(), SFM_READ, &I);
    std::vector<double> V(H ? static_cast<std::size_t>(I.frames) : 0);
    if (H) {
      sf_readf_double(H, V.data(), I.frames);
      sf_close(H);
    }
    return V;
  };
  SF_INFO InInfo{}, OutInfo{};
  const std::vector<double> In = Read(Dir / "in.wav", InInfo), Out = Read(Dir / "out.wav", OutInfo);
  ASSERT_EQ(Out.size(), In.size());
  EXPECT_EQ(OutInfo.format & SF_FORMAT_SUBMASK, C.Subtype);
  for (std::size_t I = 0; I < In.size(); ++I)
    ASSERT_NEAR(Out[I], In[I] * 0.5, C.Lsb) << "sample " << I;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DemoMainFormatTest,
    ::testing::Values(TFormatCase{"Unsigned8", SF_FORMAT_PCM_U8, 1.0 / 128},
                      TFormatCase{"Pcm24", SF_FORMAT_PCM_24, 1.0 / 8388608},
                      TFormatCase{"Pcm32", SF_FORMAT_PCM_32, 1.0 / 2147483648.0},
                      TFormatCase{"Float", SF_FORMAT_FLOAT, 1e-7}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct TErrorCase {
  const char* Name;
  const char* Args;
  int ExitCode;
  const char* Message;  // part of what stderr must say
};

void PrintTo(const TFormatCase& C, std::ostream* Os) { *Os << C.Name; }
void PrintTo(const TErrorCase& C, std::ostream* Os) { *Os << C.Name << ": " << C.Args; }

class DemoMainErrorTest : public DemoMainTest,
                          public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(DemoMainErrorTest, FailsWithAClearMessage) {
  const TErrorCase& C = GetParam();
  std::ofstream(Dir / "notes.txt") << "not a wave file\n";
  const TRun R = RunDemo(Dir, C.Args);
  EXPECT_EQ(R.ExitCode, C.ExitCode) << R.Err;
  EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  EXPECT_FALSE(fs::exists(Dir / "demo-out.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoMainErrorTest,
    ::testing::Values(
        TErrorCase{"UnknownOption", "--loud", 2, "unknown option --loud"},
        TErrorCase{"BadSyncMode", "--sync later", 2, "--sync wants none, main or flagged"},
        TErrorCase{"GainNotANumber", "--gain half", 2, "--gain wants a number, not 'half'"},
        TErrorCase{"MissingValue", "--output", 2, "--output needs a value"},
        TErrorCase{"MissingInput", "--input nothing-here.wav", 1,
                   "cannot read input file 'nothing-here.wav'"},
        TErrorCase{"InputNotAWave", "--input notes.txt", 1, "cannot read input file 'notes.txt'"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DemoMainTest, HelpGoesToStdout) {
  const TRun R = RunDemo(Dir, "--help");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Out.find("usage: demo_main"), std::string::npos);
  EXPECT_TRUE(R.Err.empty()) << R.Err;
}
