// Running a designed form inside the designer.
//
// TMainLoopBridge puts the platform's main-thread loop into Qt's: a
// QSocketNotifier watches Application->WakeFd(), so work posted for the main
// thread (stMainThread and stMainThreadFlagged handlers) runs on the GUI
// thread between Qt's own events.
//
// TFormRun loads a copy of the form (the design itself never runs), taps the
// source pin that feeds each connected input pin with a probe of its own, and
// starts the form's sources (generators, wave-file readers). A probe counts
// the buffers and stops that reach its sink and keeps the latest samples of
// the first channel for the scope; beside it a signal tap (SignalTap) keeps
// the whole run's summary for the signal picture. The run is over when every
// sink at the end of a chain has seen its stop.
//
// Thread: main, except the probes' pins, which receive in whatever thread
// delivers (the stream thread, or the main thread); their counters and
// sample ring are guarded by the probe's own lock.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <string>
#include <vector>

#include "SignalPlot.h"
#include "rtl/Classes.h"

namespace QDesigner {

class TMainLoopBridge : public QObject {
  Q_OBJECT
 public:
  explicit TMainLoopBridge(QObject* Parent = nullptr);
  // The number of times the notifier ran the loop. Thread: main.
  long Wakeups() const noexcept { return FWakeups; }

 Q_SIGNALS:
  // Posted work raised: the message (the rest of the work stays queued).
  void Failed(const QString& Message);

 private:
  void Run();
  QSocketNotifier FNotifier;
  long FWakeups = 0;
};

// What reached one sink.
struct TSinkReport {
  std::string Sink;
  bool EndOfChain = false;  // feeds nothing further
  std::int64_t Buffers = 0;
  std::int64_t Starts = 0;
  std::int64_t Stops = 0;
  double SampleRate = 0;  // from the start or the audio format; 0 when unknown
};

class TScopeProbe;

class TFormRun {
 public:
  // Loads FormText (the reader's errors pass on). Thread: main.
  explicit TFormRun(const std::string& FormText, const std::string& FileLabel = "<run>");
  ~TFormRun();
  TFormRun(const TFormRun&) = delete;
  TFormRun& operator=(const TFormRun&) = delete;

  // Starts every source; raises when there is none or a source cannot start.
  void Start();
  // Asks every source to stop (waits for their threads, running posted work).
  void Stop();
  // Every sink at the end of a chain has seen a stop.
  bool Finished() const;

  // The sinks in form order: every component with a connected input pin.
  std::vector<std::string> Sinks() const;
  TSinkReport Report(const std::string& Sink) const;
  // The latest samples (first channel, scaled to [-1, 1] for audio and
  // blocks) that reached Sink, oldest first.
  std::vector<double> Samples(const std::string& Sink) const;
  // Everything that reached Sink so far, summarised (every channel, at the
  // stream's rate). Thread: main.
  SignalPlot::TTraceData Trace(const std::string& Sink) const;
  // What the sources reported (LastError), as "Name: message".
  std::vector<std::string> Errors() const;
  TComponent* Root() const noexcept { return FRoot.get(); }

 private:
  TScopeProbe* Probe(const std::string& Sink) const;
  TOwned<TComponent> FRoot;
  std::vector<std::unique_ptr<TScopeProbe>> FProbes;
};

}  // namespace QDesigner
