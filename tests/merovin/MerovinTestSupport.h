// Test support for the audio framework and the generic audio component: a
// recording neighbour component, closures over lambdas, a recorder of the
// outside calls (kavrin's trace hook) that can make one call throw, waiting
// with deadlines, live counts, and wave files made and read with libsndfile.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVTrace.h"
#include "merovin/MVCommonFilter.h"
#include "vcl/Forms.h"

namespace MerovinTest {

// What an injected fault throws.
struct TInjected : std::runtime_error {
  TInjected() : std::runtime_error("injected fault") {}
};

// The record's fields in record order, as plain values.
inline std::array<std::uint32_t, 7> Fields(const TWaveFormatEx& F) {
  return {F.wFormatTag, F.nChannels, F.nSamplesPerSec, F.nAvgBytesPerSec,
          F.nBlockAlign, F.wBitsPerSample, F.cbSize};
}

inline TRef<IMVAudioBuffer> MakeAudio(std::vector<std::int16_t> Samples, Word Channels = 1) {
  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_PCM, Channels, 100, 16);
  TRef<TMVAudioBuffer> B = MakeRef<TMVAudioBuffer>(F, Samples.size() / Channels);
  std::copy(Samples.begin(), Samples.end(), B->SamplesAs<std::int16_t>().begin());
  return B;
}
inline std::vector<std::int16_t> Int16s(const TRef<IMVAudioBuffer>& B) {
  auto S = B->SamplesAs<const std::int16_t>();
  return {S.begin(), S.end()};
}

// A neighbour in a chain: keeps every buffer and operation that reaches it
// and sends nothing on.
class TRecorder : public TMVCommonFilter {
 public:
  explicit TRecorder(TComponent* AOwner) : TMVCommonFilter(AOwner) {}
  ~TRecorder() override { InputPin.Close(); }

  std::vector<TRef<IMVAudioBuffer>> Buffers() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FBuffers;
  }
  std::vector<std::vector<std::int16_t>> Contents() const {
    std::vector<std::vector<std::int16_t>> R;
    for (const auto& B : Buffers()) R.push_back(Int16s(B));
    return R;
  }
  // Operations that arrived at OutputPin (from downstream) or at InputPin
  // (from upstream); the recorder keeps them alive.
  std::vector<TRef<IKVNotifyOperation>> FromDownstream() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FFromDownstream;
  }
  std::vector<TRef<IKVNotifyOperation>> FromUpstream() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FFromUpstream;
  }
  template <class T>
  int CountFromUpstream() const {
    int N = 0;
    for (const auto& Op : FromUpstream()) N += OperationAs<T>(Op) != nullptr;
    return N;
  }
  // Called in the delivering thread for each buffer, before it is kept.
  std::function<void(const TRef<IMVAudioBuffer>&)> OnBuffer;

 protected:
  void InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>&, bool,
                         bool& SendOutputData) override {
    if (OnBuffer) OnBuffer(InBuffer);
    std::lock_guard<std::mutex> L(FMutex);
    FBuffers.push_back(InBuffer);
    SendOutputData = false;
  }
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override {
    std::lock_guard<std::mutex> L(FMutex);
    (Pin == &InputPin ? FFromUpstream : FFromDownstream).push_back(Operation);
  }

 private:
  mutable std::mutex FMutex;
  std::vector<TRef<IMVAudioBuffer>> FBuffers;
  std::vector<TRef<IKVNotifyOperation>> FFromDownstream;
  std::vector<TRef<IKVNotifyOperation>> FFromUpstream;
};

// Closures over lambdas: the handler object must outlive every call.
template <class E>
class THandler;
template <class... A>
class THandler<TEvent<void(A...)>> {
 public:
  using TEventType = TEvent<void(A...)>;
  THandler() = default;
  explicit THandler(std::function<void(A...)> Body) : FBody(std::move(Body)) {}
  THandler(const THandler&) = delete;
  THandler& operator=(const THandler&) = delete;
  void SetBody(std::function<void(A...)> Body) { FBody = std::move(Body); }
  TEventType Event() { return TEventType::Bind(&Thunk, this); }
  int Calls() const { return FCalls.load(); }
  void ResetCalls() { FCalls = 0; }

 private:
  static void Thunk(void* Self, A... Args) {
    auto* H = static_cast<THandler*>(Self);
    H->FCalls.fetch_add(1);
    if (H->FBody) H->FBody(std::forward<A>(Args)...);
  }
  std::function<void(A...)> FBody;
  std::atomic<int> FCalls{0};
};

// The outside calls the constructing thread makes, through kavrin's trace hook.
struct TCall {
  std::string Name;
  const void* Object;
  const void* Argument;
  int Depth;
};

class TTrace {
 public:
  TTrace() : FOwner(std::this_thread::get_id()) { TEST_SetTraceHook(&Hook, this); }
  ~TTrace() { TEST_SetTraceHook(nullptr, nullptr); }
  TTrace(const TTrace&) = delete;
  TTrace& operator=(const TTrace&) = delete;

