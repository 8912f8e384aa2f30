#include "SignalPlot.h"

#include <cairo.h>
#include <fftw3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BitmapView.h"

namespace SignalPlot {

// ---- The model ----------------------------------------------------------------

std::int64_t TTraceData::FramesIn(std::size_t Index) const {
  const std::int64_t Start = static_cast<std::int64_t>(Index) * BucketFrames;
  return std::clamp<std::int64_t>(Frames - Start, 0, BucketFrames);
}

// ---- The spectrum -----------------------------------------------------------

namespace {

// FFTW's planner is not thread-safe (executing a plan is): every plan is
// made and destroyed under this lock.
std::mutex& PlannerLock() {
  static std::mutex Lock;
  return Lock;
}

constexpr std::size_t FftSize = 4 * TTrace::SpectrumWindow;  // zero-padded four times
constexpr std::size_t Bins = FftSize / 2 + 1;
constexpr std::size_t Hop = TTrace::SpectrumWindow / 2;

struct TFftwFree {
  void operator()(void* P) const { fftw_free(P); }
};

}  // namespace

// The running sum of each channel's power spectrum over Hann windows of
// SpectrumWindow frames, a hop of half a window apart. The last window's
// frames wait in Pending; a trace shorter than one window gets the spectrum
// of what it has, in one window of its own length.
class TTrace::TSpectrumSum {
 public:
  explicit TSpectrumSum(int Channels)
      : FChannels(static_cast<std::size_t>(Channels)),
        FPending(FChannels, std::vector<double>(SpectrumWindow)),
        FPower(FChannels, std::vector<double>(Bins)),
        FIn(static_cast<double*>(fftw_malloc(sizeof(double) * FftSize))),
        FOut(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * Bins))) {
    if (!FIn || !FOut) throw std::bad_alloc();
    std::lock_guard Hold(PlannerLock());
    FPlan = fftw_plan_dft_r2c_1d(static_cast<int>(FftSize), FIn.get(), FOut.get(), FFTW_ESTIMATE);
    if (FPlan == nullptr) throw ESignalPlotError("FFTW cannot plan a spectrum");
  }
  ~TSpectrumSum() {
    std::lock_guard Hold(PlannerLock());
    fftw_destroy_plan(FPlan);
  }

  void Clear() {
    FFill = 0;
    FWindows = 0;
    for (auto& P : FPower) std::fill(P.begin(), P.end(), 0.0);
  }

  template <class T>
  void Add(const T* Samples, std::size_t Frames) {
    for (std::size_t F = 0; F < Frames; ++F) {
      for (std::size_t C = 0; C < FChannels; ++C) {
        const double V = static_cast<double>(Samples[F * FChannels + C]);
        FPending[C][FFill] = std::isfinite(V) ? V : 0.0;
      }
      if (++FFill < SpectrumWindow) continue;
      for (std::size_t C = 0; C < FChannels; ++C) {
        const double Gain = Transform(FPending[C], SpectrumWindow);
        for (std::size_t K = 0; K < Bins; ++K)
          FPower[C][K] += Gain * Gain * (FOut.get()[K][0] * FOut.get()[K][0] +
                                         FOut.get()[K][1] * FOut.get()[K][1]);
        std::copy(FPending[C].begin() + Hop, FPending[C].end(), FPending[C].begin());
      }
      FFill = SpectrumWindow - Hop;
      ++FWindows;
    }
  }

  void Fill(TSpectrum& Out, double SampleRate) {
    Out.BinHz = SampleRate / static_cast<double>(FftSize);
    Out.Windows = FWindows;
    Out.Amplitude.assign(FChannels, {});
    if (FWindows == 0 && FFill < 2) return;
    for (std::size_t C = 0; C < FChannels; ++C) {
      auto& A = Out.Amplitude[C];
      A.resize(Bins);
      if (FWindows > 0) {
        for (std::size_t K = 0; K < Bins; ++K)
          A[K] = static_cast<float>(std::sqrt(FPower[C][K] / static_cast<double>(FWindows)));
      } else {
        const double Gain = Transform(FPending[C], FFill);
        for (std::size_t K = 0; K < Bins; ++K)
          A[K] = static_cast<float>(Gain * std::hypot(FOut.get()[K][0], FOut.get()[K][1]));
      }
    }
  }

 private:
  // The FFT of the first Length frames of Frames under a Hann window, into
  // FOut; returns the factor that turns |bin| into a sine's amplitude (the
  // window's coherent gain, both halves of the spectrum).
  double Transform(const std::vector<double>& Frames, std::size_t Length) {
    double Sum = 0;
    const double N = static_cast<double>(Length);
    for (std::size_t I = 0; I < Length; ++I) {
      const double W = 0.5 - 0.5 * std::cos(2 * M_PI * (static_cast<double>(I) + 0.5) / N);
      FIn.get()[I] = Frames[I] * W;
      Sum += W;
    }
    std::fill(FIn.get() + Length, FIn.get() + FftSize, 0.0);
    fftw_execute(FPlan);
    return 2.0 / Sum;
  }

  const std::size_t FChannels;
  std::vector<std::vector<double>> FPending;
  std::size_t FFill = 0;
  std::vector<std::vector<double>> FPower;
  std::int64_t FWindows = 0;
  std::unique_ptr<double, TFftwFree> FIn;
  std::unique_ptr<fftw_complex, TFftwFree> FOut;
  fftw_plan FPlan = nullptr;
};

TTrace::TTrace(std::string Title, int Channels, double SampleRate, std::size_t Capacity)
    : FChannels(Channels), FSampleRate(SampleRate), FCapacity(Capacity) {
  if (Channels < 1)
    throw ESignalPlotError("a trace needs at least one channel, not " + std::to_string(Channels));
  if (!(SampleRate > 0) || !std::isfinite(SampleRate))
    throw ESignalPlotError("a trace needs a positive sample rate, not " +
                           std::to_string(SampleRate));
  if (Capacity < 2 || Capacity % 2 != 0)
    throw ESignalPlotError("a trace's capacity must be even and at least 2, not " +
                           std::to_string(Capacity));
  FData.Title = std::move(Title);
  FData.Channels = Channels;
  FData.SampleRate = SampleRate;
  FData.Buckets.resize(static_cast<std::size_t>(Channels));
  for (auto& B : FData.Buckets) B.reserve(Capacity);
}

TTrace::~TTrace() = default;

void TTrace::Describe(bool FullScale, std::vector<std::string> Names) {
  System::TMutexLock Hold(FLock);
  if (!Names.empty() && Names.size() != static_cast<std::size_t>(FChannels))
    throw ESignalPlotError(FData.Title + ": " + std::to_string(Names.size()) +
                           " channel names for " + std::to_string(FChannels) + " channels");
  FData.FullScale = FullScale;
  FData.ChannelNames = std::move(Names);
}

void TTrace::KeepSpectrum() {
  System::TMutexLock Hold(FLock);
  if (!FSpectrum) FSpectrum = std::make_unique<TSpectrumSum>(FChannels);
}

// Merges neighbouring buckets pairwise: half as many, twice as long. Called
// when the summary is full, so every pair is whole.
void TTrace::Halve() {
  for (auto& Lane : FData.Buckets) {
    const std::size_t N = Lane.size() / 2;
    for (std::size_t I = 0; I < N; ++I) {
      const TBucket& A = Lane[2 * I];
      const TBucket& B = Lane[2 * I + 1];
      Lane[I] = {std::min(A.Min, B.Min), std::max(A.Max, B.Max), A.SumSquares + B.SumSquares};
    }
    Lane.resize(N);
  }
  FData.BucketFrames *= 2;
}

