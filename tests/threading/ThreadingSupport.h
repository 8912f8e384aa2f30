// Support for the tests of the thread model's edges (teardown, stops and
// re-entry, order, flooding) across the three generic components: one traits
// struct per component with a generator and numbered buffers, a numbered
// source, a chain owned by a form, a watchdog that prints every thread's
// stack when a case hangs, and the scale of the repeated tests per build.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ComponentTestSupport.h"
#include "audio/MVGenericFilter.h"
#include "merovin/MVBuffers.h"
#include "merovin/MVOperations.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

namespace ThreadingTest {

using namespace ComponentTest;

// How many times the repeated tests repeat: the sanitizers run every case,
// fewer times.
#if defined(__SANITIZE_THREAD__)
inline constexpr int GScale = 2;
inline constexpr int GCycles = 200;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int GScale = 2;
inline constexpr int GCycles = 400;
#elif !defined(NDEBUG)
inline constexpr int GScale = 3;
inline constexpr int GCycles = 600;
#else
inline constexpr int GScale = 5;
inline constexpr int GCycles = 3000;
#endif

// Fails the run with every thread's stack when the guarded scope has not
// ended within Limit: a hang shows where each thread waits.
class TWatchdog {
 public:
  TWatchdog(std::string What, std::chrono::seconds Limit = std::chrono::seconds(60))
      : FWhat(std::move(What)), FThread([this, Limit] { Watch(Limit); }) {}
  ~TWatchdog() {
    {
      std::lock_guard L(FLock);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

 private:
  void Watch(std::chrono::seconds Limit) {
    std::unique_lock L(FLock);
    if (FChanged.wait_for(L, Limit, [this] { return FDone; })) return;
    std::fprintf(stderr, "watchdog: %s did not finish within %lld s; every thread's stack:\n",
                 FWhat.c_str(), static_cast<long long>(Limit.count()));
    std::fflush(stderr);
    // gdb, a child of this process, may attach to it.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string Command = "gdb -p " + std::to_string(::getpid()) +
                                " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 1>&2";
    if (std::system(Command.c_str()) != 0)
      std::fprintf(stderr, "watchdog: gdb could not print the stacks\n");
    std::abort();
  }

  std::string FWhat;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  std::thread FThread;
};

// A source of numbered buffers (buffer I carries I), from a stream thread of
// its own, as the framework's generators stream; Count 0 is endless.
template <class Kind>
class TNumberedSource : public TVNStreamSource {
 public:
  explicit TNumberedSource(TComponent* AOwner, std::int64_t Count = 0)
      : TVNStreamSource(AOwner), FCount(Count) {}
  ~TNumberedSource() override { StopStream(); }

 protected:
  TRef<IKVNotifyOperation> MakeStartOperation() override { return Kind::StartOperation(); }
  std::int64_t StreamLimit() const noexcept override { return FCount; }
  bool SendBuffer(std::int64_t Index) override {
    OutputPin.SubmitBuffer(Kind::Make(static_cast<int>(Index)));
    return true;
  }

 private:
  std::int64_t FCount;
};

struct TRealKind {
  using TComp = TVNGenericReal;
  using TNotify = TVNProcessRealNotify;
  using IBuffer = IVNRealBuffer;
  static constexpr const char* Name = "Real";
  static TVNStreamSource* NewGenerator(TComponent* Owner) {
    auto* G = new TVNSineGenerator(Owner);
    G->SetBufferSize(16);
    return G;
  }
  static TRef<IKVNotifyOperation> StartOperation() {
    return MakeRef<TKVStartSampleRateOperation>(1, 1000.0);
  }
  static TRef<IVNDataBuffer> Make(int N) {
    const double V = N;
    return MakeRef<TVNRealBuffer>(std::span<const double>(&V, 1));
  }
  static int Number(IVNDataBuffer* B) {
    auto* R = dynamic_cast<IVNRealBuffer*>(B);
    return R != nullptr && R->Size() > 0 ? static_cast<int>(R->Data()[0]) : -1;
  }
};

struct TBlockKind {
  using TComp = TVNGenericFilter;
  using TNotify = TVNProcessBlockNotify;
  using IBuffer = IVNBlockBuffer;
  static constexpr const char* Name = "Block";
  static TVNStreamSource* NewGenerator(TComponent* Owner) {
    auto* G = new TVNBlockGenerator(Owner);
    G->SetBlockSize(16);
    return G;
  }
  static TRef<IKVNotifyOperation> StartOperation() {
    return MakeRef<TKVStartSampleRateOperation>(1, 0.0);
  }
  // Two bytes, low first: numbers up to 65535.
  static TRef<IVNDataBuffer> Make(int N) {
    const Byte B[2] = {static_cast<Byte>(N & 0xFF), static_cast<Byte>((N >> 8) & 0xFF)};
    return MakeRef<TVNBlockBuffer>(std::span<const Byte>(B, 2));
  }
  static int Number(IVNDataBuffer* B) {
    auto* K = dynamic_cast<IVNBlockBuffer*>(B);
    return K != nullptr && K->Size() >= 2 ? K->Data()[0] | (K->Data()[1] << 8) : -1;
  }
};

struct TAudioKind {
  using TComp = TMVGenericFilter;
  using TNotify = TMVProcessAudioNotify;
  using IBuffer = IMVAudioBuffer;
  static constexpr const char* Name = "Audio";
  static TVNStreamSource* NewGenerator(TComponent* Owner) {
    return new TNumberedSource<TAudioKind>(Owner);
  }
  static const TWaveFormatEx& Format() {
    static const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_PCM, 1, 8000, 32);
    return F;
  }
  static TRef<IKVNotifyOperation> StartOperation() {
    return MakeRef<TKVStartWaveOperation>(1, 8000.0f, &Format());
  }
  // One 32-bit frame.
  static TRef<IVNDataBuffer> Make(int N) {
    TRef<TMVAudioBuffer> B = MakeRef<TMVAudioBuffer>(Format(), 1);
    B->SamplesAs<std::int32_t>()[0] = N;
    return B;
  }
  static int Number(IVNDataBuffer* B) {
    auto* A = dynamic_cast<IMVAudioBuffer*>(B);
    return A != nullptr && A->Size() >= 4 ? A->SamplesAs<const std::int32_t>()[0] : -1;
  }
};

using TKinds = ::testing::Types<TRealKind, TBlockKind, TAudioKind>;
struct TKindNames {
  template <class T>
  static std::string GetName(int) {
    return T::Name;
  }
};

// Generator -> component -> collecting sink, all owned by a form.
template <class Kind>
struct TChain {
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  TVNStreamSource* Gen;
  typename Kind::TComp* Comp;
  TVNCollectingSink* Sink;

