// A stream restarted from the notice its own stop posted to the main thread:
// the notice may run while the old stream thread is still sending that stop,
// and the next start must still begin a new stream, in every mode, whether it
// comes as Start() or as a start operation sent upstream.
#include <algorithm>
#include <atomic>
#include <string_view>

#include "ThreadingSupport.h"

namespace ThreadingTest {
namespace {

using TST = TVNSynchronizeType;

enum class TRestart { Start, SendStartCommand };
enum class TEnd { Natural, StopFromLoop };

struct TRestartCase {
  TST Mode;
  TRestart Restart;
  TEnd End;
};

std::string CaseName(const ::testing::TestParamInfo<struct TRestartCase>& Info);
void PrintTo(const TRestartCase& C, std::ostream* Out);

// A sine generator feeding one generic component feeding a counting sink.
struct TSineChain {
  TSineChain(Integer BufferCount, TST Mode) {
    Gen->SetBufferSize(16);
    Gen->SetBufferCount(BufferCount);
    Comp->SetSynchronizeType(Mode);
    Gen->OutputPin.Connect(&Comp->InputPin);
    Comp->OutputPin.Connect(&Sink->InputPin);
  }
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  TVNSineGenerator* Gen = new TVNSineGenerator(Form.get());
  TVNGenericReal* Comp = new TVNGenericReal(Form.get());
  TVNCountingSink* Sink = new TVNCountingSink(Form.get());
};

class RestartTest : public ::testing::TestWithParam<TRestartCase> {};

TEST_P(RestartTest, NextStreamStartsFromTheStopNotice) {
  const TRestartCase C = GetParam();
  const int Runs = GCycles / 4;
  constexpr Integer PerRun = 3;
  const TWatchdog Watchdog("restart from the stop notice");
  TSineChain Chain(C.End == TEnd::Natural ? PerRun : 0, C.Mode);
  auto* const Gen = Chain.Gen;
  auto* const Comp = Chain.Comp;
  auto* const Sink = Chain.Sink;
  THandler<TVNProcessRealNotify> Process;
  Comp->SetOnProcessData(Process.Event());

  // Main thread only.
  int Stops = 0;
  bool Checking = false;  // a restart was asked for and its start has not reached the sink
  std::int64_t StartsBefore = 0;
  std::int64_t BuffersAtStart = 0;
  bool StopAsked = false;
  bool Lost = false;
  auto Restart = [&] {
    ++Stops;
    if (Stops >= Runs) return;
    StartsBefore = Sink->Starts();
    BuffersAtStart = Sink->Buffers();
    StopAsked = false;
    Checking = true;
    if (C.Restart == TRestart::Start)
      Gen->Start();
    else
      Comp->SendStartCommand(16, 1000.0);
  };
  THandler<TNotifyEvent> OnStop([&](TObject*) { Application->Post(Restart); });
  Comp->OnStop = OnStop.Event();

  BuffersAtStart = 0;
  Checking = true;
  Gen->Start();
  while (Stops < Runs && !Lost) {
    Application->HandleMessageFor(std::chrono::milliseconds(1));
    if (Checking) {
      // Active first: a stream that ended had sent its start before.
      const bool Active = Gen->Active();
      if (Sink->Starts() > StartsBefore)
        Checking = false;
      else if (!Active)
        Lost = true;
    }
    if (C.End == TEnd::StopFromLoop && !Checking && !StopAsked && Sink->Buffers() > BuffersAtStart) {
      StopAsked = true;
      Application->Post([&] { Gen->Stop(); });
    }
  }
  EXPECT_FALSE(Lost) << "the start after stop " << Stops << " began no stream";
  Gen->Stop();
  Comp->OnStop = nullptr;  // the notices refer to this frame
  Settle();
  if (Lost) return;
  EXPECT_EQ(Sink->Starts(), Runs);
  EXPECT_EQ(Sink->Stops(), Runs);
  if (C.End == TEnd::Natural) {
    EXPECT_EQ(Sink->Buffers(), Runs * PerRun);
  }
}

std::string CaseName(const ::testing::TestParamInfo<TRestartCase>& Info) {
  const TRestartCase& C = Info.param;
  const char* Mode = C.Mode == TST::stNone ? "None" : C.Mode == TST::stMainThread ? "Main" : "Flagged";
  return std::string(Mode) + (C.Restart == TRestart::Start ? "_Start" : "_StartCommand") +
         (C.End == TEnd::Natural ? "_NaturalEnd" : "_StopFromLoop");
}

void PrintTo(const TRestartCase& C, std::ostream* Out) { *Out << CaseName({C, 0}); }

std::vector<TRestartCase> Cases() {
  std::vector<TRestartCase> R;
  for (TST M : {TST::stNone, TST::stMainThread, TST::stMainThreadFlagged})
    for (TRestart S : {TRestart::Start, TRestart::SendStartCommand})
      for (TEnd E : {TEnd::Natural, TEnd::StopFromLoop}) R.push_back({M, S, E});
  return R;
}

INSTANTIATE_TEST_SUITE_P(Modes, RestartTest, ::testing::ValuesIn(Cases()), CaseName);

// What an OnStop running in the stream thread itself (stNone) does, and how
// many streams follow the first.
struct TInsideCase {
  const char* Name;
  std::vector<const char*> Calls;  // "Start", "StartCommand", "Stop", in order
  bool Restarts;                   // whether each stop is followed by the next stream
};

class RestartFromStreamThreadTest : public ::testing::TestWithParam<TInsideCase> {};

TEST_P(RestartFromStreamThreadTest, TheNextStreamBeginsOnceTheThreadHasFinished) {
  const TInsideCase& C = GetParam();
  const int Runs = std::max(3, GCycles / 40);
  constexpr Integer PerRun = 3;
  const TWatchdog Watchdog("restart from inside the stream thread");
  TSineChain Chain(PerRun, TST::stNone);
  auto* const Gen = Chain.Gen;
  auto* const Comp = Chain.Comp;
  auto* const Sink = Chain.Sink;
  std::atomic<int> Stops{0};
  std::atomic<bool> OffMain{true};
  THandler<TNotifyEvent> OnStop([&](TObject*) {
    if (Application->IsMainThread()) OffMain = false;
    if (Stops.fetch_add(1) + 1 >= Runs) return;
    for (const char* Call : C.Calls) {
      if (std::string_view(Call) == "Start")
        Gen->Start();
      else if (std::string_view(Call) == "StartCommand")
        Comp->SendStartCommand(16, 1000.0);
      else
        Gen->Stop();
    }
  });
  Comp->OnStop = OnStop.Event();

  Gen->Start();
  const int Expected = C.Restarts ? Runs : 1;
  Application->WaitUntil([&] { return Stops.load() >= Expected && !Gen->Active(); });
  // Whatever was still to come has had its chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Application->WaitUntil([&] { return !Gen->Active(); });
  EXPECT_TRUE(OffMain.load());
  EXPECT_EQ(Sink->Starts(), Expected);
  EXPECT_EQ(Sink->Stops(), Expected);
  EXPECT_EQ(Sink->Buffers(), Expected * PerRun);
  EXPECT_EQ(Gen->LastError(), "");
  Comp->OnStop = nullptr;
}

// Freed while the stream that asked for a restart is still ending, or just
// after its restarter began the next one: nothing hangs, and every thread has
// ended once the components are gone.
TEST(RestartFromStreamThreadFreeTest, FreeingWhileARestartIsAskedForEndsEveryThread) {
  const TWatchdog Watchdog("freeing with a restart asked for");
  for (int I = 0; I < GCycles / 10; ++I) {
    auto Chain = std::make_unique<TSineChain>(2, TST::stNone);
    auto* const Gen = Chain->Gen;
    std::atomic<bool> Asked{false};
    THandler<TNotifyEvent> OnStop([&](TObject*) {
      Gen->Start();
      Asked = true;
    });
    Chain->Comp->OnStop = OnStop.Event();
    Gen->Start();
    while (!Asked.load()) std::this_thread::yield();
    Chain.reset();
  }
}

// Start and Stop called at the same moment from two threads on an endless
// stream: whichever takes the source first, the Stop ends what runs when it
// returns, so it never waits for a stream that nobody has asked to stop.
TEST(StartAgainstStopTest, AStopNeverWaitsForTheStreamAConcurrentStartBegan) {
  const TWatchdog Watchdog("Start against Stop");
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  auto* Gen = new TVNSineGenerator(Form.get());
  auto* Sink = new TVNCountingSink(Form.get());
  Gen->SetBufferSize(16);
  Gen->SetBufferCount(0);
  Gen->OutputPin.Connect(&Sink->InputPin);
  for (int I = 0; I < GCycles; ++I) {
    std::atomic<int> Ready{0};
    const auto Together = [&Ready] {
      Ready.fetch_add(1);
      while (Ready.load() < 2) std::this_thread::yield();
    };
    std::thread Starter([&] {
      Together();
      Gen->Start();
    });
    std::thread Stopper([&] {
      Together();
      Gen->Stop();
    });
    Starter.join();
    Stopper.join();
    Gen->Stop();
    ASSERT_FALSE(Gen->Active());
  }
}

const TInsideCase InsideCases[] = {
    {"Start", {"Start"}, true},
    {"StartCommand", {"StartCommand"}, true},
    {"StartTwice", {"Start", "Start"}, true},
    {"StopThenStart", {"Stop", "Start"}, true},
    {"StartThenStop", {"Start", "Stop"}, false},
};

INSTANTIATE_TEST_SUITE_P(Calls, RestartFromStreamThreadTest, ::testing::ValuesIn(InsideCases),
                         [](const ::testing::TestParamInfo<TInsideCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace ThreadingTest