template <class T>
void TTrace::AppendLocked(const T* Samples, std::size_t Frames) {
  for (std::size_t F = 0; F < Frames; ++F) {
    if (FData.Buckets[0].empty() || FInBucket == FData.BucketFrames) {
      // Full: every bucket is whole, so every merged one is whole too.
      if (FData.Buckets[0].size() == FCapacity) Halve();
      for (auto& Lane : FData.Buckets) Lane.emplace_back();
      FInBucket = 0;
    }
    for (int C = 0; C < FChannels; ++C) {
      const auto V = static_cast<float>(
          Samples[F * static_cast<std::size_t>(FChannels) + static_cast<std::size_t>(C)]);
      if (std::isnan(V)) continue;  // a handler's 0/0 leaves a gap, not a picture of NaN
      TBucket& B = FData.Buckets[static_cast<std::size_t>(C)].back();
      B.Min = std::min(B.Min, V);
      B.Max = std::max(B.Max, V);
      B.SumSquares += static_cast<double>(V) * V;
    }
    ++FInBucket;
    ++FData.Frames;
  }
  if (FSpectrum) FSpectrum->Add(Samples, Frames);
}

template <class T>
void TTrace::AppendFrames(std::span<const T> Samples) {
  System::TMutexLock Hold(FLock);
  if (Samples.size() % static_cast<std::size_t>(FChannels) != 0)
    throw ESignalPlotError(FData.Title + ": " + std::to_string(Samples.size()) +
                           " samples are not whole frames of " + std::to_string(FChannels) +
                           " channels");
  AppendLocked(Samples.data(), Samples.size() / static_cast<std::size_t>(FChannels));
}

void TTrace::Append(std::span<const double> Samples) {
  AppendFrames(Samples);
}

void TTrace::Append(std::span<const float> Samples) {
  AppendFrames(Samples);
}

void TTrace::Clear() {
  System::TMutexLock Hold(FLock);
  for (auto& Lane : FData.Buckets) Lane.clear();
  FData.Frames = 0;
  FData.BucketFrames = 1;
  FInBucket = 0;
  if (FSpectrum) FSpectrum->Clear();
}

TTraceData TTrace::Snapshot() const {
  System::TMutexLock Hold(FLock);
  TTraceData Out = FData;
  if (FSpectrum) FSpectrum->Fill(Out.Spectrum, FSampleRate);
  return Out;
}

std::int64_t TTrace::Frames() const {
  System::TMutexLock Hold(FLock);
  return FData.Frames;
}

// ---- Options ------------------------------------------------------------------

TScale ParseScale(const std::string& Text) {
  if (Text == "linear") return TScale::Linear;
  if (Text == "db" || Text == "dB" || Text == "dbfs" || Text == "dBFS") return TScale::Decibel;
  throw ESignalPlotError("the plot scale is linear or db, not '" + Text + "'");
}

std::optional<std::pair<double, double>> ParseRange(const std::string& Text) {
  if (Text == "auto") return std::nullopt;
  const auto General = [&] {
    return ESignalPlotError("the plot range is MIN:MAX (numbers, MIN below MAX) or auto, not '" +
                            Text + "'");
  };
  // A bound that is a number but beyond what a double holds (1e400, -inf)
  // is out of range, and the message says which one; one too small for a
  // double (1e-400) is as good as 0.
  const auto Read = [&](const std::string& S, const char* Which) {
    double V = 0;
    const auto R = std::from_chars(S.data(), S.data() + S.size(), V);
    if (S.empty() || (R.ec != std::errc() && R.ec != std::errc::result_out_of_range) ||
        R.ptr != S.data() + S.size() || std::isnan(V))
      throw General();
    if (R.ec == std::errc::result_out_of_range) V = std::strtod(S.c_str(), nullptr);
    if (!std::isfinite(V))
      throw ESignalPlotError(std::string("the plot range's ") + Which + " " + S +
                             " is out of range (beyond what a double holds)");
    return V;
  };
  const std::size_t Colon = Text.find(':', 1);  // past a leading sign
  if (Colon == std::string::npos) throw General();
  const double Low = Read(Text.substr(0, Colon), "MIN");
  const double High = Read(Text.substr(Colon + 1), "MAX");
  if (!(Low < High)) throw General();
  return std::pair{Low, High};
}

void ParseSize(const std::string& Text, TPlotOptions& Options) {
  // from_chars, not sscanf: a width beyond an int (4294967496) must not wrap
  // around into the range.
  int W = 0, H = 0;
  const char* const End = Text.data() + Text.size();
  const auto Width = std::from_chars(Text.data(), End, W);
  const bool Read = Width.ec == std::errc() && Width.ptr != End && *Width.ptr == 'x' &&
                    [&] {
                      const auto Height = std::from_chars(Width.ptr + 1, End, H);
                      return Height.ec == std::errc() && Height.ptr == End;
                    }();
  if (!Read || W < 200 || H < 200 || W > 8000 || H > 8000)
    throw ESignalPlotError("the plot size is WIDTHxHEIGHT, each 200 to 8000 pixels, not '" + Text +
                           "'");
  Options.Width = W;
  Options.Height = H;
}

// ---- Axes ---------------------------------------------------------------------

namespace {

// The span a level is measured over, in seconds.
constexpr double LevelWindow = 0.05;
// From this length on a trace counts as long and gets its level strip (Auto).
constexpr double LongSeconds = 1.0;
constexpr double Left = 74, Right = 18, Top = 8, Bottom = 42, TitleH = 20, TraceGap = 12,
                 StripGap = 6;
// The spectrum panel: its share of the width, the room for its level labels
// on its left and for its frequency labels under it.
constexpr double SpectrumShare = 0.36, SpectrumGap = 58, SpectrumAxisH = 18;
// A tick label's height (10 px text) and the least room between two.
constexpr double LabelH = 11, LabelGap = 2;

double Db(double Linear) {
  return Linear > 0 ? 20.0 * std::log10(Linear) : -INFINITY;
}

// 1, 2 or 5 times a power of ten, near Raw.
double NiceStep(double Raw) {
  const double P = std::pow(10.0, std::floor(std::log10(Raw)));
  for (double M : {1.0, 2.0, 5.0})
    if (Raw <= M * P) return M * P;
  return 10 * P;
}

std::string Number(double V, int Decimals) {
  char B[32];
  std::snprintf(B, sizeof B, "%.*f", Decimals, std::abs(V) < 1e-12 ? 0.0 : V);
  return B;
}

int DecimalsOf(double Step) {
  return std::clamp(static_cast<int>(-std::floor(std::log10(Step) + 1e-9)), 0, 9);
}

double Ceil10(double Db) {
  return std::ceil(Db / 10 - 1e-9) * 10;
}
double Floor10(double Db) {
  return std::floor(Db / 10 + 1e-9) * 10;
}

// The dB axis of a trace: top at its peak (at least full scale for audio),
// floor where its 10 ms peaks go lowest.
TAxis DecibelAxis(const TTraceData& T) {
  TAxis A;
  A.Scale = TScale::Decibel;
  A.FullScale = T.FullScale;
  double Peak = 0, Lowest = INFINITY;
  const std::int64_t Chunk =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(T.SampleRate * 0.01) / T.BucketFrames);
  const std::size_t N = T.Buckets.empty() ? 0 : T.Buckets[0].size();
  for (std::size_t B0 = 0; B0 < N; B0 += static_cast<std::size_t>(Chunk)) {
    double ChunkPeak = 0;
    for (std::size_t B = B0; B < std::min(N, B0 + static_cast<std::size_t>(Chunk)); ++B)
      for (const auto& Lane : T.Buckets)
        if (Lane[B].Min <= Lane[B].Max)
          ChunkPeak = std::max({ChunkPeak, std::abs(static_cast<double>(Lane[B].Min)),
                                std::abs(static_cast<double>(Lane[B].Max))});
    Peak = std::max(Peak, ChunkPeak);
    if (ChunkPeak > 0) Lowest = std::min(Lowest, Db(ChunkPeak));
  }
  A.High = Peak > 0 ? Ceil10(Db(Peak)) : 0;
  if (T.FullScale) A.High = std::max(A.High, 0.0);
  const double Floor = std::isfinite(Lowest) ? Floor10(Lowest) : A.High - 60;
  A.Low = std::clamp(Floor, A.High - 120, A.High - 60);
  return A;
}

