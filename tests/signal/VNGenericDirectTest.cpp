// Buffers reaching a generic component through its InputPin: an object of the
// component class itself takes the framework's direct steps, an object of a
// derived class the virtual operations. Both must deliver alike, and a derived
// class's override must still be called.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GenericTestSupport.h"
#include "vantor/VNSourcePin.h"

namespace SignalTest {
namespace {

using TST = TVNSynchronizeType;

// What the handler does with the buffers it is handed.
enum class TAction { None, Scale, Drop, Replace, KeepInput };
struct TCase {
  const char* Name;
  TAction Action;
  bool Handler = true;
  bool Bypass = false;
  bool Enabled = true;
};

const TCase Cases[] = {
    {"NoHandler", TAction::None, false},
    {"HandlerLeavesTheCopy", TAction::None},
    {"HandlerWritesOutput", TAction::Scale},
    {"HandlerClearsSend", TAction::Drop},
    {"HandlerReplacesOutput", TAction::Replace},
    {"HandlerKeepsInput", TAction::KeepInput},
    {"Bypass", TAction::Scale, true, true},
    {"Disabled", TAction::Scale, true, false, false},
};

// A class derived from the component that overrides nothing: it goes through
// the virtual operations.
template <class Kind>
class TDerived : public Kind::TComponentClass {
 public:
  using Kind::TComponentClass::TComponentClass;
};

// A derived class whose InternalOperation replaces the component's.
template <class Kind>
class TOverriding : public Kind::TComponentClass {
 public:
  using Kind::TComponentClass::TComponentClass;
  int Calls = 0;

 protected:
  void InternalOperation(TRef<typename Kind::IBuffer> InBuffer, TRef<typename Kind::IBuffer>& OutBuffer,
                         bool, bool&) override {
    ++Calls;
    OutBuffer = Kind::Make({7});
    static_cast<void>(InBuffer);
  }
};

struct TNoHandler final : IKVPinHandler {
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin*, IInterface*) override {}
};

// A source pin -> the component -> a recorder; what the handler saw and what
// left the component.
template <class Kind, class TComp>
struct TRun {
  using IBuffer = typename Kind::IBuffer;
  TOwned<TComponent> Owner{NewObject<TComponent>(nullptr)};
  TNoHandler Null;
  TVNKVSourcePin Source{Owner.get(), &Null, "Source"};
  TComp* Comp = static_cast<TComp*>(TMetaClass::Factory<TComp>(Owner.get()));
  TRecorder<Kind>* Sink = static_cast<TRecorder<Kind>*>(TMetaClass::Factory<TRecorder<Kind>>(Owner.get()));
  THandler<typename Kind::TProcessNotify> Process;
  std::vector<std::vector<int>> Seen;
  std::vector<TRef<IBuffer>> Kept;

  explicit TRun(const TCase& C) {
    Source.Connect(&Comp->InputPin);
    Comp->OutputPin.Connect(&Sink->InputPin);
    Comp->SetBypass(C.Bypass);
    Comp->SetEnabled(C.Enabled);
    Process.SetBody([this, A = C.Action](TObject*, TRef<IBuffer> In, TRef<IBuffer>& Out, bool& Send) {
      Seen.push_back(Kind::Values(In));
      Seen.push_back(Kind::Values(Out));
      switch (A) {
        case TAction::None: break;
        case TAction::Scale: Out->Data()[0] = 9; break;
        case TAction::Drop: Send = false; break;
        case TAction::Replace: Out = Kind::Make({5, 6}); break;
        case TAction::KeepInput: Kept.push_back(In); break;
      }
    });
    if (C.Handler) Comp->SetOnProcessData(Process.Event());
  }
  ~TRun() { Source.DisconnectAll(); }

