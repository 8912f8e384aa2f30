#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtl/Events.h"

namespace {

struct THandler {
  int Id;
  int Seen = 0;
  void OnEvent(TObject*) { ++Seen; }
};

void FreeHandler(void* Context, TObject*) { ++*static_cast<int*>(Context); }

TEST(EventTest, BindsMembersAndFreeFunctionsAndTestsCodeOnly) {
  THandler H{1};
  TNotifyEvent E = TNotifyEvent::Bind<&THandler::OnEvent>(&H);
  ASSERT_TRUE(E.Assigned());
  E(nullptr);
  EXPECT_EQ(H.Seen, 1);
  int Count = 0;
  TNotifyEvent F = TNotifyEvent::Bind(&FreeHandler, &Count);
  F(nullptr);
  EXPECT_EQ(Count, 1);
  TNotifyEvent NoInstance = TNotifyEvent::Bind(&FreeHandler, nullptr);
  EXPECT_TRUE(NoInstance.Assigned());
  EXPECT_FALSE(TNotifyEvent().Assigned());
  EXPECT_EQ(TNotifyEvent::FromMethod(E.ToMethod()), E);
}

// A reader that loads the field while writers rebind it never sees the code
// of one binding with the instance of another.
TEST(EventTest, FieldIsNeverTornUnderConcurrentRebinding) {
  THandler A{1}, B{2};
  const TNotifyEvent EA = TNotifyEvent::Bind<&THandler::OnEvent>(&A);
  const TNotifyEvent EB = TNotifyEvent::Bind(&FreeHandler, &B);
  TEventField<TNotifyEvent> Field;
  Field = EA;
  // The writer keeps rebinding until the reader has looked often enough, so
  // the test never passes by reading nothing while the writer ran.
  constexpr long Looks = 200000;
  std::atomic<long> Seen{0};
  std::atomic<bool> Writing{false};
  // Two writers: stores take turns as well.
  auto Write = [&](long First) {
    for (long I = First; Seen.load(std::memory_order_relaxed) < Looks; ++I) {
      Field = (I % 2) ? EA : EB;
      Writing.store(true, std::memory_order_relaxed);
    }
  };
  std::thread Writer(Write, 0);
  std::thread Second(Write, 1);
  while (!Writing.load(std::memory_order_relaxed)) std::this_thread::yield();
  long Torn = 0;
  for (long I = 0; I < Looks; ++I) {
    const TNotifyEvent E = Field.Load();
    if (!(E == EA) && !(E == EB)) ++Torn;
    Seen.store(I + 1, std::memory_order_relaxed);
  }
  Writer.join();
  Second.join();
  EXPECT_EQ(Torn, 0);
}

}  // namespace
