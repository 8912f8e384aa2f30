// Pins: connections, delivery of data and operations, rewiring during a
// stream, closing while another thread delivers, and operation lifetimes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVOperations.h"
#include "kavrin/KVPin.h"
#include "kavrin/KVTrace.h"

namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& Pred) {
  const auto Deadline = std::chrono::steady_clock::now() + 20s;
  while (!Pred()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A source pin whose DeliverData the tests may call.
class TTestSource : public TKVPin {
 public:
  TTestSource(TComponent* Owner, IKVPinHandler* Handler, const char* Name = "Out")
      : TKVPin(Owner, Handler, TKVPinKind::pkSource, Name) {}
  using TKVPin::DeliverData;
};

// A payload the tests send as data.
class TPayload : public TInterfaceImpl<IInterface> {};

// Records what reaches its pins; OnData and OnNotify, when set, run inside
// the delivery.
class TRecorder final : public IKVPinHandler {
 public:
  virtual ~TRecorder() = default;
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override {
    if (Keep) {
      std::lock_guard Lock(FMutex);
      Notified.push_back({Pin, Operation->GetInstance()});
    }
    if (OnNotify) OnNotify(Pin);
  }
  void PinData(TKVPin* Pin, IInterface* Data) override {
    if (Keep) {
      std::lock_guard Lock(FMutex);
      Received.push_back({Pin, Data});
    }
    DataCount.fetch_add(1);
    if (OnData) OnData(Pin);
  }
  std::vector<std::pair<TKVPin*, const void*>> NotifiedSnapshot() {
    std::lock_guard Lock(FMutex);
    return Notified;
  }
  std::vector<std::pair<TKVPin*, const void*>> ReceivedSnapshot() {
    std::lock_guard Lock(FMutex);
    return Received;
  }

  std::function<void(TKVPin*)> OnData;
  std::function<void(TKVPin*)> OnNotify;
  std::atomic<long> DataCount{0};
  bool Keep = true;  // streaming tests count only

 private:
  std::mutex FMutex;
  std::vector<std::pair<TKVPin*, const void*>> Notified;
  std::vector<std::pair<TKVPin*, const void*>> Received;
};

class KVPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Up.SetNameValue("Up");
    Down.SetNameValue("Down");
    LiveBefore = TKVNotifyOperation::TEST_LiveCount();
  }
  // Every operation a test made is gone once its references are.
  void TearDown() override { EXPECT_EQ(TKVNotifyOperation::TEST_LiveCount(), LiveBefore); }

  TComponent Up{nullptr};
  TComponent Down{nullptr};
  TRecorder UpHandler, DownHandler;
  std::int64_t LiveBefore = 0;
};

TEST_F(KVPinTest, OneSourceFeedsEverySinkInTheCallingThread) {
  TTestSource Out(&Up, &UpHandler);
  TKVPin In1(&Down, &DownHandler, TKVPinKind::pkSink, "In1");
  TKVPin In2(&Down, &DownHandler, TKVPinKind::pkSink, "In2");
  TKVPin In3(&Down, &DownHandler, TKVPinKind::pkSink, "In3");
  EXPECT_FALSE(Out.IsConnected());
  Out.Connect(&In1);
  In2.Connect(&Out);  // either side may connect
  Out.Connect(&In3);
  Out.Connect(&In3);  // again: no second connection
  EXPECT_TRUE(Out.IsConnected());
  EXPECT_TRUE(In2.IsConnected());
  EXPECT_EQ(Out.Connections(), (std::vector<TKVPin*>{&In1, &In2, &In3}));
  EXPECT_EQ(In3.SourcePin(), &Out);
  EXPECT_EQ(Out.SourcePin(), nullptr);

  auto Data = MakeRef<TPayload>();
  Out.DeliverData(Data.Get());
  const IInterface* Sent = Data.Get();
  const std::vector<std::pair<TKVPin*, const void*>> Expected = {
      {&In1, Sent}, {&In2, Sent}, {&In3, Sent}};
  EXPECT_EQ(DownHandler.ReceivedSnapshot(), Expected);
  EXPECT_EQ(Data->RefCount(), 1);  // delivery keeps no reference

  In2.Disconnect(&Out);
  EXPECT_EQ(Out.Connections(), (std::vector<TKVPin*>{&In1, &In3}));
  EXPECT_FALSE(In2.IsConnected());
  Out.DisconnectAll();
  EXPECT_FALSE(In1.IsConnected());
  EXPECT_FALSE(Out.IsConnected());
}

