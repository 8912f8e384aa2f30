// The framework's performance figures in one table, each as a ratio to what
// it is measured against in the same run: the floor (one memcpy plus one
// indirect call), one thread, or reference queues written here. Single-thread
// figures run under Google Benchmark (medians of repetitions); cross-thread
// figures run in the small harness below, on threads pinned to the CPUs the
// process may use (taskset), repeated, with medians and p50/p99. Allocations
// are counted by replacing the global operator new (tests/support/
// CountingNew.h), per thread.
//
// The main-thread hand-offs are measured for what they cost, not only how
// fast they go: each reports the CPU time per buffer of the producer and of
// the main thread (thread CPU clocks) next to throughput and latency, and a
// second table lists every hand-off run side by side. A hand-off whose
// producer waits is decided by how the two threads wait: a producer that
// sends flat out and spins for its answer can keep the main thread from ever
// sleeping, a race the figure would then report. So the producer does work of
// its own for each buffer (--work, calibrated at start), and the framework is
// compared with a plain mutex + condition variable queue and with one whose
// producer spins and then sleeps as the framework's does. Both references do
// the framework's work: the producer copies the buffer once, the main thread
// makes a new output buffer, calls the handler and delivers the output to a
// counting sink.
//
// The process always has a second thread alive, as every real stream has:
// glibc takes cheaper paths while a process has a single thread, which would
// hide part of the costs.
//
// Usage: PerfTable [--quick] [--single] [--handoff] [--work=US] [Google Benchmark flags]
// (--quick: fewer repetitions; --single: only the Google Benchmark figures;
// --handoff: only stMainThread sustained, alternating with the mutex queue,
// repeated, with the medians, for a profiler or a quick comparison; --work:
// the producer's work per buffer in the hand-offs, microseconds, 1.5 unless
// given.)
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CountingNew.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vantor/VNSourcePin.h"
#include "vcl/Forms.h"

namespace {

using Clock = std::chrono::steady_clock;
double NanosSince(Clock::time_point Start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - Start).count();
}

bool GQuick = false;
bool GSingleOnly = false;  // --single: the Google Benchmark part only (for profiling)
bool GHandoffOnly = false; // --handoff: the stMainThread sustained run only (for profiling)

// ---------------------------------------------------------------------------
// Pinning: the CPUs the process may use, in order; thread I runs on CPU I
// (modulo the count).

std::vector<int> AllowedCpus() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  std::vector<int> Cpus;
  if (sched_getaffinity(0, sizeof Set, &Set) == 0)
    for (int C = 0; C < CPU_SETSIZE; ++C)
      if (CPU_ISSET(C, &Set)) Cpus.push_back(C);
  if (Cpus.empty()) Cpus.push_back(0);
  return Cpus;
}
const std::vector<int> GCpus = AllowedCpus();

void PinThisThread(std::size_t Index) {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  CPU_SET(GCpus[Index % GCpus.size()], &Set);
  pthread_setaffinity_np(pthread_self(), sizeof Set, &Set);
}

template <class T>
T Median(std::vector<T> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}
double Percentile(std::vector<double>& Sorted, double P) {
  if (Sorted.empty()) return 0;
  const auto I = static_cast<std::size_t>(P * static_cast<double>(Sorted.size() - 1) + 0.5);
  return Sorted[std::min(I, Sorted.size() - 1)];
}

// ---------------------------------------------------------------------------
// The floor and the chains.

using TFloorFn = void (*)(double*, std::size_t);
void FloorHandler(double* Data, std::size_t) { benchmark::DoNotOptimize(Data); }
TFloorFn volatile GFloorFn = &FloorHandler;

struct TFree {
  void operator()(double* P) const { std::free(P); }
};
using TBlock = std::unique_ptr<double[], TFree>;
TBlock AllocBlock(std::size_t Count) {
  const std::size_t Bytes = (Count * sizeof(double) + 63) / 64 * 64;
  TBlock B(static_cast<double*>(std::aligned_alloc(64, Bytes)));
  std::fill_n(B.get(), Count, 0.25);
  return B;
}

// One memcpy of the buffer plus one indirect call: the design's floor.
// Both ends 64-byte aligned, as the framework's buffer storage is.
struct TFloor {
  explicit TFloor(std::size_t Count) : Size(Count), Src(AllocBlock(Count)), Dst(AllocBlock(Count)) {}
  void Once() {
    std::memcpy(Dst.get(), Src.get(), Size * sizeof(double));
    GFloorFn(Dst.get(), Size);
    benchmark::ClobberMemory();
  }
  std::size_t Size;
  TBlock Src, Dst;
};

struct TNullHandler final : IKVPinHandler {
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin*, IInterface*) override {}
};

void EmptyHandler(void*, TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& Out, bool&) {
  benchmark::DoNotOptimize(Out->Data());
}

// Source pin -> Length generic components -> counting sink, on the calling
// thread, which also destroys it.
class TChain {
 public:
  TChain(int Length, std::size_t Doubles, TVNSynchronizeType Sync = TVNSynchronizeType::stNone,
         TVNProcessRealNotify Handler = TVNProcessRealNotify::Bind(&EmptyHandler, nullptr))
      : FOwner(NewObject<TComponent>(nullptr)),
        FSource(FOwner.get(), &FNull, "BenchSource"),
        FBuffer(MakeRef<TVNRealBuffer>(std::vector<double>(Doubles, 0.25))) {
    TKVPin* Out = &FSource;
    for (int I = 0; I < Length; ++I) {
      auto* C = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(FOwner.get()));
      C->SetOnProcessData(Handler);
      C->SetSynchronizeType(Sync);
      Out->Connect(&C->InputPin);
      Out = &C->OutputPin;
    }
    FSink = static_cast<TVNCountingSink*>(TMetaClass::Factory<TVNCountingSink>(FOwner.get()));
    Out->Connect(&FSink->InputPin);
  }
  ~TChain() { FSource.DisconnectAll(); }
  void Send() { FSource.SubmitBuffer(FBuffer); }
  // Sends Buffer instead of the chain's own.
  void Submit(const TRef<IVNRealBuffer>& Buffer) { FSource.SubmitBuffer(Buffer); }
  std::int64_t Received() const { return FSink->Buffers(); }

 private:
  TOwned<TComponent> FOwner;
  TNullHandler FNull;
  TVNKVSourcePin FSource;
  TRef<IVNDataBuffer> FBuffer;
  TVNCountingSink* FSink;
};

