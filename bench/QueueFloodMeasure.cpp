// Memory under a flood into a main-thread queue, per bound policy: a producer
// thread queues 256-sample buffers as fast as it can for two seconds while
// the main loop does 1 ms of work every 10 ms (a handler of 10 µs a buffer). Each policy runs in a child
// process of its own, so that its peak resident size is its own. Prints one
// line per policy: buffers sent, delivered, dropped, producer waits, the
// queue's high-water mark, and the child's peak RSS.
//
//   QueueFloodMeasure [seconds] [bound]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"
#include "vcl/Forms.h"

namespace {

struct TCase {
  const char* Name;
  TVNQueueBound Bound;
};

std::atomic<std::uint64_t> GDelivered{0};

// The handler: 10 µs of work a buffer, so the loop's 1 ms handles about 100.
void Count(void*, TObject*, TRef<IVNDataBuffer>) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
  while (std::chrono::steady_clock::now() < Until) {
  }
  GDelivered.fetch_add(1, std::memory_order_relaxed);
}

int RunOne(const TCase& Case, double Seconds) {
  using namespace std::chrono;
  TVNMainThreadBufferQueue Queue(TVNBufferQueueCallback::Bind(&Count, nullptr));
  Queue.SetBound(Case.Bound);
  std::atomic<bool> Stop{false};
  std::uint64_t Sent = 0;
  const std::vector<double> Samples(256, 0.5);
  std::thread Producer([&] {
    while (!Stop.load(std::memory_order_relaxed)) {
      Queue.AddBuffer(MakeRef<TVNRealBuffer>(std::span<const double>(Samples)), false);
      ++Sent;
    }
  });
  const auto End = steady_clock::now() + duration<double>(Seconds);
  while (steady_clock::now() < End) {
    std::this_thread::sleep_for(milliseconds(9));
    Application->ProcessMessagesFor(milliseconds(1));
  }
  Stop = true;
  // A producer waiting for room goes at once.
  Queue.ReleaseWaiters();
  Producer.join();
  const TVNQueueStats S = Queue.Stats();
  Queue.Clear();
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  std::printf("%-12s sent %9llu  delivered %7llu  dropped %9llu  waits %9llu  high water %8zu (%6.1f MB)"
              "  peak RSS %7.1f MB\n",
              Case.Name, static_cast<unsigned long long>(Sent),
              static_cast<unsigned long long>(GDelivered.load()),
              static_cast<unsigned long long>(S.DroppedOldest + S.DroppedNewest),
              static_cast<unsigned long long>(S.Waits), S.HighWater, S.HighWaterBytes / 1048576.0,
              Usage.ru_maxrss / 1024.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double Seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::size_t Bound = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const TCase Cases[] = {
      {"unbounded", {}},
      {"wait", {Bound, 0, TVNQueuePolicy::qpWait}},
      {"drop-oldest", {Bound, 0, TVNQueuePolicy::qpDropOldest}},
      {"drop-newest", {Bound, 0, TVNQueuePolicy::qpDropNewest}},
  };
  std::printf("flood of %.1f s, 256-sample buffers (2 KB), main loop 1 ms of work every 10 ms, "
              "bound %zu buffers\n",
              Seconds, Bound);
  std::fflush(stdout);
  int Failed = 0;
  for (const TCase& Case : Cases) {
    const pid_t Child = fork();
    if (Child < 0) return 1;
    if (Child == 0) _exit(RunOne(Case, Seconds));
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) ++Failed;
  }
  return Failed == 0 ? 0 : 1;
}
