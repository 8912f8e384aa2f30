// A Qt Widgets application that shows a wave file as it plays through a
// chain: a level meter (peak and RMS of each channel, in dBFS) and a scrolling
// waveform of the first channel. The chain is a TMVWaveFileReader feeding a
// TMVGenericFilter whose OnProcessData, a lambda, runs on the GUI thread
// (stMainThread): Qt's event loop drives the platform's main-thread loop
// through a QSocketNotifier on Application->WakeFd(), so the handler may
// touch the widgets directly. The reader streams faster than real time; the
// window shows what the handler received up to a play head that moves at
// the file's own rate.
//
//   level_meter --input song.wav [--screenshot meter.png]
//
// With --screenshot the window is drawn once the play head reaches the end,
// written as PNG, and the program exits: 0 when every frame the reader sent
// reached the handler.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/MVGenericFilter.h"
#include "merovin/MVSampleCodec.h"
#include "merovin/MVWaveFile.h"
#include "vcl/Forms.h"

namespace {

// What the handler received: every sample of every channel, as doubles, and
// the play head. Thread: main only (the handler runs there).
class TMeterView : public QWidget {
 public:
  TMeterView() { resize(720, 300); }

  void Append(const IMVAudioBuffer& Buffer) {
    const TWaveFormatEx F = Buffer.Format();
    const int Channels = std::max<int>(F.nChannels, 1);
    if (FSamples.empty()) {
      FSamples.resize(static_cast<std::size_t>(Channels));
      FRate = F.nSamplesPerSec;
    }
    const TSampleCodec Codec{F.wFormatTag, F.wBitsPerSample / 8};
    const Byte* P = Buffer.Data();
    for (std::size_t N = 0; N < Buffer.FrameCount(); ++N)
      for (int C = 0; C < Channels; ++C, P += Codec.Bytes)
        if (C < static_cast<int>(FSamples.size())) FSamples[static_cast<std::size_t>(C)].push_back(Codec.Get(P));
  }
  std::size_t Frames() const { return FSamples.empty() ? 0 : FSamples[0].size(); }
  double Rate() const { return FRate; }
  // The play head, in frames; the view shows what lies before it.
  void SetHead(std::size_t Head) {
    FHead = std::min(Head, Frames());
    update();
  }
  std::size_t Head() const { return FHead; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter P(this);
    P.fillRect(rect(), QColor(0x14, 0x18, 0x1c));
    P.setRenderHint(QPainter::Antialiasing);
    const int MeterWidth = 40 * std::max<int>(1, static_cast<int>(FSamples.size())) + 50;
    DrawMeter(P, QRect(10, 10, MeterWidth - 20, height() - 20));
    DrawWave(P, QRect(MeterWidth, 10, width() - MeterWidth - 10, height() - 20));
  }

 private:
  static double Db(double V) { return V > 1e-6 ? 20 * std::log10(V) : -120; }

  // Peak and RMS over the last 50 ms before the head, per channel, on a -60..0 dBFS scale.
  void DrawMeter(QPainter& P, QRect R) {
    P.setPen(QColor(0x90, 0x98, 0xa0));
    const auto Y = [&](double Dbfs) { return R.bottom() - (std::clamp(Dbfs, -60.0, 0.0) + 60) / 60 * R.height(); };
    for (int D = 0; D >= -60; D -= 10) {
      const qreal At = std::clamp<qreal>(Y(D) - 8, R.top(), R.bottom() - 16);
      P.drawText(QRectF(R.left(), At, 30, 16), Qt::AlignRight | Qt::AlignVCenter, QString::number(D));
    }
    const std::size_t Window = static_cast<std::size_t>(FRate * 0.05);
    for (std::size_t C = 0; C < FSamples.size(); ++C) {
      double Peak = 0, Sum = 0;
      const std::size_t From = FHead > Window ? FHead - Window : 0;
      for (std::size_t N = From; N < FHead; ++N) {
        const double V = FSamples[C][N];
        Peak = std::max(Peak, std::abs(V));
        Sum += V * V;
      }
      const double Rms = FHead > From ? std::sqrt(Sum / static_cast<double>(FHead - From)) : 0;
      const qreal X = R.left() + 38 + 40 * static_cast<qreal>(C);
      P.fillRect(QRectF(X, R.top(), 24, R.height()), QColor(0x28, 0x2e, 0x34));
      P.fillRect(QRectF(X, Y(Db(Rms)), 24, R.bottom() - Y(Db(Rms))), QColor(0x30, 0xc0, 0x60));
      P.setPen(QPen(Peak >= 1.0 ? QColor(0xff, 0x40, 0x40) : QColor(0xf0, 0xe0, 0x40), 2));
      P.drawLine(QPointF(X, Y(Db(Peak))), QPointF(X + 24, Y(Db(Peak))));
    }
  }

