#include "RunPanel.h"

#include <QCheckBox>
#include <QFontMetricsF>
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

void TScopeView::SetSamples(std::vector<double> Samples, double SampleRate, const QString& Title,
                            bool FullScale) {
  FSamples = std::move(Samples);
  FRate = SampleRate;
  FTitle = Title;
  FFullScale = FullScale;
  update();
}

SignalPlot::TAxis TScopeView::Axis() const {
  double Lo = INFINITY, Hi = -INFINITY;
  for (double V : FSamples)
    if (std::isfinite(V)) {
      Lo = std::min(Lo, V);
      Hi = std::max(Hi, V);
    }
  return SignalPlot::LinearAxis(Lo, Hi, FFullScale, {});
}

QFont TScopeView::LabelFont() const {
  QFont Small = font();
  Small.setPixelSize(10);
  return Small;
}

QString TScopeView::SpanText() const {
  return FRate > 0 ? QString("%1 ms").arg(1000.0 * FSamples.size() / FRate, 0, 'f', 1)
                   : QString("%1 samples").arg(FSamples.size());
}

// The label rows above and under the plot are a line of the label font high
// with LabelMargin to the edge and a little room to the plot.
QRectF TScopeView::PlotRect() const {
  const qreal Row = LabelMargin + QFontMetricsF(LabelFont()).height() + 3;
  return QRectF(rect()).adjusted(44, std::max<qreal>(24, Row), -8, -Row);
}

QRectF TScopeView::TitleRect() const {
  const QRectF Plot = PlotRect();
  const QFontMetricsF M(LabelFont());
  return {Plot.left(), LabelMargin, std::min<qreal>(M.horizontalAdvance(FTitle), Plot.width()), M.height()};
}

QRectF TScopeView::SpanRect() const {
  const QRectF Plot = PlotRect();
  const QFontMetricsF M(LabelFont());
  const qreal Width = std::min<qreal>(M.horizontalAdvance(SpanText()), Plot.width());
  return {Plot.right() - Width, height() - LabelMargin - M.height(), Width, M.height()};
}

void TScopeView::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.setRenderHint(QPainter::Antialiasing);
  P.fillRect(rect(), QColor(0x10, 0x18, 0x14));
  const QRectF Plot = PlotRect();
  const SignalPlot::TBox Lane{Plot.left(), Plot.top(), Plot.width(), Plot.height()};
  const SignalPlot::TAxis A = Axis();
  auto Y = [&](double V) { return A.Y(Lane, V); };
  P.setPen(QColor(0x30, 0x50, 0x40));
  for (int I = 0; I <= 8; ++I) {
    const qreal X = Plot.left() + Plot.width() * I / 8;
    P.drawLine(QPointF(X, Plot.top()), QPointF(X, Plot.bottom()));
  }
  P.setFont(LabelFont());
  for (const SignalPlot::TTick& T : SignalPlot::Ticks(A, Lane)) {
    P.setPen(QColor(0x30, 0x50, 0x40));
    P.drawLine(QPointF(Plot.left(), T.Y), QPointF(Plot.right(), T.Y));
    P.setPen(QColor(0xa0, 0xc0, 0xb0));
    P.drawText(QRectF(0, T.LabelTop, 40, T.LabelBottom - T.LabelTop),
               Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(T.Text));
  }
  if (FFullScale) {
    P.setPen(QPen(QColor(0xe0, 0x40, 0x40), 1, Qt::DashLine));
    for (double V : {1.0, -1.0})
      if (V < A.High && V > A.Low) P.drawLine(QPointF(Plot.left(), Y(V)), QPointF(Plot.right(), Y(V)));
  }
  P.setPen(QColor(0xa0, 0xc0, 0xb0));
  P.drawText(SpanRect(), Qt::AlignRight | Qt::AlignVCenter, SpanText());
  P.drawText(TitleRect(), Qt::AlignLeft | Qt::AlignVCenter, FTitle);
  if (FSamples.size() < 2) return;
  QPolygonF Line;
  std::vector<std::pair<qreal, bool>> Clips;  // x, at the top
  const std::size_t N = FSamples.size();
  // At most two points per pixel column: the column's minimum and maximum.
  const int Columns = std::max(1, static_cast<int>(Plot.width()));
  for (int Col = 0; Col < Columns; ++Col) {
    const std::size_t From = N * Col / Columns, To = std::max(From + 1, N * (Col + 1) / Columns);
    if (From >= N) break;
    double Lo = FSamples[From], Hi = FSamples[From];
    for (std::size_t I = From; I < To && I < N; ++I) {
      Lo = std::min(Lo, FSamples[I]);
      Hi = std::max(Hi, FSamples[I]);
    }
    const qreal X = Plot.left() + Col;
    Line << QPointF(X, Y(Lo));
    if (Hi != Lo) Line << QPointF(X, Y(Hi));
    if (FFullScale && Hi > 1) Clips.push_back({X, true});
    if (FFullScale && Lo < -1) Clips.push_back({X, false});
  }
  P.setPen(QPen(QColor(0x60, 0xff, 0x90), 1.2));
  P.drawPolyline(Line);
  for (const auto& [X, Top] : Clips)
    P.fillRect(QRectF(X, Top ? Plot.top() : Plot.bottom() - 4, 2, 4), QColor(0xff, 0x30, 0x30));
}

