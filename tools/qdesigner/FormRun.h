// Running a designed form inside the designer.
//
// TMainLoopBridge puts the platform's main-thread loop into Qt's: a
// QSocketNotifier watches Application->WakeFd(), so work posted for the main
// thread (stMainThread and stMainThreadFlagged handlers) runs on the GUI
// thread between Qt's own events.
//
// TFormRun loads a copy of the form (the design itself never runs) and runs
// it with the designer core's run (Designer::TFormRun: the form's sources,
// generators and wave-file readers, and its ends), and taps the source pin
// that feeds each connected input pin with a probe of its own. A probe counts
// the buffers and stops that reach its sink and keeps the latest samples of
// the first channel for the scope; beside it a signal tap (SignalTap) keeps
// the whole run's summary for the signal picture.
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

#include "DesignerCore.h"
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
  // Of those, the buffers delivered on the main (GUI) thread.
  std::int64_t MainThreadBuffers = 0;
  std::int64_t Starts = 0;
  std::int64_t Stops = 0;
  double SampleRate = 0;  // from the start or the audio format; 0 when unknown
  bool Audio = false;     // audio buffers arrived: samples are fractions of full scale
};

class TScopeProbe;

class TFormRun {
 public:
  // Loads FormText (the reader's errors pass on) and plans the run with the
  // designer core's (which refuses a form with no source or no end, or a
  // writer that would overwrite a reader's file). Thread: main.
  explicit TFormRun(const std::string& FormText, const std::string& FileLabel = "<run>");
  ~TFormRun();
  TFormRun(const TFormRun&) = delete;
  TFormRun& operator=(const TFormRun&) = delete;

  // The core's plan: one line per component that runs.
  const std::vector<std::string>& Plan() const noexcept;
  // Starts every source; one that cannot start ends the run (Done).
  void Start();
  // Every end saw the stop, or a stream failed. Does not pump the loop.
  bool Done();
  // Stops the sources (waiting for their threads, running posted work) and
  // reports what each source sent and each end received, and why it ended.
  Designer::TRunReport Finish();

  // The sinks in form order: every component with a connected input pin.
  std::vector<std::string> Sinks() const;
  TSinkReport Report(const std::string& Sink) const;
  // The latest samples (first channel, scaled to [-1, 1] for audio and
  // blocks) that reached Sink, oldest first.
  std::vector<double> Samples(const std::string& Sink) const;
  // Everything that reached Sink so far, summarised (every channel, at the
  // stream's rate). Thread: main.
  SignalPlot::TTraceData Trace(const std::string& Sink) const;
  TComponent* Root() const noexcept { return FForm.Root(); }

 private:
  TScopeProbe* Probe(const std::string& Sink) const;
  Designer::TFormDocument FForm;
  Designer::TFormRun FRun;
  std::vector<std::unique_ptr<TScopeProbe>> FProbes;
};

}  // namespace QDesigner