// Tests that connecting a sink to a second source moves it.
TEST_F(KVPinTest, ASinkHasOneSource) {
  TTestSource A(&Up, &UpHandler, "A");
  TTestSource B(&Up, &UpHandler, "B");
  TKVPin In(&Down, &DownHandler, TKVPinKind::pkSink, "In");
  In.Connect(&A);
  B.Connect(&In);
  EXPECT_EQ(In.SourcePin(), &B);
  EXPECT_FALSE(A.IsConnected());
  EXPECT_EQ(In.Connections(), std::vector<TKVPin*>{&B});
  auto Data = MakeRef<TPayload>();
  A.DeliverData(Data.Get());
  EXPECT_TRUE(DownHandler.ReceivedSnapshot().empty());
}

TEST_F(KVPinTest, NotifyTravelsBothWaysToThePeersHandlers) {
  TTestSource Out(&Up, &UpHandler);
  TKVPin In1(&Down, &DownHandler, TKVPinKind::pkSink, "In1");
  TKVPin In2(&Down, &DownHandler, TKVPinKind::pkSink, "In2");
  Out.Connect(&In1);
  Out.Connect(&In2);

  TRef<IKVNotifyOperation> Stop = MakeRef<TKVStopOperation>();
  Out.Notify(Stop);
  EXPECT_EQ(DownHandler.NotifiedSnapshot(),
            (std::vector<std::pair<TKVPin*, const void*>>{{&In1, Stop->GetInstance()},
                                                          {&In2, Stop->GetInstance()}}));
  EXPECT_TRUE(UpHandler.NotifiedSnapshot().empty());

  In2.Notify(MakeRef<TKVMasterPumpOperation>());
  ASSERT_EQ(UpHandler.NotifiedSnapshot().size(), 1u);
  EXPECT_EQ(UpHandler.NotifiedSnapshot()[0].first, &Out);
  EXPECT_EQ(DownHandler.NotifiedSnapshot().size(), 2u);
  EXPECT_TRUE(OperationAs<TKVStopOperation>(Stop) != nullptr);
  EXPECT_EQ(OperationAs<TKVMasterPumpOperation>(Stop), nullptr);
  EXPECT_THROW(Out.Notify(nullptr), EInvalidOperation);
}

struct TBadConnect {
  const char* Name;
  TKVPinKind First, Second;
  bool CloseSecond;
  const char* MessagePart;
};

class KVPinBadConnect : public KVPinTest, public ::testing::WithParamInterface<TBadConnect> {};

TEST_P(KVPinBadConnect, IsRejectedNamingThePins) {
  const TBadConnect& C = GetParam();
  TKVPin A(&Up, &UpHandler, C.First, "PinA");
  TKVPin B(&Down, &DownHandler, C.Second, "PinB");
  if (C.CloseSecond) B.Close();
  try {
    A.Connect(&B);
    FAIL() << "no error";
  } catch (const EKVPinError& E) {
    const std::string M = E.what();
    EXPECT_NE(M.find(C.MessagePart), std::string::npos) << M;
    EXPECT_NE(M.find("Down.PinB"), std::string::npos) << M;
  }
  EXPECT_FALSE(A.IsConnected());
  EXPECT_FALSE(B.IsConnected());
}

