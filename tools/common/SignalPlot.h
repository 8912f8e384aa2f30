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
// Full scale is 1.0: samples are in [-1, 1] (PCM scaled so, as the audio
// framework's sample codec reads it); louder values are drawn clipped at the
// panel's edge. A NaN sample is left out of its bucket (its extremes and
// energy), so the frame counts but draws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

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

// What a trace holds at one moment: a plain value the renderer draws.
struct TTraceData {
  std::string Title;
  int Channels = 1;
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
  TTrace(const TTrace&) = delete;
  TTrace& operator=(const TTrace&) = delete;

  // Appends whole interleaved frames (Samples.size() / Channels; a trailing
  // part frame raises ESignalPlotError and appends nothing). Thread: any; the
  // trace serialises appends and snapshots. Locks: the trace's own, for the
  // call. No allocation once the summary is at capacity.
  void Append(std::span<const double> Samples);
  void Append(std::span<const float> Samples);
  // Forgets every frame. Thread and locks: as Append.
  void Clear();

  // A copy of the summary. Thread: any. Locks: the trace's own, for the copy.
  TTraceData Snapshot() const;
  std::int64_t Frames() const;
  int Channels() const noexcept { return FChannels; }
  double SampleRate() const noexcept { return FSampleRate; }

 private:
  // Checks that Samples are whole frames, then appends them under FLock.
  template <class T>
  void AppendFrames(std::span<const T> Samples);
  template <class T>
  void AppendLocked(const T* Samples, std::size_t Frames);
  void Halve();

  const int FChannels;
  const double FSampleRate;
  const std::size_t FCapacity;
  mutable std::mutex FLock;
  TTraceData FData;            // guarded by FLock
  std::int64_t FInBucket = 0;  // frames in the last bucket; guarded by FLock
};

enum class TScale { Linear, Decibel };
enum class TLevelStrip { Auto, Always, Never };

struct TPlotOptions {
  int Width = 1200;
  int Height = 720;
  TScale Scale = TScale::Linear;
  // The bottom of the dBFS axes (waveform in dB and level strips).
  double FloorDb = -60;
  // The level over time (RMS and peak over 50 ms windows, dBFS) under each
  // waveform; Auto shows it for a long trace: a second or more, with
  // several frames per pixel column.
  TLevelStrip Level = TLevelStrip::Auto;
};

// Parses "linear" or "db"; raises ESignalPlotError naming Text otherwise.
TScale ParseScale(const std::string& Text);
// Parses "WIDTHxHEIGHT" into Options (each 200 to 8000 pixels); raises
// ESignalPlotError naming Text otherwise.
void ParseSize(const std::string& Text, TPlotOptions& Options);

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