// The extremes of a trace's samples over every channel.
std::pair<double, double> Extremes(const TTraceData& T) {
  double Lo = INFINITY, Hi = -INFINITY;
  for (const auto& Lane : T.Buckets)
    for (const TBucket& B : Lane)
      if (B.Min <= B.Max) {
        Lo = std::min(Lo, static_cast<double>(B.Min));
        Hi = std::max(Hi, static_cast<double>(B.Max));
      }
  return {Lo, Hi};
}

// A label centred on Y, or set inside Lane where it would leave it.
std::pair<double, double> LabelRows(const TBox& Lane, double Y) {
  double T = Y - LabelH / 2;
  T = std::clamp(T, Lane.Y, Lane.Y + Lane.H - LabelH);
  return {T, T + LabelH};
}

// Adds the candidates (in order of importance) whose labels fit beside the ones kept.
std::vector<TTick> Place(const TBox& Lane, const std::vector<std::pair<double, std::string>>& Wanted,
                         const TAxis& A) {
  std::vector<TTick> Kept;
  if (Lane.H < LabelH) return Kept;
  for (const auto& [V, S] : Wanted) {
    const double Y = A.Y(Lane, V);
    const auto Rows = LabelRows(Lane, Y);
    const double T = Rows.first, B = Rows.second;
    const bool Free = std::none_of(Kept.begin(), Kept.end(), [&](const TTick& K) {
      return T < K.LabelBottom + LabelGap && B + LabelGap > K.LabelTop;
    });
    const bool Again = std::any_of(Kept.begin(), Kept.end(),
                                   [&](const TTick& K) { return std::abs(K.Y - Y) < 0.5; });
    if (Free && !Again) Kept.push_back({Y, S, T, B});
  }
  std::sort(Kept.begin(), Kept.end(), [](const TTick& L, const TTick& R) { return L.Y < R.Y; });
  return Kept;
}

}  // namespace

double TAxis::Y(const TBox& B, double V) const {
  const double Inner = std::max(1.0, B.H - 4);
  if (Scale == TScale::Linear) {
    const double U = std::clamp((V - Low) / (High - Low), 0.0, 1.0);
    return B.Y + 2 + (1 - U) * Inner;
  }
  double M = (Db(std::abs(V)) - Low) / (High - Low);
  M = std::isnan(M) ? 0.0 : std::clamp(M, 0.0, 1.0);
  return B.Y + B.H / 2 - (V < 0 ? -M : M) * Inner / 2;
}

TAxis LinearAxis(double Lo, double Hi, bool FullScale, const TPlotOptions& O) {
  TAxis A;
  A.FullScale = FullScale;
  if (O.Range) {
    std::tie(A.Low, A.High) = *O.Range;
    return A;
  }
  if (!(Lo <= Hi) || !std::isfinite(Lo) || !std::isfinite(Hi)) Lo = Hi = 0;
  Lo = std::min(Lo, 0.0);
  Hi = std::max(Hi, 0.0);
  if (FullScale) {
    Lo = std::min(Lo, -1.0);
    Hi = std::max(Hi, 1.0);
  }
  if (Hi - Lo < 1e-30) {
    Lo = -1;
    Hi = 1;
  }
  const double Step = NiceStep((Hi - Lo) / 6);
  const double Slack = 1e-6 * Step;  // a peak a rounding error above a tick stays at it
  A.Low = std::floor((Lo + Slack) / Step) * Step;
  A.High = std::ceil((Hi - Slack) / Step) * Step;
  return A;
}

TAxis AxisOf(const TTraceData& T, const TPlotOptions& O) {
  if (O.Scale == TScale::Linear) {
    const auto [Lo, Hi] = Extremes(T);
    return LinearAxis(Lo, Hi, T.FullScale, O);
  }
  TAxis A = DecibelAxis(T);
  if (O.Range) std::tie(A.Low, A.High) = *O.Range;
  return A;
}

std::vector<TTick> Ticks(const TAxis& A, const TBox& Lane) {
  std::vector<std::pair<double, std::string>> Wanted;
  const double Inner = std::max(1.0, Lane.H - 4);
  if (A.Scale == TScale::Linear) {
    const double Step = NiceStep((A.High - A.Low) / std::max(1.0, std::floor(Inner / 24)));
    const int Decimals = DecimalsOf(Step);
    auto Label = [&](double V) {
      const double OnGrid = std::round(V / Step) * Step;
      if (std::abs(OnGrid - V) < 1e-9 * Step) return Number(V, Decimals);
      char B[32];
      std::snprintf(B, sizeof B, "%.4g", V);
      return std::string(B);
    };
    // Full scale first (where it lies inside), then the ends, zero, the grid.
    if (A.FullScale)
      for (double V : {1.0, -1.0})
        if (V > A.Low && V < A.High) Wanted.push_back({V, Label(V)});
    Wanted.insert(Wanted.end(), {{A.High, Label(A.High)}, {A.Low, Label(A.Low)}});
    if (A.Low < 0 && A.High > 0) Wanted.push_back({0, "0"});
    for (double V = std::ceil(A.Low / Step) * Step; V <= A.High + 1e-9 * Step; V += Step)
      Wanted.push_back({V, Label(V)});
    return Place(Lane, Wanted, A);
  }
  // dB: each half of the lane runs from the floor (the middle) to the top.
  const double PerDb = Inner / 2 / (A.High - A.Low);
  double Step = 10;
  while (Step * PerDb < LabelH + LabelGap + 1 && Step < A.High - A.Low) Step *= 2;
  // The middle, then the multiples of Step from the top down, then the top
  // itself where it is no multiple and has room.
  Wanted = {{0, "-inf"}};
  for (double D = std::floor(A.High / Step + 1e-9) * Step; D > A.Low + 1e-9; D -= Step) {
    Wanted.push_back({std::pow(10.0, D / 20), Number(D, 0)});
    Wanted.push_back({-std::pow(10.0, D / 20), Number(D, 0)});
  }
  Wanted.push_back({std::pow(10.0, A.High / 20), Number(A.High, 0)});
  Wanted.push_back({-std::pow(10.0, A.High / 20), Number(A.High, 0)});
  return Place(Lane, Wanted, A);
}

