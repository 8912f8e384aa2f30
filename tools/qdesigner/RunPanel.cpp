#include "RunPanel.h"

#include <QCheckBox>
#include <QHBoxLayout>

#include <cairo.h>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "kavrin/KVPin.h"

namespace QDesigner {

TScopeView::TScopeView(QWidget* Parent) : QWidget(Parent) {
  setObjectName("Scope");
  setMinimumSize(320, 140);
}

void TScopeView::SetSamples(std::vector<double> Samples, double SampleRate, const QString& Title) {
  FSamples = std::move(Samples);
  FRate = SampleRate;
  FTitle = Title;
  update();
}

void TScopeView::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.setRenderHint(QPainter::Antialiasing);
  P.fillRect(rect(), QColor(0x10, 0x18, 0x14));
  const QRectF Plot = QRectF(rect()).adjusted(44, 24, -8, -20);
  P.setPen(QColor(0x30, 0x50, 0x40));
  for (int I = 0; I <= 4; ++I) {
    const qreal Y = Plot.top() + Plot.height() * I / 4;
    P.drawLine(QPointF(Plot.left(), Y), QPointF(Plot.right(), Y));
  }
  for (int I = 0; I <= 8; ++I) {
    const qreal X = Plot.left() + Plot.width() * I / 8;
    P.drawLine(QPointF(X, Plot.top()), QPointF(X, Plot.bottom()));
  }
  double Peak = 1e-12;
  for (double V : FSamples)
    if (std::isfinite(V)) Peak = std::max(Peak, std::abs(V));
  const double Scale = Peak <= 1.0 ? 1.0 : std::pow(2.0, std::ceil(std::log2(Peak)));
  P.setPen(QColor(0xa0, 0xc0, 0xb0));
  P.drawText(QRectF(0, Plot.top() - 8, 40, 16), Qt::AlignRight | Qt::AlignVCenter,
             QString::number(Scale));
  P.drawText(QRectF(0, Plot.center().y() - 8, 40, 16), Qt::AlignRight | Qt::AlignVCenter, "0");
  P.drawText(QRectF(0, Plot.bottom() - 8, 40, 16), Qt::AlignRight | Qt::AlignVCenter,
             QString::number(-Scale));
  const QString Span = FRate > 0 ? QString("%1 ms").arg(1000.0 * FSamples.size() / FRate, 0, 'f', 1)
                                 : QString("%1 samples").arg(FSamples.size());
  P.drawText(QRectF(Plot.left(), Plot.bottom() + 2, Plot.width(), 16), Qt::AlignRight, Span);
  P.drawText(QRectF(Plot.left(), 3, Plot.width(), 16), Qt::AlignLeft, FTitle);
  if (FSamples.size() < 2) return;
  QPolygonF Line;
  const std::size_t N = FSamples.size();
  // At most two points per pixel column: the column's minimum and maximum.
  const int Columns = std::max(1, static_cast<int>(Plot.width()));
  for (int Col = 0; Col < Columns; ++Col) {
    const std::size_t A = N * Col / Columns, B = std::max(A + 1, N * (Col + 1) / Columns);
    if (A >= N) break;
    double Lo = FSamples[A], Hi = FSamples[A];
    for (std::size_t I = A; I < B && I < N; ++I) {
      Lo = std::min(Lo, FSamples[I]);
      Hi = std::max(Hi, FSamples[I]);
    }
    const qreal X = Plot.left() + Col;
    auto Y = [&](double V) { return Plot.center().y() - V / Scale * Plot.height() / 2; };
    Line << QPointF(X, Y(Lo));
    if (Hi != Lo) Line << QPointF(X, Y(Hi));
  }
  P.setPen(QPen(QColor(0x60, 0xff, 0x90), 1.2));
  P.drawPolyline(Line);
}

TSignalView::TSignalView(QWidget* Parent) : QWidget(Parent) {
  setObjectName("Signal");
  setMinimumSize(320, 140);
}

void TSignalView::SetTrace(SignalPlot::TTraceData Trace) {
  FTrace = std::move(Trace);
  update();
}