const TBadConnect BadConnects[] = {
    {"TwoSinks", TKVPinKind::pkSink, TKVPinKind::pkSink, false, "Up.PinA"},
    {"TwoSources", TKVPinKind::pkSource, TKVPinKind::pkSource, false, "both are source"},
    {"ClosedPin", TKVPinKind::pkSource, TKVPinKind::pkSink, true, "closed"},
};
INSTANTIATE_TEST_SUITE_P(Cases, KVPinBadConnect, ::testing::ValuesIn(BadConnects),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(KVPinTest, NullPeerIsRejected) {
  TKVPin In(&Down, &DownHandler, TKVPinKind::pkSink, "In");
  EXPECT_THROW(In.Connect(nullptr), EKVPinError);
}

TEST_F(KVPinTest, NotifyAndIsConnectedAreTracedAndNestCallsOfTheHandler) {
  struct TSeen {
    std::string Name;
    const void* Object;
    const void* Argument;
    int Depth;
  };
  std::vector<TSeen> Seen;
  TTestSource Out(&Up, &UpHandler);
  TKVPin In(&Down, &DownHandler, TKVPinKind::pkSink, "In");
  Out.Connect(&In);
  DownHandler.OnNotify = [](TKVPin* Pin) { Pin->IsConnected(); };
  TEST_SetTraceHook([](void* Ctx, const TKVTraceRecord& R) {
    static_cast<std::vector<TSeen>*>(Ctx)->push_back({R.Name, R.Object, R.Argument, R.Depth});
  }, &Seen);
  TRef<IKVNotifyOperation> Stop = MakeRef<TKVStopOperation>();
  Out.Notify(Stop);
  TEST_SetTraceHook(nullptr, nullptr);
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].Name, "TKVStopOperation.Create");
  EXPECT_EQ(Seen[0].Object, Stop->GetInstance());
  EXPECT_EQ(Seen[1].Name, "Notify");
  EXPECT_EQ(Seen[1].Object, &Out);
  EXPECT_EQ(Seen[1].Argument, Stop->GetInstance());
  EXPECT_EQ(Seen[1].Depth, 0);
  EXPECT_EQ(Seen[2].Name, "IsConnected");
  EXPECT_EQ(Seen[2].Object, &In);
  EXPECT_EQ(Seen[2].Depth, 1);
}

// Tests that a hook throwing in an operation's constructor leaves no operation alive.
TEST_F(KVPinTest, ThrowingCreateHookLeavesNoOperation) {
  TEST_SetTraceHook([](void*, const TKVTraceRecord&) { throw std::runtime_error("injected"); },
                    nullptr);
  EXPECT_THROW(MakeRef<TKVStopOperation>(), std::runtime_error);
  EXPECT_THROW(MakeRef<TKVMasterPumpOperation>(), std::runtime_error);
  TEST_SetTraceHook(nullptr, nullptr);
}

// Tests that what a handler raises reaches the deliverer and leaves the
// pin's port, so closing it afterwards does not wait forever.
TEST_F(KVPinTest, HandlerErrorsPassThroughAndLeaveNothingEntered) {
  TTestSource Out(&Up, &UpHandler);
  TKVPin In1(&Down, &DownHandler, TKVPinKind::pkSink, "In1");
  TKVPin In2(&Down, &DownHandler, TKVPinKind::pkSink, "In2");
  Out.Connect(&In1);
  Out.Connect(&In2);
  DownHandler.OnData = [](TKVPin*) { throw std::runtime_error("handler failed"); };
  auto Data = MakeRef<TPayload>();
  EXPECT_THROW(Out.DeliverData(Data.Get()), std::runtime_error);
  EXPECT_EQ(DownHandler.DataCount.load(), 1);  // the pins after it got nothing
  std::thread Closer([&] { In1.Close(); });  // another thread: it would wait for a stuck entry
  Closer.join();
  EXPECT_TRUE(In1.Closed());
  EXPECT_EQ(Out.Connections(), std::vector<TKVPin*>{&In2});
}