std::string ChannelLabel(const TTraceData& T, int Channel) {
  const auto C = static_cast<std::size_t>(Channel);
  if (C < T.ChannelNames.size() && !T.ChannelNames[C].empty()) return T.ChannelNames[C];
  return "channel " + std::to_string(Channel + 1);
}

TPlotLayout Layout(const std::vector<TTraceData>& Traces, const TPlotOptions& O) {
  TPlotLayout L;
  double Seconds = 0;
  for (const TTraceData& T : Traces) Seconds = std::max(Seconds, T.Seconds());
  L.Seconds = Seconds > 0 ? Seconds : 1;  // nothing yet: an empty second
  const double PlotW = std::max(10.0, O.Width - Left - Right);
  const double WaveW = O.Spectrum ? std::max(10.0, PlotW * (1 - SpectrumShare) - SpectrumGap) : PlotW;

  std::vector<bool> Strip;
  double Weights = 0;
  for (const TTraceData& T : Traces) {
    const bool Long = T.SampleRate * L.Seconds / WaveW >= 2 && T.Seconds() >= LongSeconds;
    Strip.push_back(O.Level == TLevelStrip::Always || (O.Level == TLevelStrip::Auto && Long));
    Weights += 3 + (Strip.back() ? 1 : 0);
  }
  const auto N = static_cast<double>(Traces.size());
  const double Free = O.Height - Top - Bottom - N * TitleH - (N - 1) * TraceGap -
                      StripGap * static_cast<double>(std::count(Strip.begin(), Strip.end(), true));
  const double Unit = std::max(4.0, Free / std::max(1.0, Weights));

  double Y = Top;
  for (std::size_t I = 0; I < Traces.size(); ++I) {
    const TTraceData& T = Traces[I];
    TTraceLayout TL;
    TL.Axis = AxisOf(T, O);
    Y += TitleH;
    TL.Wave = {Left, Y, WaveW, 3 * Unit};
    const double LaneH = TL.Wave.H / T.Channels;
    for (int C = 0; C < T.Channels; ++C) TL.Lanes.push_back({Left, Y + C * LaneH, WaveW, LaneH});
    Y += TL.Wave.H;
    if (Strip[I]) {
      Y += StripGap;
      TL.Level = TBox{Left, Y, WaveW, Unit};
      Y += Unit;
    }
    if (O.Spectrum && !T.Spectrum.Empty()) {
      const double X = Left + WaveW + SpectrumGap;
      TL.Spectrum = TBox{X, TL.Wave.Y, Left + PlotW - X, std::max(20.0, Y - TL.Wave.Y - SpectrumAxisH)};
    }
    Y += TraceGap;
    L.Traces.push_back(std::move(TL));
  }
  return L;
}

// ---- The spectrum's axes ----------------------------------------------------------

double TSpectrumAxis::X(const TBox& P, double Hz) const {
  const double U = std::log(std::max(Hz, 1e-9) / LowHz) / std::log(HighHz / LowHz);
  return P.X + std::clamp(U, 0.0, 1.0) * P.W;
}

double TSpectrumAxis::Y(const TBox& P, double D) const {
  const double U = std::isnan(D) ? 0.0 : std::clamp((D - FloorDb) / (TopDb - FloorDb), 0.0, 1.0);
  return P.Y + 2 + (1 - U) * std::max(1.0, P.H - 4);
}

TSpectrumAxis SpectrumAxisOf(const TTraceData& T) {
  TSpectrumAxis A;
  A.HighHz = T.SampleRate / 2;
  A.LowHz = A.HighHz >= 2000 ? 20 : A.HighHz / 100;
  double Peak = 0, Lowest = INFINITY;
  const auto& S = T.Spectrum;
  for (const auto& Amp : S.Amplitude)
    for (std::size_t K = 1; K < Amp.size(); ++K) {
      if (static_cast<double>(K) * S.BinHz < A.LowHz) continue;
      Peak = std::max(Peak, static_cast<double>(Amp[K]));
      if (Amp[K] > 0) Lowest = std::min(Lowest, Db(Amp[K]));
    }
  A.TopDb = Peak > 0 ? Ceil10(Db(Peak)) : 0;
  if (T.FullScale) A.TopDb = std::max(A.TopDb, 0.0);
  A.FloorDb = std::clamp(std::isfinite(Lowest) ? Floor10(Lowest) : -INFINITY, A.TopDb - 120,
                         A.TopDb - 60);
  return A;
}

std::optional<TPeak> SpectrumPeak(const TTraceData& T, int Channel) {
  const auto& S = T.Spectrum;
  if (S.Empty() || Channel < 0 || Channel >= static_cast<int>(S.Amplitude.size())) return {};
  const auto& Amp = S.Amplitude[static_cast<std::size_t>(Channel)];
  const double LowHz = SpectrumAxisOf(T).LowHz;
  std::size_t Best = 0;
  for (std::size_t K = 1; K + 1 < Amp.size(); ++K)
    if (static_cast<double>(K) * S.BinHz >= LowHz && (Best == 0 || Amp[K] > Amp[Best])) Best = K;
  if (Best == 0 || !(Amp[Best] > 0)) return {};
  // The parabola through the peak bin and its neighbours, in dB.
  const double A = Db(std::max(Amp[Best - 1], 1e-30f)), B = Db(Amp[Best]),
               C = Db(std::max(Amp[Best + 1], 1e-30f));
  const double Den = A - 2 * B + C;
  const double P = Den < 0 ? std::clamp(0.5 * (A - C) / Den, -0.5, 0.5) : 0.0;
  return TPeak{(static_cast<double>(Best) + P) * S.BinHz, B - 0.25 * (A - C) * P};
}

// ---- Drawing ------------------------------------------------------------------