void TSignalView::SetDecibels(bool On) {
  FDecibels = On;
  update();
}

void TSignalView::paintEvent(QPaintEvent*) {
  QPainter P(this);
  if (FTrace.Frames == 0) {
    P.fillRect(rect(), Qt::white);
    P.drawText(rect(), Qt::AlignCenter, "No signal yet: Start a run");
    return;
  }
  SignalPlot::TPlotOptions O;
  O.Width = std::max(200, width());
  O.Height = std::max(120, height());
  O.Scale = FDecibels ? SignalPlot::TScale::Decibel : SignalPlot::TScale::Linear;
  QImage Img(O.Width, O.Height, QImage::Format_ARGB32_Premultiplied);
  cairo_surface_t* Surface = cairo_image_surface_create_for_data(
      Img.bits(), CAIRO_FORMAT_ARGB32, O.Width, O.Height, static_cast<int>(Img.bytesPerLine()));
  cairo_t* Cr = cairo_create(Surface);
  SignalPlot::Draw(Cr, {FTrace}, O);
  cairo_destroy(Cr);
  cairo_surface_flush(Surface);
  cairo_surface_destroy(Surface);
  P.drawImage(0, 0, Img);
}

TRunPanel::TRunPanel(TFormDocument* Doc, QWidget* Parent) : QWidget(Parent), FDoc(Doc) {
  setObjectName("RunPanel");
  FStart = new QPushButton("Start", this);
  FStart->setObjectName("Start");
  FStop = new QPushButton("Stop", this);
  FStop->setObjectName("Stop");
  FStop->setEnabled(false);
  FSink = new QComboBox(this);
  FSink->setObjectName("ScopeSink");
  FSink->setToolTip("The sink whose input the scope shows");
  FSink->setMinimumContentsLength(14);
  FScope = new TScopeView(this);
  FSignal = new TSignalView(this);
  auto* Db = new QCheckBox("dBFS", this);
  Db->setObjectName("SignalDecibels");
  connect(Db, &QCheckBox::toggled, FSignal, &TSignalView::SetDecibels);
  auto* Views = new QTabWidget(this);
  Views->setObjectName("RunViews");
  Views->addTab(FScope, "Scope");
  Views->addTab(FSignal, "Whole run");
  Views->setCornerWidget(Db);
  FSummary = new QLabel("Not running", this);
  FSummary->setObjectName("RunSummary");
  FStatus = new QPlainTextEdit(this);
  FStatus->setObjectName("RunStatus");
  FStatus->setReadOnly(true);
  FStatus->setMaximumBlockCount(2000);
  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(FStart);
  Buttons->addWidget(FStop);
  Buttons->addWidget(new QLabel("Scope:", this));
  Buttons->addWidget(FSink, 1);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Buttons);
  auto* Lower = new QHBoxLayout;
  Lower->addWidget(Views, 3);
  auto* Side = new QVBoxLayout;
  Side->addWidget(FSummary);
  Side->addWidget(FStatus, 1);
  Lower->addLayout(Side, 2);
  Layout->addLayout(Lower, 1);
  FSummary->setWordWrap(true);
  connect(FSink, QOverload<int>::of(&QComboBox::activated), this,
          [this](int) { FChosen = FSink->currentText(); });
  connect(FStart, &QPushButton::clicked, this, &TRunPanel::StartRun);
  connect(FStop, &QPushButton::clicked, this, &TRunPanel::StopRun);
  connect(FDoc, &TFormDocument::Changed, this, [this] {
    if (!Running()) FillSinks();
  });
  connect(&FTimer, &QTimer::timeout, this, &TRunPanel::Tick);
  FTimer.setInterval(40);
  FillSinks();
}

TRunPanel::~TRunPanel() {
  FRun.reset();
}