// Tests that rewiring from several threads while other threads stream data
// and operations is safe, that a sink closed meanwhile ends up connected to
// nothing and gets nothing, and that both sides of every pair agree afterwards.
TEST_F(KVPinTest, RewiringDuringAStreamEndsConsistent) {
  TTestSource A(&Up, &UpHandler, "A");
  TTestSource B(&Up, &UpHandler, "B");
  TKVPin In1(&Down, &DownHandler, TKVPinKind::pkSink, "In1");
  TKVPin In2(&Down, &DownHandler, TKVPinKind::pkSink, "In2");
  TKVPin In3(&Down, &DownHandler, TKVPinKind::pkSink, "In3");
  TTestSource* Sources[] = {&A, &B};
  TKVPin* Sinks[] = {&In1, &In2, &In3};
  UpHandler.Keep = DownHandler.Keep = false;
  std::atomic<bool> In3Closed{false};
  std::atomic<int> Late{0};
  DownHandler.OnData = [&](TKVPin* Pin) {
    if (Pin == &In3 && In3Closed.load()) Late.fetch_add(1);
  };
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Pool;
  for (TTestSource* S : Sources) {
    Pool.emplace_back([S, &Stop] {
      auto Data = MakeRef<TPayload>();
      while (!Stop.load()) {
        S->DeliverData(Data.Get());
        S->Notify(MakeRef<TKVStopOperation>());
      }
    });
  }
  // Upstream operations from the sinks too.
  Pool.emplace_back([&] {
    while (!Stop.load())
      for (TKVPin* K : Sinks) K->Notify(MakeRef<TKVMasterPumpOperation>());
  });
  std::atomic<int> Rounds{0};
  std::vector<std::thread> Wirers;
  for (int W = 0; W < 3; ++W) {
    Wirers.emplace_back([&, W] {
      std::mt19937 Rng(7 + W);
      for (int I = 0; I < 1500; ++I, Rounds.fetch_add(1)) {
        TKVPin* K = Sinks[Rng() % 3];
        TTestSource* S = Sources[Rng() % 2];
        try {
          switch (Rng() % 4) {
            case 0: S->Connect(K); break;
            case 1: K->Connect(S); break;
            case 2: S->Disconnect(K); break;
            default: (Rng() % 2 ? static_cast<TKVPin*>(S) : K)->DisconnectAll(); break;
          }
        } catch (const EKVPinError&) {
          EXPECT_TRUE(K->Closed());  // the only error here: connecting the closed sink
        }
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return Rounds.load() > 1500; }));
  In3.Close();
  In3Closed.store(true);
  for (auto& T : Wirers) T.join();
  Stop.store(true);
  for (auto& T : Pool) T.join();

  EXPECT_EQ(Late.load(), 0);
  EXPECT_FALSE(In3.IsConnected());
  for (TKVPin* K : Sinks) {
    for (TTestSource* S : Sources) {
      const auto C = S->Connections();
      EXPECT_EQ(std::count(C.begin(), C.end(), K), K->SourcePin() == S ? 1 : 0)
          << K->PinName() << " / " << S->PinName();
    }
  }
  // Data still flows, once, along a fresh connection.
  A.DisconnectAll();
  B.DisconnectAll();
  A.Connect(&In1);
  const long Before = DownHandler.DataCount.load();
  auto Data = MakeRef<TPayload>();
  A.DeliverData(Data.Get());
  EXPECT_EQ(DownHandler.DataCount.load(), Before + 1);
}

// Tests that a delivery goes on over the connections it started with when a
// handler rewires the source inside it (the replaced list stays alive for it),
// and that the next delivery follows the new wiring.
TEST_F(KVPinTest, RewiringFromInsideADeliveryLeavesItsListIntact) {
  TTestSource Out(&Up, &UpHandler);
  TKVPin K1(&Down, &DownHandler, TKVPinKind::pkSink, "K1");
  TKVPin K2(&Down, &DownHandler, TKVPinKind::pkSink, "K2");
  TKVPin K3(&Down, &DownHandler, TKVPinKind::pkSink, "K3");
  TKVPin K4(&Down, &DownHandler, TKVPinKind::pkSink, "K4");
  for (TKVPin* K : {&K1, &K2, &K3}) Out.Connect(K);
  int Rewired = 0;
  DownHandler.OnData = [&](TKVPin* Pin) {
    if (Pin != &K1 || Rewired++ > 0) return;
    // Twice: the first replaced list is retired behind the second.
    Out.Disconnect(&K1);
    Out.DisconnectAll();
    Out.Connect(&K4);
  };
  auto Data = MakeRef<TPayload>();
  Out.DeliverData(Data.Get());
  Out.DeliverData(Data.Get());
  const auto R = DownHandler.ReceivedSnapshot();
  ASSERT_EQ(R.size(), 4u);
  EXPECT_EQ(R[0].first, &K1);
  EXPECT_EQ(R[1].first, &K2);
  EXPECT_EQ(R[2].first, &K3);
  EXPECT_EQ(R[3].first, &K4);
}

// Tests that deliveries from one source on several threads at once, while
// another thread rewires it, reach only live connections and never read a
// list after it is gone (the sanitizers watch the retired lists).
TEST_F(KVPinTest, OverlappingDeliveriesFromOneSourceSurviveRewiring) {
  TTestSource Out(&Up, &UpHandler);
  TKVPin K1(&Down, &DownHandler, TKVPinKind::pkSink, "K1");
  TKVPin K2(&Down, &DownHandler, TKVPinKind::pkSink, "K2");
  UpHandler.Keep = DownHandler.Keep = false;
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Pool;
  for (int T = 0; T < 3; ++T) {
    Pool.emplace_back([&] {
      auto Data = MakeRef<TPayload>();
      while (!Stop.load()) Out.DeliverData(Data.Get());
    });
  }
  std::mt19937 Rng(11);
  for (int I = 0; I < 3000; ++I) {
    TKVPin* K = Rng() % 2 ? &K1 : &K2;
    if (Rng() % 2)
      Out.Connect(K);
    else
      Out.Disconnect(K);
  }
  Stop.store(true);
  for (auto& T : Pool) T.join();
  Out.DisconnectAll();
  Out.Connect(&K2);
  const long Before = DownHandler.DataCount.load();
  auto Data = MakeRef<TPayload>();
  Out.DeliverData(Data.Get());
  EXPECT_EQ(DownHandler.DataCount.load(), Before + 1);
}

// Tests that once Close returns nothing arrives at the pin, while another
// thread keeps delivering, and that Close waits for a delivery in progress.
TEST_F(KVPinTest, CloseWaitsForDeliveriesAndStopsThem) {
  TTestSource Out(&Up, &UpHandler);
  TKVPin Other(&Down, &DownHandler, TKVPinKind::pkSink, "Other");
  auto In = std::make_unique<TKVPin>(&Down, &DownHandler, TKVPinKind::pkSink, "In");
  Out.Connect(In.get());
  Out.Connect(&Other);
  DownHandler.Keep = false;
  std::atomic<bool> Closed{false};
  std::atomic<bool> Release{false};
  std::atomic<bool> InHandler{false};
  std::atomic<bool> LeftHandler{false};
  std::atomic<int> Late{0};
  TKVPin* InPin = In.get();
  DownHandler.OnData = [&](TKVPin* Pin) {
    if (Pin != InPin) return;
    if (Closed.load()) Late.fetch_add(1);
    if (!InHandler.exchange(true)) {
      while (!Release.load()) std::this_thread::yield();  // the first delivery lingers
      LeftHandler.store(true);
    }
  };
  std::atomic<bool> StopStream{false};
  std::thread Streamer([&] {
    auto Data = MakeRef<TPayload>();
    while (!StopStream.load()) Out.DeliverData(Data.Get());
  });
  ASSERT_TRUE(Eventually([&] { return InHandler.load(); }));
  std::atomic<bool> CloseReturned{false};
  std::thread Closer([&] {
    In->Close();
    CloseReturned.store(true);
    EXPECT_TRUE(LeftHandler.load());  // the lingering delivery was waited for
    Closed.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return In->Closed() && !In->IsConnected(); }));
  // Close has disconnected and must now be waiting; give a Close that does
  // not wait ample time to return (a correct one never does here).
  const auto Grace = std::chrono::steady_clock::now() + 100ms;
  while (!CloseReturned.load() && std::chrono::steady_clock::now() < Grace) std::this_thread::yield();
  EXPECT_FALSE(CloseReturned.load());
  Release.store(true);
  Closer.join();
  // The stream goes on to the other sink; the closed pin gets nothing.
  const long Seen = DownHandler.DataCount.load();
  ASSERT_TRUE(Eventually([&] { return DownHandler.DataCount.load() > Seen + 200; }));
  In.reset();  // destroying a closed pin while the stream goes on
  const long Seen2 = DownHandler.DataCount.load();
  ASSERT_TRUE(Eventually([&] { return DownHandler.DataCount.load() > Seen2 + 200; }));
  StopStream.store(true);
  Streamer.join();
  EXPECT_EQ(Late.load(), 0);
  EXPECT_FALSE(Out.Connections().empty());
  EXPECT_EQ(Out.Connections(), std::vector<TKVPin*>{&Other});
}