  // Numbered: the source is a TNumberedSource of that many buffers (0:
  // endless); otherwise the kind's generator, endless.
  TChain(THandler<typename Kind::TNotify>& Handler, TVNSynchronizeType Mode,
         std::int64_t Numbered = -1)
      : Gen(Numbered >= 0 ? new TNumberedSource<Kind>(Form.get(), Numbered)
                          : Kind::NewGenerator(Form.get())),
        Comp(new typename Kind::TComp(Form.get())),
        Sink(new TVNCollectingSink(Form.get())) {
    Form->SetNameValue("Form1");
    Gen->SetNameValue("Gen");
    Comp->SetNameValue("Comp");
    Sink->SetNameValue("Sink");
    Comp->SetSynchronizeType(Mode);
    Comp->SetOnProcessData(Handler.Event());
    Gen->OutputPin.Connect(&Comp->InputPin);
    Comp->OutputPin.Connect(&Sink->InputPin);
  }
  // Waits, without running the main loop, until a buffer waits in the
  // component's queue: in stMainThreadFlagged its producer then waits too.
  bool WaitForQueued() const {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Comp->BufferQueue()->Count() == 0) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

// Runs the main loop until nothing waits for it (a few quiet rounds).
inline void Settle() {
  for (int Quiet = 0; Quiet < 3;) {
    Quiet = Application->ProcessMessages() ? 0 : Quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ThreadingTest
