// Qt's event loop drives the main-thread loop: a QSocketNotifier on
// Application->WakeFd() calls ProcessMessages whenever work waits.
// The stream and its two runs: LoopJob.h.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "LoopJob.h"

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);  // a QApplication serves the same way
  TLoopJob Job("qt", [] { QCoreApplication::quit(); });

  // Readable exactly while work waits. Qt only watches the descriptor; the
  // application owns it: never read or close it.
  QSocketNotifier Notifier(Application->WakeFd(), QSocketNotifier::Read);
  QObject::connect(&Notifier, &QSocketNotifier::activated, [&Job] { Job.OnWakeFd(); });

  QTimer Watchdog;
  Watchdog.setSingleShot(true);
  QObject::connect(&Watchdog, &QTimer::timeout, [&Job] { Job.Abandon(); });
  Watchdog.start(20000);

  Job.Begin();
  App.exec();
  Notifier.setEnabled(false);
  return Job.End();
}