// Passes what reaches each sink on through the source paired with it, so
// one delivery nests as deep as the chain is long.
class TRelay final : public IKVPinHandler {
 public:
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin* Pin, IInterface* Data) override {
    if (Pin == ClosedPin.load()) Late.fetch_add(1);
    for (std::size_t I = 0; I < Sinks.size(); ++I)
      if (Sinks[I] == Pin) Sources[I]->DeliverData(Data);
  }
  std::vector<TKVPin*> Sinks;
  std::vector<TTestSource*> Sources;
  std::atomic<const TKVPin*> ClosedPin{nullptr};  // set once its Close has returned
  std::atomic<int> Late{0};
};

// Tests Close against deliveries nested deeper than a thread's own records of
// the pins it is inside reach (the deepest fall back to counters on the
// pins): a pin near the end of a long chain and one near its start are each
// closed while a stream runs; Close waits for the delivery in progress and
// nothing arrives afterwards.
TEST_F(KVPinTest, CloseWaitsForDeliveriesNestedAtAnyDepth) {
  constexpr int kLength = 48;  // two records per link: beyond what a thread keeps
  TRelay Relay;
  TTestSource Head(&Up, &UpHandler, "Head");
  std::vector<std::unique_ptr<TComponent>> Links;  // one component per link: no cycle
  std::vector<std::unique_ptr<TKVPin>> Sinks;
  std::vector<std::unique_ptr<TTestSource>> Sources;
  TKVPin* Out = &Head;
  for (int I = 0; I < kLength; ++I) {
    Links.push_back(std::make_unique<TComponent>(nullptr));
    Sinks.push_back(std::make_unique<TKVPin>(Links.back().get(), &Relay, TKVPinKind::pkSink, "In"));
    Sources.push_back(std::make_unique<TTestSource>(Links.back().get(), &Relay, "Out"));
    Relay.Sinks.push_back(Sinks.back().get());
    Relay.Sources.push_back(Sources.back().get());
    Out->Connect(Sinks.back().get());
    Out = Sources.back().get();
  }
  TKVPin Last(&Down, &DownHandler, TKVPinKind::pkSink, "Last");
  Out->Connect(&Last);
  DownHandler.Keep = false;
  std::atomic<bool> Closed{false};
  std::atomic<bool> Release{false};
  std::atomic<bool> InHandler{false};
  std::atomic<int> Late{0};
  DownHandler.OnData = [&](TKVPin*) {
    if (Closed.load()) Late.fetch_add(1);
    if (!InHandler.exchange(true))
      while (!Release.load()) std::this_thread::yield();  // the first delivery lingers
  };
  std::atomic<bool> StopStream{false};
  std::thread Streamer([&] {
    auto Data = MakeRef<TPayload>();
    while (!StopStream.load()) Head.DeliverData(Data.Get());
  });
  ASSERT_TRUE(Eventually([&] { return InHandler.load(); }));
  std::atomic<bool> CloseReturned{false};
  std::thread Closer([&] {
    Last.Close();
    CloseReturned.store(true);
    Closed.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return Last.Closed() && !Last.IsConnected(); }));
  const auto Grace = std::chrono::steady_clock::now() + 100ms;
  while (!CloseReturned.load() && std::chrono::steady_clock::now() < Grace) std::this_thread::yield();
  EXPECT_FALSE(CloseReturned.load());  // the lingering delivery, 97 pins deep, holds it
  Release.store(true);
  Closer.join();
  // The same near the start, where the records reach, while the stream goes on.
  Sinks[1]->Close();
  Relay.ClosedPin.store(Sinks[1].get());
  std::this_thread::sleep_for(20ms);
  StopStream.store(true);
  Streamer.join();
  EXPECT_EQ(Late.load(), 0);
  EXPECT_EQ(Relay.Late.load(), 0);
  EXPECT_TRUE(Head.IsConnected());
}