  // The Occurrence-th top-level call named Name throws TInjected before it
  // does anything.
  void FailAt(std::string Name, int Occurrence = 1) {
    std::lock_guard<std::mutex> L(FMutex);
    FFailName = std::move(Name);
    FFailLeft = Occurrence;
  }
  // Top-level calls (depth 0), in order.
  std::vector<TCall> Calls() const {
    std::lock_guard<std::mutex> L(FMutex);
    std::vector<TCall> R;
    for (const TCall& C : FCalls)
      if (C.Depth == 0) R.push_back(C);
    return R;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> R;
    for (const TCall& C : Calls()) R.push_back(C.Name);
    return R;
  }

 private:
  static void Hook(void* Context, const TKVTraceRecord& R) {
    auto* Self = static_cast<TTrace*>(Context);
    if (std::this_thread::get_id() != Self->FOwner) return;
    bool Throw = false;
    {
      std::lock_guard<std::mutex> L(Self->FMutex);
      Self->FCalls.push_back({R.Name, R.Object, R.Argument, R.Depth});
      if (R.Depth == 0 && Self->FFailLeft > 0 && Self->FFailName == R.Name)
        Throw = --Self->FFailLeft == 0;
    }
    if (Throw) throw TInjected();
  }

  std::thread::id FOwner;
  mutable std::mutex FMutex;
  std::vector<TCall> FCalls;
  std::string FFailName;
  int FFailLeft = 0;
};

// Polls Done (pumping Application on the main thread) until it holds or
// Seconds pass.
inline bool PollUntil(const std::function<bool()>& Done, double Seconds = 20) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    if (Application->IsMainThread())
      Application->HandleMessageFor(std::chrono::milliseconds(5));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether another thread can take Object's write lock now; a lock left held
// would leave that thread stuck, so a timeout ends the run.
inline bool OtherThreadCanLock(TKVObject& Object) {
  std::atomic<bool> Taken{false};
  std::thread T([&] {
    const TRef<IKVLockGuard> Guard = Object.WriteLock();
    Taken = true;
  });
  if (!PollUntil([&] { return Taken.load(); })) {
    std::fprintf(stderr, "the write lock was left held: another thread cannot take it\n");
    std::abort();
  }
  T.join();
  return true;
}

// Live counts of buffers and operations, to compare before and after.
struct TLiveCounts {
  std::int64_t Buffers = TVNBufferCounter::TEST_LiveCount();
  std::int64_t Operations = TKVNotifyOperation::TEST_LiveCount();
  friend bool operator==(const TLiveCounts&, const TLiveCounts&) = default;
};
inline std::ostream& operator<<(std::ostream& S, const TLiveCounts& C) {
  return S << "{buffers " << C.Buffers << ", operations " << C.Operations << "}";
}

// ---------------------------------------------------------------------------
// Wave files.

inline std::string TempWave(const std::string& Stem) {
  static std::atomic<int> Serial{0};
  return ::testing::TempDir() + "mv_" + Stem + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(Serial.fetch_add(1)) + ".wav";
}

// A deterministic test signal as left-aligned 32-bit integers: every
// channel's own ramp, wrapping through the whole range, so each sample
// differs from its neighbours.
inline std::vector<int> TestSignal(int Frames, int Channels) {
  std::vector<int> S(static_cast<std::size_t>(Frames * Channels));
  for (int F = 0; F < Frames; ++F)
    for (int C = 0; C < Channels; ++C)
      S[static_cast<std::size_t>(F * Channels + C)] =
          static_cast<int>(static_cast<std::uint32_t>(F * 2654435761u + C * 40503u) & 0xFFFFFF00u);
  return S;
}

// Writes Samples (left-aligned ints) as a WAV file of the subtype; for float
// files the ints are scaled into [-1, 1).
inline void WriteWave(const std::string& Path, int Subtype, int Channels, int Rate,
                      const std::vector<int>& Samples, int Major = SF_FORMAT_WAV) {
  SF_INFO Info{};
  Info.channels = Channels;
  Info.samplerate = Rate;
  Info.format = Major | Subtype;
  SNDFILE* F = sf_open(Path.c_str(), SFM_WRITE, &Info);
  ASSERT_NE(F, nullptr) << sf_strerror(nullptr);
  const auto Frames = static_cast<sf_count_t>(Samples.size() / static_cast<std::size_t>(Channels));
  if (Subtype == SF_FORMAT_FLOAT) {
    std::vector<float> V;
    for (int S : Samples) V.push_back(static_cast<float>(S / 2147483648.0));
    EXPECT_EQ(sf_writef_float(F, V.data(), Frames), Frames);
  } else {
    EXPECT_EQ(sf_writef_int(F, Samples.data(), Frames), Frames);
  }
  sf_close(F);
}

struct TWaveContents {
  SF_INFO Info{};
  std::vector<int> Ints;      // as left-aligned ints (integer subtypes)
  std::vector<float> Floats;  // float subtype
};

inline TWaveContents ReadWave(const std::string& Path) {
  TWaveContents R;
  SNDFILE* F = sf_open(Path.c_str(), SFM_READ, &R.Info);
  EXPECT_NE(F, nullptr) << Path << ": " << sf_strerror(nullptr);
  if (F == nullptr) return R;
  const auto N = static_cast<std::size_t>(R.Info.frames * R.Info.channels);
  if ((R.Info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    R.Floats.resize(N);
    sf_readf_float(F, R.Floats.data(), R.Info.frames);
  } else {
    R.Ints.resize(N);
    sf_readf_int(F, R.Ints.data(), R.Info.frames);
  }
  sf_close(F);
  return R;
}

}  // namespace MerovinTest