// ---------------------------------------------------------------------------
// Single-thread figures: Google Benchmark, medians of repetitions.

void BM_Floor(benchmark::State& State) {
  TFloor F(static_cast<std::size_t>(State.range(0)));
  for (auto _ : State) F.Once();
}

void BM_Chain(benchmark::State& State) {
  TChain Chain(static_cast<int>(State.range(1)), static_cast<std::size_t>(State.range(0)));
  Chain.Send();  // warm: the output buffers have their size
  const std::int64_t Before = CountingNew::Total();
  for (auto _ : State) Chain.Send();
  State.counters["allocs"] = benchmark::Counter(
      static_cast<double>(CountingNew::Total() - Before) / static_cast<double>(State.iterations()));
  if (Chain.Received() != State.iterations() + 1) State.SkipWithError("buffers went missing");
}

void BM_ScopedLock(benchmark::State& State) {
  TKVObject Object;
  for (auto _ : State) {
    TKVObject::TScopedLock Lock(Object);
    benchmark::ClobberMemory();
  }
}

// Collects the median of each benchmark's repetitions (nanoseconds per iteration).
class TCollector final : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& R : Runs) {
      if (R.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", R.benchmark_name().c_str(), R.error_message.c_str());
        continue;
      }
      const bool Aggregate = R.run_type == Run::RT_Aggregate;
      if (Aggregate && R.aggregate_name != "median") continue;
      const double Ns = R.GetAdjustedRealTime();
      std::string Name = R.run_name.function_name + "/" + R.run_name.args;
      if (!Aggregate && Results.count(Name) != 0 && Medians.count(Name) != 0) continue;
      Results[Name] = Ns;
      if (Aggregate) Medians[Name] = true;
      if (auto It = R.counters.find("allocs"); It != R.counters.end()) Allocs[Name] = It->second;
    }
  }
  std::map<std::string, double> Results;
  std::map<std::string, bool> Medians;
  std::map<std::string, double> Allocs;
};

// ---------------------------------------------------------------------------
// Cross-thread harness.

// Runs Body(Index) on N pinned threads, started together; returns each
// thread's count of work done in Duration.
std::vector<std::int64_t> RunPinned(std::size_t N, std::chrono::milliseconds Duration,
                                    const std::function<std::int64_t(std::size_t, const std::atomic<bool>&)>& Body) {
  std::vector<std::int64_t> Counts(N, 0);
  std::atomic<std::size_t> Ready{0};
  std::atomic<bool> Go{false};
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Threads;
  for (std::size_t I = 0; I < N; ++I) {
    Threads.emplace_back([&, I] {
      PinThisThread(I + 1);  // CPU 0 stays with the main thread
      Ready.fetch_add(1);
      while (!Go.load()) std::this_thread::yield();
      Counts[I] = Body(I, Stop);
    });
  }
  while (Ready.load() != N) std::this_thread::yield();
  Go.store(true);
  std::this_thread::sleep_for(Duration);
  Stop.store(true);
  for (auto& T : Threads) T.join();
  return Counts;
}

// Total work per second of N threads, median over the repetitions.
double TotalRate(std::size_t N, const std::function<std::int64_t(std::size_t, const std::atomic<bool>&)>& Body) {
  const auto Duration = std::chrono::milliseconds(GQuick ? 60 : 200);
  std::vector<double> Rates;
  for (int R = 0; R < (GQuick ? 3 : 7); ++R) {
    const auto Counts = RunPinned(N, Duration, Body);
    std::int64_t Sum = 0;
    for (auto C : Counts) Sum += C;
    Rates.push_back(static_cast<double>(Sum) * 1000.0 / static_cast<double>(Duration.count()));
  }
  return Median(Rates);
}

std::int64_t ChainLoop(const std::atomic<bool>& Stop) {
  TChain Chain(1, 64);
  Chain.Send();
  std::int64_t N = 0;
  while (!Stop.load(std::memory_order_relaxed)) {
    for (int I = 0; I < 64; ++I) Chain.Send();
    N += 64;
  }
  return N;
}

std::int64_t FloorLoop(const std::atomic<bool>& Stop) {
  TFloor F(64);
  std::int64_t N = 0;
  while (!Stop.load(std::memory_order_relaxed)) {
    for (int I = 0; I < 64; ++I) F.Once();
    N += 64;
  }
  return N;
}

std::int64_t LockLoop(const std::atomic<bool>& Stop) {
  TKVObject Object;
  std::int64_t N = 0;
  while (!Stop.load(std::memory_order_relaxed)) {
    for (int I = 0; I < 256; ++I) {
      TKVObject::TScopedLock Lock(Object);
      benchmark::ClobberMemory();
    }
    N += 256;
  }
  return N;
}

// --- Main-thread hand-off: the framework's queue and the reference queues ---

// Thread CPU time so far, in nanoseconds (a system call: read only at the
// edges of a measured stretch, never per buffer).
double ThreadCpuNanos() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) * 1e9 + static_cast<double>(T.tv_nsec);
}

// What a producer does for each buffer besides sending it, standing in for
// the filtering or decoding a stream thread does: a one-pole filter run over
// a block of its own (so nothing of it reaches the buffer sent), for a number
// of steps calibrated to the asked-for time on the producer's CPU. Zero
// steps: the producer sends flat out.
class TProducerWork {
 public:
  TProducerWork() = default;
  TProducerWork(double Micros, std::int64_t Steps) : FMicros(Micros), FSteps(Steps) {}
  double Micros() const { return FMicros; }
  std::int64_t Steps() const { return FSteps; }
  void Run() {
    double Y = FState;
    for (std::int64_t I = 0; I < FSteps; ++I) {
      const std::size_t K = static_cast<std::size_t>(I) & 63;
      Y = 0.999 * Y + FBlock[K];
      FBlock[K] = Y * 0.5;
    }
    FState = Y;
    benchmark::DoNotOptimize(FState);
  }