// Tests that a pin closed (or destroyed) from inside a delivery into it does
// not wait for that delivery, and that the other sinks still get theirs.
TEST_F(KVPinTest, CloseFromInsideItsOwnDeliveryDoesNotWaitForIt) {
  TTestSource Out(&Up, &UpHandler);
  auto In = std::make_unique<TKVPin>(&Down, &DownHandler, TKVPinKind::pkSink, "In");
  TKVPin Next(&Down, &DownHandler, TKVPinKind::pkSink, "Next");
  Out.Connect(In.get());
  Out.Connect(&Next);
  TKVPin* InPin = In.get();
  DownHandler.OnData = [&](TKVPin* Pin) {
    if (Pin == InPin) In.reset();
  };
  auto Data = MakeRef<TPayload>();
  Out.DeliverData(Data.Get());
  EXPECT_EQ(In, nullptr);
  EXPECT_EQ(DownHandler.DataCount.load(), 2);
  EXPECT_EQ(Out.Connections(), std::vector<TKVPin*>{&Next});
}

// Tests that no pin lock (nor the component lock a sink shares) is held while
// a handler runs, so a handler may rewire the pins it is called through.
TEST_F(KVPinTest, DeliveryHoldsNoPinLockWhileTheHandlerRuns) {
  TKVObject ComponentLock;
  TTestSource Out(&Up, &UpHandler);
  TKVPin In(&Down, &DownHandler, TKVPinKind::pkSink, "In", &ComponentLock);
  Out.Connect(&In);
  bool SourceHeld = true, SinkHeld = true;
  DownHandler.OnData = [&](TKVPin*) {
    SourceHeld = Out.LockedByCurrentThread();
    SinkHeld = ComponentLock.LockedByCurrentThread();
    // A handler may rewire the very pins it is called through.
    Out.Disconnect(&In);
  };
  auto Data = MakeRef<TPayload>();
  Out.DeliverData(Data.Get());
  EXPECT_FALSE(SourceHeld);
  EXPECT_FALSE(SinkHeld);
  EXPECT_FALSE(In.IsConnected());
  EXPECT_TRUE(In.SharesLockWith(&ComponentLock));
}

}  // namespace

