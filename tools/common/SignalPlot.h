// Pictures of signals: the waveform of each signal (and, for long ones, its
// level over time), one above the other on a shared time axis in seconds,
// amplitude linear or in dBFS, drawn with cairo.
//
// Two halves. TTrace is the model: it is fed sample blocks as they stream by
// (from a filter's handler, a pin tap, a file) and keeps a bounded summary of
// the signal: min, max and energy per bucket of frames, one frame per bucket
// while the signal is short, buckets doubling in length whenever the summary
// would outgrow its capacity. Memory stays Capacity buckets per channel
// however long the signal runs, and a picture up to Capacity / 2 pixels wide
// gets an exact-to-the-bucket min/max envelope per pixel column. The renderer
// draws snapshots of traces into any cairo context (a PNG here, a widget's
// surface in a live scope) and holds no lock while it draws.
//
// The value axis follows the data (or a range the caller gives). Audio
// samples are fractions of full scale (PCM scaled so, as the audio
// framework's sample codec reads it): for a trace marked FullScale the
// picture draws lines at full scale and marks every pixel column that goes
// beyond it as clipped. A NaN sample is left out of its bucket (its extremes
// and energy), so the frame counts but draws nothing.
//
// A trace may also keep the average spectrum of its signal (FFTW: Hann
// windows of SpectrumWindow frames, half overlapping, zero-padded four times
// so a peak between bins still reads its level), drawn beside the waveform
// on a log-frequency axis, in dB of a sine's amplitude: a full-scale sine
// reads 0 dBFS at its frequency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/ThreadSafety.h"

typedef struct _cairo cairo_t;

namespace SignalPlot {

// A bad argument (no channels, a sample rate that is not positive, a part
// frame) or a picture that cannot be drawn or written.
class ESignalPlotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One bucket of one channel: the extremes and the sum of squares of its samples.
struct TBucket {
  float Min = std::numeric_limits<float>::infinity();
  float Max = -std::numeric_limits<float>::infinity();
  double SumSquares = 0;
};

// The average spectrum of a trace's channels.
struct TSpectrum {
  double BinHz = 0;           // frequency step from one bin to the next
  std::int64_t Windows = 0;   // windows averaged; 0 with bins: one part window
  // Per channel, bins 0 to the Nyquist frequency: the amplitude a sine at the
  // bin's frequency has (1: full scale), the power averaged over the windows.
  std::vector<std::vector<float>> Amplitude;
  bool Empty() const noexcept { return Amplitude.empty() || Amplitude[0].empty(); }
};

// What a trace holds at one moment: a plain value the renderer draws.
struct TTraceData {
  std::string Title;
  int Channels = 1;
  // Samples are fractions of full scale (audio): full scale and clipping are marked.
  bool FullScale = false;
  // Per channel (FL, FR, ...), or empty: "channel 1", "channel 2", ...
  std::vector<std::string> ChannelNames;
  TSpectrum Spectrum;  // empty unless the trace keeps one
  double SampleRate = 1;
  std::int64_t Frames = 0;                    // every frame appended so far
  std::int64_t BucketFrames = 1;              // frames per bucket; the last bucket may hold fewer
  std::vector<std::vector<TBucket>> Buckets;  // per channel, in time order

  double Seconds() const { return static_cast<double>(Frames) / SampleRate; }
  // Frames in bucket Index (the last one may be partial).
  std::int64_t FramesIn(std::size_t Index) const;
};

class TTrace {
 public:
  static constexpr std::size_t DefaultCapacity = 16384;

  // Capacity: buckets per channel kept at most; even, at least 2.
  // Raises ESignalPlotError for Channels < 1, SampleRate <= 0 or a bad Capacity.
  TTrace(std::string Title, int Channels, double SampleRate,
         std::size_t Capacity = DefaultCapacity);
  ~TTrace();
  TTrace(const TTrace&) = delete;
  TTrace& operator=(const TTrace&) = delete;

  // What the samples are: fractions of full scale, and each channel's name
  // (Names.size() is Channels, or 0 for none; else ESignalPlotError).
  // Thread: any. Locks: the trace's own, for the call.
  void Describe(bool FullScale, std::vector<std::string> Names);
  // Keeps the average spectrum from here on (it costs an FFT per channel
  // every SpectrumWindow / 2 frames). Thread and locks: as Describe.
  void KeepSpectrum();
  static constexpr std::size_t SpectrumWindow = 8192;

  // Appends whole interleaved frames (Samples.size() / Channels; a trailing
  // part frame raises ESignalPlotError and appends nothing). Thread: any; the
  // trace serialises appends and snapshots. Locks: the trace's own, for the
  // call. No allocation once the summary is at capacity.
  void Append(std::span<const double> Samples);
  void Append(std::span<const float> Samples);
  // Forgets every frame (and the spectrum). Thread and locks: as Append.
  void Clear();

  // A copy of the summary. Thread: any. Locks: the trace's own, for the copy.
  TTraceData Snapshot() const;
  std::int64_t Frames() const;
  int Channels() const noexcept { return FChannels; }
  double SampleRate() const noexcept { return FSampleRate; }

 private:
  // Under FLock: checks that Samples are whole frames, then appends them.
  template <class T>
  void AppendFrames(std::span<const T> Samples);
  template <class T>
  void AppendLocked(const T* Samples, std::size_t Frames) VN_REQUIRES(FLock);
  void Halve() VN_REQUIRES(FLock);

