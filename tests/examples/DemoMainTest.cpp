// Runs the demo program as a user would and checks the files it writes.
#include <gtest/gtest.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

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

// Runs demo_main with Args in Dir on a pseudo-terminal, as a user at a
// terminal would; returns what the terminal showed (stdout and stderr).
TRun RunDemoOnTerminal(const fs::path& Dir, const std::vector<std::string>& Args) {
  TRun R;
  int Master = -1;
  const pid_t Child = ::forkpty(&Master, nullptr, nullptr, nullptr);
  if (Child < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return R;
  }
  if (Child == 0) {
    std::vector<char*> Argv{const_cast<char*>(DEMO_MAIN_PATH)};
    for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    if (::chdir(Dir.c_str()) == 0) ::execv(DEMO_MAIN_PATH, Argv.data());
    ::_exit(127);
  }
  char Buffer[4096];
  for (;;) {
    const ssize_t N = ::read(Master, Buffer, sizeof Buffer);
    if (N > 0) {
      R.Out.append(Buffer, static_cast<std::size_t>(N));
    } else if (N < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the child closed the terminal
    }
  }
  ::close(Master);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  if (WIFEXITED(Status)) R.ExitCode = WEXITSTATUS(Status);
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
  VNTest::TTempDir Tmp{"demo_main_test"};
  const fs::path Dir{Tmp.Path()};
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
  int Subtype;        // SF_FORMAT_PCM_U8, ...
  double Lsb;         // one step of the format, as libsndfile normalises it
  const char* Shown;  // the summary's name of the format written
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
  EXPECT_NE(R.Out.find(std::string("output:   out.wav (WAV, ") + C.Shown + ")\n"),
            std::string::npos)
      << R.Out;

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
    ::testing::Values(TFormatCase{"Unsigned8", SF_FORMAT_PCM_U8, 1.0 / 128, "8-bit unsigned"},
                      TFormatCase{"Pcm24", SF_FORMAT_PCM_24, 1.0 / 8388608, "24-bit"},
                      TFormatCase{"Pcm32", SF_FORMAT_PCM_32, 1.0 / 2147483648.0, "32-bit"},
                      TFormatCase{"Float", SF_FORMAT_FLOAT, 1e-7, "32-bit float"}),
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

// Usage errors exit 2 naming the option and the value, then the usage line;
// a file that cannot be used exits 1 naming it. Nothing is written either
// way, and the input stays whole.
TEST_P(DemoMainErrorTest, FailsWithAClearMessageAndWritesNothing) {
  const TErrorCase& C = GetParam();
  std::ofstream(Dir / "notes.txt") << "not a wave file\n";
  WriteInput(Dir / "in.wav", 1000);
  fs::create_symlink("in.wav", Dir / "link.wav");
  const auto Before = ReadWave(Dir / "in.wav").Samples;
  const auto Files = [this] {
    std::vector<std::string> Names;
    for (const auto& E : fs::recursive_directory_iterator(Dir)) Names.push_back(E.path().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  };
  const std::vector<std::string> Present = Files();
  const TRun R = RunDemo(Dir, C.Args);
  EXPECT_EQ(R.ExitCode, C.ExitCode) << R.Err;
  EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find("Usage: demo_main") != std::string::npos, C.ExitCode == 2) << R.Err;
  EXPECT_TRUE(R.Out.empty()) << R.Out;
  EXPECT_FALSE(fs::exists(Dir / "demo-out.wav"));
  EXPECT_FALSE(fs::exists(Dir / "demo-in.wav"));
  EXPECT_EQ(ReadWave(Dir / "in.wav").Samples, Before);
  std::vector<std::string> After = Files();
  std::erase_if(After, [this](const std::string& F) {
    return F == (Dir / "stdout.txt").string() || F == (Dir / "stderr.txt").string();
  });
  EXPECT_EQ(After, Present);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoMainErrorTest,
    ::testing::Values(
        TErrorCase{"UnknownOption", "--loud", 2,
                   "demo_main: The following argument was not expected: --loud"},
        TErrorCase{"StrayArgument", "in.wav", 2, "not expected: in.wav"},
        TErrorCase{"BadSyncMode", "--sync later", 2, "--sync: later not in {none,main,flagged}"},
        TErrorCase{"GainNotANumber", "--gain half", 2, "--gain: 'half' is not a number"},
        TErrorCase{"GainHex", "--gain 0x10", 2, "--gain: '0x10' is not a number"},
        TErrorCase{"GainNotFinite", "--gain nan", 2, "--gain: 'nan' is not a number"},
        TErrorCase{"GainOutOfRange", "--gain 2000", 2, "--gain: 2000 is out of range (0 to 1000)"},
        // Beyond what a double holds is out of range too, not "not a number".
        TErrorCase{"GainBeyondDouble", "--gain 1e400", 2,
                   "--gain: 1e400 is out of range (0 to 1000)"},
        TErrorCase{"GainInfinite", "--gain -inf", 2, "--gain: -inf is out of range (0 to 1000)"},
        TErrorCase{"FadeInBeyondDouble", "--fade-in 1e400", 2,
                   "--fade-in: 1e400 is out of range (0 to 1000000)"},
        TErrorCase{"FadeOutBeyondDouble", "--fade-out -1e999", 2,
                   "--fade-out: -1e999 is out of range (0 to 1000000)"},
        TErrorCase{"ToneBeyondDouble", "--tone 1e400", 2,
                   "--tone: 1e400 is out of range (0.01 to 3600)"},
        TErrorCase{"ProgressBeyondDouble", "--progress 1e400", 2,
                   "--progress: 1e400 is out of range (0 to 3600)"},
        TErrorCase{"RecordBeyondDouble", "--record 1e400", 2,
                   "--record: 1e400 is out of range (0.01 to 36000)"},
        // A range names the bound that is out of range.
        TErrorCase{"PlotRangeMinBeyondDouble", "--plot x.png --plot-range 1e400:2", 2,
                   "--plot-range: the plot range's MIN 1e400 is out of range (beyond what a double holds)"},
        TErrorCase{"PlotRangeMaxInfinite", "--plot x.png --plot-range -1:inf", 2,
                   "--plot-range: the plot range's MAX inf is out of range"},
        TErrorCase{"PlotRangeReversed", "--plot x.png --plot-range 2:1", 2,
                   "--plot-range: the plot range is MIN:MAX (numbers, MIN below MAX) or auto, not '2:1'"},
        TErrorCase{"FadeNegative", "--fade-out -1", 2,
                   "--fade-out: -1 is out of range (0 to 1000000)"},
        TErrorCase{"ToneTooShort", "--tone 0.001", 2,
                   "--tone: 0.001 is out of range (0.01 to 3600)"},
        TErrorCase{"MissingValue", "--output", 2, "--output: 1 required FILE missing"},
        TErrorCase{
            "UnknownExtension", "--input in.wav --output out.mp3", 2,
            "--output: Cannot write wave file 'out.mp3': unknown extension '.mp3'; the writer "
            "writes .wav or .wave (WAV), .flac (FLAC)"},
        TErrorCase{"MissingInput", "--input nothing-here.wav", 1,
                   "cannot read input file 'nothing-here.wav'"},
        TErrorCase{"InputNotAWave", "--input notes.txt", 1, "cannot read input file 'notes.txt'"},
        TErrorCase{"OutputIsTheInput", "--input in.wav --output in.wav", 1,
                   "output in.wav is the input in.wav; writing it would destroy the input"},
        TErrorCase{"OutputLinksToTheInput", "--input in.wav --output link.wav", 1,
                   "output link.wav is the input in.wav"},
        TErrorCase{"OutputIsTheGeneratedTone", "--output ./demo-in.wav", 1,
                   "output ./demo-in.wav is where the demo writes its input tone"},
        // The output's folder is named as given, before the tone is written
        // there or the input is read.
        TErrorCase{"OutputFolderMissing", "--output nowhere/deeper/x.wav", 1,
                   "cannot write output 'nowhere/deeper/x.wav': the folder 'nowhere/deeper' "
                   "does not exist"},
        TErrorCase{"OutputFolderMissingWithInput", "--input in.wav --output /nonexistent/x.flac",
                   1, "cannot write output '/nonexistent/x.flac': the folder '/nonexistent' "
                      "does not exist"},
        TErrorCase{"OutputFolderIsAFile", "--input in.wav --output notes.txt/x.wav", 1,
                   "cannot write output 'notes.txt/x.wav': 'notes.txt' is not a folder"},
        TErrorCase{"RecordFolderMissing", "--record 1 --output nowhere/take.wav", 1,
                   "cannot write output 'nowhere/take.wav': the folder 'nowhere' does not exist"},
        // Fades that do not fit the input (in.wav: 1000 frames at 22050 Hz).
        TErrorCase{"FadeInLongerThanTheInput", "--input in.wav --fade-in 1", 1,
                   "--fade-in 1 s is too long: the input 'in.wav' is 0.045351 s long (1000 frames "
                   "at 22050 Hz)"},
        TErrorCase{"FadeOutLongerThanTheTone", "--tone 0.5 --fade-out 0.75", 1,
                   "--fade-out 0.75 s is too long: the tone (--tone 0.5) is 0.5 s long (22050 "
                   "frames at 44100 Hz)"},
        TErrorCase{"FadesOverlap", "--input in.wav --fade-in 0.03 --fade-out 0.02", 1,
                   "--fade-in 0.03 s and --fade-out 0.02 s overlap (together 0.05 s): the input "
                   "'in.wav' is 0.045351 s long"},
        // One fade too long on its own is named alone, not as an overlap.
        TErrorCase{"OneFadeAloneTooLong", "--fade-in 3 --fade-out 0.5", 1,
                   "demo_main: --fade-in 3 s is too long: the tone (--tone 2) is 2 s long (88200 "
                   "frames at 44100 Hz)\n"},
        TErrorCase{"FadeOutAloneTooLongWithAFadeIn", "--input in.wav --fade-in 0.01 --fade-out 0.05", 1,
                   "demo_main: --fade-out 0.05 s is too long: the input 'in.wav' is 0.045351 s long"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DemoMainTest, HelpAndVersionGoToStdout) {
  TRun R = RunDemo(Dir, "--help");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Out.find("Usage: demo_main [OPTIONS]"), std::string::npos) << R.Out;
  for (const char* Option :
       {"--input FILE", "--output FILE", "--gain G", "--fade-in S", "--fade-out S", "--sync MODE",
        "--tone S", "--progress S", "--version"})
    EXPECT_NE(R.Out.find(Option), std::string::npos) << Option << " in\n" << R.Out;
  EXPECT_TRUE(R.Err.empty()) << R.Err;
  R = RunDemo(Dir, "--version");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_TRUE(R.Out.starts_with("demo_main ")) << R.Out;
  EXPECT_TRUE(R.Err.empty()) << R.Err;
}

struct TOutputCase {
  const char* Name;
  const char* File;
  int Major;
  const char* Shown;  // the summary's name of the type
};

void PrintTo(const TOutputCase& C, std::ostream* Os) {
  *Os << C.Name;
}

class DemoMainOutputTest : public DemoMainTest,
                           public ::testing::WithParamInterface<TOutputCase> {};

// The output's extension names the file type written.
TEST_P(DemoMainOutputTest, WritesTheTypeTheExtensionNames) {
  const TOutputCase& C = GetParam();
  WriteInput(Dir / "in.wav", 4000);
  const TRun R = RunDemo(Dir, std::string("--input in.wav --gain 1 --output ") + C.File);
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find(std::string("output:   ") + C.File + " (" + C.Shown + ")"),
            std::string::npos)
      << R.Out;
  const TWave Out = ReadWave(Dir / C.File);
  EXPECT_EQ(Out.Info.format & SF_FORMAT_TYPEMASK, C.Major);
  EXPECT_EQ(Out.Info.frames, 4000);
  if (C.Major != SF_FORMAT_OGG) {
    EXPECT_EQ(Out.Samples, ReadWave(Dir / "in.wav").Samples);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, DemoMainOutputTest,
                         ::testing::Values(TOutputCase{"Wav", "out.wav", SF_FORMAT_WAV,
                                                       "WAV, 16-bit"},
                                           TOutputCase{"Flac", "out.flac", SF_FORMAT_FLAC,
                                                       "FLAC, 16-bit"},
                                           TOutputCase{"Ogg", "out.ogg", SF_FORMAT_OGG,
                                                       "Ogg/Vorbis"},
                                           TOutputCase{"Aiff", "out.aiff", SF_FORMAT_AIFF,
                                                       "AIFF, 16-bit"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// An Ogg input streams decoded to float, so a WAV output holds float
// samples, and the summary says so.
TEST_F(DemoMainTest, OggInputBecomesAFloatWavAndTheSummarySaysSo) {
  WriteInput(Dir / "in.wav", 4000);
  ASSERT_EQ(RunDemo(Dir, "--input in.wav --gain 1 --output in.ogg").ExitCode, 0);
  const TRun R = RunDemo(Dir, "--input in.ogg --gain 1 --output out.wav");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("output:   out.wav (WAV, 32-bit float)\n"), std::string::npos) << R.Out;
  EXPECT_EQ(ReadWave(Dir / "out.wav").Info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

// Fades that meet, and a fade as long as the whole input, fit; a number too
// small for a double is 0.
TEST_F(DemoMainTest, FadesThatMeetOrSpanTheInputFit) {
  WriteInput(Dir / "in.wav", 22050);  // one second
  for (const char* Args : {"--input in.wav --fade-in 0.5 --fade-out 0.5",
                           "--input in.wav --fade-out 1", "--tone 1 --fade-in 1",
                           "--input in.wav --gain 1e-400"}) {
    const TRun R = RunDemo(Dir, Args);
    EXPECT_EQ(R.ExitCode, 0) << Args << ": " << R.Err;
  }
  EXPECT_EQ(ReadWave(Dir / "demo-out.wav").Samples, std::vector<short>(2 * 22050, 0));
}

// A folder the user cannot write to is named before anything is written.
TEST_F(DemoMainTest, OutputFolderNotWritableIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directory(Dir / "locked");
  fs::permissions(Dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const TRun R = RunDemo(Dir, "--output locked/x.wav");
  fs::permissions(Dir / "locked", fs::perms::owner_all);
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Err.find("cannot write output 'locked/x.wav': the folder 'locked' is not writable"),
            std::string::npos)
      << R.Err;
  EXPECT_TRUE(fs::is_empty(Dir / "locked"));
}

// A 5.1 WAVE_FORMAT_EXTENSIBLE input keeps its speaker positions through the
// generic filter, also when the main thread processes the buffers.
TEST_F(DemoMainTest, ChannelMaskSurvivesTheChain) {
  const std::vector<int> Map{SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,
                             SF_CHANNEL_MAP_CENTER,    SF_CHANNEL_MAP_LFE,
                             SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
  SF_INFO Info{};
  Info.samplerate = 48000;
  Info.channels = 6;
  Info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
  SNDFILE* F = sf_open((Dir / "in.wav").c_str(), SFM_WRITE, &Info);
  ASSERT_NE(F, nullptr) << sf_strerror(nullptr);
  ASSERT_TRUE(
      sf_command(F, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(Map.data()), 6 * sizeof(int)));
  const std::vector<int> Frames(6 * 2000, 1 << 20);
  ASSERT_EQ(sf_writef_int(F, Frames.data(), 2000), 2000);
  sf_close(F);

  const TRun R = RunDemo(Dir, "--input in.wav --output out.wav --sync main");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("6 channels (FL FR FC LFE SL SR)"), std::string::npos) << R.Out;
  SF_INFO OutInfo{};
  SNDFILE* Out = sf_open((Dir / "out.wav").c_str(), SFM_READ, &OutInfo);
  ASSERT_NE(Out, nullptr);
  std::vector<int> OutMap(6);
  EXPECT_TRUE(sf_command(Out, SFC_GET_CHANNEL_MAP_INFO, OutMap.data(), 6 * sizeof(int)));
  sf_close(Out);
  EXPECT_EQ(OutInfo.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
  EXPECT_EQ(OutInfo.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
  EXPECT_EQ(OutMap, Map);

  // FLAC keeps no mask: the demo says so.
  const TRun Flac = RunDemo(Dir, "--input in.wav --output out.flac");
  ASSERT_EQ(Flac.ExitCode, 0) << Flac.Err;
  EXPECT_NE(
      Flac.Err.find("'out.flac' keeps no channel mask; the input's was 0x60F (FL FR FC LFE SL SR)"),
      std::string::npos)
      << Flac.Err;
}

// Every sample that clips is counted, and every number is printed in full.
TEST_F(DemoMainTest, SummaryCountsClippedSamplesAndPrintsNumbersInFull) {
  constexpr sf_count_t Frames = 5000;
  WriteInput(Dir / "in.wav", Frames);
  long long Expected = 0;
  for (const short S : ReadWave(Dir / "in.wav").Samples) Expected += S > 16383 || S < -16384;
  ASSERT_GT(Expected, 0);
  TRun R = RunDemo(Dir, "--input in.wav --output out.wav --gain 2 --sync none");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("clipped:  " + std::to_string(Expected) + " of 10000 samples ("),
            std::string::npos)
      << R.Out;

  R = RunDemo(Dir, "--input in.wav --output out.wav --gain 0.0001 --fade-in 0.125");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("process:  gain 0.0001, fade-in 0.125 s, --sync main"), std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find("clipped:  0 of 10000 samples\n"), std::string::npos) << R.Out;
  R = RunDemo(Dir, "--input in.wav --output out.wav --fade-in 1e6");
  EXPECT_NE(R.Err.find("--fade-in 1000000 s is too long"), std::string::npos) << R.Err;
  R = RunDemo(Dir, "--input in.wav --output out.wav --gain 0.0001");
  EXPECT_TRUE(
      std::regex_search(R.Out, std::regex("out 0\\.0000[1-9][0-9]{3} \\(-8[0-9]\\.[0-9] dBFS\\)")))
      << R.Out;
}

// Progress comes by wall time: plain lines when stderr is a file, one bar
// redrawn in place on a terminal.
TEST_F(DemoMainTest, ProgressIsLinesInAFileAndABarOnATerminal) {
  WriteInput(Dir / "in.wav", 22050 * 30);  // half a minute
  const TRun File = RunDemo(Dir, "--input in.wav --output out.wav --sync flagged --progress 0.001");
  ASSERT_EQ(File.ExitCode, 0) << File.Err;
  EXPECT_TRUE(
      std::regex_search(File.Err, std::regex("^demo_main: [0-9.]+ s of 30.0 s \\([0-9]+ %\\)\n")))
      << File.Err;
  EXPECT_EQ(File.Err.find('\r'), std::string::npos);

  const TRun Terminal = RunDemoOnTerminal(Dir, {"--input", "in.wav", "--output", "out.wav",
                                                "--sync", "flagged", "--progress", "0.001"});
  ASSERT_EQ(Terminal.ExitCode, 0) << Terminal.Out;
  EXPECT_TRUE(std::regex_search(Terminal.Out,
                                std::regex("\r\\[[#-]{30}\\] +[0-9]+ %  [0-9.]+ s of 30.0 s")))
      << Terminal.Out;
  EXPECT_EQ(Terminal.Out.find("demo_main: "), std::string::npos) << Terminal.Out;
  EXPECT_NE(Terminal.Out.find("frames:   661500 processed"), std::string::npos) << Terminal.Out;

  // A short job, or --progress 0, stays quiet.
  const TRun Quiet = RunDemo(Dir, "--input in.wav --output out.wav --progress 0");
  ASSERT_EQ(Quiet.ExitCode, 0) << Quiet.Err;
  EXPECT_TRUE(Quiet.Err.empty()) << Quiet.Err;
}
