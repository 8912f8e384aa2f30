#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "VantorTestSupport.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNOperations.h"
#include "vantor/VNSourcePin.h"

namespace VantorTest {
namespace {

class BuffersTest : public TLiveCountTest {};

TEST_F(BuffersTest, CopyFromResizesAndCopiesBothKinds) {
  TRef<IVNRealBuffer> R = MakeRef<TVNRealBuffer>(std::size_t{7});
  R->CopyFrom(RealBuffer({1.5, -2.0}).Get());
  EXPECT_EQ(std::vector<double>(R->Samples().begin(), R->Samples().end()),
            (std::vector<double>{1.5, -2.0}));

  const Byte Bytes[] = {1, 2, 3, 4, 5};
  TRef<IVNBlockBuffer> Src = MakeRef<TVNBlockBuffer>(std::span<const Byte>(Bytes));
  TRef<IVNBlockBuffer> B = MakeRef<TVNBlockBuffer>();
  B->CopyFrom(Src.Get());
  EXPECT_EQ(std::vector<Byte>(B->Bytes().begin(), B->Bytes().end()),
            std::vector<Byte>(std::begin(Bytes), std::end(Bytes)));
  // A copy is independent of its source.
  Src->Data()[0] = 99;
  EXPECT_EQ(B->Data()[0], 1);
}

bool On64(const void* P) { return reinterpret_cast<std::uintptr_t>(P) % 64 == 0; }

// Storage starts on a cache line however it came about: constructed, grown,
// or copied into (odd sizes, so no allocator rounds it there by chance).
TEST_F(BuffersTest, StorageIsCacheLineAligned) {
  const double Values[] = {1, 2, 3};
  TVNRealBuffer FromSpan{std::span<const double>(Values)};
  TVNRealBuffer Grown(std::size_t{3});
  Grown.SetSize(1001);
  TVNRealBuffer Copied;
  Copied.CopyFrom(&Grown);
  TVNRealBuffer Constructed(TRef<IVNRealBuffer>(MakeRef<TVNRealBuffer>(std::size_t{5})));
  for (const TVNRealBuffer* R : {&FromSpan, &Grown, &Copied, &Constructed})
    EXPECT_TRUE(On64(R->Data())) << R->Data();

  const Byte Bytes[] = {1, 2, 3};
  TVNBlockBuffer BlockFromSpan{std::span<const Byte>(Bytes)};
  TVNBlockBuffer BlockGrown(std::size_t{1});
  BlockGrown.SetSize(4097);
  TVNBlockBuffer BlockCopied;
  BlockCopied.CopyFrom(&BlockFromSpan);
  for (const TVNBlockBuffer* B : {&BlockFromSpan, &BlockGrown, &BlockCopied})
    EXPECT_TRUE(On64(B->Data())) << static_cast<const void*>(B->Data());
}

TEST_F(BuffersTest, CopyFromAnotherKindOrNullNamesTheProblem) {
  TRef<IVNRealBuffer> R = MakeRef<TVNRealBuffer>(std::size_t{3});
  TRef<IVNBlockBuffer> B = MakeRef<TVNBlockBuffer>(std::size_t{3});
  auto MessageOf = [](auto&& Call) -> std::string {
    try {
      Call();
    } catch (const EVNBufferError& E) {
      return E.what();
    }
    return "no error";
  };
  const std::string IntoReal = MessageOf([&] { R->CopyFrom(B.Get()); });
  EXPECT_NE(IntoReal.find("block"), std::string::npos) << IntoReal;
  EXPECT_NE(IntoReal.find("real"), std::string::npos) << IntoReal;
  const std::string IntoBlock = MessageOf([&] { B->CopyFrom(R.Get()); });
  EXPECT_NE(IntoBlock.find("cannot copy a real buffer into a block buffer"), std::string::npos)
      << IntoBlock;
  EXPECT_NE(MessageOf([&] { R->CopyFrom(nullptr); }).find("null"), std::string::npos);
  // The failed copies changed nothing.
  EXPECT_EQ(R->Size(), 3u);
  EXPECT_EQ(B->Size(), 3u);
}

TEST_F(BuffersTest, ReusedBufferKeepsItsCapacity) {
  TVNRealBuffer Target;
  Target.CopyFrom(MakeRef<TVNRealBuffer>(std::size_t{512}).Get());
  const double* Storage = Target.Data();
  Target.CopyFrom(MakeRef<TVNRealBuffer>(std::size_t{100}).Get());
  Target.CopyFrom(MakeRef<TVNRealBuffer>(std::size_t{512}).Get());
  EXPECT_EQ(Target.Data(), Storage);
}

// A buffer made with MakeRef starts in room that shares the object's block;
// past it, it behaves as before: grown samples are kept and the new ones
// zeroed (also after shrinking within the capacity), storage stays aligned,
// and a reused buffer keeps the capacity it reached.
TEST_F(BuffersTest, StorageBehavesAlikeInItsRoomAndPastIt) {
  const double Values[] = {1, 2, 3};
  TRef<TVNRealBuffer> R = MakeRef<TVNRealBuffer>(std::span<const double>(Values));
  R->SetSize(2);
  R->SetSize(3);  // within the room: the element given up comes back zeroed
  EXPECT_EQ(std::vector<double>(R->Samples().begin(), R->Samples().end()),
            (std::vector<double>{1, 2, 0}));
  R->SetSize(1001);  // past the room
  EXPECT_TRUE(On64(R->Data()));
  EXPECT_EQ(R->Data()[1], 2);
  EXPECT_EQ(std::count(R->Data() + 2, R->Data() + 1001, 0.0), 999);
  const double* Grown = R->Data();
  R->CopyFrom(MakeRef<TVNRealBuffer>(std::size_t{7}).Get());
  R->CopyFrom(MakeRef<TVNRealBuffer>(std::size_t{1001}).Get());
  EXPECT_EQ(R->Data(), Grown);
  R->CopyFrom(R.Get());  // itself: nothing changes
  EXPECT_EQ(R->Size(), 1001u);

  TRef<TVNBlockBuffer> B = MakeRef<TVNBlockBuffer>(std::size_t{5});
  const Byte Bytes[] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  B->CopyFrom(MakeRef<TVNBlockBuffer>(std::span<const Byte>(Bytes)).Get());  // past the room
  EXPECT_TRUE(On64(B->Data()));
  EXPECT_EQ(std::vector<Byte>(B->Bytes().begin(), B->Bytes().end()),
            std::vector<Byte>(std::begin(Bytes), std::end(Bytes)));
  B->SetSize(2);
  B->SetSize(4);
  EXPECT_EQ(std::vector<Byte>(B->Bytes().begin(), B->Bytes().end()),
            (std::vector<Byte>{9, 8, 0, 0}));
}

// An application's class derived from a buffer class is made as any class
// (MakeRef cannot give it the base's room) and freed alike.
class TTaggedRealBuffer : public TVNRealBuffer {
 public:
  using TVNRealBuffer::TVNRealBuffer;
  int Tag = 7;
};

TEST_F(BuffersTest, DerivedBufferClassesAreMadeAndFreedAsAnyClass) {
  const auto Before = TVNBufferCounter::TEST_LiveCount();
  {
    TRef<TTaggedRealBuffer> R = MakeRef<TTaggedRealBuffer>(std::size_t{300});
    EXPECT_EQ(R->Tag, 7);
    EXPECT_EQ(R->Size(), 300u);
    EXPECT_TRUE(On64(R->Data()));
    std::unique_ptr<TTaggedRealBuffer> Owned(new TTaggedRealBuffer(std::size_t{3}));
    EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), Before + 2);
  }
  EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), Before);
}

