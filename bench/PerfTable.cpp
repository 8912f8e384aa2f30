// The framework's performance figures in one table, each as a ratio to what
// it is measured against in the same run: the floor (one memcpy plus one
// indirect call), one thread, or a plain mutex + condition variable queue
// written here. Single-thread figures run under Google Benchmark (medians of
// repetitions); cross-thread figures run in the small harness below, on
// threads pinned to the CPUs the process may use (taskset), repeated, with
// medians and p50/p99. Allocations are counted by replacing the global
// operator new (tests/support/CountingNew.h), per thread.
//
// The process always has a second thread alive, as every real stream has:
// glibc takes cheaper paths while a process has a single thread, which would
// hide part of the costs.
//
// Usage: PerfTable [--quick] [--single] [--handoff] [Google Benchmark flags]
// (--quick: fewer repetitions; --single: only the Google Benchmark figures;
// --handoff: only stMainThread sustained, repeated, for a profiler.)
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// --- Main-thread hand-off: the framework's queue and the reference queue ---

// What a hand-off measurement reports.
struct THandoff {
  double Rate = 0;           // buffers per second
  double P50 = 0, P99 = 0;   // microseconds: send -> handler start (paced) or round trip (flagged)
  double ProducerAllocs = 0; // per buffer, once warm, in the delivering thread
  double MainAllocs = 0;     // per buffer, once warm, in the main thread
};

// The latency stamps: written by the producer before it sends buffer I, read by
// the main thread when buffer I's handler starts (buffers arrive in order).
struct TStamps {
  explicit TStamps(std::size_t N) : Sent(N), Latency(N, 0.0) {}
  std::vector<std::atomic<std::int64_t>> Sent;
  std::vector<double> Latency;
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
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
  TStamps* Stamps = nullptr;

  void OnBuffer() {
    if (Stamps != nullptr) {
      const std::int64_t Sent = Stamps->Sent[static_cast<std::size_t>(Seen)].load(std::memory_order_acquire);
      Stamps->Latency[static_cast<std::size_t>(Seen)] = static_cast<double>(TStamps::Now() - Sent) / 1000.0;
    }
    ++Seen;
    if (Seen == Warm) AllocsAtWarm = CountingNew::ThisThread();
    if (Seen == Count) AllocsAtEnd = CountingNew::ThisThread();
  }
};

void MainHandler(void* Context, TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& Out, bool&) {
  benchmark::DoNotOptimize(Out->Data());
  static_cast<TMainSide*>(Context)->OnBuffer();
}

// The producer's side: sends Count buffers, paced or flat out, stamping each.
template <class TSendFn>
void Produce(std::int64_t Count, std::int64_t Warm, std::chrono::nanoseconds Pace, TStamps* Stamps,
             bool Flagged, std::int64_t& AllocsPerWarmRun, TSendFn Send, std::vector<double>* RoundTrips) {
  PinThisThread(1);
  std::int64_t AllocsAtWarm = 0;
  auto Next = Clock::now();
  for (std::int64_t I = 0; I < Count; ++I) {
    if (I == Warm) AllocsAtWarm = CountingNew::ThisThread();
    if (Pace.count() > 0) {
      Next += Pace;
      while (Clock::now() < Next) {
      }
    }
    if (Stamps != nullptr) Stamps->Sent[static_cast<std::size_t>(I)].store(TStamps::Now(), std::memory_order_release);
    // Round trips are timed only where they are reported: a clock read per
    // buffer would slow the sustained producer.
    if (Flagged && RoundTrips != nullptr && I >= Warm) {
      const auto Start = Clock::now();
      Send();
      RoundTrips->push_back(NanosSince(Start) / 1000.0);
    } else {
      Send();
    }
  }
  AllocsPerWarmRun = CountingNew::ThisThread() - AllocsAtWarm;
}

THandoff Summarize(double Seconds, std::int64_t Count, std::int64_t Warm, const TMainSide& Main,
                   std::int64_t ProducerAllocs, std::vector<double> Latencies) {
  THandoff H;
  H.Rate = static_cast<double>(Count) / Seconds;
  std::sort(Latencies.begin(), Latencies.end());
  H.P50 = Percentile(Latencies, 0.50);
  H.P99 = Percentile(Latencies, 0.99);
  const auto Measured = static_cast<double>(Count - Warm);
  H.ProducerAllocs = static_cast<double>(ProducerAllocs) / Measured;
  H.MainAllocs = static_cast<double>(Main.AllocsAtEnd - Main.AllocsAtWarm) / Measured;
  return H;
}

