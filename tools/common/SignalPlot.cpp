#include "SignalPlot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "BitmapView.h"

namespace SignalPlot {

// ---- The model ----------------------------------------------------------------

std::int64_t TTraceData::FramesIn(std::size_t Index) const {
  const std::int64_t Start = static_cast<std::int64_t>(Index) * BucketFrames;
  return std::clamp<std::int64_t>(Frames - Start, 0, BucketFrames);
}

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
}

template <class T>
void TTrace::AppendFrames(std::span<const T> Samples) {
  if (Samples.size() % static_cast<std::size_t>(FChannels) != 0)
    throw ESignalPlotError(FData.Title + ": " + std::to_string(Samples.size()) +
                           " samples are not whole frames of " + std::to_string(FChannels) +
                           " channels");
  std::lock_guard Hold(FLock);
  AppendLocked(Samples.data(), Samples.size() / static_cast<std::size_t>(FChannels));
}

void TTrace::Append(std::span<const double> Samples) {
  AppendFrames(Samples);
}

void TTrace::Append(std::span<const float> Samples) {
  AppendFrames(Samples);
}

void TTrace::Clear() {
  std::lock_guard Hold(FLock);
  for (auto& Lane : FData.Buckets) Lane.clear();
  FData.Frames = 0;
  FData.BucketFrames = 1;
  FInBucket = 0;
}

TTraceData TTrace::Snapshot() const {
  std::lock_guard Hold(FLock);
  return FData;
}

std::int64_t TTrace::Frames() const {
  std::lock_guard Hold(FLock);
  return FData.Frames;
}

// ---- Options ------------------------------------------------------------------

TScale ParseScale(const std::string& Text) {
  if (Text == "linear") return TScale::Linear;
  if (Text == "db" || Text == "dB" || Text == "dbfs" || Text == "dBFS") return TScale::Decibel;
  throw ESignalPlotError("the plot scale is linear or db, not '" + Text + "'");
}

void ParseSize(const std::string& Text, TPlotOptions& Options) {
  int W = 0, H = 0;
  char Rest = 0;
  if (std::sscanf(Text.c_str(), "%dx%d%c", &W, &H, &Rest) != 2 || W < 200 || H < 200 || W > 8000 ||
      H > 8000)
    throw ESignalPlotError("the plot size is WIDTHxHEIGHT, each 200 to 8000 pixels, not '" + Text +
                           "'");
  Options.Width = W;
  Options.Height = H;
}

// ---- Drawing ------------------------------------------------------------------