namespace {

struct TRgb {
  double R, G, B;
};
constexpr TRgb ChannelColours[] = {{0.12, 0.40, 0.72}, {0.85, 0.42, 0.06}, {0.17, 0.60, 0.25},
                                   {0.50, 0.35, 0.70}, {0.45, 0.30, 0.25}, {0.10, 0.55, 0.60}};
// Clip marks: in no channel's colour.
constexpr TRgb ClipRed{0.86, 0.08, 0.08};
TRgb Colour(int Channel) {
  return ChannelColours[static_cast<std::size_t>(Channel) % std::size(ChannelColours)];
}

void SetColour(cairo_t* Cr, TRgb C, double A = 1.0) {
  cairo_set_source_rgba(Cr, C.R, C.G, C.B, A);
}

// The area between the points and the row Base, filled.
void FillUnder(cairo_t* Cr, const std::vector<std::pair<double, double>>& Points, double Base,
               TRgb C, double Alpha) {
  cairo_move_to(Cr, Points.front().first, Base);
  for (const auto& [X, Y] : Points) cairo_line_to(Cr, X, Y);
  cairo_line_to(Cr, Points.back().first, Base);
  cairo_close_path(Cr);
  SetColour(Cr, C, Alpha);
  cairo_fill(Cr);
}

void Text(cairo_t* Cr, double X, double Y, const std::string& S, double AlignX, double AlignY) {
  cairo_text_extents_t E;
  cairo_text_extents(Cr, S.c_str(), &E);
  // Across by the advance, so leading spaces count; down by the ink.
  cairo_move_to(Cr, X - E.x_advance * AlignX, Y - E.y_bearing - E.height * AlignY);
  cairo_show_text(Cr, S.c_str());
}

// What one pixel column of a trace covers: its extremes and energy per channel.
struct TColumn {
  bool Any = false;
  std::vector<float> Min, Max;
  std::vector<double> SumSquares;
  std::int64_t Count = 0;
};

class TColumns {
 public:
  TColumns(const TTraceData& T, double Seconds, int Width)
      : FT(T), FSeconds(Seconds), FWidth(Width) {}
  double FramesPerColumn() const { return FT.SampleRate * FSeconds / FWidth; }
  TColumn At(int X) const {
    TColumn C;
    const auto F0 = static_cast<std::int64_t>(std::floor(FSeconds * X / FWidth * FT.SampleRate));
    auto F1 = static_cast<std::int64_t>(std::floor(FSeconds * (X + 1) / FWidth * FT.SampleRate));
    F1 = std::min(std::max(F1, F0 + 1), FT.Frames);
    if (F0 >= FT.Frames || FT.Buckets[0].empty()) return C;
    const std::size_t B0 = static_cast<std::size_t>(F0 / FT.BucketFrames);
    const std::size_t B1 =
        std::min(static_cast<std::size_t>((F1 - 1) / FT.BucketFrames), FT.Buckets[0].size() - 1);
    C.Any = true;
    C.Min.assign(static_cast<std::size_t>(FT.Channels), INFINITY);
    C.Max.assign(static_cast<std::size_t>(FT.Channels), -INFINITY);
    C.SumSquares.assign(static_cast<std::size_t>(FT.Channels), 0.0);
    for (std::size_t B = B0; B <= B1; ++B) {
      C.Count += FT.FramesIn(B);
      for (std::size_t Ch = 0; Ch < static_cast<std::size_t>(FT.Channels); ++Ch) {
        const TBucket& K = FT.Buckets[Ch][B];
        C.Min[Ch] = std::min(C.Min[Ch], K.Min);
        C.Max[Ch] = std::max(C.Max[Ch], K.Max);
        C.SumSquares[Ch] += K.SumSquares;
      }
    }
    return C;
  }
  // Every column that holds frames, left to right.
  std::vector<TColumn> All() const {
    std::vector<TColumn> Out;
    for (int X = 0; X < FWidth; ++X) {
      Out.push_back(At(X));
      if (!Out.back().Any) {
        Out.pop_back();
        break;
      }
    }
    return Out;
  }