  // The steps that take Micros on the producer's CPU: the fastest of a few
  // timed runs, so that a busy machine's interruptions do not shrink it.
  static TProducerWork Calibrated(double Micros) {
    if (Micros <= 0) return {};
    constexpr std::int64_t Probe = 200000;
    double Best = 0;
    std::thread T([&] {
      PinThisThread(1);
      TProducerWork W(0, Probe);
      W.Run();
      for (int R = 0; R < 9; ++R) {
        const auto Start = Clock::now();
        W.Run();
        const double Ns = NanosSince(Start);
        if (R == 0 || Ns < Best) Best = Ns;
      }
    });
    T.join();
    const double StepsPerNs = static_cast<double>(Probe) / Best;
    return {Micros,
            std::max<std::int64_t>(1, static_cast<std::int64_t>(Micros * 1000.0 * StepsPerNs))};
  }

 private:
  double FMicros = 0;
  std::int64_t FSteps = 0;
  double FState = 0;
  double FBlock[64] = {};
};

// What a hand-off measurement reports. Per-buffer figures are over the
// buffers after the first tenth (warm).
struct THandoff {
  double Rate = 0;          // buffers per second
  bool HasLatency = false;  // whether P50/P99 were measured
  double P50 = 0, P99 = 0;  // microseconds: send -> handler start, or the flagged send's round trip
  double ProducerCpu =
      0;               // microseconds of CPU per buffer in the delivering thread, its work included
  double MainCpu = 0;  // microseconds of CPU per buffer in the main thread
  double ProducerAllocs = 0;  // per buffer, in the delivering thread
  double MainAllocs = 0;      // per buffer, in the main thread
};

// The latency stamps: written by the producer before it sends buffer I, read by
// the main thread when buffer I's handler starts (buffers arrive in order).
struct TStamps {
  explicit TStamps(std::size_t N) : Sent(N), Latency(N, 0.0) {}
  std::vector<std::atomic<std::int64_t>> Sent;
  std::vector<double> Latency;
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }
};

// Plays the main thread for one run of Count buffers: the main thread pumps
// the application's loop (as applications do) until the handler saw them all.
struct TMainSide {
  std::int64_t Count = 0;
  std::int64_t Warm = 0;
  std::int64_t Seen = 0;
  std::int64_t AllocsAtWarm = 0;
  std::int64_t AllocsAtEnd = 0;
  double CpuAtWarm = 0;
  double CpuAtEnd = 0;
  TStamps* Stamps = nullptr;

  void OnBuffer() {
    if (Stamps != nullptr) {
      const std::int64_t Sent =
          Stamps->Sent[static_cast<std::size_t>(Seen)].load(std::memory_order_acquire);
      Stamps->Latency[static_cast<std::size_t>(Seen)] =
          static_cast<double>(TStamps::Now() - Sent) / 1000.0;
    }
    ++Seen;
    if (Seen == Warm) {
      AllocsAtWarm = CountingNew::ThisThread();
      CpuAtWarm = ThreadCpuNanos();
    }
    if (Seen == Count) {
      AllocsAtEnd = CountingNew::ThisThread();
      CpuAtEnd = ThreadCpuNanos();
    }
  }
};

void MainHandler(void* Context, TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& Out, bool&) {
  benchmark::DoNotOptimize(Out->Data());
  static_cast<TMainSide*>(Context)->OnBuffer();
}

// One hand-off run's settings.
struct THandoffRun {
  std::int64_t Count = 0;
  std::chrono::nanoseconds Pace{0};  // > 0: one buffer every Pace (busy-waited), latencies stamped
  bool Flagged = false;              // the producer waits for each buffer's handler
  TProducerWork Work;                // done before each send
  bool Stamped() const { return !Flagged && (Pace.count() > 0 || Work.Steps() > 0); }
};

// The producer's side of a run: what it measured of itself.
struct TProducerSide {
  std::int64_t Allocs = 0;
  double Cpu = 0;  // nanoseconds, warm buffers
  std::vector<double> RoundTrips;
};

// Sends Run.Count buffers, paced or flat out, working before each and stamping it.
template <class TSendFn>
void Produce(THandoffRun Run, std::int64_t Warm, TStamps* Stamps, TProducerSide& Side,
             TSendFn Send) {
  PinThisThread(1);
  std::int64_t AllocsAtWarm = 0;
  double CpuAtWarm = 0;
  Side.RoundTrips.reserve(static_cast<std::size_t>(Run.Count));
  auto Next = Clock::now();
  for (std::int64_t I = 0; I < Run.Count; ++I) {
    if (I == Warm) {
      AllocsAtWarm = CountingNew::ThisThread();
      CpuAtWarm = ThreadCpuNanos();
    }
    if (Run.Pace.count() > 0) {
      Next += Run.Pace;
      while (Clock::now() < Next) {
      }
    }
    Run.Work.Run();
    if (Stamps != nullptr)
      Stamps->Sent[static_cast<std::size_t>(I)].store(TStamps::Now(), std::memory_order_release);
    // Round trips are timed only where they are reported: a clock read per
    // buffer would slow the sustained producer.
    if (Run.Flagged && I >= Warm) {
      const auto Start = Clock::now();
      Send();
      Side.RoundTrips.push_back(NanosSince(Start) / 1000.0);
    } else {
      Send();
    }
  }
  Side.Cpu = ThreadCpuNanos() - CpuAtWarm;
  Side.Allocs = CountingNew::ThisThread() - AllocsAtWarm;
}

