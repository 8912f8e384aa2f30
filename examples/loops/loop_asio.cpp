// An asio io_context drives the main-thread loop: a posix::stream_descriptor
// on Application->WakeFd() waits for it to be readable and then calls
// ProcessMessages. The stream and its two runs: LoopJob.h.
#include <asio.hpp>
#include <chrono>

#include "LoopJob.h"

namespace {
// Waits for the descriptor once; the handler pumps, then waits again.
void WatchWakeFd(asio::posix::stream_descriptor& Wake, TLoopJob& Job) {
  Wake.async_wait(asio::posix::stream_descriptor::wait_read, [&Wake, &Job](const asio::error_code& E) {
    if (E) return;  // cancelled: the loop is shutting down
    Job.OnWakeFd();
    WatchWakeFd(Wake, Job);
  });
}
}  // namespace

int main() {
  asio::io_context Io;
  TLoopJob Job("asio", [&Io] { Io.stop(); });

  // The descriptor belongs to the application: asio may watch it, but must
  // not close it, so it is released (not closed) below.
  asio::posix::stream_descriptor Wake(Io, Application->WakeFd());
  WatchWakeFd(Wake, Job);

  asio::steady_timer Watchdog(Io, std::chrono::seconds(20));
  Watchdog.async_wait([&Job](const asio::error_code& E) {
    if (!E) Job.Abandon();
  });

  Job.Begin();
  Io.run();
  Wake.release();  // cancels the wait and gives the descriptor back, open
  return Job.End();
}