// The framework: a producer thread's source pin -> TVNGenericReal with Sync ->
// counting sink; the handler runs on the main thread.
THandoff FrameworkHandoff(TVNSynchronizeType Sync, std::int64_t Count, std::chrono::nanoseconds Pace) {
  const std::int64_t Warm = Count / 10;
  TMainSide Main;
  Main.Count = Count;
  Main.Warm = Warm;
  std::unique_ptr<TStamps> Stamps;
  if (Pace.count() > 0) Stamps = std::make_unique<TStamps>(static_cast<std::size_t>(Count));
  Main.Stamps = Stamps.get();
  const bool Flagged = Sync == TVNSynchronizeType::stMainThreadFlagged;
  std::vector<double> RoundTrips;
  RoundTrips.reserve(static_cast<std::size_t>(Count));
  std::int64_t ProducerAllocs = 0;
  TChain Chain(1, 64, Sync, TVNProcessRealNotify::Bind(&MainHandler, &Main));
  const auto Start = Clock::now();
  std::thread Producer([&] {
    Produce(Count, Warm, Pace, Stamps.get(), Flagged, ProducerAllocs, [&] { Chain.Send(); }, &RoundTrips);
  });
  while (Main.Seen < Count) Application->HandleMessageFor(std::chrono::milliseconds(5));
  const double Seconds = NanosSince(Start) / 1e9;
  Producer.join();
  while (Chain.Received() < Count) Application->HandleMessageFor(std::chrono::milliseconds(1));
  std::vector<double> Latencies = Flagged ? RoundTrips : std::vector<double>();
  if (Stamps) Latencies.assign(Stamps->Latency.begin() + Warm, Stamps->Latency.end());
  return Summarize(Seconds, Count, Warm, Main, ProducerAllocs, std::move(Latencies));
}

// The reference: a plain mutex + condition variable + deque. The producer
// queues the buffer's reference (flagged: with a ticket it waits on); the
// consumer takes everything that waits in one go, copies each buffer into an
// output buffer it reuses and calls the handler.
class TReferenceQueue {
 public:
  struct TTicket {
    std::mutex M;
    std::condition_variable Cv;
    bool Done = false;
  };
  struct TItem {
    TRef<IVNDataBuffer> Buffer;
    TTicket* Ticket;
  };

  void Push(const TRef<IVNDataBuffer>& Buffer, TTicket* Ticket) {
    bool WasEmpty;
    {
      std::lock_guard L(FLock);
      WasEmpty = FItems.empty();
      FItems.push_back({Buffer, Ticket});
    }
    if (WasEmpty) FCv.notify_one();
    if (Ticket != nullptr) {
      std::unique_lock L(Ticket->M);
      Ticket->Cv.wait(L, [Ticket] { return Ticket->Done; });
      Ticket->Done = false;
    }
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
        FOut->CopyFrom(Item.Buffer.Get());
        bool Send = true;
        MainHandler(&Main, nullptr, nullptr, FOut, Send);
        Item.Buffer = nullptr;
        if (Item.Ticket != nullptr) {
          {
            std::lock_guard L(Item.Ticket->M);
            Item.Ticket->Done = true;
          }
          Item.Ticket->Cv.notify_one();
        }
      }
      Batch.clear();
    }
  }

 private:
  std::mutex FLock;
  std::condition_variable FCv;
  std::deque<TItem> FItems;
  TRef<IVNRealBuffer> FOut{MakeRef<TVNRealBuffer>()};  // reused: the queue's node is its only allocation
};

