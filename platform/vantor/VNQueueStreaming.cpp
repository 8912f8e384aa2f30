// The main-thread queue's bound in a form: the lines a component owning a
// queue defines for it (QueueMaxCount, QueueMaxBytes, QueuePolicy), written
// only when the queue is bounded, so that a form without a bound reads and
// writes exactly as before.
#include <limits>
#include <string>

#include "rtl/Streaming.h"
#include "vantor/VNBufferQueue.h"

namespace Vantor {

namespace {
std::size_t ReadSize(TReader& Reader, const char* Name) {
  const Int64 Value = Reader.ReadInteger();
  if (Value < 0)
    Reader.Error(Reader.ValuePos(), std::string(Name) + " is " + std::to_string(Value) +
                                        ": it must be 0 (no bound) or more");
  return static_cast<std::size_t>(Value);
}

Int64 SizeToInt(std::size_t Value) {
  constexpr auto Max = static_cast<std::size_t>(std::numeric_limits<Int64>::max());
  return static_cast<Int64>(Value > Max ? Max : Value);
}
}  // namespace

IVNQueueOwner::~IVNQueueOwner() = default;

std::string VNQueueSummary(const TVNMainThreadBufferQueue& Queue) {
  const TVNQueueBound B = Queue.Bound();
  const TVNQueueStats S = Queue.Stats();
  std::string Text;
  if (!B.Bounded()) {
    Text = "unbounded";
  } else {
    Text = "at most ";
    if (B.MaxCount != 0) Text += std::to_string(B.MaxCount) + " buffers";
    if (B.MaxCount != 0 && B.MaxBytes != 0) Text += " and ";
    if (B.MaxBytes != 0) Text += std::to_string(B.MaxBytes) + " bytes";
    switch (B.Policy) {
      case TVNQueuePolicy::qpWait: Text += ", the producer waits"; break;
      case TVNQueuePolicy::qpDropOldest: Text += ", dropping the oldest"; break;
      case TVNQueuePolicy::qpDropNewest: Text += ", dropping the newest"; break;
    }
  }
  Text += "; high water " + std::to_string(S.HighWater) + " buffers (" +
          std::to_string(S.HighWaterBytes) + " bytes)";
  if (S.DroppedOldest != 0) Text += ", " + std::to_string(S.DroppedOldest) + " oldest dropped";
  if (S.DroppedNewest != 0) Text += ", " + std::to_string(S.DroppedNewest) + " newest dropped";
  if (S.Waits != 0) Text += ", " + std::to_string(S.Waits) + " waits for room";
  if (S.Cleared != 0) Text += ", " + std::to_string(S.Cleared) + " cleared";
  return Text;
}

void VNDefineQueueBound(TFiler& Filer, TVNMainThreadBufferQueue& Queue) {
  const TVNQueueBound Bound = Queue.Bound();
  Filer.DefineProperty(
      "QueueMaxCount",
      [&Queue](TReader& Reader) {
        TVNQueueBound B = Queue.Bound();
        B.MaxCount = ReadSize(Reader, "QueueMaxCount");
        Queue.SetBound(B);
      },
      [Bound](TWriter& Writer) { Writer.WriteInteger(SizeToInt(Bound.MaxCount)); },
      Bound.MaxCount != 0);
  Filer.DefineProperty(
      "QueueMaxBytes",
      [&Queue](TReader& Reader) {
        TVNQueueBound B = Queue.Bound();
        B.MaxBytes = ReadSize(Reader, "QueueMaxBytes");
        Queue.SetBound(B);
      },
      [Bound](TWriter& Writer) { Writer.WriteInteger(SizeToInt(Bound.MaxBytes)); },
      Bound.MaxBytes != 0);
  Filer.DefineProperty(
      "QueuePolicy",
      [&Queue](TReader& Reader) {
        const std::string Name = Reader.ReadIdent();
        TVNQueueBound B = Queue.Bound();
        if (!VNQueuePolicyFromName(Name, B.Policy))
          Reader.Error(Reader.ValuePos(), "QueuePolicy " + Name +
                                              " is not a queue policy (qpWait, qpDropOldest, "
                                              "qpDropNewest)");
        Queue.SetBound(B);
      },
      [Bound](TWriter& Writer) { Writer.WriteIdent(VNQueuePolicyName(Bound.Policy)); },
      Bound.Bounded());
}

}  // namespace Vantor