  // The first channel's last two seconds before the head, one min/max line per pixel column.
  void DrawWave(QPainter& P, QRect R) {
    P.fillRect(R, QColor(0x1c, 0x22, 0x28));
    P.setPen(QColor(0x40, 0x48, 0x50));
    P.drawLine(R.left(), R.center().y(), R.right(), R.center().y());
    if (FSamples.empty() || R.width() <= 0) return;
    const std::vector<double>& S = FSamples[0];
    const double Span = FRate * 2.0;
    const double PerColumn = Span / R.width();
    P.setPen(QColor(0x50, 0xd0, 0xf0));
    for (int X = 0; X < R.width(); ++X) {
      const double End = static_cast<double>(FHead) - (R.width() - 1 - X) * PerColumn;
      const double Start = End - PerColumn;
      if (End <= 0) continue;
      double Lo = 1, Hi = -1;
      for (auto N = static_cast<std::size_t>(std::max(0.0, Start)); N < static_cast<std::size_t>(End) && N < S.size(); ++N) {
        Lo = std::min(Lo, S[N]);
        Hi = std::max(Hi, S[N]);
      }
      if (Hi < Lo) continue;
      const auto Y = [&](double V) { return R.center().y() - std::clamp(V, -1.0, 1.0) * (R.height() / 2 - 2); };
      P.drawLine(QPointF(R.left() + X, Y(Hi)), QPointF(R.left() + X, Y(Lo)));
    }
    P.setPen(QColor(0x90, 0x98, 0xa0));
    P.drawText(R.adjusted(6, 4, -6, -4), Qt::AlignRight | Qt::AlignTop,
               QString("%1 s").arg(static_cast<double>(FHead) / FRate, 0, 'f', 2));
  }

  std::vector<std::vector<double>> FSamples;
  double FRate = 44100;
  std::size_t FHead = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  std::string Input, Screenshot;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Opt = argv[I];
    if (Opt == "--input") Input = argv[I + 1];
    else if (Opt == "--screenshot") Screenshot = argv[I + 1];
  }
  if (Input.empty()) {
    std::fprintf(stderr, "usage: level_meter --input FILE.wav [--screenshot OUT.png]\n");
    return 2;
  }

  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  auto* Reader = static_cast<TMVWaveFileReader*>(TMetaClass::Factory<TMVWaveFileReader>(Form.get()));
  auto* Tap = static_cast<TMVGenericFilter*>(TMetaClass::Factory<TMVGenericFilter>(Form.get()));
  Reader->SetFileName(Input);
  Reader->OutputPin.Connect(&Tap->InputPin);

  TMeterView View;
  View.setWindowTitle(QString("level_meter - %1").arg(QString::fromStdString(Input)));
  // On the GUI thread: the view needs no lock. The buffers go on unchanged.
  Tap->SetOnProcessData([&View](TObject*, TRef<IMVAudioBuffer> In, TRef<IMVAudioBuffer>&, bool&) {
    View.Append(*In);
  });
  Tap->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  std::atomic<bool> Stopped{false};  // OnStop runs in the reader's thread
  Tap->SetOnStop([&Stopped](TObject*) { Stopped.store(true); });

  // Readable exactly while main-thread work waits; Qt only watches it.
  QSocketNotifier Notifier(Application->WakeFd(), QSocketNotifier::Read);
  QObject::connect(&Notifier, &QSocketNotifier::activated,
                   [] { Application->ProcessMessagesFor(std::chrono::milliseconds(10)); });

  QElapsedTimer Clock;
  QTimer Frame;  // about 30 pictures a second, the head at the file's rate
  int Code = 0;
  QObject::connect(&Frame, &QTimer::timeout, [&] {
    View.SetHead(static_cast<std::size_t>(Clock.elapsed() / 1000.0 * View.Rate()));
    if (!Stopped.load() || View.Head() < View.Frames() || Screenshot.empty()) return;
    Frame.stop();
    // Every frame the reader sent reached the handler, on this thread.
    const bool Whole = View.Frames() > 0 && static_cast<std::int64_t>(View.Frames()) == Reader->FramesSent();
    Code = View.grab().save(QString::fromStdString(Screenshot)) && Whole ? 0 : 1;
    std::printf("%zu frames shown; wrote %s\n", View.Frames(), Screenshot.c_str());
    App.quit();
  });
  View.show();
  try {
    Reader->Start();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "level_meter: %s\n", E.what());
    return 1;
  }
  Clock.start();
  Frame.start(33);
  App.exec();
  Notifier.setEnabled(false);
  Reader->Stop();
  return Code;
}
