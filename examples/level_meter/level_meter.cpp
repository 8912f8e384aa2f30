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
// With --play a TMVAudioOutput sits between the reader and the filter: the
// file is heard through the JACK server's default device, the device's
// back-pressure paces the reader, and the play head follows the frames the
// device has played. Without a running server the program says so, naming
// the server, and exits 1 before any window opens.
//
//   level_meter --input song.wav [--play [--server NAME]] [--screenshot meter.png]
//
// With --screenshot the window is drawn once the play head reaches the end,
// written as PNG, and the program exits: 0 when every frame the reader sent
// reached the handler (and, with --play, was played).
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
#include <optional>
#include <string>
#include <vector>

#include "audio/MVGenericFilter.h"
#include "merovin/MVAudioDevice.h"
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
    // The waveform's own scale, in sample values, so that the meter's dB
    // numbers beside it are not read as the waveform's.
    P.drawText(R.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignTop, "+1");
    P.drawText(QRectF(R.left() + 6, R.center().y() - 18, 40, 16), Qt::AlignLeft | Qt::AlignVCenter, "0");
    P.drawText(R.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignBottom, "-1");
  }

  std::vector<std::vector<double>> FSamples;
  double FRate = 44100;
  std::size_t FHead = 0;
};

constexpr const char* Usage =
    "usage: level_meter --input FILE.wav [--play [--server NAME]] [--screenshot OUT.png]\n";

struct TOptions {
  std::string Input, Screenshot, Server;
  bool Play = false;
  bool ServerGiven = false;
};

// What is wrong with the command line ("" if nothing).
std::string ParseArguments(int argc, char** argv, TOptions& O) {
  for (int I = 1; I < argc; ++I) {
    const std::string Opt = argv[I];
    if (Opt == "--play") {
      O.Play = true;
      continue;
    }
    std::string* Value = Opt == "--input"        ? &O.Input
                         : Opt == "--screenshot" ? &O.Screenshot
                         : Opt == "--server"     ? &O.Server
                                                 : nullptr;
    if (Value == nullptr) return "unknown argument '" + Opt + "'";
    if (I + 1 >= argc) return Opt + " wants a value";
    *Value = argv[++I];
    O.ServerGiven = O.ServerGiven || Opt == "--server";
  }
  if (O.Input.empty()) return "--input is required";
  if (O.ServerGiven && !O.Play) return "--server names the JACK server of --play; give --play too";
  return {};
}

// The server's default playback device, asked before any window opens;
// prints why there is none.
std::optional<TMVAudioDeviceInfo> PlaybackDevice(const std::string& Server) {
  try {
    for (const TMVAudioDeviceInfo& D : ListAudioDevices(Server))
      if (D.Physical && D.PlaybackChannels > 0) return D;
    std::fprintf(stderr, "level_meter: cannot play: %s has no playback device (no physical playback ports)\n",
                 Server.empty() ? "the default JACK server" : ("JACK server '" + Server + "'").c_str());
  } catch (const EMVAudioDeviceError& E) {
    std::fprintf(stderr, "level_meter: cannot play: %s\n", E.what());
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication App(argc, argv);  // takes Qt's own arguments (-platform ...) first
  TOptions O;
  if (const std::string Wrong = ParseArguments(argc, argv, O); !Wrong.empty()) {
    std::fprintf(stderr, "level_meter: %s\n%s", Wrong.c_str(), Usage);
    return 2;
  }
  std::optional<TMVAudioDeviceInfo> Device;
  if (O.Play && !(Device = PlaybackDevice(O.Server))) return 1;

  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  auto* Reader = static_cast<TMVWaveFileReader*>(TMetaClass::Factory<TMVWaveFileReader>(Form.get()));
  auto* Tap = static_cast<TMVGenericFilter*>(TMetaClass::Factory<TMVGenericFilter>(Form.get()));
  Reader->SetFileName(O.Input);
  // --play: the output takes each buffer first and passes a copy on once the
  // device has room for it, so the reader goes at the device's pace.
  TMVAudioOutput* Speaker = nullptr;
  if (O.Play) {
    Speaker = static_cast<TMVAudioOutput*>(TMetaClass::Factory<TMVAudioOutput>(Form.get()));
    Speaker->SetServer(O.Server);
    Reader->OutputPin.Connect(&Speaker->InputPin);
    Speaker->OutputPin.Connect(&Tap->InputPin);
  } else {
    Reader->OutputPin.Connect(&Tap->InputPin);
  }

  TMeterView View;
  View.setWindowTitle(QString("level_meter - %1").arg(QString::fromStdString(O.Input)));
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
  QTimer Frame;  // about 30 pictures a second, the head at the file's rate or the device's
  int Code = 0;
  const auto Finish = [&](int Exit) {
    Frame.stop();
    Code = Exit;
    App.quit();
  };
  QObject::connect(&Frame, &QTimer::timeout, [&] {
    const bool Ended = Stopped.load();
    std::string Error = Reader->LastError();
    if (Error.empty() && Speaker != nullptr) Error = Speaker->LastError();
    if (Ended && !Error.empty()) {
      std::fprintf(stderr, "level_meter: the stream failed: %s\n", Error.c_str());
      return Finish(1);
    }
    // With --play the head is what the device has played; at the stop it has
    // played all it will.
    if (Speaker != nullptr)
      View.SetHead(Ended ? View.Frames() : static_cast<std::size_t>(std::max<std::int64_t>(Speaker->Frames(), 0)));
    else
      View.SetHead(static_cast<std::size_t>(Clock.elapsed() / 1000.0 * View.Rate()));
    if (!Ended || View.Head() < View.Frames() || O.Screenshot.empty()) return;
    // Every frame the reader sent reached the handler, on this thread, and
    // with --play the device played each one.
    const std::int64_t Sent = Reader->FramesSent();
    const bool Whole = View.Frames() > 0 && static_cast<std::int64_t>(View.Frames()) == Sent &&
                       (Speaker == nullptr || Speaker->Frames() == Sent);
    const bool Saved = View.grab().save(QString::fromStdString(O.Screenshot));
    std::printf("%zu frames shown; wrote %s\n", View.Frames(), O.Screenshot.c_str());
    if (Speaker != nullptr)
      std::printf("played: %lld frames through %s at %u Hz; %lld underruns\n",
                  static_cast<long long>(Speaker->Frames()), Device->Name.c_str(),
                  static_cast<unsigned>(Device->SampleRate), static_cast<long long>(Speaker->Underruns()));
    Finish(Saved && Whole ? 0 : 1);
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