 private:
  const TTraceData& FT;
  double FSeconds;
  int FWidth;
};

void Frame(cairo_t* Cr, const TBox& B) {
  cairo_set_source_rgb(Cr, 0.99, 0.99, 0.98);
  cairo_rectangle(Cr, B.X, B.Y, B.W, B.H);
  cairo_fill(Cr);
}

void Border(cairo_t* Cr, const TBox& B) {
  cairo_set_source_rgb(Cr, 0.35, 0.35, 0.35);
  cairo_set_line_width(Cr, 1);
  cairo_rectangle(Cr, B.X + 0.5, B.Y + 0.5, B.W - 1, B.H - 1);
  cairo_stroke(Cr);
}

void HLine(cairo_t* Cr, const TBox& B, double Y, double Grey, double Width = 1) {
  cairo_set_source_rgb(Cr, Grey, Grey, Grey);
  cairo_set_line_width(Cr, Width);
  cairo_move_to(Cr, B.X, std::round(Y) + 0.5);
  cairo_line_to(Cr, B.X + B.W, std::round(Y) + 0.5);
  cairo_stroke(Cr);
}

// Full scale: a dashed red line across B.
void FullScaleLine(cairo_t* Cr, const TBox& B, double Y) {
  const double Dash[] = {5, 3};
  cairo_save(Cr);
  cairo_set_dash(Cr, Dash, 2, 0);
  SetColour(Cr, ClipRed, 0.8);
  cairo_set_line_width(Cr, 1);
  cairo_move_to(Cr, B.X, std::round(Y) + 0.5);
  cairo_line_to(Cr, B.X + B.W, std::round(Y) + 0.5);
  cairo_stroke(Cr);
  cairo_restore(Cr);
}

// The time grid of a panel; labels and the axis title under the last one.
void TimeAxis(cairo_t* Cr, const TBox& B, double Seconds, bool Labels) {
  const double Step = NiceStep(Seconds / std::max(1.0, B.W / 90.0));
  const int Decimals = DecimalsOf(Step);
  cairo_set_font_size(Cr, 11);
  for (int I = 0;; ++I) {
    const double T = I * Step;
    if (T > Seconds * (1 + 1e-9)) break;
    const double X = std::round(B.X + T / Seconds * B.W) + 0.5;
    cairo_set_source_rgb(Cr, 0.88, 0.88, 0.88);
    cairo_set_line_width(Cr, 1);
    cairo_move_to(Cr, X, B.Y);
    cairo_line_to(Cr, X, B.Y + B.H);
    cairo_stroke(Cr);
    if (Labels) {
      cairo_set_source_rgb(Cr, 0.2, 0.2, 0.2);
      cairo_move_to(Cr, X, B.Y + B.H);
      cairo_line_to(Cr, X, B.Y + B.H + 4);
      cairo_stroke(Cr);
      Text(Cr, X, B.Y + B.H + 7, Number(T, Decimals), 0.5, 0);
    }
  }
  if (Labels) Text(Cr, B.X + B.W / 2, B.Y + B.H + 24, "time (s)", 0.5, 0);
}

// The title along the left edge of B, or Short when the title is taller than B.
void AxisTitle(cairo_t* Cr, const TBox& B, std::string S, const std::string& Short) {
  cairo_save(Cr);
  cairo_set_font_size(Cr, 11);
  cairo_text_extents_t E;
  cairo_text_extents(Cr, S.c_str(), &E);
  if (E.width > B.H - 4) S = Short;
  cairo_set_source_rgb(Cr, 0.2, 0.2, 0.2);
  cairo_translate(Cr, 12, B.Y + B.H / 2);
  cairo_rotate(Cr, -M_PI / 2);
  Text(Cr, 0, 0, S, 0.5, 0.5);
  cairo_restore(Cr);
}

// A tick on the left edge of B with its label, in the rows the layout gave it.
void TickLabel(cairo_t* Cr, const TBox& B, const TTick& T) {
  cairo_set_source_rgb(Cr, 0.2, 0.2, 0.2);
  cairo_set_line_width(Cr, 1);
  cairo_move_to(Cr, B.X - 4, std::round(T.Y) + 0.5);
  cairo_line_to(Cr, B.X, std::round(T.Y) + 0.5);
  cairo_stroke(Cr);
  cairo_set_font_size(Cr, 10);
  cairo_text_extents_t E;
  cairo_text_extents(Cr, T.Text.c_str(), &E);
  // The ink's middle on the label rows' middle.
  const double Mid = (T.LabelTop + T.LabelBottom) / 2;
  cairo_move_to(Cr, B.X - 7 - E.x_advance, Mid - E.y_bearing - E.height / 2);
  cairo_show_text(Cr, T.Text.c_str());
}

// A label on a white patch, readable over the waveform.
void Badge(cairo_t* Cr, double X, double Y, const std::string& S, TRgb C) {
  cairo_set_font_size(Cr, 10);
  cairo_text_extents_t E;
  cairo_text_extents(Cr, S.c_str(), &E);
  cairo_set_source_rgba(Cr, 1, 1, 1, 0.85);
  cairo_rectangle(Cr, X - E.width - 3, Y - 1, E.width + 6, E.height + 4);
  cairo_fill(Cr);
  SetColour(Cr, C);
  Text(Cr, X, Y + 1, S, 1.0, 0);
}

// A red mark at the top (or bottom) edge of B over column X: samples there
// went beyond full scale.
void ClipMark(cairo_t* Cr, const TBox& B, double X, bool AtTop) {
  SetColour(Cr, ClipRed);
  cairo_rectangle(Cr, X - 0.5, AtTop ? B.Y : B.Y + B.H - 4, 2, 4);
  cairo_fill(Cr);
}

// One channel's lane: value grid and labels, then the waveform (a line
// through the samples while they are sparse, else a min/max envelope per
// pixel column with the RMS band inside it), full scale and clip marks.
// On the dB axis the envelope is of the magnitude, mirrored: a column that
// holds only part of a cycle still holds its peak magnitude, so a steady
// tone draws as a steady band.
void DrawLane(cairo_t* Cr, const TBox& B, const TTraceData& T, int Channel, double Seconds,
              const TAxis& A) {
  auto Y = [&](double V) { return A.Y(B, V); };
  const bool Decibel = A.Scale == TScale::Decibel;
  for (const TTick& K : Ticks(A, B)) {
    HLine(Cr, B, K.Y, 0.90);
    TickLabel(Cr, B, K);
  }
  if (Decibel || (A.Low < 0 && A.High > 0)) HLine(Cr, B, Y(0), 0.70);

  const auto Ch = static_cast<std::size_t>(Channel);
  const TRgb C = Colour(Channel);
  cairo_save(Cr);
  cairo_rectangle(Cr, B.X, B.Y, B.W, B.H);
  cairo_clip(Cr);
  const TColumns Cols(T, Seconds, static_cast<int>(B.W));
  std::vector<std::pair<double, bool>> Clips;  // x, at the top
  if (T.BucketFrames == 1 && Cols.FramesPerColumn() < 2) {
    SetColour(Cr, C);
    cairo_set_line_width(Cr, 1.5);
    const auto& Lane = T.Buckets[Ch];
    auto XOf = [&](std::size_t I) {
      return B.X + (static_cast<double>(I) / T.SampleRate) / Seconds * B.W;
    };
    bool Pen = false;  // the line breaks at a NaN
    for (std::size_t I = 0; I < Lane.size(); ++I) {
      if (Lane[I].Min > Lane[I].Max) {
        Pen = false;
        continue;
      }
      if (T.FullScale && std::abs(Lane[I].Max) > 1) Clips.push_back({XOf(I), Lane[I].Max > 0});
      if (!Pen)
        cairo_move_to(Cr, XOf(I), Y(Lane[I].Max));
      else
        cairo_line_to(Cr, XOf(I), Y(Lane[I].Max));
      Pen = true;
    }
    cairo_stroke(Cr);
    if (Cols.FramesPerColumn() < 0.125) {  // few samples: mark each one
      for (std::size_t I = 0; I < Lane.size(); ++I) {
        if (Lane[I].Min > Lane[I].Max) continue;
        cairo_arc(Cr, XOf(I), Y(Lane[I].Max), 2.5, 0, 2 * M_PI);
        cairo_fill(Cr);
      }
    }
  } else {
    const std::vector<TColumn> Columns = Cols.All();
    cairo_set_line_width(Cr, 1);
    for (std::size_t X = 0; X < Columns.size(); ++X) {
      const TColumn& K = Columns[X];
      if (K.Min[Ch] > K.Max[Ch]) continue;  // NaN only: a gap
      const double Px = B.X + static_cast<double>(X) + 0.5;
      const double Lo = K.Min[Ch], Hi = K.Max[Ch];
      if (T.FullScale && Hi > 1) Clips.push_back({Px, true});
      if (T.FullScale && Lo < -1) Clips.push_back({Px, false});
      double Energy = K.SumSquares[Ch];
      std::int64_t Frames = K.Count;
      if (Decibel)  // the RMS over the column and its neighbours: steady for a tone
        for (std::size_t N : {X - 1, X + 1})
          if (N < Columns.size()) {
            Energy += Columns[N].SumSquares[Ch];
            Frames += Columns[N].Count;
          }
      const double Rms = std::sqrt(Energy / static_cast<double>(Frames));
      const double Mag = std::max(std::abs(Lo), std::abs(Hi));
      double Top = Decibel ? Y(Mag) : Y(Hi), Low = Decibel ? Y(-Mag) : Y(Lo);
      if (Low - Top < 1) Top = Low = (Top + Low) / 2;  // a flat column is still one pixel tall
      SetColour(Cr, C, 0.55);
      cairo_move_to(Cr, Px, Top - 0.5);
      cairo_line_to(Cr, Px, Low + 0.5);
      cairo_stroke(Cr);
      const double RTop = std::max(Top, Y(Rms)), RLow = std::min(Low, Y(-Rms));
      if (RLow > RTop) {
        SetColour(Cr, C, 1.0);
        cairo_move_to(Cr, Px, RTop);
        cairo_line_to(Cr, Px, RLow);
        cairo_stroke(Cr);
      }
    }
  }
  // Full scale over the waveform, where it lies inside the lane.
  if (T.FullScale) {
    if (Decibel ? A.High > 0 : A.High > 1) FullScaleLine(Cr, B, Y(1));
    if (Decibel ? A.High > 0 : A.Low < -1) FullScaleLine(Cr, B, Y(-1));
  }
  for (const auto& [X, AtTop] : Clips) ClipMark(Cr, B, X, AtTop);
  cairo_restore(Cr);
  if (T.Channels > 1 || !T.ChannelNames.empty())
    Badge(Cr, B.X + B.W - 5, B.Y + 3, ChannelLabel(T, Channel), Colour(Channel));
}

// The level over time: RMS (filled) and peak (line) per column, on the
// trace's dB axis.
void DrawLevel(cairo_t* Cr, const TBox& B, const TTraceData& T, double Seconds, const TAxis& A) {
  const double Span = A.High - A.Low;
  auto Y = [&](double D) {
    return B.Y + B.H - 1 - std::clamp((D - A.Low) / Span, 0.0, 1.0) * (B.H - 3);
  };
  // Multiples of 10, 20, 30 or 40 dB where each label gets 13 pixels, then the
  // top; a label that would touch one placed before it is left out.
  double Step = Span;
  for (double S : {40.0, 30.0, 20.0, 10.0})
    if (S < Span && (Span / S + 1) * 13 <= B.H) Step = S;
  std::vector<double> Levels;
  for (double D = std::floor(A.High / Step + 1e-9) * Step; D > A.Low - 1e-9; D -= Step)
    Levels.push_back(D);
  if (Levels.empty() || Levels.front() < A.High - 1e-9) Levels.push_back(A.High);
  std::vector<std::pair<double, double>> Placed;  // label rows
  for (double D : Levels) {
    const auto Rows = LabelRows(B, Y(D));
    const double LT = Rows.first, LB = Rows.second;
    HLine(Cr, B, Y(D), 0.90);
    if (std::any_of(Placed.begin(), Placed.end(), [&](const auto& R) {
          return LT < R.second + LabelGap && LB + LabelGap > R.first;
        }))
      continue;
    TickLabel(Cr, B, {Y(D), Number(D, 0), LT, LB});
    Placed.push_back({LT, LB});
  }
  if (T.FullScale && A.High > 0) FullScaleLine(Cr, B, Y(0));
  cairo_save(Cr);
  cairo_rectangle(Cr, B.X, B.Y, B.W, B.H);
  cairo_clip(Cr);
  const std::vector<TColumn> Columns = TColumns(T, Seconds, static_cast<int>(B.W)).All();
  // A level is a measure over time: each column's is taken over LevelWindow
  // seconds around it (or the column itself, when that is longer), so a tone
  // reads as one steady level and not as its own cycles.
  const double ColumnSeconds = Seconds / B.W;
  const int Reach = static_cast<int>(std::ceil(LevelWindow / ColumnSeconds / 2));
  const int Count = static_cast<int>(Columns.size());
  for (int Ch = 0; Ch < T.Channels; ++Ch) {
    const auto C = static_cast<std::size_t>(Ch);
    std::vector<std::pair<double, double>> Rms, Peak;  // x, y
    for (int X = 0; X < Count; ++X) {
      double Energy = 0, Top = 0;
      std::int64_t Frames = 0;
      for (int I = std::max(0, X - Reach); I <= std::min(Count - 1, X + Reach); ++I) {
        const TColumn& K = Columns[static_cast<std::size_t>(I)];
        Energy += K.SumSquares[C];
        Frames += K.Count;
        if (K.Min[C] <= K.Max[C])
          Top = std::max({Top, static_cast<double>(std::abs(K.Min[C])),
                          static_cast<double>(std::abs(K.Max[C]))});
      }
      const double Px = B.X + X + 0.5;
      Rms.push_back(
          {Px, Y(10 * std::log10(std::max(Energy / static_cast<double>(Frames), 1e-30)))});
      Peak.push_back({Px, Y(Db(Top))});
    }
    if (Rms.empty()) continue;
    FillUnder(Cr, Rms, B.Y + B.H, Colour(Ch), 0.35);
    cairo_set_line_width(Cr, 1.2);
    SetColour(Cr, Colour(Ch), 0.9);
    for (std::size_t I = 0; I < Peak.size(); ++I) {
      if (I == 0)
        cairo_move_to(Cr, Peak[I].first, Peak[I].second);
      else
        cairo_line_to(Cr, Peak[I].first, Peak[I].second);
    }
    cairo_stroke(Cr);
  }
  cairo_restore(Cr);
}

std::string Describe(const TTraceData& T) {
  char B[160];
  std::snprintf(B, sizeof B, "  %.3f s, %d channel%s, %g Hz", T.Seconds(), T.Channels,
                T.Channels == 1 ? "" : "s", T.SampleRate);
  return B;
}

// "20", "500", "1k", "20k".
std::string Hertz(double Hz) {
  char B[32];
  if (Hz >= 1000)
    std::snprintf(B, sizeof B, "%gk", Hz / 1000);
  else
    std::snprintf(B, sizeof B, "%g", Hz);
  return B;
}

}  // namespace

