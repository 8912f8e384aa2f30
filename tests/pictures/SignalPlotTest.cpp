// The signal plot: the bounded summary a trace keeps of a streamed signal,
// and the pictures it draws.
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SignalPlot.h"

namespace {

using SignalPlot::TTrace;
using SignalPlot::TTraceData;

// A stereo signal whose channels differ: a ramp and its negation.
std::vector<double> Ramp(std::size_t Frames) {
  std::vector<double> S;
  for (std::size_t F = 0; F < Frames; ++F) {
    const double V = std::sin(0.01 * static_cast<double>(F)) * 0.8;
    S.push_back(V);
    S.push_back(-V / 2);
  }
  return S;
}

struct TBlockCase {
  const char* Name;
  std::size_t Block;  // frames per Append
};

class SignalPlotBlocks : public ::testing::TestWithParam<TBlockCase> {};

// However the frames arrive, the summary is the same: fed in one go, frame by
// frame, or in blocks that straddle the bucket edges and the halvings.
TEST_P(SignalPlotBlocks, SummaryDoesNotDependOnTheBlocking) {
  constexpr std::size_t Frames = 5000;
  const auto S = Ramp(Frames);
  TTrace Whole("whole", 2, 1000, 16), Parts("parts", 2, 1000, 16);
  Whole.Append(std::span<const double>(S));
  for (std::size_t F = 0; F < Frames; F += GetParam().Block) {
    const std::size_t N = std::min(GetParam().Block, Frames - F);
    Parts.Append(std::span<const double>(S).subspan(2 * F, 2 * N));
  }
  const TTraceData A = Whole.Snapshot(), B = Parts.Snapshot();
  ASSERT_EQ(A.Frames, 5000);
  EXPECT_EQ(B.Frames, A.Frames);
  EXPECT_EQ(A.BucketFrames, 512);  // 5000 frames in at most 16 buckets
  EXPECT_EQ(B.BucketFrames, A.BucketFrames);
  ASSERT_EQ(B.Buckets[1].size(), A.Buckets[1].size());
  for (int C = 0; C < 2; ++C)
    for (std::size_t I = 0; I < A.Buckets[0].size(); ++I) {
      EXPECT_EQ(B.Buckets[C][I].Min, A.Buckets[C][I].Min) << C << "/" << I;
      EXPECT_EQ(B.Buckets[C][I].Max, A.Buckets[C][I].Max) << C << "/" << I;
      EXPECT_NEAR(B.Buckets[C][I].SumSquares, A.Buckets[C][I].SumSquares, 1e-9);
    }
}

const TBlockCase BlockCases[] = {
    {"FrameByFrame", 1}, {"Seven", 7}, {"OneBucket", 512}, {"Odd1000", 1000}};
INSTANTIATE_TEST_SUITE_P(Blocks, SignalPlotBlocks, ::testing::ValuesIn(BlockCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Buckets double as the signal grows, yet each keeps the extremes of exactly
// its own frames: a one-sample spike shows in its bucket and nowhere else.
TEST(SignalPlotTrace, SpikesStayInTheirBucketThroughHalvings) {
  std::vector<double> S(1000, 0.0);
  S[123] = -0.7;
  S[517] = 0.9;
  TTrace T("spikes", 1, 8000, 16);
  T.Append(std::span<const double>(S));
  const TTraceData D = T.Snapshot();
  EXPECT_EQ(D.BucketFrames, 64);
  ASSERT_EQ(D.Buckets[0].size(), 16u);
  std::int64_t Frames = 0;
  double Energy = 0;
  for (std::size_t I = 0; I < 16; ++I) {
    const auto& B = D.Buckets[0][I];
    EXPECT_FLOAT_EQ(B.Max, I == 517 / 64 ? 0.9f : 0.0f) << I;
    EXPECT_FLOAT_EQ(B.Min, I == 123 / 64 ? -0.7f : 0.0f) << I;
    Frames += D.FramesIn(I);
    Energy += B.SumSquares;
  }
  EXPECT_EQ(D.FramesIn(15), 1000 - 15 * 64);
  EXPECT_EQ(Frames, 1000);
  EXPECT_NEAR(Energy, 0.81 + 0.49, 1e-6);
  EXPECT_DOUBLE_EQ(D.Seconds(), 0.125);

  T.Clear();
  EXPECT_EQ(T.Snapshot().Frames, 0);
  EXPECT_EQ(T.Snapshot().BucketFrames, 1);
}

// A NaN (a handler's 0/0) is a gap: counted as a frame, absent from the
// extremes and the energy, and the picture still draws.
TEST(SignalPlotTrace, NanSamplesLeaveGaps) {
  TTrace T("nan", 1, 1000, 4);
  const double S[] = {0.5, NAN, -0.25, NAN, NAN, NAN, NAN, NAN, 0.1, 0.2};
  T.Append(std::span<const double>(S));
  const TTraceData D = T.Snapshot();
  EXPECT_EQ(D.Frames, 10);
  ASSERT_EQ(D.BucketFrames, 4);
  EXPECT_FLOAT_EQ(D.Buckets[0][0].Max, 0.5f);
  EXPECT_FLOAT_EQ(D.Buckets[0][0].Min, -0.25f);
  EXPECT_NEAR(D.Buckets[0][0].SumSquares, 0.3125, 1e-9);
  EXPECT_EQ(D.Buckets[0][1].SumSquares, 0.0) << "a bucket of NaN only has no energy";
  SignalPlot::TPlotOptions O;
  O.Level = SignalPlot::TLevelStrip::Always;
  EXPECT_FALSE(SignalPlot::RenderPng({D}, O).empty());
}

TEST(SignalPlotTrace, RefusesWhatItCannotHold) {
  using SignalPlot::ESignalPlotError;
  EXPECT_THROW(TTrace("t", 0, 44100), ESignalPlotError);
  EXPECT_THROW(TTrace("t", 1, 0), ESignalPlotError);
  EXPECT_THROW(TTrace("t", 1, NAN), ESignalPlotError);
  EXPECT_THROW(TTrace("t", 1, 44100, 15), ESignalPlotError);
  TTrace T("stereo", 2, 44100);
  const double Three[] = {0.1, 0.2, 0.3};
  EXPECT_THROW(T.Append(std::span<const double>(Three)), ESignalPlotError);
  EXPECT_EQ(T.Frames(), 0) << "a part frame appends nothing";
  EXPECT_THROW(SignalPlot::RenderPng({}, {}), ESignalPlotError);
}

TEST(SignalPlotOptions, ScaleAndSizeFromTheirText) {
  using SignalPlot::ESignalPlotError;
  EXPECT_EQ(SignalPlot::ParseScale("linear"), SignalPlot::TScale::Linear);
  EXPECT_EQ(SignalPlot::ParseScale("db"), SignalPlot::TScale::Decibel);
  EXPECT_THROW(SignalPlot::ParseScale("log"), ESignalPlotError);
  SignalPlot::TPlotOptions O;
  SignalPlot::ParseSize("800x600", O);
  EXPECT_EQ(O.Width, 800);
  EXPECT_EQ(O.Height, 600);
  for (const char* Bad : {"800", "800x", "x600", "100x600", "800x600x2", "800x600px", "9000x600",
                          "4294967496x600", "800x4294967896", "99999999999999999999x600"})
    EXPECT_THROW(SignalPlot::ParseSize(Bad, O), ESignalPlotError) << Bad;
  EXPECT_EQ(SignalPlot::ParseRange("auto"), std::nullopt);
  EXPECT_EQ(SignalPlot::ParseRange("-1.5:2"), std::pair(-1.5, 2.0));
  EXPECT_EQ(SignalPlot::ParseRange("-90:0"), std::pair(-90.0, 0.0));
  for (const char* Bad : {"", "1", "1:", ":1", "1:1", "2:1", "a:b", "-1:1:2", "0:inf", "1e400:2"})
    EXPECT_THROW(SignalPlot::ParseRange(Bad), ESignalPlotError) << Bad;
}

// A producer thread appends while another thread snapshots, as a live scope
// would: every snapshot is whole (its buckets account for all its frames).
TEST(SignalPlotTrace, SnapshotsWhileAppendingAreConsistent) {
  TTrace T("live", 2, 48000, 64);
  std::atomic<bool> Done{false};
  std::thread Producer([&] {
    const auto S = Ramp(480);
    for (int I = 0; I < 300; ++I) T.Append(std::span<const double>(S));
    Done = true;
  });
  int Checked = 0;
  while (!Done || Checked == 0) {
    const TTraceData D = T.Snapshot();
    std::int64_t Frames = 0;
    for (std::size_t I = 0; I < D.Buckets[0].size(); ++I) Frames += D.FramesIn(I);
    ASSERT_EQ(Frames, D.Frames);
    ASSERT_EQ(D.Buckets[0].size(), D.Buckets[1].size());
    ++Checked;
  }
  Producer.join();
  EXPECT_EQ(T.Frames(), 300 * 480);
}

// ---- Pictures

struct TSurfaceFree {
  void operator()(cairo_surface_t* S) const { cairo_surface_destroy(S); }
};
using TSurface = std::unique_ptr<cairo_surface_t, TSurfaceFree>;

TSurface DecodePng(const std::vector<std::uint8_t>& Png) {
  struct TCursor {
    const std::vector<std::uint8_t>* Data;
    std::size_t At;
  } Cursor{&Png, 0};
  return TSurface(cairo_image_surface_create_from_png_stream(
      [](void* C, unsigned char* Out, unsigned int Length) {
        auto* Cur = static_cast<TCursor*>(C);
        if (Cur->At + Length > Cur->Data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(Out, Cur->Data->data() + Cur->At, Length);
        Cur->At += Length;
        return CAIRO_STATUS_SUCCESS;
      },
      &Cursor));
}

// Pixels of the waveform's own colour (strongly blue) in rows [Y0, Y1).
int InkedPixels(cairo_surface_t* S, int Y0, int Y1) {
  cairo_surface_flush(S);
  const unsigned char* Data = cairo_image_surface_get_data(S);
  const int Stride = cairo_image_surface_get_stride(S), W = cairo_image_surface_get_width(S);
  int N = 0;
  for (int Y = Y0; Y < Y1; ++Y)
    for (int X = 0; X < W; ++X) {
      std::uint32_t P;
      std::memcpy(&P, Data + Y * Stride + X * 4, 4);
      const int R = P >> 16 & 0xFF, G = P >> 8 & 0xFF, B = P & 0xFF;
      if (B > R + 60 && B > G + 30) ++N;
    }
  return N;
}

struct TPlotCase {
  const char* Name;
  double Seconds;  // long: several frames per pixel column, with level strips
  SignalPlot::TScale Scale;
};

class SignalPlotPicture : public ::testing::TestWithParam<TPlotCase> {
 protected:
  // An input trace of constant Level (0: silence, 1: full scale), its sign
  // alternating, as long as the case says, at 8 kHz.
  static TTraceData Signal(double Level, double Seconds) {
    TTrace T("Input", 1, 8000);
    const auto Frames = static_cast<std::size_t>(Seconds * 8000);
    std::vector<double> S(Frames);
    for (std::size_t F = 0; F < Frames; ++F) S[F] = F % 2 ? -Level : Level;
    T.Append(std::span<const double>(S));
    return T.Snapshot();
  }
};

// The picture has the size asked for, and a silent and a full-scale input
// draw differently: the full-scale waveform inks its panel top to bottom,
// the silent one leaves it (bar its zero line) empty.
TEST_P(SignalPlotPicture, SilenceAndFullScaleDrawDifferently) {
  SignalPlot::TPlotOptions O;
  O.Width = 640;
  O.Height = 360;
  O.Scale = GetParam().Scale;
  const auto Silent = SignalPlot::RenderPng({Signal(0, GetParam().Seconds)}, O);
  const auto Loud = SignalPlot::RenderPng({Signal(1, GetParam().Seconds)}, O);
  TSurface S = DecodePng(Silent), L = DecodePng(Loud);
  ASSERT_EQ(cairo_surface_status(S.get()), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_surface_status(L.get()), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(L.get()), 640);
  EXPECT_EQ(cairo_image_surface_get_height(L.get()), 360);
  EXPECT_EQ(cairo_image_surface_get_width(S.get()), 640);
  EXPECT_EQ(cairo_image_surface_get_height(S.get()), 360);
  EXPECT_NE(Silent, Loud);
  // The top fifth of the picture lies inside the waveform panel, above its
  // middle: a full-scale signal reaches it, silence does not.
  EXPECT_EQ(InkedPixels(S.get(), 0, 72), 0);
  EXPECT_GT(InkedPixels(L.get(), 0, 72), 1000);
  EXPECT_GT(InkedPixels(L.get(), 0, 360), 4 * InkedPixels(S.get(), 0, 360));
}

const TPlotCase PlotCases[] = {{"ShortLinear", 0.02, SignalPlot::TScale::Linear},
                               {"ShortDecibel", 0.02, SignalPlot::TScale::Decibel},
                               {"LongLinear", 30, SignalPlot::TScale::Linear},
                               {"LongDecibel", 30, SignalPlot::TScale::Decibel}};
INSTANTIATE_TEST_SUITE_P(Pictures, SignalPlotPicture, ::testing::ValuesIn(PlotCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Input and output, one above the other: the output's half of the picture
// shows the output, whatever the input does.
TEST(SignalPlotPictureLayout, TracesStandOneAboveTheOther) {
  TTrace In("Input", 1, 1000), Out("Output", 1, 1000);
  std::vector<double> Loud(2000), Quiet(2000, 0.0);
  for (std::size_t I = 0; I < Loud.size(); ++I) Loud[I] = I % 2 ? -1.0 : 1.0;
  In.Append(std::span<const double>(Loud));
  Out.Append(std::span<const double>(Quiet));
  SignalPlot::TPlotOptions O;
  O.Width = 600;
  O.Height = 600;
  O.Level = SignalPlot::TLevelStrip::Never;
  TSurface S = DecodePng(SignalPlot::RenderPng({In.Snapshot(), Out.Snapshot()}, O));
  ASSERT_EQ(cairo_surface_status(S.get()), CAIRO_STATUS_SUCCESS);
  EXPECT_GT(InkedPixels(S.get(), 0, 300), 10000);
  EXPECT_LT(InkedPixels(S.get(), 300, 600), 1000);
}

// ---- The value axis, ticks and labels

// A sine of Amplitude at Hz, Seconds long at Rate, on Channels alike.
TTraceData Sine(double Amplitude, double Hz, double Seconds, double Rate = 8000,
                bool FullScale = false, int Channels = 1, bool Spectrum = false) {
  TTrace T("sine", Channels, Rate);
  T.Describe(FullScale, {});
  if (Spectrum) T.KeepSpectrum();
  const auto Frames = static_cast<std::size_t>(Seconds * Rate);
  std::vector<double> S;
  for (std::size_t F = 0; F < Frames; ++F)
    for (int C = 0; C < Channels; ++C)
      S.push_back(Amplitude * std::sin(2 * M_PI * Hz * static_cast<double>(F) / Rate));
  T.Append(std::span<const double>(S));
  return T.Snapshot();
}

struct TAxisCase {
  const char* Name;
  double Amplitude;
  bool FullScale;
  std::optional<std::pair<double, double>> Range;
  double Low, High;
};

class SignalPlotAxis : public ::testing::TestWithParam<TAxisCase> {};

// The axis follows the data, rounded out to a tick; audio keeps full scale
// in view; a range the caller gives wins.
TEST_P(SignalPlotAxis, FollowsTheData) {
  const TAxisCase& C = GetParam();
  SignalPlot::TPlotOptions O;
  O.Range = C.Range;
  const SignalPlot::TAxis A = SignalPlot::AxisOf(Sine(C.Amplitude, 50, 0.1, 8000, C.FullScale), O);
  EXPECT_DOUBLE_EQ(A.Low, C.Low);
  EXPECT_DOUBLE_EQ(A.High, C.High);
  EXPECT_EQ(A.FullScale, C.FullScale);
}

const TAxisCase AxisCases[] = {
    {"Sine100", 100, false, std::nullopt, -100, 100},
    {"Doubled", 200, false, std::nullopt, -200, 200},
    {"SmallReal", 0.03, false, std::nullopt, -0.03, 0.03},
    {"QuietAudio", 0.25, true, std::nullopt, -1, 1},
    {"LoudAudio", 1.417, true, std::nullopt, -1.5, 1.5},
    {"Silence", 0, false, std::nullopt, -1, 1},
    {"GivenRange", 100, false, std::pair(-1.0, 1.0), -1, 1},
};
INSTANTIATE_TEST_SUITE_P(Axes, SignalPlotAxis, ::testing::ValuesIn(AxisCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SignalPlotAxis, OneSignedDataStartsAtZero) {
  const SignalPlot::TAxis A = SignalPlot::LinearAxis(3, 97, false, {});
  EXPECT_DOUBLE_EQ(A.Low, 0);
  EXPECT_DOUBLE_EQ(A.High, 100);
}

// The dB axis: top at the peak (0 dBFS at least for audio), floor where the
// data's peaks go lowest, 60 to 120 dB under the top.
TEST(SignalPlotAxis, DecibelFloorFollowsTheData) {
  SignalPlot::TPlotOptions O;
  O.Scale = SignalPlot::TScale::Decibel;
  const auto Steady = SignalPlot::AxisOf(Sine(0.5, 440, 1, 44100, true), O);
  EXPECT_DOUBLE_EQ(Steady.High, 0);
  EXPECT_DOUBLE_EQ(Steady.Low, -60);
  // A tone falling from 0 to -95 dBFS, then silence (which has no level).
  TTrace T("fall", 1, 8000);
  T.Describe(true, {});
  std::vector<double> S(16000, 0.0);
  for (std::size_t F = 0; F < 12000; ++F)
    S[F] = std::pow(10.0, -95.0 * static_cast<double>(F) / 12000 / 20) *
           std::sin(2 * M_PI * 400 * static_cast<double>(F) / 8000);
  T.Append(std::span<const double>(S));
  const auto Fall = SignalPlot::AxisOf(T.Snapshot(), O);
  EXPECT_DOUBLE_EQ(Fall.High, 0);
  EXPECT_DOUBLE_EQ(Fall.Low, -100);
  const auto Loud = SignalPlot::AxisOf(Sine(100, 440, 1, 44100), O);
  EXPECT_DOUBLE_EQ(Loud.High, 40) << "a real stream's dB are of 1";
}

struct TTickCase {
  const char* Name;
  SignalPlot::TScale Scale;
  int Height;
};

class SignalPlotTicks : public ::testing::TestWithParam<TTickCase> {};

// A 5.1 picture, at any height: every lane's tick labels stay inside the lane
// (so neighbouring lanes' never meet) and apart from each other; dB ticks
// are 10 or 20 dB apart and reach down to the floor.
TEST_P(SignalPlotTicks, LabelsNeitherCollideNorLeaveTheirLane) {
  SignalPlot::TPlotOptions O;
  O.Scale = GetParam().Scale;
  O.Height = GetParam().Height;
  const TTraceData In = Sine(0.8, 440, 2, 8000, true, 6), Out = Sine(1.3, 440, 2, 8000, true, 6);
  const SignalPlot::TPlotLayout L = SignalPlot::Layout({In, Out}, O);
  ASSERT_EQ(L.Traces.size(), 2u);
  for (const auto& T : L.Traces) {
    ASSERT_EQ(T.Lanes.size(), 6u);
    for (std::size_t I = 1; I < 6; ++I) EXPECT_DOUBLE_EQ(T.Lanes[I].Y, T.Lanes[I - 1].Y + T.Lanes[I - 1].H);
    for (const auto& Lane : T.Lanes) {
      const auto Ticks = SignalPlot::Ticks(T.Axis, Lane);
      for (std::size_t I = 0; I < Ticks.size(); ++I) {
        EXPECT_GE(Ticks[I].LabelTop, Lane.Y);
        EXPECT_LE(Ticks[I].LabelBottom, Lane.Y + Lane.H);
        if (I > 0) {
          EXPECT_LT(Ticks[I - 1].LabelBottom, Ticks[I].LabelTop) << Ticks[I].Text;
        }
      }
      if (Lane.H < 40) continue;
      EXPECT_GE(Ticks.size(), 3u) << "a lane this tall shows both ends and the middle";
      if (O.Scale == SignalPlot::TScale::Decibel && Lane.H >= 100) {
        std::vector<double> Db;
        for (const auto& K : Ticks)
          if (K.Y < Lane.Y + Lane.H / 2 - 1) Db.push_back(std::stod(K.Text));
        ASSERT_GE(Db.size(), 2u);
        const double Step = Db[0] - Db[1];
        EXPECT_TRUE(Step == 10 || Step == 20) << Step;
        for (std::size_t I = 1; I < Db.size(); ++I) EXPECT_DOUBLE_EQ(Db[I - 1] - Db[I], Step);
        // Down to the floor: the next tick would crowd the middle's "-inf".
        EXPECT_LE(Db.back(), T.Axis.Low + 2 * Step);
      }
    }
  }
}

const TTickCase TickCases[] = {{"LinearSmall", SignalPlot::TScale::Linear, 300},
                               {"LinearTall", SignalPlot::TScale::Linear, 2400},
                               {"DecibelSmall", SignalPlot::TScale::Decibel, 300},
                               {"DecibelTall", SignalPlot::TScale::Decibel, 2400}};
INSTANTIATE_TEST_SUITE_P(Ticks, SignalPlotTicks, ::testing::ValuesIn(TickCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SignalPlotLabels, ChannelsByName) {
  TTrace T("5.1", 6, 48000);
  EXPECT_EQ(SignalPlot::ChannelLabel(T.Snapshot(), 0), "channel 1");
  EXPECT_EQ(SignalPlot::ChannelLabel(T.Snapshot(), 5), "channel 6");
  T.Describe(true, {"FL", "FR", "FC", "LFE", "BL", "BR"});
  EXPECT_EQ(SignalPlot::ChannelLabel(T.Snapshot(), 3), "LFE");
  EXPECT_THROW(T.Describe(true, {"FL", "FR"}), SignalPlot::ESignalPlotError);
}

// ---- Pixels at the layout's coordinates

bool IsColour(cairo_surface_t* S, int X, int Y, bool (*Test)(int R, int G, int B)) {
  cairo_surface_flush(S);
  const unsigned char* Data = cairo_image_surface_get_data(S);
  std::uint32_t P;
  std::memcpy(&P, Data + Y * cairo_image_surface_get_stride(S) + X * 4, 4);
  return Test(P >> 16 & 0xFF, P >> 8 & 0xFF, P & 0xFF);
}
bool Blue(int R, int G, int B) { return B > R + 60 && B > G + 30; }
bool Red(int R, int G, int B) { return R > 180 && G < 90 && B < 90; }

TSurface Render(const std::vector<TTraceData>& Traces, const SignalPlot::TPlotOptions& O) {
  TSurface S = DecodePng(SignalPlot::RenderPng(Traces, O));
  EXPECT_EQ(cairo_surface_status(S.get()), CAIRO_STATUS_SUCCESS);
  return S;
}

// A sine of amplitude 100 and its doubled output, each drawn as a sine on
// its own axis: the peak (a quarter period in) reaches the row of +100 and
// of +200, the trough a half period later the row of -100 and -200.
TEST(SignalPlotPixels, PeaksSitAtTheirValuesRows) {
  SignalPlot::TPlotOptions O;
  O.Width = 800;
  O.Height = 600;
  const TTraceData In = Sine(100, 10, 0.1), Out = Sine(200, 10, 0.1);
  TSurface S = Render({In, Out}, O);
  const SignalPlot::TPlotLayout L = SignalPlot::Layout({In, Out}, O);
  for (std::size_t I = 0; I < 2; ++I) {
    const auto& T = L.Traces[I];
    const SignalPlot::TBox& Lane = T.Lanes[0];
    const double Peak = I == 0 ? 100 : 200;
    EXPECT_DOUBLE_EQ(T.Axis.High, Peak);
    auto X = [&](double Seconds) { return static_cast<int>(Lane.X + Seconds / L.Seconds * Lane.W); };
    auto Y = [&](double V) { return static_cast<int>(std::lround(T.Axis.Y(Lane, V))); };
    bool Top = false, Bottom = false;
    for (int Dy : {-1, 0, 1})
      for (int Dx = -2; Dx <= 2; ++Dx) {
        Top = Top || IsColour(S.get(), X(0.025) + Dx, Y(Peak) + Dy, Blue);
        Bottom = Bottom || IsColour(S.get(), X(0.075) + Dx, Y(-Peak) + Dy, Blue);
      }
    EXPECT_TRUE(Top) << "trace " << I;
    EXPECT_TRUE(Bottom) << "trace " << I;
    EXPECT_FALSE(IsColour(S.get(), X(0.025), Y(0), Blue)) << "trace " << I << ": a sine, not a square";
    EXPECT_FALSE(IsColour(S.get(), X(0.025), Y(Peak / 2), Blue)) << "trace " << I;
  }
}

// Audio beyond full scale: red marks at the lane's top and bottom edges
// over the columns that went beyond, and none where the signal stayed in.
TEST(SignalPlotPixels, ClippedColumnsAreMarked) {
  TTrace T("loud", 1, 8000);
  T.Describe(true, {});
  std::vector<double> S(16000);
  for (std::size_t F = 0; F < S.size(); ++F)
    S[F] = (F < 8000 ? 0.5 : 1.417) * (F % 2 ? 1 : -1);
  T.Append(std::span<const double>(S));
  const TTraceData D = T.Snapshot();
  SignalPlot::TPlotOptions O;
  O.Width = 800;
  O.Height = 400;
  for (bool Given : {false, true}) {
    SCOPED_TRACE(Given ? "range -1:1" : "auto range");
    if (Given) O.Range = std::pair(-1.0, 1.0);
    TSurface Pic = Render({D}, O);
    const SignalPlot::TPlotLayout L = SignalPlot::Layout({D}, O);
    const SignalPlot::TBox& Lane = L.Traces[0].Lanes[0];
    int QuietMarks = 0, LoudTop = 0, LoudBottom = 0;
    for (int X = static_cast<int>(Lane.X) + 2; X < static_cast<int>(Lane.X + Lane.W) - 2; ++X) {
      const bool Top = IsColour(Pic.get(), X, static_cast<int>(Lane.Y) + 1, Red);
      const bool Low = IsColour(Pic.get(), X, static_cast<int>(Lane.Y + Lane.H) - 2, Red);
      if (X < Lane.X + Lane.W / 2 - 2) QuietMarks += Top + Low;
      if (X > Lane.X + Lane.W / 2 + 2) {
        LoudTop += Top;
        LoudBottom += Low;
      }
    }
    EXPECT_EQ(QuietMarks, 0);
    EXPECT_GT(LoudTop, Lane.W / 2 * 0.9);
    EXPECT_GT(LoudBottom, Lane.W / 2 * 0.9);
  }
}

// A steady tone on the dB axis draws as a steady band: the envelope's top row
// is the same in every column, whatever part of a cycle a column holds.
TEST(SignalPlotPixels, SteadyToneHasNoMoire) {
  SignalPlot::TPlotOptions O;
  O.Scale = SignalPlot::TScale::Decibel;
  O.Level = SignalPlot::TLevelStrip::Never;
  O.Width = 1200;
  O.Height = 400;
  const TTraceData D = Sine(0.5, 440, 2, 44100, true);
  TSurface Pic = Render({D}, O);
  const SignalPlot::TBox Lane = SignalPlot::Layout({D}, O).Traces[0].Lanes[0];
  int Lowest = 1 << 30, Highest = -1;
  for (int X = static_cast<int>(Lane.X) + 2; X < static_cast<int>(Lane.X + Lane.W) - 80; ++X) {
    int Row = static_cast<int>(Lane.Y) + 1;
    while (Row < Lane.Y + Lane.H / 2 && !IsColour(Pic.get(), X, Row, Blue)) ++Row;
    Lowest = std::min(Lowest, Row);
    Highest = std::max(Highest, Row);
  }
  EXPECT_LE(Highest - Lowest, 1);
  EXPECT_LT(Highest, Lane.Y + Lane.H / 4) << "the band reaches -6 dBFS";
}

// ---- The spectrum

struct TSpectrumCase {
  const char* Name;
  double Hz, Amplitude, Seconds, Rate;
};

class SignalPlotSpectrum : public ::testing::TestWithParam<TSpectrumCase> {};

// A sine's peak sits at its frequency and reads its level in dBFS (0 for
// full scale), on a bin or between bins, for many windows or a part of one.
TEST_P(SignalPlotSpectrum, SinePeakReadsItsFrequencyAndLevel) {
  const TSpectrumCase& C = GetParam();
  const TTraceData D = Sine(C.Amplitude, C.Hz, C.Seconds, C.Rate, true, 2, true);
  ASSERT_FALSE(D.Spectrum.Empty());
  EXPECT_DOUBLE_EQ(D.Spectrum.BinHz, C.Rate / (4 * TTrace::SpectrumWindow));
  for (int Ch = 0; Ch < 2; ++Ch) {
    const auto Peak = SignalPlot::SpectrumPeak(D, Ch);
    ASSERT_TRUE(Peak.has_value());
    EXPECT_NEAR(Peak->Hz, C.Hz, C.Seconds < 0.1 ? 10 : 1);
    EXPECT_NEAR(Peak->Db, 20 * std::log10(C.Amplitude), 0.2);
  }
  // Drawn: the panel's peak column is inked near the peak's level row.
  SignalPlot::TPlotOptions O;
  O.Spectrum = true;
  O.Width = 1200;
  O.Height = 500;
  TSurface Pic = Render({D}, O);
  const auto L = SignalPlot::Layout({D}, O);
  ASSERT_TRUE(L.Traces[0].Spectrum.has_value());
  const SignalPlot::TBox P = *L.Traces[0].Spectrum;
  const auto A = SignalPlot::SpectrumAxisOf(D);
  const int X = static_cast<int>(A.X(P, C.Hz));
  int Top = static_cast<int>(P.Y + P.H);
  for (int Dx = -3; Dx <= 3; ++Dx)
    for (int Y = static_cast<int>(P.Y) + 2; Y < Top; ++Y)
      if (IsColour(Pic.get(), X + Dx, Y, Blue)) Top = Y;
  EXPECT_NEAR(Top, A.Y(P, 20 * std::log10(C.Amplitude)), 3);
}

const TSpectrumCase SpectrumCases[] = {
    {"FullScaleOnABin", 44100.0 / 32768 * 743, 1.0, 2, 44100},
    {"FullScaleBetweenBins", 1000, 1.0, 2, 44100},
    {"HalfScale440", 440, 0.5, 1, 48000},
    {"PartWindow", 1000, 1.0, 0.05, 44100},
};
INSTANTIATE_TEST_SUITE_P(Spectra, SignalPlotSpectrum, ::testing::ValuesIn(SpectrumCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SignalPlotSpectrum, KeptOnlyWhenAskedAndClearedWithTheTrace) {
  EXPECT_TRUE(Sine(1, 1000, 0.5, 8000).Spectrum.Empty());
  TTrace T("t", 1, 8000);
  T.KeepSpectrum();
  EXPECT_TRUE(T.Snapshot().Spectrum.Empty()) << "no frame, no spectrum";
  const std::vector<double> S(20000, 0.25);
  T.Append(std::span<const double>(S));
  EXPECT_EQ(T.Snapshot().Spectrum.Windows, 3);
  T.Clear();
  EXPECT_TRUE(T.Snapshot().Spectrum.Empty());
}

}  // namespace