  const int FChannels;
  const double FSampleRate;
  const std::size_t FCapacity;
  mutable System::TMutex FLock;
  TTraceData FData VN_GUARDED_BY(FLock);
  std::int64_t FInBucket VN_GUARDED_BY(FLock) = 0;  // frames in the last bucket
  class TSpectrumSum;
  std::unique_ptr<TSpectrumSum> FSpectrum VN_GUARDED_BY(FLock);  // null: none kept
};

enum class TScale { Linear, Decibel };
enum class TLevelStrip { Auto, Always, Never };

struct TPlotOptions {
  int Width = 1200;
  int Height = 720;
  TScale Scale = TScale::Linear;
  // The value axis, lowest to highest: sample values on a linear scale, dB
  // (floor to top) on a dB one. None: it follows each trace's data.
  std::optional<std::pair<double, double>> Range;
  // The spectrum of each trace beside its waveform (traces that keep one).
  bool Spectrum = false;
  // The level over time (RMS and peak over 50 ms windows, dBFS) under each
  // waveform; Auto shows it for a long trace: a second or more, with
  // several frames per pixel column.
  TLevelStrip Level = TLevelStrip::Auto;
};

// Parses "linear" or "db"; raises ESignalPlotError naming Text otherwise.
TScale ParseScale(const std::string& Text);
// Parses "MIN:MAX" (finite numbers, MIN below MAX) or "auto" (none); raises
// ESignalPlotError naming Text otherwise, or naming the bound (MIN or MAX)
// that is a number beyond a double.
std::optional<std::pair<double, double>> ParseRange(const std::string& Text);
// Parses "WIDTHxHEIGHT" into Options (each 200 to 8000 pixels); raises
// ESignalPlotError naming Text otherwise.
void ParseSize(const std::string& Text, TPlotOptions& Options);

// ---- The layout the picture is drawn from (a widget draws by it as well)
// Thread: any; these are plain values and functions of their arguments.
// Locks: none. DrawSpectrum: the caller owns Cairo.

struct TBox {
  double X = 0, Y = 0, W = 0, H = 0;
};

// A trace's value axis. Linear: Low and High are sample values. Decibel: the
// lane is mirrored about its middle (-inf), |sample| from Low (floor, dB) to
// High (top, dB) each way. dB are of full scale for a FullScale trace, else of 1.
struct TAxis {
  TScale Scale = TScale::Linear;
  double Low = -1, High = 1;
  bool FullScale = false;
  // The row of sample V in Lane (clamped to it).
  double Y(const TBox& Lane, double V) const;
};

// A tick on a lane's left edge and its label's rows (within the lane, apart
// from every other label's).
struct TTick {
  double Y = 0;
  std::string Text;
  double LabelTop = 0, LabelBottom = 0;
};

// The axis for data from Lo to Hi: linear, zero included and the ends
// rounded out to a tick (full scale, ±1, included for FullScale); for an
// empty or flat signal ±1. Options.Range overrides it. The live scope uses
// this too, so that it and the picture agree.
TAxis LinearAxis(double Lo, double Hi, bool FullScale, const TPlotOptions& Options);
// The axis a trace is drawn with (Options.Scale, data or Options.Range). The
// dB floor is the lowest level the data's per-column peaks reach, rounded
// down to 10 dB, between 60 and 120 dB under the top.
TAxis AxisOf(const TTraceData& Trace, const TPlotOptions& Options);
// The ticks of Axis on Lane: linear ticks a 1-2-5 step apart, dB ones every
// 10 or 20 dB (40, ...) as room allows; labels never overlap nor leave Lane.
std::vector<TTick> Ticks(const TAxis& Axis, const TBox& Lane);
// "FL", "LFE", ... by the trace's channel names, else "channel 1", ...
std::string ChannelLabel(const TTraceData& Trace, int Channel);

struct TTraceLayout {
  TAxis Axis;
  TBox Wave;                // every channel's lane, one above the other
  std::vector<TBox> Lanes;  // per channel
  std::optional<TBox> Level, Spectrum;
};
struct TPlotLayout {
  double Seconds = 1;  // the time axis, shared by every trace
  std::vector<TTraceLayout> Traces;
};
TPlotLayout Layout(const std::vector<TTraceData>& Traces, const TPlotOptions& Options);

// The spectrum panel's axes: frequencies Low to High (Hz, log), levels
// Floor to Top (dB).
struct TSpectrumAxis {
  double LowHz = 20, HighHz = 20000, FloorDb = -120, TopDb = 0;
  double X(const TBox& Panel, double Hz) const;
  double Y(const TBox& Panel, double Db) const;
};
TSpectrumAxis SpectrumAxisOf(const TTraceData& Trace);
// The highest peak of Channel's spectrum (interpolated between bins) above
// the axis' lowest frequency; nullopt for no spectrum.
struct TPeak {
  double Hz = 0, Db = 0;
};
std::optional<TPeak> SpectrumPeak(const TTraceData& Trace, int Channel);
// Draws Trace's spectrum into Panel (every channel, and its peak).
void DrawSpectrum(cairo_t* Cairo, const TBox& Panel, const TTraceData& Trace);

// Draws the traces one above the other into Cairo's area (0, 0) to
// (Options.Width, Options.Height), on a white ground, with a time axis shared
// by all of them (as long as the longest). Thread: any; the caller owns
// Cairo. Locks: none.
void Draw(cairo_t* Cairo, const std::vector<TTraceData>& Traces, const TPlotOptions& Options);
// Draws into a new image of Options' size and encodes it as PNG. Raises
// ESignalPlotError when there is no trace or cairo fails. Thread: any.
std::vector<std::uint8_t> RenderPng(const std::vector<TTraceData>& Traces,
                                    const TPlotOptions& Options);
// RenderPng written to Path (beside the target first, then renamed).
void WritePng(const std::filesystem::path& Path, const std::vector<TTraceData>& Traces,
              const TPlotOptions& Options);

}  // namespace SignalPlot
