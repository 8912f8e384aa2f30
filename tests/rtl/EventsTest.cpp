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

// A reader that loads the field while a writer rebinds it never sees the code
// of one binding with the instance of another.
TEST(EventTest, FieldIsNeverTornUnderConcurrentRebinding) {
  THandler A{1}, B{2};
  const TNotifyEvent EA = TNotifyEvent::Bind<&THandler::OnEvent>(&A);
  const TNotifyEvent EB = TNotifyEvent::Bind(&FreeHandler, &B);
  TEventField<TNotifyEvent> Field;
  Field = EA;
  std::atomic<bool> Stop{false};
  std::thread Writer([&] {
    for (int I = 0; I < 200000; ++I) Field = (I % 2) ? EA : EB;
    Stop = true;
  });
  long Torn = 0;
  while (!Stop) {
    const TNotifyEvent Seen = Field.Load();
    if (!(Seen == EA) && !(Seen == EB)) ++Torn;
  }
  Writer.join();
  EXPECT_EQ(Torn, 0);
}

}  // namespace
