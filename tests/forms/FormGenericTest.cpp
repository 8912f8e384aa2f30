// The generic components of both packages stored in and read from forms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/MVGenericFilter.h"
#include "kavrin/KVTrace.h"
#include "rtl/Streaming.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vcl/Forms.h"

namespace {

// A root whose published methods the components' events bind to.
class TChainForm : public TComponent {
  DECLARE_CLASS(TChainForm)
 public:
  explicit TChainForm(TComponent* AOwner) : TComponent(AOwner) {}
  void ProcessReal(TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>&, bool&) {}
  void ProcessBlock(TObject*, TRef<IVNBlockBuffer>, TRef<IVNBlockBuffer>&, bool&) {}
  void ProcessAudio(TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) {}
  void Started(TObject*, Integer) {}
  void FormatStarted(TObject*, PWaveFormatEx) {}
  void Stopped(TObject*) {}
};

const TMetaClass* TChainForm::StaticClass() noexcept {
  static const TMethodInfo Methods[] = {
      MakeMethod<TVNProcessRealNotify, TChainForm, &TChainForm::ProcessReal>("ProcessReal",
                                                                           TypeInfoTVNProcessRealNotify()),
      MakeMethod<TVNProcessBlockNotify, TChainForm, &TChainForm::ProcessBlock>(
          "ProcessBlock", TypeInfoTVNProcessBlockNotify()),
      MakeMethod<TMVProcessAudioNotify, TChainForm, &TChainForm::ProcessAudio>(
          "ProcessAudio", TypeInfoTMVProcessAudioNotify()),
      MakeMethod<TVNStartNotify, TChainForm, &TChainForm::Started>("Started", TypeInfoTVNStartNotify()),
      MakeMethod<TMVFormatEvent, TChainForm, &TChainForm::FormatStarted>("FormatStarted",
                                                                       TypeInfoTMVFormatEvent()),
      MakeMethod<TNotifyEvent, TChainForm, &TChainForm::Stopped>("Stopped", TypeInfoNotifyEvent()),
  };
  static const TMetaClass Class("TChainForm", TComponent::StaticClass(), &TMetaClass::Factory<TChainForm>,
                                {}, Methods);
  return &Class;
}

struct TRealTraits {
  static TRef<IVNRealBuffer> MakeBuffer() { return MakeRef<TVNRealBuffer>(std::size_t{4}); }
  using T = TVNGenericReal;
  static constexpr const char* Process = "ProcessReal";
  static constexpr const char* Start = "Started";
  static void BindEvents(T* C, TChainForm* F) {
    C->OnStart = TVNStartNotify::Bind<&TChainForm::Started>(F);
    C->SetOnProcessData(TVNProcessRealNotify::Bind<&TChainForm::ProcessReal>(F));
  }
};
struct TBlockTraits {
  static TRef<IVNBlockBuffer> MakeBuffer() { return MakeRef<TVNBlockBuffer>(std::size_t{4}); }
  using T = TVNGenericFilter;
  static constexpr const char* Process = "ProcessBlock";
  static constexpr const char* Start = "Started";
  static void BindEvents(T* C, TChainForm* F) {
    C->OnStart = TVNStartNotify::Bind<&TChainForm::Started>(F);
    C->SetOnProcessData(TVNProcessBlockNotify::Bind<&TChainForm::ProcessBlock>(F));
  }
};
struct TAudioTraits {
  static TRef<IMVAudioBuffer> MakeBuffer() { return MakeRef<TMVAudioBuffer>(); }
  using T = TMVGenericFilter;
  static constexpr const char* Process = "ProcessAudio";
  static constexpr const char* Start = "FormatStarted";
  static void BindEvents(T* C, TChainForm* F) {
    C->OnStart = TMVFormatEvent::Bind<&TChainForm::FormatStarted>(F);
    C->SetOnProcessData(TMVProcessAudioNotify::Bind<&TChainForm::ProcessAudio>(F));
  }
};

constexpr TVNSynchronizeType AllModes[] = {TVNSynchronizeType::stNone, TVNSynchronizeType::stMainThread,
                                           TVNSynchronizeType::stMainThreadFlagged};
const char* ModeName(TVNSynchronizeType M) {
  return TypeInfoTVNSynchronizeType().EnumNames[static_cast<std::size_t>(M)];
}

template <class Traits>
class FormGenericTest : public ::testing::Test {
 protected:
  using T = typename Traits::T;
  void SetUp() override {
    RegisterClass(TChainForm::StaticClass());
    RegisterClass(T::StaticClass());
  }
  static std::string Block(const char* Name, const std::string& Body) {
    return std::string("  object ") + Name + ": " + T::StaticClass()->ClassName() +
           "\n    Tag = 0\n    Enabled = True\n    Bypass = False\n" + Body + "  end\n";
  }
};

using GenericKinds = ::testing::Types<TRealTraits, TBlockTraits, TAudioTraits>;
// Cases named after the component class: FormGenericTest/TVNGenericReal.
struct GenericKindNames {
  template <class Traits>
  static std::string GetName(int) {
    return Traits::T::StaticClass()->ClassName();
  }
};
TYPED_TEST_SUITE(FormGenericTest, GenericKinds, GenericKindNames);

// Source A feeds sink B; A has every event but OnStop assigned and the mode
// under test, B is left as created (stNone is written all the same).
TYPED_TEST(FormGenericTest, EachSynchronizeTypeRoundTripsWithEventsAndConnection) {
  using T = typename TestFixture::T;
  for (TVNSynchronizeType Mode : AllModes) {
    SCOPED_TRACE(ModeName(Mode));
    TOwned<TChainForm> Form(new TChainForm(nullptr));
    Form->SetNameValue("Form1");
    T* A = new T(Form.get());
    A->SetNameValue("A");
    T* B = new T(Form.get());
    B->SetNameValue("B");
    TypeParam::BindEvents(A, Form.get());
    A->SetSynchronizeType(Mode);
    A->OutputPin.Connect(&B->InputPin);

    const std::string Text = ComponentToText(Form.get());
    const std::string Expected =
        "object Form1: TChainForm\n  Tag = 0\n" +
        TestFixture::Block("A", std::string("    OnStart = ") + TypeParam::Start + "\n    OnProcessData = " +
                                    TypeParam::Process + "\n    SynchronizeType = " + ModeName(Mode) + "\n") +
        TestFixture::Block("B", "    InputPin.SourcePin = A.OutputPin\n    SynchronizeType = stNone\n") + "end\n";
    EXPECT_EQ(Text, Expected);

    TOwned<TComponent> Back = TextToComponent(Text);
    auto* BackA = dynamic_cast<T*>(Back->FindComponent("A"));
    auto* BackB = dynamic_cast<T*>(Back->FindComponent("B"));
    ASSERT_TRUE(BackA && BackB);
    EXPECT_EQ(BackA->SynchronizeType(), Mode);
    EXPECT_EQ(BackA->OnProcessData().Instance(), static_cast<void*>(Back.get()));
    EXPECT_TRUE(BackA->OnStart.Assigned());
    EXPECT_FALSE(BackA->OnStop.Assigned());
    EXPECT_EQ(BackB->InputPin.SourcePin(), &BackA->OutputPin);
    EXPECT_EQ(ComponentToText(Back.get()), Text);
  }
}

// A bound on the component's queue is stored as lines of its own after the
// published properties (the form above shows that an unbounded queue writes
// none), read back as set, and a bad value is the reader's error at its place.
TYPED_TEST(FormGenericTest, AQueueBoundRoundTripsAndBadValuesAreRefused) {
  using T = typename TestFixture::T;
  TOwned<TChainForm> Form(new TChainForm(nullptr));
  Form->SetNameValue("Form1");
  T* A = new T(Form.get());
  A->SetNameValue("A");
  T* B = new T(Form.get());
  B->SetNameValue("B");
  A->BufferQueue()->SetBound({64, 1 << 20, TVNQueuePolicy::qpDropOldest});
  B->BufferQueue()->SetBound({0, 4096, TVNQueuePolicy::qpWait});
  const std::string Text = ComponentToText(Form.get());
  const std::string Expected =
      "object Form1: TChainForm\n  Tag = 0\n" +
      TestFixture::Block("A",
                         "    SynchronizeType = stNone\n    QueueMaxCount = 64\n"
                         "    QueueMaxBytes = 1048576\n    QueuePolicy = qpDropOldest\n") +
      TestFixture::Block("B", "    SynchronizeType = stNone\n    QueueMaxBytes = 4096\n"
                              "    QueuePolicy = qpWait\n") +
      "end\n";
  EXPECT_EQ(Text, Expected);
  TOwned<TComponent> Back = TextToComponent(Text);
  auto* BackA = dynamic_cast<T*>(Back->FindComponent("A"));
  auto* BackB = dynamic_cast<T*>(Back->FindComponent("B"));
  ASSERT_TRUE(BackA && BackB);
  EXPECT_EQ(BackA->BufferQueue()->Bound(), A->BufferQueue()->Bound());
  EXPECT_EQ(BackB->BufferQueue()->Bound(), B->BufferQueue()->Bound());
  EXPECT_EQ(ComponentToText(Back.get()), Text);

  // A count alone bounds the queue with the default policy, waiting.
  TOwned<TComponent> CountOnly = TextToComponent(
      "object Form1: TChainForm\n" + TestFixture::Block("A", "    QueueMaxCount = 3\n") + "end\n");
  EXPECT_EQ(dynamic_cast<T*>(CountOnly->FindComponent("A"))->BufferQueue()->Bound(),
            (TVNQueueBound{3, 0, TVNQueuePolicy::qpWait}));

  struct TBad {
    const char* Line;
    const char* Says;
  };
  for (const TBad& Bad : {TBad{"QueueMaxCount = -1", "QueueMaxCount is -1"},
                          TBad{"QueueMaxBytes = 'many'", "QueueMaxBytes"},
                          TBad{"QueuePolicy = qpSometimes", "qpSometimes is not a queue policy"}}) {
    SCOPED_TRACE(Bad.Line);
    const std::string BadText = "object Form1: TChainForm\n" +
                                TestFixture::Block("A", std::string("    ") + Bad.Line + "\n") +
                                "end\n";
    try {
      TextToComponent(BadText);
      ADD_FAILURE() << "read without an error";
    } catch (const EReadError& E) {
      EXPECT_NE(std::string(E.what()).find(Bad.Says), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(":6:"), std::string::npos) << E.what();
    }
  }
}

// A producer delivering into a component whose bounded queue is full waits
// after it has left the component; the component's stop and its destruction
// let it go (the destruction waits for no delivery that waits for it).
TYPED_TEST(FormGenericTest, StopAndDestructionLetAProducerWaitingForRoomGo) {
  using T = typename TestFixture::T;
  for (const bool ByStop : {true, false}) {
    SCOPED_TRACE(ByStop ? "Stop" : "destruction");
    TOwned<TChainForm> Form(new TChainForm(nullptr));
    T* A = new T(Form.get());
    T* B = new T(Form.get());
    A->OutputPin.Connect(&B->InputPin);
    TypeParam::BindEvents(B, Form.get());
    B->SetSynchronizeType(TVNSynchronizeType::stMainThread);
    B->BufferQueue()->SetBound({1, 0, TVNQueuePolicy::qpWait});
    TVNMainThreadBufferQueue* Queue = B->BufferQueue();
    std::atomic<bool> Returned{false};
    std::thread Producer([&] {
      A->SendData(TypeParam::MakeBuffer());
      Returned = true;
    });
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Queue->Stats().Waits == 0 && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(Queue->Stats().Waits, 1u) << "the producer never waited for room";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(Returned) << "the producer did not wait for room";
    if (ByStop)
      B->Stop();
    else
      B->Free();
    while (!Returned && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_TRUE(Returned);
    if (!Returned && ByStop) Queue->Clear();  // let it go before failing
    Producer.join();
    Application->ProcessMessages();
  }
}

struct TTraceLog {
  struct TCall {
    std::string Name;
    const void* Object;
    const void* Argument;
    friend bool operator==(const TCall&, const TCall&) = default;
  };
  std::vector<TCall> Calls;
  static void Hook(void* Context, const TKVTraceRecord& R) {
    const std::string Name = R.Name;
    if (Name == "AddShareLock" || Name == "RemoveShareLock" || Name == "WriteLock")
      static_cast<TTraceLog*>(Context)->Calls.push_back({Name, R.Object, R.Argument});
  }
};

void PrintTo(const TTraceLog::TCall& C, std::ostream* Os) {
  *Os << C.Name << "(" << C.Object << ", " << C.Argument << ")";
}

// A stored stMainThread or stMainThreadFlagged goes through SetSynchronizeType
// once: one write lock and the first row's two AddShareLock calls; a stored
// stNone takes the write lock and changes no sharing.
TYPED_TEST(FormGenericTest, LoadingAStoredModeRunsItsShareLockRowOnce) {
  using T = typename TestFixture::T;
  const std::string Text = "object Form1: TChainForm\n" +
                           TestFixture::Block("A", "    SynchronizeType = stMainThread\n") +
                           TestFixture::Block("B", "    SynchronizeType = stMainThreadFlagged\n") +
                           TestFixture::Block("C", "    SynchronizeType = stNone\n") + "end\n";
  TTraceLog Log;
  TEST_SetTraceHook(&TTraceLog::Hook, &Log);
  TOwned<TComponent> Form;
  try {
    Form = TextToComponent(Text);
  } catch (...) {
    TEST_SetTraceHook(nullptr, nullptr);
    throw;
  }
  TEST_SetTraceHook(nullptr, nullptr);

  std::vector<TTraceLog::TCall> Expected;
  for (const char* Name : {"A", "B", "C"}) {
    auto* C = dynamic_cast<T*>(Form->FindComponent(Name));
    ASSERT_NE(C, nullptr);
    Expected.push_back({"WriteLock", &C->LockObject, nullptr});
    if (std::string(Name) != "C") {
      Expected.push_back({"AddShareLock", &C->LockObject, &C->OutputPin});
      Expected.push_back({"AddShareLock", &C->InputPin, &C->OutputPin});
    }
  }
  EXPECT_EQ(Log.Calls, Expected);
}

}  // namespace