namespace {

struct TRgb {
  double R, G, B;
};
constexpr TRgb ChannelColours[] = {{0.12, 0.40, 0.72}, {0.85, 0.42, 0.06}, {0.17, 0.60, 0.25},
                                   {0.75, 0.15, 0.16}, {0.50, 0.35, 0.70}, {0.45, 0.30, 0.25}};
TRgb Colour(int Channel) {
  return ChannelColours[static_cast<std::size_t>(Channel) % std::size(ChannelColours)];
}

// The span a level is measured over, in seconds.
constexpr double LevelWindow = 0.05;
// From this length on a trace counts as long and gets its level strip (Auto).
constexpr double LongSeconds = 1.0;
constexpr double Left = 74, Right = 18, Top = 8, Bottom = 42, TitleH = 20, TraceGap = 12,
                 StripGap = 6;

double Db(double Linear) {
  return Linear > 0 ? 20.0 * std::log10(Linear) : -INFINITY;
}

// A sample in [-1, 1] to its position in a lane, -1 (bottom) to 1 (top).
double Map(double V, const TPlotOptions& O) {
  if (O.Scale == TScale::Linear) return std::clamp(V, -1.0, 1.0);
  const double M = std::clamp((Db(std::abs(V)) - O.FloorDb) / -O.FloorDb, 0.0, 1.0);
  return V < 0 ? -M : M;
}

// 1, 2 or 5 times a power of ten, near Raw.
double NiceStep(double Raw) {
  const double P = std::pow(10.0, std::floor(std::log10(Raw)));
  for (double M : {1.0, 2.0, 5.0})
    if (Raw <= M * P) return M * P;
  return 10 * P;
}

void SetColour(cairo_t* Cr, TRgb C, double A = 1.0) {
  cairo_set_source_rgba(Cr, C.R, C.G, C.B, A);
}

void Text(cairo_t* Cr, double X, double Y, const std::string& S, double AlignX, double AlignY) {
  cairo_text_extents_t E;
  cairo_text_extents(Cr, S.c_str(), &E);
  // Across by the advance, so leading spaces count; down by the ink.
  cairo_move_to(Cr, X - E.x_advance * AlignX, Y - E.y_bearing - E.height * AlignY);
  cairo_show_text(Cr, S.c_str());
}

std::string Number(double V, int Decimals) {
  char B[32];
  std::snprintf(B, sizeof B, "%.*f", Decimals, std::abs(V) < 1e-12 ? 0.0 : V);
  return B;
}

struct TBox {
  double X, Y, W, H;
};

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

// The time grid of a panel; labels and the axis title under the last one.
void TimeAxis(cairo_t* Cr, const TBox& B, double Seconds, bool Labels) {
  const double Step = NiceStep(Seconds / std::max(1.0, B.W / 90.0));
  const int Decimals = std::max(0, static_cast<int>(-std::floor(std::log10(Step) + 1e-9)));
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

// A tick on the left edge of B with its label; a label at the very top or
// bottom of B is set inside B, so that stacked lanes' labels never collide.
void TickLabel(cairo_t* Cr, const TBox& B, double Y, const std::string& S) {
  const double AlignY = Y <= B.Y + 4 ? 0.0 : Y >= B.Y + B.H - 4 ? 1.0 : 0.5;
  cairo_set_source_rgb(Cr, 0.2, 0.2, 0.2);
  cairo_set_line_width(Cr, 1);
  cairo_move_to(Cr, B.X - 4, std::round(Y) + 0.5);
  cairo_line_to(Cr, B.X, std::round(Y) + 0.5);
  cairo_stroke(Cr);
  cairo_set_font_size(Cr, 10);
  Text(Cr, B.X - 7, Y, S, 1.0, AlignY);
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

// One channel's lane: amplitude grid and labels, then the waveform (a line
// through the samples while they are sparse, else a min/max envelope per
// pixel column with the RMS band inside it).
void DrawLane(cairo_t* Cr, const TBox& B, const TTraceData& T, int Channel, double Seconds,
              const TPlotOptions& O) {
  const double Mid = B.Y + B.H / 2, Half = B.H / 2 - 2;
  auto Y = [&](double V) { return Mid - Map(V, O) * Half; };
  // Grid and labels: full scale, half scale (or -6 dB and -20 dB), zero.
  std::vector<std::pair<double, std::string>> Ticks;
  if (O.Scale == TScale::Linear) {
    Ticks = {{1, "1"}, {-1, "-1"}};
    if (B.H >= 40) Ticks.push_back({0, "0"});
    if (B.H >= 90) Ticks.insert(Ticks.end(), {{0.5, "0.5"}, {-0.5, "-0.5"}});
  } else {
    Ticks = {{1, "0"}, {-1, "0"}};
    for (double D : {-6.0, -20.0, -40.0})
      if (D > O.FloorDb + 3 && (B.H >= 120 || (D == -20.0 && B.H >= 60))) {
        const double V = std::pow(10.0, D / 20);
        Ticks.push_back({V, Number(D, 0)});
        Ticks.push_back({-V, Number(D, 0)});
      }
  }
  for (const auto& [V, S] : Ticks) {
    HLine(Cr, B, Y(V), 0.90);
    TickLabel(Cr, B, Y(V), S);
  }
  HLine(Cr, B, Mid, 0.70);
  if (O.Scale == TScale::Decibel && B.H >= 40) TickLabel(Cr, B, Mid, "-inf");

  const auto Ch = static_cast<std::size_t>(Channel);
  const TRgb C = Colour(Channel);
  cairo_save(Cr);
  cairo_rectangle(Cr, B.X, B.Y, B.W, B.H);
  cairo_clip(Cr);
  const TColumns Cols(T, Seconds, static_cast<int>(B.W));
  if (T.BucketFrames == 1 && Cols.FramesPerColumn() < 2) {
    SetColour(Cr, C);
    cairo_set_line_width(Cr, 1.5);
    const auto& Lane = T.Buckets[Ch];
    bool Pen = false;  // the line breaks at a NaN
    for (std::size_t I = 0; I < Lane.size(); ++I) {
      if (Lane[I].Min > Lane[I].Max) {
        Pen = false;
        continue;
      }
      const double X = B.X + (static_cast<double>(I) / T.SampleRate) / Seconds * B.W;
      if (!Pen)
        cairo_move_to(Cr, X, Y(Lane[I].Max));
      else
        cairo_line_to(Cr, X, Y(Lane[I].Max));
      Pen = true;
    }
    cairo_stroke(Cr);
    if (Cols.FramesPerColumn() < 0.125) {  // few samples: mark each one
      for (std::size_t I = 0; I < Lane.size(); ++I) {
        if (Lane[I].Min > Lane[I].Max) continue;
        const double X = B.X + (static_cast<double>(I) / T.SampleRate) / Seconds * B.W;
        cairo_arc(Cr, X, Y(Lane[I].Max), 2.5, 0, 2 * M_PI);
        cairo_fill(Cr);
      }
    }
  } else {
    cairo_set_line_width(Cr, 1);
    for (int X = 0; X < static_cast<int>(B.W); ++X) {
      const TColumn K = Cols.At(X);
      if (!K.Any) break;
      if (K.Min[Ch] > K.Max[Ch]) continue;  // NaN only: a gap
      const double Px = B.X + X + 0.5;
      double Top = Y(K.Max[Ch]), Low = Y(K.Min[Ch]);
      if (Low - Top < 1) Top = Low = (Top + Low) / 2;  // a flat column is still one pixel tall
      SetColour(Cr, C, 0.55);
      cairo_move_to(Cr, Px, Top - 0.5);
      cairo_line_to(Cr, Px, Low + 0.5);
      cairo_stroke(Cr);
      const double Rms = std::sqrt(K.SumSquares[Ch] / static_cast<double>(K.Count));
      const double RTop = std::max(Top, Y(Rms)), RLow = std::min(Low, Y(-Rms));
      if (RLow > RTop) {
        SetColour(Cr, C, 1.0);
        cairo_move_to(Cr, Px, RTop);
        cairo_line_to(Cr, Px, RLow);
        cairo_stroke(Cr);
      }
    }
  }
  cairo_restore(Cr);
  if (T.Channels > 1)
    Badge(Cr, B.X + B.W - 5, B.Y + 3, "ch " + std::to_string(Channel + 1), Colour(Channel));
}

// The level over time: RMS (filled) and peak (line) per column, dBFS.
void DrawLevel(cairo_t* Cr, const TBox& B, const TTraceData& T, double Seconds,
               const TPlotOptions& O) {
  auto Y = [&](double Dbfs) {
    return B.Y + B.H - 1 - std::clamp((Dbfs - O.FloorDb) / -O.FloorDb, 0.0, 1.0) * (B.H - 3);
  };
  // 10, 20 or 30 dB steps where each label gets 13 pixels; else the two ends.
  double Step = -O.FloorDb;
  for (double S : {30.0, 20.0, 10.0})
    if (S < -O.FloorDb && (-O.FloorDb / S + 1) * 13 <= B.H) Step = S;
  for (double D = 0; D > O.FloorDb - 1e-9; D -= Step) {
    HLine(Cr, B, Y(D), 0.90);
    TickLabel(Cr, B, Y(D), Number(D, 0));
  }
  cairo_save(Cr);
  cairo_rectangle(Cr, B.X, B.Y, B.W, B.H);
  cairo_clip(Cr);
  const TColumns Cols(T, Seconds, static_cast<int>(B.W));
  const int Width = static_cast<int>(B.W);
  std::vector<TColumn> Columns;
  for (int X = 0; X < Width; ++X) {
    Columns.push_back(Cols.At(X));
    if (!Columns.back().Any) {
      Columns.pop_back();
      break;
    }
  }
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
    cairo_move_to(Cr, Rms.front().first, B.Y + B.H);
    for (const auto& [X, Yv] : Rms) cairo_line_to(Cr, X, Yv);
    cairo_line_to(Cr, Rms.back().first, B.Y + B.H);
    cairo_close_path(Cr);
    SetColour(Cr, Colour(Ch), 0.35);
    cairo_fill(Cr);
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

}  // namespace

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
  double Seconds = 0;
  for (const TTraceData& T : Traces) Seconds = std::max(Seconds, T.Seconds());
  if (!(Seconds > 0)) Seconds = 1;  // nothing yet: an empty second
  const double PlotW = std::max(10.0, O.Width - Left - Right);

  std::vector<bool> Strip;
  double Weights = 0;
  for (const TTraceData& T : Traces) {
    const bool Long = T.SampleRate * Seconds / PlotW >= 2 && T.Seconds() >= LongSeconds;
    Strip.push_back(O.Level == TLevelStrip::Always || (O.Level == TLevelStrip::Auto && Long));
    Weights += 3 + (Strip.back() ? 1 : 0);
  }
  const auto N = static_cast<double>(Traces.size());
  const double Free = O.Height - Top - Bottom - N * TitleH - (N - 1) * TraceGap -
                      StripGap * static_cast<double>(std::count(Strip.begin(), Strip.end(), true));
  const double Unit = std::max(4.0, Free / Weights);

  double Y = Top;
  for (std::size_t I = 0; I < Traces.size(); ++I) {
    const TTraceData& T = Traces[I];
    const bool LastTrace = I + 1 == Traces.size();
    cairo_set_font_size(Cr, 12);
    cairo_select_font_face(Cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_source_rgb(Cr, 0.1, 0.1, 0.1);
    cairo_text_extents_t E;
    cairo_text_extents(Cr, T.Title.c_str(), &E);
    Text(Cr, Left, Y + 4, T.Title, 0, 0);
    cairo_select_font_face(Cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(Cr, 11);
    cairo_set_source_rgb(Cr, 0.35, 0.35, 0.35);
    Text(Cr, Left + E.x_advance, Y + 5, Describe(T), 0, 0);
    if (Strip[I]) Text(Cr, Left + PlotW, Y + 5, "level: RMS filled, peak line", 1, 0);
    Y += TitleH;

    const TBox Wave{Left, Y, PlotW, 3 * Unit};
    Frame(Cr, Wave);
    TimeAxis(Cr, Wave, Seconds, LastTrace && !Strip[I]);
    const double LaneH = Wave.H / T.Channels;
    for (int C = 0; C < T.Channels; ++C) {
      const TBox Lane{Wave.X, Wave.Y + C * LaneH, Wave.W, LaneH};
      DrawLane(Cr, Lane, T, C, Seconds, O);
      if (C > 0) HLine(Cr, Wave, Lane.Y, 0.55);
    }
    if (T.Frames == 0) {
      cairo_set_font_size(Cr, 12);
      cairo_set_source_rgb(Cr, 0.5, 0.5, 0.5);
      Text(Cr, Wave.X + Wave.W / 2, Wave.Y + Wave.H / 2 - 10, "no samples", 0.5, 1);
    }
    Border(Cr, Wave);
    AxisTitle(Cr, Wave, O.Scale == TScale::Linear ? "amplitude" : "amplitude (dBFS)",
              O.Scale == TScale::Linear ? "ampl." : "dBFS");
    Y += Wave.H;
    if (Strip[I]) {
      Y += StripGap;
      const TBox Level{Left, Y, PlotW, Unit};
      Frame(Cr, Level);
      TimeAxis(Cr, Level, Seconds, LastTrace);
      DrawLevel(Cr, Level, T, Seconds, O);
      Border(Cr, Level);
      AxisTitle(Cr, Level, "level (dBFS)", "level");
      Y += Level.H;
    }
    Y += TraceGap;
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