  // Three buffers, the same one twice in a row (the spare is reused).
  void Deliver() {
    const TRef<IBuffer> A = Kind::Make({1, 2, 3}), B = Kind::Make({4});
    for (const auto& Buffer : {A, A, B}) Source.SubmitBuffer(Buffer);
  }
};

template <class Kind>
void ExpectAlike(const TCase& C) {
  TRun<Kind, typename Kind::TComponentClass> Exact(C);
  TRun<Kind, TDerived<Kind>> Derived(C);
  Exact.Deliver();
  Derived.Deliver();
  EXPECT_EQ(Exact.Sink->Contents(), Derived.Sink->Contents());
  EXPECT_EQ(Exact.Seen, Derived.Seen);
  EXPECT_EQ(Exact.Kept.size(), Derived.Kept.size());
  for (std::size_t I = 0; I < Exact.Kept.size(); ++I)
    EXPECT_EQ(Kind::Values(Exact.Kept[I]), Kind::Values(Derived.Kept[I]));
  // The paths under test really differ: the outputs are not empty where a buffer goes on.
  if (C.Enabled && C.Action != TAction::Drop) {
    EXPECT_EQ(Exact.Sink->Contents().size(), 3u);
  }
}

class GenericDirectCases : public ::testing::TestWithParam<TCase> {};

TEST_P(GenericDirectCases, ExactClassDeliversAsADerivedClassDoes) {
  ExpectAlike<TRealKind>(GetParam());
  ExpectAlike<TBlockKind>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Actions, GenericDirectCases, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<TCase>& I) { return std::string(I.param.Name); });

template <class Kind>
class GenericDirectTyped : public ::testing::Test {};
using Kinds = ::testing::Types<TRealKind, TBlockKind>;
TYPED_TEST_SUITE(GenericDirectTyped, Kinds);

TYPED_TEST(GenericDirectTyped, DerivedOverrideIsCalledThroughThePin) {
  TRun<TypeParam, TOverriding<TypeParam>> Run({"Override", TAction::None});
  Run.Deliver();
  EXPECT_EQ(Run.Comp->Calls, 3);
  EXPECT_EQ(Run.Process.Calls(), 0);
  EXPECT_EQ(Run.Sink->Contents(), (std::vector<std::vector<int>>{{7}, {7}, {7}}));
}

// A trace hook sees the same calls whichever path the buffer takes (the
// inline copy gives way to the traced CopyFrom).
TYPED_TEST(GenericDirectTyped, TraceIsTheSameOnBothPaths) {
  const TCase C{"Trace", TAction::None};
  std::vector<std::string> Names[2];
  {
    TRun<TypeParam, typename TypeParam::TComponentClass> Exact(C);
    TTrace Trace;
    Exact.Deliver();
    Names[0] = Trace.Names();
  }
  {
    TRun<TypeParam, TDerived<TypeParam>> Derived(C);
    TTrace Trace;
    Derived.Deliver();
    Names[1] = Trace.Names();
  }
  EXPECT_EQ(Names[0], Names[1]);
  EXPECT_EQ(std::count(Names[0].begin(), Names[0].end(), std::string("CopyFrom")), 3);
}

// A buffer that arrives while earlier ones wait for the main thread joins
// them on the direct path too, in order.
TYPED_TEST(GenericDirectTyped, BufferFollowsQueuedOnes) {
  TRun<TypeParam, typename TypeParam::TComponentClass> Run({"Queued", TAction::None});
  Run.Comp->SetSynchronizeType(TST::stMainThread);
  Run.Source.SubmitBuffer(TypeParam::Make({1}));
  Run.Comp->SetSynchronizeType(TST::stNone);
  Run.Source.SubmitBuffer(TypeParam::Make({2}));
  EXPECT_TRUE(Run.Sink->Contents().empty());
  while (Application->ProcessMessages()) {
  }
  EXPECT_EQ(Run.Sink->Contents(), (std::vector<std::vector<int>>{{1}, {2}}));
}

}  // namespace
}  // namespace SignalTest