// Runs one hand-off: Prepare(Main) builds what the run needs (not timed),
// Start(Side, Stamps) starts the producer thread, Consume(Main) plays the main
// thread until every buffer was handled, Finish(Main) checks once the
// producer has been joined.
template <class TPrepare, class TStart, class TConsume, class TFinish>
THandoff MeasureHandoff(const THandoffRun& Run, TPrepare Prepare, TStart Start, TConsume Consume,
                        TFinish Finish) {
  const std::int64_t Warm = Run.Count / 10;
  TMainSide Main;
  Main.Count = Run.Count;
  Main.Warm = Warm;
  std::unique_ptr<TStamps> Stamps;
  if (Run.Stamped()) Stamps = std::make_unique<TStamps>(static_cast<std::size_t>(Run.Count));
  Main.Stamps = Stamps.get();
  TProducerSide Side;
  Prepare(Main);
  const auto Began = Clock::now();
  std::thread Producer = Start(Side, Stamps.get());
  Consume(Main);
  const double Seconds = NanosSince(Began) / 1e9;
  Producer.join();
  Finish(Main);

  THandoff H;
  H.Rate = static_cast<double>(Run.Count) / Seconds;
  std::vector<double> Latencies;
  if (Run.Flagged) Latencies = Side.RoundTrips;
  if (Stamps) Latencies.assign(Stamps->Latency.begin() + Warm, Stamps->Latency.end());
  H.HasLatency = !Latencies.empty();
  std::sort(Latencies.begin(), Latencies.end());
  H.P50 = Percentile(Latencies, 0.50);
  H.P99 = Percentile(Latencies, 0.99);
  const auto Measured = static_cast<double>(Run.Count - Warm);
  H.ProducerCpu = Side.Cpu / 1000.0 / Measured;
  H.MainCpu = (Main.CpuAtEnd - Main.CpuAtWarm) / 1000.0 / Measured;
  H.ProducerAllocs = static_cast<double>(Side.Allocs) / Measured;
  H.MainAllocs = static_cast<double>(Main.AllocsAtEnd - Main.AllocsAtWarm) / Measured;
  return H;
}

// The framework: a producer thread's source pin -> TVNGenericReal (stMainThread
// or, flagged, stMainThreadFlagged) -> counting sink; the handler runs on the
// main thread, which pumps the application's loop.
THandoff FrameworkHandoff(const THandoffRun& Run) {
  const auto Sync =
      Run.Flagged ? TVNSynchronizeType::stMainThreadFlagged : TVNSynchronizeType::stMainThread;
  std::unique_ptr<TChain> Chain;
  return MeasureHandoff(
      Run,
      [&](TMainSide& Main) {
        Chain =
            std::make_unique<TChain>(1, 64, Sync, TVNProcessRealNotify::Bind(&MainHandler, &Main));
      },
      [&](TProducerSide& Side, TStamps* Stamps) {
        return std::thread([&Run, &Side, &Chain, Stamps] {
          Produce(Run, Run.Count / 10, Stamps, Side, [&] { Chain->Send(); });
        });
      },
      [&](TMainSide& Main) {
        while (Main.Seen < Run.Count) Application->HandleMessageFor(std::chrono::milliseconds(5));
      },
      [&](TMainSide&) {
        while (Chain->Received() < Run.Count)
          Application->HandleMessageFor(std::chrono::milliseconds(1));
      });
}

// How a reference producer waits for its flagged buffer's handler.
enum class TRefWait {
  CondVar,        // a mutex + condition variable ticket: it sleeps at once
  SpinThenSleep,  // like the framework's: watches the ticket for 20 us, then sleeps on a futex
};

void RefFutexWait(std::atomic<std::uint32_t>& Word, std::uint32_t Expected) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&Word), FUTEX_WAIT_PRIVATE, Expected,
            nullptr, nullptr, 0);
}
void RefFutexWake(std::atomic<std::uint32_t>& Word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&Word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}
void RefCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The references: a plain mutex + condition variable + deque, doing the work
// the framework does. The producer copies the buffer once (as the component
// copies it into its output buffer) and queues the buffer's reference
// (flagged: with a ticket it then waits on, in the TRefWait way); the main
// thread sleeps on the condition variable, takes everything that waits in one
// go, and for each buffer makes a new output buffer from it, calls the handler,
// delivers the output to a counting sink through a source pin, and completes
// the ticket.
class TReferenceQueue {
 public:
  struct TTicket {
    TRefWait How = TRefWait::CondVar;
    // CondVar
    std::mutex M;
    std::condition_variable Cv;
    bool Done = false;
    // SpinThenSleep: bit 0 done, bit 1 the producer sleeps on the word.
    std::atomic<std::uint32_t> Word{0};

    void Wait() {
      if (How == TRefWait::CondVar) {
        std::unique_lock L(M);
        Cv.wait(L, [this] { return Done; });
        Done = false;
        return;
      }
      std::uint32_t W = Word.load(std::memory_order_seq_cst);
      const auto SpinEnd = Clock::now() + std::chrono::microseconds(20);
      for (int Round = 0; (W & 1) == 0; W = Word.load(std::memory_order_seq_cst)) {
        if (++Round % 64 == 0 && Clock::now() >= SpinEnd) break;
        RefCpuRelax();
      }
      while ((W & 1) == 0) {
        if ((W & 2) == 0) {
          if (!Word.compare_exchange_weak(W, W | 2, std::memory_order_seq_cst)) continue;
          W |= 2;
        }
        RefFutexWait(Word, W);
        W = Word.load(std::memory_order_seq_cst);
      }
      Word.store(0, std::memory_order_relaxed);  // the next buffer's
    }
    void Complete() {
      if (How == TRefWait::CondVar) {
        {
          std::lock_guard L(M);
          Done = true;
        }
        Cv.notify_one();
        return;
      }
      // The ticket outlives the run: a wake that lands after the producer
      // rearmed it only makes that producer look again.
      if ((Word.exchange(1, std::memory_order_seq_cst) & 2) != 0) RefFutexWake(Word);
    }
  };
  struct TItem {
    TRef<IVNRealBuffer> Buffer;
    TTicket* Ticket;
  };