namespace {

// Paints W x H pixels with cairo (Paint draws into a white image) onto P.
template <class F>
void PaintWithCairo(QPainter& P, int W, int H, F&& Paint) {
  QImage Img(W, H, QImage::Format_ARGB32_Premultiplied);
  Img.fill(Qt::white);
  cairo_surface_t* Surface = cairo_image_surface_create_for_data(
      Img.bits(), CAIRO_FORMAT_ARGB32, W, H, static_cast<int>(Img.bytesPerLine()));
  cairo_t* Cr = cairo_create(Surface);
  Paint(Cr);
  cairo_destroy(Cr);
  cairo_surface_flush(Surface);
  cairo_surface_destroy(Surface);
  P.drawImage(0, 0, Img);
}

}  // namespace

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
  PaintWithCairo(P, O.Width, O.Height, [&](cairo_t* Cr) { SignalPlot::Draw(Cr, {FTrace}, O); });
}

TSpectrumView::TSpectrumView(QWidget* Parent) : QWidget(Parent) {
  setObjectName("Spectrum");
  setMinimumSize(320, 140);
}

void TSpectrumView::SetTrace(SignalPlot::TTraceData Trace) {
  FTrace = std::move(Trace);
  update();
}

void TSpectrumView::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.fillRect(rect(), Qt::white);
  if (FTrace.Spectrum.Empty()) {
    P.drawText(rect(), Qt::AlignCenter, "No spectrum yet: Start a run");
    return;
  }
  const int W = std::max(200, width()), H = std::max(120, height());
  PaintWithCairo(P, W, H, [&](cairo_t* Cr) {
    cairo_select_font_face(Cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    SignalPlot::DrawSpectrum(Cr, {48, 8, W - 62.0, H - 30.0}, FTrace);
  });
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
  FSpectrum = new TSpectrumView(this);
  auto* Db = new QCheckBox("dBFS", this);
  Db->setObjectName("SignalDecibels");
  connect(Db, &QCheckBox::toggled, FSignal, &TSignalView::SetDecibels);
  auto* Views = new QTabWidget(this);
  Views->setObjectName("RunViews");
  Views->addTab(FScope, "Scope");
  Views->addTab(FSignal, "Whole run");
  Views->addTab(FSpectrum, "Spectrum");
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
  ShowChosenSink(FSignal->isVisible() || FSpectrum->isVisible());
  FSummary->setText("Running: " + SinkSummary());
  if (FRun->Done()) Finish("finished");
}

void TRunPanel::ShowChosenSink(bool WithTrace) {
  const std::string Sink = FSink->currentText().toStdString();
  const TSinkReport R = FRun->Report(Sink);
  FScopeBuffers = R.Buffers;
  FScope->SetSamples(FRun->Samples(Sink), R.SampleRate,
                     QString("%1: %2 buffers").arg(QString::fromStdString(Sink)).arg(R.Buffers),
                     R.Audio);
  if (WithTrace) {
    SignalPlot::TTraceData Trace = FRun->Trace(Sink);
    FSpectrum->SetTrace(Trace);
    FSignal->SetTrace(std::move(Trace));
  }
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