// A class derived from a buffer class may present its data differently
// through the interface: CopyFrom copies what the interface says, not the
// base's storage.
class THalfShownRealBuffer : public TVNRealBuffer {
 public:
  using TVNRealBuffer::TVNRealBuffer;
  std::size_t ByteSize() const noexcept override { return TVNRealBuffer::ByteSize() / 2; }
};

TEST_F(BuffersTest, CopyFromADerivedClassGoesThroughItsInterface) {
  const TRef<THalfShownRealBuffer> Source = MakeRef<THalfShownRealBuffer>(std::vector<double>{1, 2, 3, 4});
  const TRef<IVNRealBuffer> Target = MakeRef<TVNRealBuffer>();
  Target->CopyFrom(Source.Get());
  EXPECT_EQ(std::vector<double>(Target->Samples().begin(), Target->Samples().end()),
            (std::vector<double>{1, 2}));
}

// Trace records say which object and which argument, and CopyFrom reports
// before it copies, so a throwing hook leaves the target untouched.
TEST_F(BuffersTest, TracesNameObjectAndArgument) {
  TRef<IVNRealBuffer> Source = RealBuffer({4, 5, 6});
  TRef<IVNRealBuffer> Target = MakeRef<TVNRealBuffer>(std::size_t{1});
  TRef<IVNBlockBuffer> BlockSource = MakeRef<TVNBlockBuffer>(std::size_t{2});
  TTraceRecorder Trace;
  Target->CopyFrom(Source.Get());
  TRef<TVNRealBuffer> Copy = MakeRef<TVNRealBuffer>(Source);
  TRef<TVNBlockBuffer> BlockCopy = MakeRef<TVNBlockBuffer>(BlockSource);
  TObject* Instance = Target->GetInstance();

  const auto E = Trace.Entries();
  ASSERT_EQ(E.size(), 4u);
  EXPECT_EQ(E[0].Name, "CopyFrom");
  EXPECT_EQ(E[0].Object, static_cast<const void*>(Target->GetInstance()));
  EXPECT_EQ(E[0].Argument, static_cast<const void*>(static_cast<IVNDataBuffer*>(Source.Get())));
  EXPECT_EQ(E[1].Name, "TVNRealBuffer.Create");
  EXPECT_EQ(E[1].Object, static_cast<const void*>(static_cast<TObject*>(Copy.Get())));
  EXPECT_EQ(E[1].Argument, static_cast<const void*>(Source.Get()));
  EXPECT_EQ(E[2].Name, "TVNBlockBuffer.Create");
  EXPECT_EQ(E[2].Argument, static_cast<const void*>(BlockSource.Get()));
  EXPECT_EQ(E[3].Name, "GetInstance");
  EXPECT_EQ(E[3].Object, static_cast<const void*>(Instance));
  EXPECT_EQ(Copy->Size(), 3u);
  EXPECT_EQ(BlockCopy->Size(), 2u);

  Trace.FailOn("CopyFrom");
  EXPECT_THROW(Target->CopyFrom(RealBuffer({9}).Get()), ETestFault);
  EXPECT_EQ(Target->Size(), 3u);
}