namespace {

// A component with an input and an output pin, as a filter has.
struct TNode {
  explicit TNode(const char* Name) : Owner(nullptr), In(&Owner, nullptr, TKVPinKind::pkSink, "InputPin"),
                                     Out(&Owner, nullptr, TKVPinKind::pkSource, "OutputPin") {
    Owner.SetNameValue(Name);
  }
  TComponent Owner;
  TKVPin In, Out;
};

// A connection that would lead a component's output back to its own input,
// directly or through others, is refused with the loop named; the same
// components wired without a loop (a diamond, a rewired sink) connect.
TEST(KVPinCycleTest, ConnectionThatClosesACycleIsRefused) {
  TNode A("A"), B("B"), C("C"), D("D");
  const auto Refused = [](TKVPin& From, TKVPin& To, const std::string& Loop) {
    try {
      From.Connect(&To);
      ADD_FAILURE() << "connected";
    } catch (const EKVPinError& E) {
      EXPECT_NE(std::string(E.what()).find("would close a cycle (" + Loop + ")"), std::string::npos)
          << E.what();
    }
    EXPECT_FALSE(To.SourcePin() == &From);
  };
  Refused(A.Out, A.In, "A -> A");
  A.Out.Connect(&B.In);
  B.Out.Connect(&C.In);
  Refused(C.Out, A.In, "A -> B -> C -> A");
  Refused(A.In, C.Out, "A -> B -> C -> A");  // either pin may start the call
  // A diamond has no loop.
  A.Out.Connect(&D.In);
  D.Out.Connect(&C.In);  // moves C's input from B to D
  EXPECT_EQ(C.In.SourcePin(), &D.Out);
  Refused(C.Out, D.In, "D -> C -> D");
  // Once the loop's last link is gone the connection is allowed.
  C.In.Disconnect(&D.Out);
  C.Out.Connect(&D.In);
  EXPECT_EQ(D.In.SourcePin(), &C.Out);
}

// The depth a source checks before it starts: the components on the longest
// path of connections from a pin on, through branches and joins, counted up to
// one past the limit; a path one longer than the supported depth is refused
// with the pin named.
TEST(KVPinCycleTest, DownstreamDepthIsTheLongestPathAndTooLongIsRefused) {
  TNode Src("Src"), A("A"), B("B"), C("C"), D("D");
  EXPECT_EQ(Src.Out.DownstreamDepth(), 0u);
  Src.Out.Connect(&A.In);
  EXPECT_EQ(Src.Out.DownstreamDepth(), 1u);
  // Src -> A -> B -> C and A -> D -> C: the longer branch counts, C once per path.
  A.Out.Connect(&B.In);
  A.Out.Connect(&D.In);
  B.Out.Connect(&C.In);
  EXPECT_EQ(Src.Out.DownstreamDepth(), 3u);
  EXPECT_EQ(A.In.DownstreamDepth(), 3u);  // a sink pin counts its owner
  EXPECT_EQ(Src.Out.DownstreamDepth(2), 3u);  // past the limit: limit + 1
  EXPECT_NO_THROW(Src.Out.CheckChainDepth());
  // A chain of exactly the supported depth starts; one more is refused.
  std::vector<std::unique_ptr<TNode>> Chain;
  TKVPin* Prev = &Src.Out;
  Src.Out.DisconnectAll();
  for (std::size_t I = 0; I < TKVPin::MaxChainDepth; ++I) {
    Chain.push_back(std::make_unique<TNode>(("N" + std::to_string(I)).c_str()));
    Prev->Connect(&Chain.back()->In);
    Prev = &Chain.back()->Out;
  }
  EXPECT_EQ(Src.Out.DownstreamDepth(), TKVPin::MaxChainDepth);
  EXPECT_NO_THROW(Src.Out.CheckChainDepth());
  Prev->Connect(&C.In);
  try {
    Src.Out.CheckChainDepth();
    ADD_FAILURE() << "a chain one past the limit was accepted";
  } catch (const EKVPinError& E) {
    EXPECT_NE(std::string(E.what()).find("Src.OutputPin: more than " + std::to_string(TKVPin::MaxChainDepth)),
              std::string::npos)
        << E.what();
  }
  // Freed components leave the count.
  Chain.pop_back();
  EXPECT_EQ(Src.Out.DownstreamDepth(), TKVPin::MaxChainDepth - 1);
}

// Two threads that each make one half of a loop at the same moment: one of
// them is refused, every time, and the one that passed is in place.
TEST(KVPinCycleTest, OfTwoConnectionsThatCloseALoopTogetherOneIsRefused) {
  TNode A("A"), B("B");
  for (int I = 0; I < 2000; ++I) {
    std::atomic<int> Ready{0};
    std::atomic<int> Refusals{0};
    const auto Connect = [&](TKVPin& From, TKVPin& To) {
      Ready.fetch_add(1);
      while (Ready.load() < 2) std::this_thread::yield();
      try {
        From.Connect(&To);
      } catch (const EKVPinError&) {
        Refusals.fetch_add(1);
      }
    };
    std::thread AB([&] { Connect(A.Out, B.In); });
    std::thread BA([&] { Connect(B.Out, A.In); });
    AB.join();
    BA.join();
    ASSERT_EQ(Refusals.load(), 1) << "round " << I;
    ASSERT_NE(B.In.SourcePin() == &A.Out, A.In.SourcePin() == &B.Out) << "round " << I;
    A.Out.DisconnectAll();
    B.Out.DisconnectAll();
  }
}

// The query behind the rule that a thread holding a component's lock may not
// wait for a stream thread: guards and scoped holds count, per thread.
TEST(KVPinCycleTest, ThreadHoldsAnyLockSeesGuardsAndScopedHolds) {
  TKVObject O;
  EXPECT_FALSE(TKVObject::ThreadHoldsAnyLock());
  {
    const TRef<IKVLockGuard> G = O.WriteLock();
    EXPECT_TRUE(TKVObject::ThreadHoldsAnyLock());
    std::thread([] { EXPECT_FALSE(TKVObject::ThreadHoldsAnyLock()); }).join();
    {
      const TKVObject::TScopedLock Inner(O);
      EXPECT_TRUE(TKVObject::ThreadHoldsAnyLock());
    }
    EXPECT_TRUE(TKVObject::ThreadHoldsAnyLock());
  }
  EXPECT_FALSE(TKVObject::ThreadHoldsAnyLock());
}

}  // namespace