// The components whose input pins are connected, last first: the end of the
// chain is what one usually wants to see.
void TRunPanel::FillSinks() {
  const QSignalBlocker Quiet(FSink);
  FSink->clear();
  std::vector<std::string> Names;
  for (const TConnection& C : FDoc->Connections())
    if (std::find(Names.begin(), Names.end(), C.SinkComponent) == Names.end())
      Names.push_back(C.SinkComponent);
  std::vector<std::string> Ends, Middles;
  for (const std::string& N : Names) {
    bool Feeds = false;
    for (const TConnection& C : FDoc->Connections()) Feeds = Feeds || C.SourceComponent == N;
    (Feeds ? Middles : Ends).push_back(N);
  }
  for (const auto* List : {&Ends, &Middles})
    for (const std::string& N : *List) FSink->addItem(QString::fromStdString(N));
  // The sink the user chose stays chosen; otherwise the first end of a chain.
  if (!FChosen.isEmpty() && FSink->findText(FChosen) >= 0) FSink->setCurrentText(FChosen);
}

void TRunPanel::Log(const QString& Line) {
  FStatus->appendPlainText(Line);
}

void TRunPanel::StartRun() {
  if (Running()) return;
  FillSinks();
  FScopeBuffers = 0;
  try {
    FRun = std::make_unique<TFormRun>(
        FDoc->Text(), FDoc->FileName().isEmpty() ? "<form>" : FDoc->FileName().toStdString());
    FRun->Start();
  } catch (const std::exception& E) {
    Log(QString("Run failed: ") + QString::fromUtf8(E.what()));
    FSummary->setText("Not running (the last start failed)");
    FRun.reset();
    return;
  }
  Log("Run started:");
  for (const std::string& L : FRun->Plan()) Log(QString::fromStdString("  " + L));
  FStart->setEnabled(false);
  FStop->setEnabled(true);
  FTimer.start();
}

void TRunPanel::StopRun() {
  if (!Running()) return;
  Finish("stopped");
}

void TRunPanel::Tick() {
  if (!Running()) return;
  ShowChosenSink(FSignal->isVisible());
  FSummary->setText("Running: " + SinkSummary());
  if (FRun->Done()) Finish("finished");
}

void TRunPanel::ShowChosenSink(bool WithTrace) {
  const std::string Sink = FSink->currentText().toStdString();
  const TSinkReport R = FRun->Report(Sink);
  FScopeBuffers = R.Buffers;
  FScope->SetSamples(FRun->Samples(Sink), R.SampleRate,
                     QString("%1: %2 buffers").arg(QString::fromStdString(Sink)).arg(R.Buffers));
  if (WithTrace) FSignal->SetTrace(FRun->Trace(Sink));
}

QString TRunPanel::SinkSummary() const {
  QStringList Parts;
  for (const std::string& S : FRun->Sinks()) {
    const TSinkReport R = FRun->Report(S);
    Parts << QString("%1 %2 buffers, %3 stop").arg(QString::fromStdString(S)).arg(R.Buffers).arg(R.Stops);
  }
  return Parts.join("; ");
}

void TRunPanel::Finish(const QString& Why) {
  FTimer.stop();
  // The core's report first: it stops the sources, so the probes below are complete.
  const Designer::TRunReport Report = FRun->Finish();
  ShowChosenSink(true);
  for (const std::string& S : FRun->Sinks()) {
    const TSinkReport R = FRun->Report(S);
    Log(QString("  %1: %2 buffers, %3 start, %4 stop; %5 of the buffers on the GUI thread")
            .arg(QString::fromStdString(S))
            .arg(R.Buffers)
            .arg(R.Starts)
            .arg(R.Stops)
            .arg(R.MainThreadBuffers));
  }
  for (const std::string& L : Report.Results) Log(QString::fromStdString("  " + L));
  Log("Run " + Why + ": " + QString::fromStdString(Report.StopReason) +
      (Report.Ok ? QString() : QString(" (failed)")));
  FSummary->setText("Last run " + Why + ": " + SinkSummary());
  FRun.reset();
  FStart->setEnabled(true);
  FStop->setEnabled(false);
  FillSinks();
  Q_EMIT RunFinished();
}

}  // namespace QDesigner