TEST_F(BuffersTest, NullSourceConstructsEmptyBuffers) {
  EXPECT_EQ(MakeRef<TVNRealBuffer>(TRef<IVNRealBuffer>())->Size(), 0u);
  EXPECT_EQ(MakeRef<TVNBlockBuffer>(TRef<IVNBlockBuffer>())->Size(), 0u);
}

TEST_F(BuffersTest, LiveCountFollowsEveryKind) {
  const auto Before = TVNBufferCounter::TEST_LiveCount();
  {
    TRef<IVNRealBuffer> R = RealBuffer({1});
    TRef<TVNRealBuffer> C = MakeRef<TVNRealBuffer>(R);
    TRef<IVNBlockBuffer> B = MakeRef<TVNBlockBuffer>(std::size_t{4});
    EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), Before + 3);
  }
  EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), Before);
}

TEST_F(BuffersTest, OperationsCarryTheirValuesAndAreTraced) {
  TTraceRecorder Trace;
  TRef<IKVNotifyOperation> Start = MakeRef<TKVStartSampleRateOperation>(1024, 44100.0);
  TRef<IKVNotifyOperation> Resume = MakeRef<TKVVNResumeOperation>();
  auto* S = OperationAs<TKVStartSampleRateOperation>(Start);
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->Samples(), 1024);
  EXPECT_EQ(S->SampleRate(), 44100.0);
  EXPECT_NE(OperationAs<TKVVNResumeOperation>(Resume), nullptr);
  EXPECT_EQ(OperationAs<TKVStopOperation>(Resume), nullptr);
  const auto Creates = Trace.Named("TKVStartSampleRateOperation.Create");
  ASSERT_EQ(Creates.size(), 1u);
  EXPECT_EQ(Creates[0].Object, static_cast<const void*>(S));
  EXPECT_EQ(Trace.Named("TKVVNResumeOperation.Create").size(), 1u);
}

TEST_F(BuffersTest, SourcePinHandsBuffersToEverySinkAndStopsThem) {
  TTestSource Source(nullptr);
  TVNCollectingSink A(nullptr), B(nullptr);
  Source.OutputPin.Connect(&A.InputPin);
  Source.OutputPin.Connect(&B.InputPin);
  TRef<IVNDataBuffer> Buffer = RealBuffer({1, 2});
  {
    TTraceRecorder Trace;
    Source.OutputPin.SubmitBuffer(Buffer);
    Source.OutputPin.Stop();
    const auto Submits = Trace.Named("SubmitBuffer");
    ASSERT_EQ(Submits.size(), 1u);
    EXPECT_EQ(Submits[0].Object, static_cast<const void*>(&Source.OutputPin));
    EXPECT_EQ(Submits[0].Argument, static_cast<const void*>(Buffer.Get()));
    EXPECT_EQ(Trace.Named("TVNKVSourcePin.Stop").size(), 1u);
  }
  for (TVNCollectingSink* Sink : {&A, &B}) {
    ASSERT_EQ(Sink->BufferCount(), 1u);
    EXPECT_EQ(Sink->Buffers()[0], Buffer);  // the very buffer, not a copy
    EXPECT_EQ(Sink->Operations(), std::vector<std::string>{"TKVStopOperation"});
    Sink->Clear();
  }
  EXPECT_THROW(Source.OutputPin.SubmitBuffer(nullptr), EVNBufferError);
}

}  // namespace
}  // namespace VantorTest