THandoff ReferenceHandoff(bool Flagged, std::int64_t Count, std::chrono::nanoseconds Pace) {
  const std::int64_t Warm = Count / 10;
  TMainSide Main;
  Main.Count = Count;
  Main.Warm = Warm;
  std::unique_ptr<TStamps> Stamps;
  if (Pace.count() > 0) Stamps = std::make_unique<TStamps>(static_cast<std::size_t>(Count));
  Main.Stamps = Stamps.get();
  std::vector<double> RoundTrips;
  RoundTrips.reserve(static_cast<std::size_t>(Count));
  std::int64_t ProducerAllocs = 0;
  TReferenceQueue Queue;
  TReferenceQueue::TTicket Ticket;
  const TRef<IVNDataBuffer> Buffer(MakeRef<TVNRealBuffer>(std::vector<double>(64, 0.25)));
  const auto Start = Clock::now();
  std::thread Producer([&] {
    Produce(Count, Warm, Pace, Stamps.get(), Flagged, ProducerAllocs,
            [&] { Queue.Push(Buffer, Flagged ? &Ticket : nullptr); }, &RoundTrips);
  });
  Queue.Consume(Count, Main);
  const double Seconds = NanosSince(Start) / 1e9;
  Producer.join();
  std::vector<double> Latencies = Flagged ? RoundTrips : std::vector<double>();
  if (Stamps) Latencies.assign(Stamps->Latency.begin() + Warm, Stamps->Latency.end());
  return Summarize(Seconds, Count, Warm, Main, ProducerAllocs, std::move(Latencies));
}

// Median by rate over repetitions; the latencies and counts come from that run.
THandoff MedianRun(const std::function<THandoff()>& Run) {
  std::vector<THandoff> Runs;
  for (int R = 0; R < (GQuick ? 3 : 5); ++R) Runs.push_back(Run());
  std::sort(Runs.begin(), Runs.end(), [](const THandoff& A, const THandoff& B) { return A.Rate < B.Rate; });
  THandoff M = Runs[Runs.size() / 2];
  // Percentiles: the median of the runs' own.
  std::vector<double> P50, P99;
  for (const auto& H : Runs) {
    P50.push_back(H.P50);
    P99.push_back(H.P99);
  }
  M.P50 = Median(P50);
  M.P99 = Median(P99);
  return M;
}

// ---------------------------------------------------------------------------
// The table.

struct TRow {
  std::string Figure, Measured, Reference, Ratio, Target;
  bool Met;
};
std::vector<TRow> GRows;

std::string Fmt(const char* Format, double V) {
  char B[64];
  std::snprintf(B, sizeof B, Format, V);
  return B;
}
void Row(std::string Figure, std::string Measured, std::string Reference, double Ratio,
         std::string Target, bool Met) {
  GRows.push_back({std::move(Figure), std::move(Measured), std::move(Reference),
                   Fmt("%.2f", Ratio), std::move(Target), Met});
}