  void Push(const TRef<IVNRealBuffer>& Buffer, TTicket* Ticket) {
    FCopy->CopyFrom(Buffer.Get());
    bool WasEmpty;
    {
      std::lock_guard L(FLock);
      WasEmpty = FItems.empty();
      FItems.push_back({Buffer, Ticket});
    }
    if (WasEmpty) FCv.notify_one();
    if (Ticket != nullptr) Ticket->Wait();
  }
  // Main thread: runs until Count buffers were handled.
  void Consume(std::int64_t Count, TMainSide& Main) {
    std::deque<TItem> Batch;
    while (Main.Seen < Count) {
      {
        std::unique_lock L(FLock);
        FCv.wait(L, [this] { return !FItems.empty(); });
        Batch.swap(FItems);
      }
      for (TItem& Item : Batch) {
        TRef<IVNRealBuffer> Out = MakeRef<TVNRealBuffer>(Item.Buffer);
        bool Send = true;
        MainHandler(&Main, nullptr, std::move(Item.Buffer), Out, Send);
        if (Send) FSink.Submit(Out);
        if (Item.Ticket != nullptr) Item.Ticket->Complete();
      }
      Batch.clear();
    }
  }
  std::int64_t Delivered() const { return FSink.Received(); }

 private:
  std::mutex FLock;
  std::condition_variable FCv;
  std::deque<TItem> FItems;
  TRef<IVNRealBuffer> FCopy{
      MakeRef<TVNRealBuffer>(std::size_t{64})};  // the producer's copy, reused
  TChain FSink{0, 64};                           // a source pin straight into a counting sink
};

THandoff ReferenceHandoff(const THandoffRun& Run, TRefWait How) {
  TReferenceQueue Queue;
  TReferenceQueue::TTicket Ticket;
  Ticket.How = How;
  const TRef<IVNRealBuffer> Buffer(MakeRef<TVNRealBuffer>(std::vector<double>(64, 0.25)));
  return MeasureHandoff(
      Run, [](TMainSide&) {},
      [&](TProducerSide& Side, TStamps* Stamps) {
        return std::thread([&Run, &Side, &Queue, &Ticket, &Buffer, Stamps] {
          Produce(Run, Run.Count / 10, Stamps, Side,
                  [&] { Queue.Push(Buffer, Run.Flagged ? &Ticket : nullptr); });
        });
      },
      [&](TMainSide& Main) { Queue.Consume(Run.Count, Main); },
      [&](TMainSide&) {
        if (Queue.Delivered() != Run.Count)
          std::fprintf(stderr, "reference queue: buffers went missing\n");
      });
}

// Median by rate over repetitions; latencies and CPU times are the medians of
// the runs' own, allocations come from the median run.
THandoff MedianRun(const std::function<THandoff()>& Run) {
  std::vector<THandoff> Runs;
  for (int R = 0; R < (GQuick ? 3 : 5); ++R) Runs.push_back(Run());
  std::sort(Runs.begin(), Runs.end(),
            [](const THandoff& A, const THandoff& B) { return A.Rate < B.Rate; });
  THandoff M = Runs[Runs.size() / 2];
  const auto MedianOf = [&Runs](double THandoff::*Field) {
    std::vector<double> V;
    for (const auto& H : Runs) V.push_back(H.*Field);
    return Median(V);
  };
  M.P50 = MedianOf(&THandoff::P50);
  M.P99 = MedianOf(&THandoff::P99);
  M.ProducerCpu = MedianOf(&THandoff::ProducerCpu);
  M.MainCpu = MedianOf(&THandoff::MainCpu);
  return M;
}

// ---------------------------------------------------------------------------
// The tables.

// Display width of UTF-8 text (the dash is one column, three bytes).
std::size_t Width(const std::string& S) {
  std::size_t W = 0;
  for (unsigned char C : S)
    if ((C & 0xC0) != 0x80) ++W;
  return W;
}

// Prints a Markdown table; columns whose index is in Left are left-aligned.
void PrintGrid(const std::vector<std::string>& Head,
               const std::vector<std::vector<std::string>>& Rows,
               const std::vector<std::size_t>& Left) {
  std::vector<std::size_t> W(Head.size(), 0);
  for (std::size_t C = 0; C < Head.size(); ++C) W[C] = Width(Head[C]);
  for (const auto& R : Rows)
    for (std::size_t C = 0; C < R.size(); ++C) W[C] = std::max(W[C], Width(R[C]));
  auto Line = [&](const std::vector<std::string>& Cells) {
    std::string Out = "|";
    for (std::size_t C = 0; C < Cells.size(); ++C) {
      const std::string Pad(W[C] - Width(Cells[C]), ' ');
      const bool L = std::find(Left.begin(), Left.end(), C) != Left.end();
      Out.append(" ").append(L ? Cells[C] : Pad).append(L ? Pad : Cells[C]).append(" |");
    }
    std::printf("%s\n", Out.c_str());
  };
  Line(Head);
  std::string Rule = "|";
  for (std::size_t C = 0; C < Head.size(); ++C) Rule += std::string(W[C] + 2, '-') + "|";
  std::printf("%s\n", Rule.c_str());
  for (const auto& R : Rows) Line(R);
}

const std::string kNone = "\xE2\x80\x94";  // the dash of a row without a target

struct TRow {
  std::string Figure, Measured, Reference, Ratio, Target;
  std::optional<bool> Met;  // empty: the row has no target
};
std::vector<TRow> GRows;