void DrawSpectrum(cairo_t* Cr, const TBox& P, const TTraceData& T) {
  const TSpectrumAxis A = SpectrumAxisOf(T);
  const std::string Unit = T.FullScale ? "dBFS" : "dB";
  cairo_save(Cr);
  Frame(Cr, P);
  // Frequencies: 1, 2 and 5 of each decade (only the 1s when that is crowded).
  const double Decades = std::log10(A.HighHz / A.LowHz);
  const bool Dense = P.W / Decades >= 110;
  cairo_set_font_size(Cr, 10);
  double LastLabel = -INFINITY;
  cairo_text_extents_t HzE;
  cairo_text_extents(Cr, "Hz", &HzE);
  const double LabelsEnd = P.X + P.W - HzE.x_advance - 6;  // room for "Hz" at the end
  for (double Decade = std::pow(10.0, std::floor(std::log10(A.LowHz))); Decade <= A.HighHz;
       Decade *= 10)
    for (double M : {1.0, 2.0, 5.0}) {
      const double Hz = M * Decade;
      if (Hz < A.LowHz * (1 - 1e-9) || Hz > A.HighHz * (1 + 1e-9)) continue;
      const double X = std::round(A.X(P, Hz)) + 0.5;
      cairo_set_source_rgb(Cr, M == 1 ? 0.82 : 0.90, M == 1 ? 0.82 : 0.90, M == 1 ? 0.82 : 0.90);
      cairo_set_line_width(Cr, 1);
      cairo_move_to(Cr, X, P.Y);
      cairo_line_to(Cr, X, P.Y + P.H);
      cairo_stroke(Cr);
      if (M != 1 && !Dense) continue;
      const std::string S = Hertz(Hz);
      cairo_text_extents_t E;
      cairo_text_extents(Cr, S.c_str(), &E);
      if (X - E.x_advance / 2 < LastLabel + 4 || X + E.x_advance / 2 > LabelsEnd) continue;
      LastLabel = X + E.x_advance / 2;
      cairo_set_source_rgb(Cr, 0.2, 0.2, 0.2);
      Text(Cr, X, P.Y + P.H + 4, S, 0.5, 0);
    }
  cairo_set_source_rgb(Cr, 0.2, 0.2, 0.2);
  Text(Cr, P.X + P.W, P.Y + P.H + 4, "Hz", 1.0, 0);
  // Levels: every 10 or 20 dB (more when crowded).
  const double PerDb = (P.H - 4) / (A.TopDb - A.FloorDb);
  double Step = 10;
  while (Step * PerDb < LabelH + LabelGap + 1 && Step < A.TopDb - A.FloorDb) Step *= 2;
  for (double D = A.TopDb; D >= A.FloorDb - 1e-9; D -= Step) {
    const double Y = A.Y(P, D);
    HLine(Cr, P, Y, 0.90);
    const auto [LT, LB] = LabelRows(P, Y);
    TickLabel(Cr, P, {Y, Number(D, 0), LT, LB});
  }
  if (T.FullScale && A.TopDb > 0) FullScaleLine(Cr, P, A.Y(P, 0));
  // Each channel: the highest bin of each pixel column, or between bins
  // (low frequencies) the level interpolated at the column's middle.
  cairo_save(Cr);
  cairo_rectangle(Cr, P.X, P.Y, P.W, P.H);
  cairo_clip(Cr);
  const auto& S = T.Spectrum;
  const int Width = static_cast<int>(P.W);
  auto HzAt = [&](double X) { return A.LowHz * std::pow(A.HighHz / A.LowHz, X / P.W); };
  for (int Ch = static_cast<int>(S.Amplitude.size()) - 1; Ch >= 0; --Ch) {
    const auto& Amp = S.Amplitude[static_cast<std::size_t>(Ch)];
    if (Amp.size() < 2) continue;
    auto Level = [&](double Bin) {
      const auto K = std::min(static_cast<std::size_t>(Bin), Amp.size() - 2);
      const double F = std::clamp(Bin - static_cast<double>(K), 0.0, 1.0);
      return (1 - F) * Db(std::max(Amp[K], 1e-30f)) + F * Db(std::max(Amp[K + 1], 1e-30f));
    };
    std::vector<std::pair<double, double>> Line;
    for (int X = 0; X < Width; ++X) {
      const double B0 = HzAt(X) / S.BinHz, B1 = HzAt(X + 1) / S.BinHz;
      const auto K0 = static_cast<std::size_t>(std::ceil(B0));
      const auto K1 = std::min(static_cast<std::size_t>(std::floor(B1)), Amp.size() - 1);
      double D = -INFINITY;
      if (K0 <= K1)
        for (std::size_t K = K0; K <= K1; ++K) D = std::max(D, Db(Amp[K]));
      else
        D = Level((B0 + B1) / 2);
      Line.push_back({P.X + X + 0.5, A.Y(P, D)});
    }
    FillUnder(Cr, Line, P.Y + P.H, Colour(Ch), 0.18);
    cairo_move_to(Cr, Line.front().first, Line.front().second);
    for (const auto& [X, Y] : Line) cairo_line_to(Cr, X, Y);
    SetColour(Cr, Colour(Ch), 0.95);
    cairo_set_line_width(Cr, 1.2);
    cairo_stroke(Cr);
  }
  cairo_restore(Cr);
  Border(Cr, P);
  // The loudest peak of any channel, named.
  std::optional<TPeak> Loudest;
  int Of = 0;
  for (int Ch = 0; Ch < static_cast<int>(S.Amplitude.size()); ++Ch)
    if (const auto Pk = SpectrumPeak(T, Ch); Pk && (!Loudest || Pk->Db > Loudest->Db)) {
      Loudest = Pk;
      Of = Ch;
    }
  if (Loudest) {
    char B[96];
    std::snprintf(B, sizeof B, "peak %.0f Hz, %.1f %s", Loudest->Hz, Loudest->Db, Unit.c_str());
    Badge(Cr, P.X + P.W - 5, P.Y + 3, B, Colour(Of));
  }
  cairo_restore(Cr);
}

