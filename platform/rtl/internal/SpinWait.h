// Spinning before sleeping, only where it can pay: a thread that watches a
// word for another thread's answer gains only if that thread can run at the
// same time, on another CPU. The CPUs counted are those the affinity masks
// of the process's threads allow between them (sched_getaffinity), further
// bounded by the cgroup's CPU quota (cpu.max): all pinned to one CPU, or held
// to one CPU's worth of time, a spin only burns the time the answering thread
// needs.
// Internal: not installed. Thread: any.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "rtl/internal/Futex.h"

namespace System::Detail {

// The decision: AllowedCpus from the affinity mask, QuotaCpus the CPU time
// the cgroup quota grants per period (infinity without a quota). Another CPU
// can answer only with two CPUs allowed and two CPUs' worth of time.
constexpr bool SpinWorthwhile(unsigned AllowedCpus, double QuotaCpus) noexcept {
  return AllowedCpus >= 2 && QuotaCpus >= 2.0;
}

// The CPUs either of two affinity masks allows (at least 1).
inline unsigned CpusInEither(const cpu_set_t& A, const cpu_set_t& B) noexcept {
  cpu_set_t Either;
  CPU_OR(&Either, &A, &B);
  const int N = CPU_COUNT(&Either);
  return N > 0 ? static_cast<unsigned>(N) : 1;
}

// The CPUs the process's threads may run on between them (their affinity
// masks united; 1 when none can be read): where they all share one CPU no
// thread can answer a spinning one, and a thread pinned to a CPU of its own
// is no reason not to spin, since the thread it waits for runs elsewhere.
inline unsigned AllowedCpus() noexcept {
  cpu_set_t All, One;
  CPU_ZERO(&All);
  CPU_ZERO(&One);
  if (::sched_getaffinity(0, sizeof One, &One) == 0) CPU_OR(&All, &All, &One);
  if (DIR* Tasks = ::opendir("/proc/self/task")) {
    while (const dirent* Task = ::readdir(Tasks)) {
      const long Tid = std::strtol(Task->d_name, nullptr, 10);
      CPU_ZERO(&One);
      if (Tid > 0 && ::sched_getaffinity(static_cast<pid_t>(Tid), sizeof One, &One) == 0)
        CPU_OR(&All, &All, &One);
    }
    ::closedir(Tasks);
  }
  return CpusInEither(All, All);
}

// A cgroup v2 cpu.max line ("max 100000" or "50000 100000") as CPUs' worth of
// time per period: infinity for no quota or a line it does not understand.
inline double ParseCpuMax(const std::string& Line) noexcept {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  const char* P = Line.c_str();
  if (Line.rfind("max", 0) == 0) return kNone;
  char* End = nullptr;
  const unsigned long long Quota = std::strtoull(P, &End, 10);
  if (End == P || *End != ' ') return kNone;
  const char* Q = End + 1;
  const unsigned long long Period = std::strtoull(Q, &End, 10);
  if (End == Q || Period == 0) return kNone;
  return static_cast<double>(Quota) / static_cast<double>(Period);
}

// The quota of the process's own cgroup (v2; infinity where there is none
// or it cannot be read). A parent's quota is not looked up: the common case,
// a container's limit, is set on the container's own group.
inline double CgroupQuotaCpus() noexcept {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  try {
    std::ifstream Cgroup("/proc/self/cgroup");
    std::string Line, Path;
    while (std::getline(Cgroup, Line))
      if (Line.rfind("0::", 0) == 0) Path = Line.substr(3);
    if (Path.empty()) return kNone;
    std::ifstream Max("/sys/fs/cgroup" + (Path == "/" ? std::string() : Path) + "/cpu.max");
    if (!std::getline(Max, Line)) return kNone;
    return ParseCpuMax(Line);
  } catch (...) {
    return kNone;
  }
}

// Whether the calling thread spins before it sleeps: the quota is read once
// per process, the masks once per thread (at its first wait). Asked on every
// lock of a queue: the answer is a constant-initialized initial-exec thread
// variable, one load off the thread pointer, with no guard to check.
[[gnu::cold, gnu::noinline]] inline bool DecideSpin() noexcept {
  static const double Quota = CgroupQuotaCpus();
  return SpinWorthwhile(AllowedCpus(), Quota);
}
inline bool SpinHere() noexcept {
  static __thread __attribute__((tls_model("initial-exec"))) signed char Decided = -1;
  if (Decided < 0) [[unlikely]]
    Decided = DecideSpin() ? 1 : 0;
  return Decided != 0;
}

// Spins up to For until Done() holds, when spinning pays here; returns Done().
// The caller sleeps afterwards if it still must wait.
template <class TDone>
bool SpinUntil(TDone Done, std::chrono::nanoseconds For, bool Spin = SpinHere()) {
  if (!Spin) return Done();
  const auto End = std::chrono::steady_clock::now() + For;
  for (std::uint32_t Round = 1;; ++Round) {
    if (Done()) return true;
    if (Round % 64 == 0 && std::chrono::steady_clock::now() >= End) return Done();
    CpuRelax();
  }
}

// How long a thread that waits for work again and again (the main loop)
// spins before it sleeps: about twice the recent gap between its going idle
// and its waking, while that gap stays under Max; not at all once it is
// longer, as with a paced or idle producer, where a spin would only burn
// the time a sleep saves. A producer that posts again within microseconds
// then finds the thread awake: its post makes no wake-up system call, and
// the work starts without a wake-up's delay. Thread: its owner's only.
class TAdaptiveSpin {
 public:
  explicit constexpr TAdaptiveSpin(std::chrono::nanoseconds Max) noexcept
      : FMax(Max), FAverage(Max / 2) {}
  // How long to spin before the next sleep (zero: sleep at once): at least a
  // tenth of Max, so that work that came at once, again and again, does not
  // shrink the spin below the jitter of the next gap.
  std::chrono::nanoseconds Window() const noexcept {
    if (FAverage >= FMax) return std::chrono::nanoseconds(0);
    return std::clamp(2 * FAverage, FMax / 10, FMax);
  }
  // One idle period ended after Gap (spun, slept, or both). A moving
  // average over about four periods: one late producer does not end the
  // spinning, a run of them does.
  void Observe(std::chrono::nanoseconds Gap) noexcept {
    FAverage = (3 * FAverage + std::min(Gap, 4 * FMax)) / 4;
  }

 private:
  std::chrono::nanoseconds FMax;
  std::chrono::nanoseconds FAverage;
};

}  // namespace System::Detail
