// What the device callback costs and what the loopback measures, against a
// JACK dummy server this program starts itself (48 kHz; 64 and 256 frames per
// period). An output plays two seconds of stereo float noise into an input's
// ports; for each period size it prints
//   - the time in the callback per period (median, p99, max), as a share of
//     the period, for the output and the input;
//   - the allocations (operator new) and locks (pthread_mutex_lock) made on a
//     thread while it runs a device callback (goal 0), counted by the
//     replacements below, which read the flag the callback sets;
//   - the round trip the loopback measures (the server's frame time at which
//     the input captured the first played frame, less the one at which the
//     output played it) against the latency the server reports for the ports,
//     and the most the rings add.
// Run: build/release/bin/AudioDeviceBench (scripts/bench.sh builds release).
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "JackServer.h"
#include "merovin/MVAudioDevice.h"
#include "merovin/internal/MVJackBackend.h"
#include "vcl/Forms.h"

namespace {

std::atomic<std::int64_t> GCallbackNews{0};
std::atomic<std::int64_t> GCallbackLocks{0};
std::atomic<std::int64_t> GAllLocks{0};  // shows the replacement is in use

inline void CountNew() noexcept {
  if (Merovin::Detail::GInDeviceCallback) GCallbackNews.fetch_add(1, std::memory_order_relaxed);
}

using TLockFn = int (*)(pthread_mutex_t*);
TLockFn RealLock() {
  static const TLockFn Fn = reinterpret_cast<TLockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return Fn;
}

}  // namespace