void Draw(cairo_t* Cr, const std::vector<TTraceData>& Traces, const TPlotOptions& O) {
  cairo_save(Cr);
  cairo_set_source_rgb(Cr, 1, 1, 1);
  cairo_rectangle(Cr, 0, 0, O.Width, O.Height);
  cairo_fill(Cr);
  cairo_select_font_face(Cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  if (Traces.empty()) {
    cairo_restore(Cr);
    return;
  }
  const TPlotLayout L = Layout(Traces, O);
  for (std::size_t I = 0; I < Traces.size(); ++I) {
    const TTraceData& T = Traces[I];
    const TTraceLayout& TL = L.Traces[I];
    const bool LastTrace = I + 1 == Traces.size();
    const double TitleY = TL.Wave.Y - TitleH;
    cairo_set_font_size(Cr, 12);
    cairo_select_font_face(Cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_source_rgb(Cr, 0.1, 0.1, 0.1);
    cairo_text_extents_t E;
    cairo_text_extents(Cr, T.Title.c_str(), &E);
    Text(Cr, Left, TitleY + 4, T.Title, 0, 0);
    cairo_select_font_face(Cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(Cr, 11);
    cairo_set_source_rgb(Cr, 0.35, 0.35, 0.35);
    Text(Cr, Left + E.x_advance, TitleY + 5, Describe(T), 0, 0);
    if (TL.Level) Text(Cr, Left + TL.Wave.W, TitleY + 5, "level: RMS filled, peak line", 1, 0);
    if (TL.Spectrum)
      Text(Cr, TL.Spectrum->X, TitleY + 5,
           std::string("spectrum (") + (T.FullScale ? "dBFS" : "dB") + ", " +
               (T.Spectrum.Windows == 0   ? std::string("one short window")
                : T.Spectrum.Windows == 1 ? std::string("one window")
                                          : std::to_string(T.Spectrum.Windows) +
                                                " windows averaged") +
               ")",
           0, 0);

    Frame(Cr, TL.Wave);
    TimeAxis(Cr, TL.Wave, L.Seconds, LastTrace && !TL.Level);
    for (int C = 0; C < T.Channels; ++C) {
      const TBox& Lane = TL.Lanes[static_cast<std::size_t>(C)];
      DrawLane(Cr, Lane, T, C, L.Seconds, TL.Axis);
      if (C > 0) HLine(Cr, TL.Wave, Lane.Y, 0.55);
    }
    if (T.Frames == 0) {
      cairo_set_font_size(Cr, 12);
      cairo_set_source_rgb(Cr, 0.5, 0.5, 0.5);
      Text(Cr, TL.Wave.X + TL.Wave.W / 2, TL.Wave.Y + TL.Wave.H / 2 - 10, "no samples", 0.5, 1);
    }
    Border(Cr, TL.Wave);
    const bool Linear = TL.Axis.Scale == TScale::Linear;
    const std::string Unit = T.FullScale ? "dBFS" : "dB";
    AxisTitle(Cr, TL.Wave, Linear ? "amplitude" : "amplitude (" + Unit + ")",
              Linear ? "ampl." : Unit);
    if (TL.Level) {
      const TBox& Level = *TL.Level;
      TAxis Db = DecibelAxis(T);
      if (O.Range && !Linear) Db = TL.Axis;
      Frame(Cr, Level);
      TimeAxis(Cr, Level, L.Seconds, LastTrace);
      DrawLevel(Cr, Level, T, L.Seconds, Db);
      Border(Cr, Level);
      AxisTitle(Cr, Level, "level (" + Unit + ")", "level");
    }
    if (TL.Spectrum) DrawSpectrum(Cr, *TL.Spectrum, T);
  }
  cairo_restore(Cr);
}

namespace {

struct TSurfaceFree {
  void operator()(cairo_surface_t* S) const { cairo_surface_destroy(S); }
};
struct TCairoFree {
  void operator()(cairo_t* C) const { cairo_destroy(C); }
};

cairo_status_t AppendBytes(void* Closure, const unsigned char* Data, unsigned int Length) {
  auto* Out = static_cast<std::vector<std::uint8_t>*>(Closure);
  Out->insert(Out->end(), Data, Data + Length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::vector<std::uint8_t> RenderPng(const std::vector<TTraceData>& Traces, const TPlotOptions& O) {
  if (Traces.empty()) throw ESignalPlotError("there is no signal to plot");
  if (O.Width <= 0 || O.Height <= 0)
    throw ESignalPlotError("a plot needs a positive size, not " + std::to_string(O.Width) + "x" +
                           std::to_string(O.Height));
  std::unique_ptr<cairo_surface_t, TSurfaceFree> Surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, O.Width, O.Height));
  if (cairo_surface_status(Surface.get()) != CAIRO_STATUS_SUCCESS)
    throw ESignalPlotError(std::string("cairo cannot make the picture: ") +
                           cairo_status_to_string(cairo_surface_status(Surface.get())));
  {
    std::unique_ptr<cairo_t, TCairoFree> Cr(cairo_create(Surface.get()));
    Draw(Cr.get(), Traces, O);
    if (cairo_status(Cr.get()) != CAIRO_STATUS_SUCCESS)
      throw ESignalPlotError(std::string("cairo cannot draw the plot: ") +
                             cairo_status_to_string(cairo_status(Cr.get())));
  }
  std::vector<std::uint8_t> Png;
  const cairo_status_t S = cairo_surface_write_to_png_stream(Surface.get(), AppendBytes, &Png);
  if (S != CAIRO_STATUS_SUCCESS)
    throw ESignalPlotError(std::string("cairo cannot encode the plot as PNG: ") +
                           cairo_status_to_string(S));
  return Png;
}

void WritePng(const std::filesystem::path& Path, const std::vector<TTraceData>& Traces,
              const TPlotOptions& O) {
  const auto Png = RenderPng(Traces, O);
  try {
    BitmapView::WriteFileBytes(Path, Png);
  } catch (const BitmapView::EBitmapError& E) {
    throw ESignalPlotError(E.what());
  }
}

}  // namespace SignalPlot