void PrintTable() {
  std::size_t W[5] = {6, 8, 9, 5, 6};
  for (const auto& R : GRows) {
    W[0] = std::max(W[0], R.Figure.size());
    W[1] = std::max(W[1], R.Measured.size());
    W[2] = std::max(W[2], R.Reference.size());
    W[3] = std::max(W[3], R.Ratio.size());
    W[4] = std::max(W[4], R.Target.size());
  }
  auto Line = [&](const std::string& A, const std::string& B, const std::string& C,
                  const std::string& D, const std::string& E, const std::string& F) {
    std::printf("| %-*s | %*s | %*s | %*s | %-*s | %-4s |\n", int(W[0]), A.c_str(), int(W[1]),
                B.c_str(), int(W[2]), C.c_str(), int(W[3]), D.c_str(), int(W[4]), E.c_str(), F.c_str());
  };
  Line("figure", "measured", "reference", "ratio", "target", "met");
  std::printf("|%s|%s|%s|%s|%s|------|\n", std::string(W[0] + 2, '-').c_str(),
              std::string(W[1] + 2, '-').c_str(), std::string(W[2] + 2, '-').c_str(),
              std::string(W[3] + 2, '-').c_str(), std::string(W[4] + 2, '-').c_str());
  for (const auto& R : GRows) Line(R.Figure, R.Measured, R.Reference, R.Ratio, R.Target, R.Met ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> Args;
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

  std::printf("CPUs used (pinned, in order):");
  for (int C : GCpus) std::printf(" %d", C);
  std::printf("\n\n");
  std::fflush(stdout);

  if (GHandoffOnly) {
    for (int I = 0; I < 10; ++I) FrameworkHandoff(TVNSynchronizeType::stMainThread, 300000, std::chrono::nanoseconds(0));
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
    Row("  (the floor on " + Ns + " threads, for comparison)", Fmt("%.1fM/s", Floors / 1e6),
        Fmt("1 thread %.1fM/s", FloorOne / 1e6), Ratio(Floors, FloorOne), "-", true);
    Row(Ns + " threads, own lock each, holds/s vs N x one", Fmt("%.1fM/s", Locks / 1e6),
        Fmt("1 thread %.1fM/s", LockOne / 1e6), Ratio(Locks, LockOne), ">= 0.9", Ratio(Locks, LockOne) >= 0.9);
  }

  // The main-thread hand-off.
  const std::int64_t Sustained = GQuick ? 100000 : 300000;
  const std::int64_t Paced = GQuick ? 1000 : 4000;
  const std::int64_t FlaggedCount = GQuick ? 10000 : 40000;
  const auto Flat = std::chrono::nanoseconds(0);
  const auto Pace = std::chrono::microseconds(50);
  const THandoff MT = MedianRun([&] { return FrameworkHandoff(TVNSynchronizeType::stMainThread, Sustained, Flat); });
  const THandoff RefQ = MedianRun([&] { return ReferenceHandoff(false, Sustained, Flat); });
  Row("stMainThread sustained, 64 doubles, buffers/s", Fmt("%.0fk/s", MT.Rate / 1e3),
      Fmt("mutex queue %.0fk/s", RefQ.Rate / 1e3), MT.Rate / RefQ.Rate, ">= 1M/s and >= 0.8",
      MT.Rate >= 1e6 && MT.Rate >= 0.8 * RefQ.Rate);
  const THandoff MTP = MedianRun([&] { return FrameworkHandoff(TVNSynchronizeType::stMainThread, Paced, Pace); });
  const THandoff RefP = MedianRun([&] { return ReferenceHandoff(false, Paced, Pace); });
  Row("stMainThread paced 50 us, send -> handler p50", Fmt("%.1f us", MTP.P50),
      Fmt("mutex queue %.1f us", RefP.P50), MTP.P50 / RefP.P50, "<= 8 us", MTP.P50 <= 8);
  Row("stMainThread paced 50 us, send -> handler p99", Fmt("%.1f us", MTP.P99),
      Fmt("mutex queue %.1f us", RefP.P99), MTP.P99 / RefP.P99, "<= 15 us", MTP.P99 <= 15);
  const THandoff FL = MedianRun([&] { return FrameworkHandoff(TVNSynchronizeType::stMainThreadFlagged, FlaggedCount, Flat); });
  const THandoff RefF = MedianRun([&] { return ReferenceHandoff(true, FlaggedCount, Flat); });
  Row("stMainThreadFlagged, buffers/s", Fmt("%.0fk/s", FL.Rate / 1e3),
      Fmt("mutex hand-off %.0fk/s", RefF.Rate / 1e3), FL.Rate / RefF.Rate, ">= 1.1", FL.Rate >= 1.1 * RefF.Rate);
  Row("stMainThreadFlagged, round trip p50", Fmt("%.1f us", FL.P50),
      Fmt("mutex hand-off %.1f us", RefF.P50), FL.P50 / RefF.P50, "<= 14 us", FL.P50 <= 14);
  Row("stMainThreadFlagged, round trip p99", Fmt("%.1f us", FL.P99),
      Fmt("mutex hand-off %.1f us", RefF.P99), FL.P99 / RefF.P99, "-", true);
  auto AllocRow = [](const std::string& Name, double Got, double Ref, double Want) {
    Row(Name, Fmt("%.2f", Got), Fmt("mutex queue %.2f", Ref), Ref > 0 ? Got / Ref : Got, Fmt("%.0f", Want),
        Got <= Want + 0.005);
  };
  AllocRow("allocations per buffer, stMainThread, delivering thread", MT.ProducerAllocs, RefQ.ProducerAllocs, 0);
  AllocRow("allocations per buffer, stMainThread, main thread", MT.MainAllocs, RefQ.MainAllocs, 1);
  AllocRow("allocations per buffer, stMainThreadFlagged, delivering thread", FL.ProducerAllocs, RefF.ProducerAllocs, 0);
  AllocRow("allocations per buffer, stMainThreadFlagged, main thread", FL.MainAllocs, RefF.MainAllocs, 1);

  std::printf("\n");
  PrintTable();
  Done.store(true);
  Idle.join();
  benchmark::Shutdown();
  return 0;
}
