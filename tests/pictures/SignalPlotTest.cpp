// The signal plot: the bounded summary a trace keeps of a streamed signal,
// and the pictures it draws.
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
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
  for (const char* Bad : {"800", "800x", "x600", "100x600", "800x600x2", "800x600px", "9000x600"})
    EXPECT_THROW(SignalPlot::ParseSize(Bad, O), ESignalPlotError) << Bad;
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

}  // namespace
