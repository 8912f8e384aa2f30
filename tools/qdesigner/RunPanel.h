// The run panel: start and stop buttons, the sink the scope shows, the scope
// (the latest samples that reached that sink, redrawn live) and the status
// area (each sink's buffers and stops, the sources' errors, what posted work
// raised). Start runs a copy of the document's form; the design stays as it is.
// Thread: main.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "FormDocument.h"
#include "FormRun.h"

namespace QDesigner {

// The latest samples that reached a sink, on the value axis the signal
// picture would give them (SignalPlot::LinearAxis: the same range, ticks and,
// for audio, full-scale lines and clip marks).
class TScopeView : public QWidget {
  Q_OBJECT
 public:
  explicit TScopeView(QWidget* Parent = nullptr);
  // FullScale: the samples are audio, fractions of full scale.
  void SetSamples(std::vector<double> Samples, double SampleRate, const QString& Title,
                  bool FullScale = false);
  const std::vector<double>& Samples() const noexcept { return FSamples; }
  // The value axis the samples are drawn on.
  SignalPlot::TAxis Axis() const;
  QSize sizeHint() const override { return {420, 180}; }
  // The boxes the title (above the plot) and the time span or sample count
  // (under it, on the right) are drawn in at the current size; both keep
  // LabelMargin from the widget's edges. Thread: main.
  static constexpr qreal LabelMargin = 6;
  QRectF TitleRect() const;
  QRectF SpanRect() const;
  QRectF PlotRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont LabelFont() const;
  QString SpanText() const;

  std::vector<double> FSamples;
  double FRate = 0;
  QString FTitle;
  bool FFullScale = false;
};

// The whole run's signal at the chosen sink, drawn by the shared signal
// picture (SignalPlot): waveform on a time axis in seconds, and for a long
// run its level over time.
class TSignalView : public QWidget {
  Q_OBJECT
 public:
  explicit TSignalView(QWidget* Parent = nullptr);
  void SetTrace(SignalPlot::TTraceData Trace);
  const SignalPlot::TTraceData& Trace() const noexcept { return FTrace; }
  void SetDecibels(bool On);
  QSize sizeHint() const override { return {420, 180}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  SignalPlot::TTraceData FTrace;
  bool FDecibels = false;
};

// The whole run's spectrum at the chosen sink, drawn by SignalPlot as the
// picture's spectrum panel is: log frequency, dBFS, the loudest peak named.
class TSpectrumView : public QWidget {
  Q_OBJECT
 public:
  explicit TSpectrumView(QWidget* Parent = nullptr);
  void SetTrace(SignalPlot::TTraceData Trace);
  const SignalPlot::TTraceData& Trace() const noexcept { return FTrace; }
  QSize sizeHint() const override { return {420, 180}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  SignalPlot::TTraceData FTrace;
};

class TRunPanel : public QWidget {
  Q_OBJECT
 public:
  TRunPanel(TFormDocument* Doc, QWidget* Parent = nullptr);
  ~TRunPanel() override;

  bool Running() const noexcept { return FRun != nullptr; }
  const TFormRun* Run() const noexcept { return FRun.get(); }
  TScopeView* Scope() const noexcept { return FScope; }
  TSignalView* Signal() const noexcept { return FSignal; }
  TSpectrumView* Spectrum() const noexcept { return FSpectrum; }
  QComboBox* SinkBox() const noexcept { return FSink; }
  // Shows Sink in the scope, as picking it in the box does.
  void ChooseSink(const QString& Sink) {
    FChosen = Sink;
    FSink->setCurrentText(Sink);
  }
  QPlainTextEdit* Status() const noexcept { return FStatus; }
  QPushButton* StartButton() const noexcept { return FStart; }
  QPushButton* StopButton() const noexcept { return FStop; }
  // The buffers the scope's sink received in the last run.
  std::int64_t ScopeBuffers() const noexcept { return FScopeBuffers; }

 public Q_SLOTS:
  void StartRun();
  void StopRun();
  void Log(const QString& Line);

 Q_SIGNALS:
  void RunFinished();

 private:
  void Tick();
  void Finish(const QString& Why);
  // The chosen sink's samples on the scope (and its whole trace if asked).
  void ShowChosenSink(bool WithTrace);
  // "Sink N buffers, M stop; ..." for every sink of the run.
  QString SinkSummary() const;
  void FillSinks();

  TFormDocument* FDoc;
  std::unique_ptr<TFormRun> FRun;
  TScopeView* FScope;
  TSignalView* FSignal;
  TSpectrumView* FSpectrum;
  QComboBox* FSink;
  QPushButton* FStart;
  QPushButton* FStop;
  QLabel* FSummary;
  QPlainTextEdit* FStatus;
  QTimer FTimer;
  std::int64_t FScopeBuffers = 0;
  QString FChosen;  // the sink picked in the box, if any
};

}  // namespace QDesigner