std::string Fmt(const char* Format, double V) {
  char B[64];
  std::snprintf(B, sizeof B, Format, V);
  return B;
}
void Row(std::string Figure, std::string Measured, std::string Reference, double Ratio,
         std::string Target, bool Met) {
  GRows.push_back({std::move(Figure), std::move(Measured), std::move(Reference), Fmt("%.2f", Ratio),
                   std::move(Target), Met});
}
// A figure shown for comparison: no target, so nothing is met or missed.
void InfoRow(std::string Figure, std::string Measured, std::string Reference, double Ratio) {
  GRows.push_back({std::move(Figure), std::move(Measured), std::move(Reference), Fmt("%.2f", Ratio),
                   kNone, std::nullopt});
}

void PrintTable() {
  std::vector<std::vector<std::string>> Rows;
  for (const auto& R : GRows)
    Rows.push_back({R.Figure, R.Measured, R.Reference, R.Ratio, R.Target,
                    !R.Met   ? kNone
                    : *R.Met ? "yes"
                             : "NO"});
  PrintGrid({"figure", "measured", "reference", "ratio", "target", "met"}, Rows, {0, 4, 5});
}

// Every hand-off measured, framework and references side by side.
struct THandoffLine {
  std::string Mode, Work, Queue;
  THandoff H;
  bool Paced = false;  // the producer busy-waits its pace: its CPU time says nothing
};
std::vector<THandoffLine> GHandoffs;

void PrintHandoffs() {
  std::vector<std::vector<std::string>> Rows;
  for (const auto& L : GHandoffs) {
    const THandoff& H = L.H;
    Rows.push_back({L.Mode, L.Work, L.Queue, Fmt("%.0fk/s", H.Rate / 1e3),
                    H.HasLatency ? Fmt("%.1f us", H.P50) : kNone,
                    H.HasLatency ? Fmt("%.1f us", H.P99) : kNone,
                    L.Paced ? kNone : Fmt("%.2f us", H.ProducerCpu), Fmt("%.2f us", H.MainCpu),
                    L.Paced ? kNone : Fmt("%.2f us", H.ProducerCpu + H.MainCpu),
                    Fmt("%.2f", H.ProducerAllocs) + " / " + Fmt("%.2f", H.MainAllocs)});
  }
  PrintGrid({"hand-off", "producer work", "queue", "buffers/s", "latency p50", "p99",
             "CPU/buffer producer", "main", "both", "allocs/buffer prod / main"},
            Rows, {0, 1, 2});
}