// Every mutex the process locks, counted when a device callback runs on
// this thread (std::mutex locks through here too). Exported, so the shared
// libraries' calls come here as well (the build hides symbols by default).
#define VN_EXPORTED __attribute__((visibility("default")))
extern "C" VN_EXPORTED int pthread_mutex_lock(pthread_mutex_t* M) {
  if (Merovin::Detail::GInDeviceCallback) GCallbackLocks.fetch_add(1, std::memory_order_relaxed);
  GAllLocks.fetch_add(1, std::memory_order_relaxed);
  return RealLock()(M);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
VN_EXPORTED void* operator new(std::size_t Size) {
  CountNew();
  if (void* P = std::malloc(Size == 0 ? 1 : Size)) return P;
  throw std::bad_alloc();
}
VN_EXPORTED void* operator new[](std::size_t Size) { return operator new(Size); }
VN_EXPORTED void* operator new(std::size_t Size, std::align_val_t Align) {
  CountNew();
  const auto A = static_cast<std::size_t>(Align);
  if (void* P = std::aligned_alloc(A, (Size + A - 1) / A * A + (Size == 0 ? A : 0))) return P;
  throw std::bad_alloc();
}
VN_EXPORTED void* operator new[](std::size_t Size, std::align_val_t Align) { return operator new(Size, Align); }
VN_EXPORTED void operator delete(void* P) noexcept { std::free(P); }
VN_EXPORTED void operator delete[](void* P) noexcept { std::free(P); }
VN_EXPORTED void operator delete(void* P, std::size_t) noexcept { std::free(P); }
VN_EXPORTED void operator delete[](void* P, std::size_t) noexcept { std::free(P); }
VN_EXPORTED void operator delete(void* P, std::align_val_t) noexcept { std::free(P); }
VN_EXPORTED void operator delete[](void* P, std::align_val_t) noexcept { std::free(P); }
VN_EXPORTED void operator delete(void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
VN_EXPORTED void operator delete[](void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
#pragma GCC diagnostic pop

namespace {

class TSource : public TMVCommonFilter {
 public:
  using TMVCommonFilter::TMVCommonFilter;
};

// Keeps what reaches it, in one preallocated block.
class TSink : public TMVCommonFilter {
 public:
  explicit TSink(TComponent* AOwner) : TMVCommonFilter(AOwner) { Bytes.reserve(64 << 20); }
  std::vector<Byte> Bytes;

 protected:
  void InternalOperation(TRef<IMVAudioBuffer> In, TRef<IMVAudioBuffer>&, bool, bool& Send) override {
    Bytes.insert(Bytes.end(), In->Data(), In->Data() + In->Size());
    Send = false;
  }
};

void Run(int Period) {
  VNTest::TJackServer Server(48000, Period);
  TOwned<TSource> Source = NewObject<TSource>(nullptr);
  TOwned<TMVAudioOutput> Out = NewObject<TMVAudioOutput>(nullptr);
  TOwned<TMVAudioInput> In = NewObject<TMVAudioInput>(nullptr);
  TOwned<TSink> Sink = NewObject<TSink>(nullptr);
  for (TMVAudioDevice* D : {static_cast<TMVAudioDevice*>(Out.get()), static_cast<TMVAudioDevice*>(In.get())}) {
    D->SetServer(Server.Name());
    D->SetAutoConnect(false);
    D->SetFramesPerPeriod(Period);
  }
  In->SetChannels(2);
  In->SetSampleFormat(TMVSampleFormat::sfFloat32);
  Source->OutputPin.Connect(&Out->InputPin);
  In->OutputPin.Connect(&Sink->InputPin);
  In->Start();

  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
  constexpr std::size_t Frames = 96000;  // two seconds
  std::vector<float> Noise(Frames * 2);
  std::mt19937 Gen(7);
  std::uniform_real_distribution<float> Value(0.01f, 0.9f);
  for (float& V : Noise) V = Value(Gen);
  std::atomic<bool> Connected{false};
  std::thread Producer([&] {
    Source->OutputPin.Notify(MakeRef<TKVStartWaveOperation>(0, 48000.f, &F));
    while (!Connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto* Bytes = reinterpret_cast<const Byte*>(Noise.data());
    for (std::size_t At = 0; At < Frames; At += 1024) {
      const std::size_t N = std::min<std::size_t>(1024, Frames - At);
      Source->OutputPin.SubmitBuffer(MakeRef<TMVAudioBuffer>(F, std::span<const Byte>(Bytes + At * 8, N * 8)));
    }
    Source->OutputPin.Stop();
  });
  while (!Out->DeviceOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<std::string> Outs = Out->PortNames(), Ins = In->PortNames();
  for (std::size_t C = 0; C < Outs.size(); ++C) Server.Connect(Outs[C], Ins[C]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the graph settles
  const Integer Reported = Out->DeviceLatency() + In->DeviceLatency();
  const Integer Rings = Out->BufferLatency() + In->BufferLatency();
  const std::int64_t NewsBefore = GCallbackNews.load(), LocksBefore = GCallbackLocks.load();
  Connected = true;
  Producer.join();
  const TMVCallbackTimes OutTimes = Out->CallbackTimes();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const TMVCallbackTimes InTimes = In->CallbackTimes();
  In->Stop();
  const std::int64_t News = GCallbackNews.load() - NewsBefore, Locks = GCallbackLocks.load() - LocksBefore;

  const auto* Got = reinterpret_cast<const float*>(Sink->Bytes.data());
  const std::size_t Captured = Sink->Bytes.size() / 8;
  std::size_t Offset = 0;
  while (Offset < Captured && Got[2 * Offset] == 0.0f) ++Offset;
  const bool Exact = Offset + Frames <= Captured && std::equal(Noise.begin(), Noise.end(), Got + 2 * Offset);
  const std::int64_t RoundTrip = In->FirstFrameTime() + static_cast<std::int64_t>(Offset) - Out->FirstFrameTime();

  const double PeriodMicros = 1e6 * Period / 48000.0;
  auto Row = [&](const char* Side, const TMVCallbackTimes& T) {
    std::printf("%5d  %-6s %8lld  %7.2f us (%5.2f %%)  %7.2f us (%5.2f %%)  %7.2f us\n", Period, Side,
                static_cast<long long>(T.Periods), T.MedianMicros, 100 * T.MedianMicros / PeriodMicros,
                T.P99Micros, 100 * T.P99Micros / PeriodMicros, T.MaxMicros);
  };
  Row("output", OutTimes);
  Row("input", InTimes);
  std::printf("       in the callbacks: %lld allocations, %lld mutex locks (of %lld in the process); "
              "underruns %lld, overruns %lld\n",
              static_cast<long long>(News), static_cast<long long>(Locks), static_cast<long long>(GAllLocks.load()),
              static_cast<long long>(Out->Underruns()), static_cast<long long>(In->Overruns()));
  std::printf("       loopback round trip %lld frames (%s); the server reports %d for the ports; "
              "the rings add up to %d\n",
              static_cast<long long>(RoundTrip), Exact ? "every sample back unchanged" : "SAMPLES DIFFER",
              static_cast<int>(Reported), static_cast<int>(Rings));
}

}  // namespace

int main() {
  std::printf("period side    periods   callback median        callback p99           max\n");
  for (const int Period : {64, 256}) Run(Period);
  return 0;
}
