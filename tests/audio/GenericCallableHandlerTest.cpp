// Callables (lambdas) as the handlers of the three generic components' events:
// that they run where a bound method runs, that the component holds what they
// captured exactly as long as it holds them (replaced, cleared, destroyed,
// replaced from inside their own call, replaced while another thread runs
// them), that a call allocates nothing, and that a form refuses to store one.
//
// Each component sits in a chain of three of its own kind: Up (application
// code sends through it), Comp (the component under test) and Down (its
// OnProcessData records what arrives).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CountingNew.h"
#include "GenericKinds.h"
#include "audio/MVGenericFilter.h"
#include "rtl/Streaming.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/internal/VNFilterGate.h"
#include "vcl/Forms.h"

namespace {

using namespace std::chrono_literals;
using namespace GenericKinds;

// What a callable captured: alive while a copy of Token is held.
struct TCapture {
  std::shared_ptr<int> Token = std::make_shared<int>(0);
  long Holders() const { return Token.use_count() - 1; }
};

template <class Kind>
class CallableHandlerTest : public ::testing::Test {
 protected:
  using TComp = typename Kind::TComp;
  using IBuffer = typename Kind::IBuffer;

  void SetUp() override {
    Up = NewObject<TComp>(nullptr);
    Comp = NewObject<TComp>(nullptr);
    Down = NewObject<TComp>(nullptr);
    Comp->SetNameValue("Comp");
    Up->OutputPin.Connect(&Comp->InputPin);
    Comp->OutputPin.Connect(&Down->InputPin);
    Down->SetOnProcessData([this](TObject*, TRef<IBuffer> In, TRef<IBuffer>&, bool&) {
      Arrived.push_back(Kind::First(In));
    });
  }
  void TearDown() override {
    // Whatever a test left queued is dropped, and nothing runs after.
    Application->ProcessMessages();
  }

  void Send(int V) { Up->SendData(Kind::Fill(V)); }

  TOwned<TComp> Up, Comp, Down;
  std::vector<int> Arrived;  // Down's handler: stNone, so in the sending thread
};

TYPED_TEST_SUITE(CallableHandlerTest, TKinds, TKindNames);

// A lambda runs in every mode as a bound method would: the output it changes,
// replaces or holds back is what goes on; Sender is the component.
TYPED_TEST(CallableHandlerTest, ProcessesEachBufferInEveryMode) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  for (const TVNSynchronizeType Mode : {TVNSynchronizeType::stNone, TVNSynchronizeType::stMainThread,
                                        TVNSynchronizeType::stMainThreadFlagged}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    this->Arrived.clear();
    TObject* SeenSender = nullptr;
    this->Comp->SetSynchronizeType(Mode);
    this->Comp->SetOnProcessData([&](TObject* Sender, TRef<IBuffer> In, TRef<IBuffer>& Out, bool& SendOut) {
      SeenSender = Sender;
      const int V = Kind::First(In);
      if (V == 2) SendOut = false;                  // held back
      else if (V == 3) Out = Kind::Fill(30);        // replaced
      else Kind::SetFirst(Out, V * 10);             // changed in place
    });
    for (int V : {1, 2, 3}) this->Send(V);
    ASSERT_TRUE(PumpUntil([&] { return this->Arrived.size() == 2; }));
    EXPECT_EQ(this->Arrived, (std::vector<int>{10, 30}));
    EXPECT_EQ(SeenSender, this->Comp.get());
  }
}

// OnStart and OnStop take callables through their setters; the members still
// read back the event, and a bound method set afterwards replaces the callable.
TYPED_TEST(CallableHandlerTest, StartAndStopTakeCallables) {
  using Kind = TypeParam;
  int Starts = 0, Stops = 0;
  TObject* StartSender = nullptr;
  this->Comp->SetOnStart([&](TObject* Sender, auto) { ++Starts; StartSender = Sender; });
  this->Comp->SetOnStop([&](TObject*) { ++Stops; });
  EXPECT_TRUE(this->Comp->OnStart.Assigned());
  Kind::Start(*this->Up);
  this->Up->SendStopCommand();
  EXPECT_EQ(Starts, 1);
  EXPECT_EQ(Stops, 1);
  EXPECT_EQ(StartSender, this->Comp.get());

  this->Comp->SetOnStart(nullptr);
  this->Comp->SetOnStop(nullptr);
  EXPECT_FALSE(this->Comp->OnStart.Assigned());
  Kind::Start(*this->Up);
  this->Up->SendStopCommand();
  EXPECT_EQ(Starts, 1);
  EXPECT_EQ(Stops, 1);
}