// Where the figures were measured: they mean little without it.
void PrintMachine() {
  std::string Model = "unknown CPU";
  if (std::FILE* F = std::fopen("/proc/cpuinfo", "r")) {
    char Line[512];
    while (std::fgets(Line, sizeof Line, F) != nullptr) {
      if (std::strncmp(Line, "model name", 10) != 0) continue;
      if (const char* Colon = std::strchr(Line, ':')) {
        Model = Colon + 1 + (Colon[1] == ' ' ? 1 : 0);
        while (!Model.empty() && (Model.back() == '\n' || Model.back() == ' ')) Model.pop_back();
      }
      break;
    }
    std::fclose(F);
  }
  utsname U{};
  const bool HaveKernel = uname(&U) == 0;
  std::printf("machine: %ld CPUs online, %s, kernel %s\n", sysconf(_SC_NPROCESSORS_ONLN), Model.c_str(),
              HaveKernel ? U.release : "unknown");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> Args;
  double WorkMicros = 1.5;
  for (int I = 0; I < argc; ++I) {
    if (std::strcmp(argv[I], "--quick") == 0) {
      GQuick = true;
      continue;
    }
    if (std::strcmp(argv[I], "--single") == 0) {
      GSingleOnly = true;
      continue;
    }
    if (std::strcmp(argv[I], "--handoff") == 0) {
      GHandoffOnly = true;
      continue;
    }
    if (std::strncmp(argv[I], "--work=", 7) == 0) {
      char* End = nullptr;
      WorkMicros = std::strtod(argv[I] + 7, &End);
      if (End == argv[I] + 7 || *End != '\0' || !(WorkMicros > 0) || WorkMicros > 1000) {
        std::fprintf(stderr,
                     "PerfTable: %s: the producer's work per buffer is microseconds, more than 0 "
                     "and at most 1000 (for example --work=1.5)\n",
                     argv[I]);
        return 2;
      }
      continue;
    }
    Args.push_back(argv[I]);
  }
  std::string Reps = GQuick ? "--benchmark_repetitions=3" : "--benchmark_repetitions=7";
  std::string MinTime = GQuick ? "--benchmark_min_time=0.05" : "--benchmark_min_time=0.2";
  Args.insert(Args.begin() + 1, MinTime.data());
  Args.insert(Args.begin() + 1, Reps.data());
  int Argc = static_cast<int>(Args.size());
  Args.push_back(nullptr);
  benchmark::Initialize(&Argc, Args.data());

  PinThisThread(0);
  // A second thread for the whole run (see the top of the file).
  std::atomic<bool> Done{false};
  std::thread Idle([&Done] {
    while (!Done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });

  PrintMachine();
  std::printf("CPUs used (pinned, in order):");
  for (int C : GCpus) std::printf(" %d", C);
  std::printf("\n\n");
  std::fflush(stdout);

  if (GHandoffOnly) {
    THandoffRun Flood;
    Flood.Count = 300000;
    std::vector<double> Framework, Mutex;
    for (int I = 0; I < 10; ++I) {
      Framework.push_back(FrameworkHandoff(Flood).Rate);
      Mutex.push_back(ReferenceHandoff(Flood, TRefWait::CondVar).Rate);
    }
    const double F = Median(Framework), M = Median(Mutex);
    std::printf("stMainThread flat out, medians of 10 alternating runs: framework %.0fk/s, mutex "
                "queue %.0fk/s, ratio %.2f\n",
                F / 1e3, M / 1e3, F / M);
    Done.store(true);
    Idle.join();
    return 0;
  }
  benchmark::RegisterBenchmark("Floor", BM_Floor)->Arg(64)->Arg(1024);
  benchmark::RegisterBenchmark("Chain", BM_Chain)
      ->Args({64, 1})->Args({1024, 1})->Args({64, 16});
  benchmark::RegisterBenchmark("ScopedLock", BM_ScopedLock);
  TCollector Collector;
  benchmark::RunSpecifiedBenchmarks(&Collector);
  auto& R = Collector.Results;

  for (int Doubles : {64, 1024}) {
    const std::string D = std::to_string(Doubles);
    const double Floor = R["Floor/" + D];
    const double One = R["Chain/" + D + "/1"];
    Row("stNone, 1 component, " + D + " doubles: over the floor", Fmt("%.1f ns", One - Floor),
        Fmt("floor %.1f ns", Floor), One / Floor,
        Doubles == 64 ? "<= 40 ns over" : "ratio <= 1.3",
        Doubles == 64 ? One - Floor <= 40 : One / Floor <= 1.3);
  }
  {
    const double Floor = R["Floor/64"];
    const double Per = R["Chain/64/16"] / 16;
    Row("stNone, chain of 16, per component over its copy", Fmt("%.1f ns", Per - Floor),
        Fmt("floor %.1f ns", Floor), Per / Floor, "<= 45 ns over", Per - Floor <= 45);
    Row("allocations per buffer, stNone (warm)", Fmt("%.2f", Collector.Allocs["Chain/64/1"]), "0", 0,
        "0", Collector.Allocs["Chain/64/1"] == 0);
  }
  std::printf("uncontended scoped lock hold: %.1f ns\n", R["ScopedLock/"]);
  if (GSingleOnly) {
    PrintTable();
    Done.store(true);
    Idle.join();
    return 0;
  }

  // Scaling: the cores this process may use, less the main thread's.
  std::vector<std::size_t> Ns = {2, 4};
  if (GCpus.size() > 8) Ns.push_back(8);
  const double ChainOne = TotalRate(1, [](std::size_t, const std::atomic<bool>& S) { return ChainLoop(S); });
  const double FloorOne = TotalRate(1, [](std::size_t, const std::atomic<bool>& S) { return FloorLoop(S); });
  const double LockOne = TotalRate(1, [](std::size_t, const std::atomic<bool>& S) { return LockLoop(S); });
  for (std::size_t N : Ns) {
    if (N + 1 > GCpus.size()) {
      std::printf("(N = %zu skipped: only %zu CPUs allowed)\n", N, GCpus.size());
      continue;
    }
    const auto Ratio = [N](double Total, double One) { return Total / (static_cast<double>(N) * One); };
    const double Chains = TotalRate(N, [](std::size_t, const std::atomic<bool>& S) { return ChainLoop(S); });
    const double Floors = TotalRate(N, [](std::size_t, const std::atomic<bool>& S) { return FloorLoop(S); });
    const double Locks = TotalRate(N, [](std::size_t, const std::atomic<bool>& S) { return LockLoop(S); });
    const std::string Ns = std::to_string(N);
    Row(Ns + " chains on " + Ns + " threads, total buffers/s vs N x one",
        Fmt("%.2fM/s", Chains / 1e6), Fmt("1 thread %.2fM/s", ChainOne / 1e6), Ratio(Chains, ChainOne),
        ">= 0.9", Ratio(Chains, ChainOne) >= 0.9);
    InfoRow("  (the floor on " + Ns + " threads, for comparison)", Fmt("%.1fM/s", Floors / 1e6),
            Fmt("1 thread %.1fM/s", FloorOne / 1e6), Ratio(Floors, FloorOne));
    Row(Ns + " threads, own lock each, holds/s vs N x one", Fmt("%.1fM/s", Locks / 1e6),
        Fmt("1 thread %.1fM/s", LockOne / 1e6), Ratio(Locks, LockOne), ">= 0.9", Ratio(Locks, LockOne) >= 0.9);
  }

  // The main-thread hand-off: the framework against the mutex queue and, where
  // the producer waits, against a queue whose producer waits as the framework's does.
  const TProducerWork Work = TProducerWork::Calibrated(WorkMicros);
  const std::string WorkText = Fmt("%.1f us", Work.Micros());
  const std::string W = ", work " + WorkText;
  std::printf("producer work per buffer: %s (%lld filter steps, calibrated on CPU %d)\n",
              WorkText.c_str(), static_cast<long long>(Work.Steps()), GCpus[1 % GCpus.size()]);
  std::fflush(stdout);
  const auto Measure = [&WorkText](const std::string& Mode, const std::string& Queue,
                                   const THandoffRun& Run, const std::function<THandoff()>& Fn) {
    GHandoffs.push_back(
        {Mode, Run.Work.Steps() > 0 ? WorkText : "0", Queue, MedianRun(Fn), Run.Pace.count() > 0});
    return GHandoffs.back().H;
  };
  const auto Cpu = [](const THandoff& H) { return H.ProducerCpu + H.MainCpu; };
  const auto CpuText = [](const THandoff& H) {
    return Fmt("%.2f", H.ProducerCpu) + Fmt(" + %.2f us", H.MainCpu);
  };

  THandoffRun Flood;
  Flood.Count = GQuick ? 100000 : 300000;
  const THandoff MT =
      Measure("stMainThread flat out", "framework", Flood, [&] { return FrameworkHandoff(Flood); });
  const THandoff RefQ = Measure("stMainThread flat out", "mutex queue", Flood,
                                [&] { return ReferenceHandoff(Flood, TRefWait::CondVar); });
  Row("stMainThread sustained, 64 doubles, buffers/s", Fmt("%.0fk/s", MT.Rate / 1e3),
      Fmt("mutex queue %.0fk/s", RefQ.Rate / 1e3), MT.Rate / RefQ.Rate, ">= 1M/s and >= 0.8",
      MT.Rate >= 1e6 && MT.Rate >= 0.8 * RefQ.Rate);

  THandoffRun Worked = Flood;
  Worked.Work = Work;
  const THandoff MTW =
      Measure("stMainThread", "framework", Worked, [&] { return FrameworkHandoff(Worked); });
  const THandoff RefW = Measure("stMainThread", "mutex queue", Worked,
                                [&] { return ReferenceHandoff(Worked, TRefWait::CondVar); });
  InfoRow("stMainThread" + W + ", CPU/buffer producer + main", CpuText(MTW),
          "mutex queue " + CpuText(RefW), Cpu(MTW) / Cpu(RefW));
  InfoRow("stMainThread" + W + ", send -> handler p50", Fmt("%.1f us", MTW.P50),
          Fmt("mutex queue %.1f us", RefW.P50), MTW.P50 / RefW.P50);

  THandoffRun Paced;
  Paced.Count = GQuick ? 1000 : 4000;
  Paced.Pace = std::chrono::microseconds(50);
  const THandoff MTP = Measure("stMainThread paced 50 us", "framework", Paced,
                               [&] { return FrameworkHandoff(Paced); });
  const THandoff RefP = Measure("stMainThread paced 50 us", "mutex queue", Paced,
                                [&] { return ReferenceHandoff(Paced, TRefWait::CondVar); });
  Row("stMainThread paced 50 us, send -> handler p50", Fmt("%.1f us", MTP.P50),
      Fmt("mutex queue %.1f us", RefP.P50), MTP.P50 / RefP.P50, "<= 8 us", MTP.P50 <= 8);
  Row("stMainThread paced 50 us, send -> handler p99", Fmt("%.1f us", MTP.P99),
      Fmt("mutex queue %.1f us", RefP.P99), MTP.P99 / RefP.P99, "<= 15 us", MTP.P99 <= 15);
  InfoRow("stMainThread paced 50 us, main thread CPU/buffer", Fmt("%.2f us", MTP.MainCpu),
          Fmt("mutex queue %.2f us", RefP.MainCpu), MTP.MainCpu / RefP.MainCpu);

  // Flagged: first flat out, where the producer's spin decides the figure, for
  // the detail table only; then with work, the figure that counts.
  THandoffRun FlaggedFlat;
  FlaggedFlat.Count = GQuick ? 10000 : 40000;
  FlaggedFlat.Flagged = true;
  Measure("stMainThreadFlagged", "framework", FlaggedFlat,
          [&] { return FrameworkHandoff(FlaggedFlat); });
  Measure("stMainThreadFlagged", "mutex hand-off", FlaggedFlat,
          [&] { return ReferenceHandoff(FlaggedFlat, TRefWait::CondVar); });
  Measure("stMainThreadFlagged", "spin-then-sleep hand-off", FlaggedFlat,
          [&] { return ReferenceHandoff(FlaggedFlat, TRefWait::SpinThenSleep); });
  THandoffRun Flagged = FlaggedFlat;
  Flagged.Work = Work;
  const THandoff FL = Measure("stMainThreadFlagged", "framework", Flagged,
                              [&] { return FrameworkHandoff(Flagged); });
  const THandoff RefF = Measure("stMainThreadFlagged", "mutex hand-off", Flagged,
                                [&] { return ReferenceHandoff(Flagged, TRefWait::CondVar); });
  const THandoff RefS = Measure("stMainThreadFlagged", "spin-then-sleep hand-off", Flagged,
                                [&] { return ReferenceHandoff(Flagged, TRefWait::SpinThenSleep); });
  Row("stMainThreadFlagged" + W + ", buffers/s", Fmt("%.0fk/s", FL.Rate / 1e3),
      Fmt("mutex hand-off %.0fk/s", RefF.Rate / 1e3), FL.Rate / RefF.Rate, ">= 1.1",
      FL.Rate >= 1.1 * RefF.Rate);
  InfoRow("stMainThreadFlagged" + W + ", buffers/s", Fmt("%.0fk/s", FL.Rate / 1e3),
          Fmt("spin-then-sleep %.0fk/s", RefS.Rate / 1e3), FL.Rate / RefS.Rate);
  Row("stMainThreadFlagged" + W + ", round trip p50", Fmt("%.1f us", FL.P50),
      Fmt("mutex hand-off %.1f us", RefF.P50), FL.P50 / RefF.P50, "<= 14 us", FL.P50 <= 14);
  InfoRow("stMainThreadFlagged" + W + ", round trip p99", Fmt("%.1f us", FL.P99),
          Fmt("mutex hand-off %.1f us", RefF.P99), FL.P99 / RefF.P99);
  InfoRow("stMainThreadFlagged" + W + ", CPU/buffer producer + main", CpuText(FL),
          "mutex hand-off " + CpuText(RefF), Cpu(FL) / Cpu(RefF));
  InfoRow("stMainThreadFlagged" + W + ", CPU/buffer producer + main", CpuText(FL),
          "spin-then-sleep " + CpuText(RefS), Cpu(FL) / Cpu(RefS));

  auto AllocRow = [](const std::string& Name, double Got, double Ref, double Want) {
    Row(Name, Fmt("%.2f", Got), Fmt("mutex queue %.2f", Ref), Ref > 0 ? Got / Ref : Got,
        Fmt("%.0f", Want), Got <= Want + 0.005);
  };
  AllocRow("allocations per buffer, stMainThread, delivering thread", MT.ProducerAllocs,
           RefQ.ProducerAllocs, 0);
  // The components' output-buffer pools: the main thread allocates nothing either.
  AllocRow("allocations per buffer, stMainThread, main thread", MT.MainAllocs, RefQ.MainAllocs, 0);
  AllocRow("allocations per buffer, stMainThreadFlagged, delivering thread", FL.ProducerAllocs,
           RefF.ProducerAllocs, 0);
  AllocRow("allocations per buffer, stMainThreadFlagged, main thread", FL.MainAllocs,
           RefF.MainAllocs, 0);

  std::printf("\n");
  PrintTable();
  std::printf(
      "\nMain-thread hand-offs, per buffer (medians of %d runs; CPU is thread CPU time, the "
      "producer's includes its work):\n\n",
      GQuick ? 3 : 5);
  PrintHandoffs();
  Done.store(true);
  Idle.join();
  benchmark::Shutdown();
  return 0;
}