// The component holds the captured state as long as it holds the callable,
// for each way it stops holding it, on each of the three events.
TYPED_TEST(CallableHandlerTest, CapturedStateLivesExactlyAsLongAsTheComponentHoldsIt) {
  using Kind = TypeParam;
  using TComp = typename Kind::TComp;
  using IBuffer = typename Kind::IBuffer;
  struct TEventUse {
    const char* Name;
    void (*Set)(TComp&, std::shared_ptr<int>);  // a lambda capturing the token
    void (*Clear)(TComp&);
    void (*SetOther)(TComp&);                    // another lambda
  };
  const TEventUse Events[] = {
      {"OnProcessData",
       [](TComp& C, std::shared_ptr<int> T) {
         C.SetOnProcessData([T](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) { ++*T; });
       },
       [](TComp& C) { C.SetOnProcessData(nullptr); },
       [](TComp& C) { C.SetOnProcessData([](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {}); }},
      {"OnStart", [](TComp& C, std::shared_ptr<int> T) { C.SetOnStart([T](TObject*, auto) { ++*T; }); },
       [](TComp& C) { C.SetOnStart(nullptr); }, [](TComp& C) { C.SetOnStart([](TObject*, auto) {}); }},
      {"OnStop", [](TComp& C, std::shared_ptr<int> T) { C.SetOnStop([T](TObject*) { ++*T; }); },
       [](TComp& C) { C.SetOnStop(nullptr); }, [](TComp& C) { C.SetOnStop([](TObject*) {}); }},
  };
  for (const TEventUse& E : Events) {
    SCOPED_TRACE(E.Name);
    TCapture Cap;
    E.Set(*this->Comp, Cap.Token);
    EXPECT_EQ(Cap.Holders(), 1);
    E.SetOther(*this->Comp);
    EXPECT_EQ(Cap.Holders(), 0) << "replaced";
    E.Set(*this->Comp, Cap.Token);
    E.Clear(*this->Comp);
    EXPECT_EQ(Cap.Holders(), 0) << "cleared";
    E.Set(*this->Comp, Cap.Token);
    this->Comp.reset();
    EXPECT_EQ(Cap.Holders(), 0) << "component destroyed";
    this->SetUp();
  }
}

// What a replaced or cleared OnProcessData callable captured is destroyed
// after the setter has let go of LockObject's lock: its destructor may stop a
// stream or free a component, which a thread holding a lock may not.
TYPED_TEST(CallableHandlerTest, ALetGoCallableIsDestroyedWithNoLockHeld) {
  using IBuffer = typename TypeParam::IBuffer;
  struct TLockProbe {
    TComponent* Comp;
    int* HeldAtEnd;
    int* Ends;
    ~TLockProbe() {
      ++*Ends;
      try {
        Vantor::Detail::CheckNoLockHeld(*Comp, "destroying a capture", false);
      } catch (const EInvalidOperation&) {
        ++*HeldAtEnd;
      }
    }
  };
  int HeldAtEnd = 0, Ends = 0;
  auto* C = this->Comp.get();
  for (const bool Clear : {false, true}) {
    C->SetOnProcessData([P = std::shared_ptr<TLockProbe>(new TLockProbe{C, &HeldAtEnd, &Ends})](
                            TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {});
    TCapture Cap;
    if (Clear)
      C->SetOnProcessData(nullptr);
    else
      C->SetOnProcessData([T = Cap.Token](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {});
  }
  EXPECT_EQ(Ends, 2);
  EXPECT_EQ(HeldAtEnd, 0);
}

// A handler that replaces itself keeps running on its own captured state;
// that state goes once the call has returned.
TYPED_TEST(CallableHandlerTest, ReplacingItselfFromInsideItsCallKeepsItAliveUntilItReturns) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  for (const TVNSynchronizeType Mode : {TVNSynchronizeType::stNone, TVNSynchronizeType::stMainThread}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    this->Comp->SetSynchronizeType(Mode);
    TCapture Cap;
    long HoldersAfterReplacing = -1;
    std::vector<int> Seen;
    auto* C = this->Comp.get();
    C->SetOnProcessData([&, C, T = Cap.Token, Own = std::vector<int>{1, 2, 3}](
                            TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
      C->SetOnProcessData([&](TObject*, TRef<IBuffer> In, TRef<IBuffer>&, bool&) {
        Seen.push_back(Kind::First(In));
      });
      HoldersAfterReplacing = T.use_count() - 1;
      Seen.push_back(Own[2]);  // the captures are still there (ASan watches)
    });
    this->Send(5);
    this->Send(6);
    ASSERT_TRUE(PumpUntil([&] { return Seen.size() == 2; }));
    EXPECT_EQ(Seen, (std::vector<int>{3, 6}));
    EXPECT_EQ(HoldersAfterReplacing, 1);
    EXPECT_EQ(Cap.Holders(), 0);
  }
}

// The main thread runs the handler (queued mode) while another thread replaces
// it: the running callable's state stays until it returns, and goes then.
TYPED_TEST(CallableHandlerTest, ReplacedFromAnotherThreadWhileTheMainThreadRunsIt) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  this->Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  TCapture Cap;
  long HoldersAfterReplacing = -1;
  std::atomic<int> NewCalls{0};
  auto* C = this->Comp.get();
  C->SetOnProcessData([&, T = Cap.Token](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
    std::thread Setter([&] {
      C->SetOnProcessData([&](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) { ++NewCalls; });
    });
    Setter.join();
    HoldersAfterReplacing = T.use_count() - 1;
  });
  this->Send(1);
  this->Send(2);
  ASSERT_TRUE(PumpUntil([&] { return NewCalls.load() == 1; }));
  EXPECT_EQ(HoldersAfterReplacing, 1);
  EXPECT_EQ(Cap.Holders(), 0);
}

// A stream thread is running the handler when the main thread replaces it.
// OnProcessData's setter waits for the delivery (it takes the lock the
// delivery holds); OnStop's takes no lock, returns at once, and the running
// callable keeps its captures until it returns. Either way the old callable
// is gone once its call is over.
TYPED_TEST(CallableHandlerTest, ReplacedByTheMainThreadWhileAStreamThreadRunsIt) {
  using IBuffer = typename TypeParam::IBuffer;
  auto* C = this->Comp.get();
  auto Wait = [](const std::atomic<bool>& Flag) {
    const auto Deadline = std::chrono::steady_clock::now() + 5s;
    while (!Flag.load() && std::chrono::steady_clock::now() < Deadline) std::this_thread::yield();
    return Flag.load();
  };
  {  // OnProcessData, stNone: the delivery holds the lock the setter takes.
    TCapture Cap;
    std::atomic<bool> Entered{false}, Setting{false};
    long HoldersAtEnd = -1;
    C->SetOnProcessData([&, T = Cap.Token](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
      Entered = true;
      Wait(Setting);
      std::this_thread::sleep_for(20ms);  // the setter is waiting for the lock meanwhile
      HoldersAtEnd = T.use_count() - 1;
    });
    std::thread Stream([&] { this->Send(1); });
    ASSERT_TRUE(Wait(Entered));
    Setting = true;
    C->SetOnProcessData([](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {});
    Stream.join();
    EXPECT_EQ(HoldersAtEnd, 1);
    EXPECT_EQ(Cap.Holders(), 0);
  }
  {  // OnStop: no lock; the setter returns while the old callable still runs.
    TCapture Cap;
    std::atomic<bool> Entered{false}, Replaced{false};
    long HoldersAfterReplacing = -1;
    C->SetOnStop([&, T = Cap.Token](TObject*) {
      Entered = true;
      EXPECT_TRUE(Wait(Replaced));
      HoldersAfterReplacing = T.use_count() - 1;
    });
    std::thread Stream([&] { this->Up->SendStopCommand(); });
    ASSERT_TRUE(Wait(Entered));
    C->SetOnStop([](TObject*) {});
    Replaced = true;
    Stream.join();
    EXPECT_EQ(HoldersAfterReplacing, 1);
    EXPECT_EQ(Cap.Holders(), 0);
  }
}

// Streams from one thread through a queued component while another thread
// keeps replacing the handler and the main thread runs it: every buffer is
// handled by some callable, and every replaced one is destroyed by the end.
TYPED_TEST(CallableHandlerTest, HandlersReplacedWhileAStreamRunsAreAllFreed) {
  using IBuffer = typename TypeParam::IBuffer;
  constexpr int Buffers = 300;
  this->Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  TCapture Cap;
  std::atomic<int> Calls{0};
  auto* C = this->Comp.get();
  auto Install = [&] {
    C->SetOnProcessData([&Calls, T = Cap.Token](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
      ++*T;  // the captured state is touched on every call
      ++Calls;
    });
  };
  Install();
  std::atomic<bool> Sent{false};
  std::thread Producer([&] {
    for (int I = 0; I < Buffers; ++I) this->Up->SendData(TypeParam::Fill(I));
    Sent = true;
  });
  std::thread Replacer([&] {
    while (!Sent.load()) Install();
  });
  const bool AllHandled = PumpUntil([&] { return Sent.load() && Calls.load() == Buffers; });
  Producer.join();
  Replacer.join();
  EXPECT_TRUE(AllHandled) << Calls.load() << " of " << Buffers;
  EXPECT_EQ(Cap.Holders(), 1);  // only the callable installed last
  C->SetOnProcessData(nullptr);
  EXPECT_EQ(Cap.Holders(), 0);
}

// A main-thread handler that frees its own component keeps its captures until
// it returns; the component's other callables go with the component.
TYPED_TEST(CallableHandlerTest, FreeingItsComponentFromInsideKeepsTheCallableUntilItReturns) {
  using IBuffer = typename TypeParam::IBuffer;
  this->Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  TCapture Cap, StopCap;
  long HoldersAfterFree = -1;
  bool Ran = false;
  this->Comp->SetOnStop([T = StopCap.Token](TObject*) {});
  this->Comp->SetOnProcessData([&, T = Cap.Token, Self = &this->Comp](TObject*, TRef<IBuffer>, TRef<IBuffer>&,
                                                                       bool&) {
    Self->reset();
    HoldersAfterFree = T.use_count() - 1;
    Ran = true;
  });
  this->Send(1);
  ASSERT_TRUE(PumpUntil([&] { return Ran; }));
  EXPECT_EQ(this->Comp, nullptr);
  EXPECT_EQ(HoldersAfterFree, 1);
  EXPECT_EQ(Cap.Holders(), 0);
  EXPECT_EQ(StopCap.Holders(), 0);
}

// An exception from a callable passes to the caller; the callable stays set
// and runs again for the next buffer.
TYPED_TEST(CallableHandlerTest, AnExceptionPassesThroughAndTheCallableStaysUsable) {
  using IBuffer = typename TypeParam::IBuffer;
  TCapture Cap;
  int Calls = 0;
  this->Comp->SetOnProcessData([&, T = Cap.Token](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
    if (++Calls == 1) throw std::runtime_error("handler failed");
  });
  EXPECT_THROW(this->Send(1), std::runtime_error);
  this->Send(2);
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(this->Arrived, (std::vector<int>{2}));
  this->Comp->SetOnProcessData(nullptr);
  EXPECT_EQ(Cap.Holders(), 0);
}

// The allocation happens where the setter is called: a buffer through a
// callable handler in stNone allocates nothing once the chain is warm.
TYPED_TEST(CallableHandlerTest, ACallThroughACallableAllocatesNothing) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  long Sum = 0;
  this->Down->SetOnProcessData(nullptr);
  this->Comp->SetOnProcessData([&Sum](TObject*, TRef<IBuffer> In, TRef<IBuffer>&, bool&) {
    Sum += Kind::First(In);
  });
  const TRef<IBuffer> Buffer = Kind::Fill(1);
  for (int I = 0; I < 4; ++I) this->Up->SendData(Buffer);  // warm: spare buffers made
  const std::int64_t Before = CountingNew::Total();
  for (int I = 0; I < 100; ++I) this->Up->SendData(Buffer);
  EXPECT_EQ(CountingNew::Total() - Before, 0);
  EXPECT_EQ(Sum, 104);
}

// A form written while an event holds a callable is refused with a message
// that says so, naming the property; bound to a published method again, the
// event is written as always.
TEST(CallableHandlerFormTest, AFormWithACallableSaysItIsNotAPublishedMethod) {
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  Form->SetNameValue("Form1");
  auto* Real = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(Form.get()));
  Real->SetNameValue("Real1");
  Real->SetOnProcessData([](TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>&, bool&) {});
  try {
    ComponentToText(Form.get());
    FAIL() << "a form with a callable handler was written";
  } catch (const EWriteError& E) {
    EXPECT_STREQ(E.what(),
                 "Form1.Real1.OnProcessData: the handler is a callable set in code, not a published method "
                 "of the root TForm; a form stores only published methods");
  }
  Real->SetOnProcessData(nullptr);
  EXPECT_NE(ComponentToText(Form.get()).find("Real1: TVNGenericReal"), std::string::npos);
}

}  // namespace
