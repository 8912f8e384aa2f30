// The device hand-over ring: order and bounds across the wrap, and the
// producer/consumer pair on two threads (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <numeric>
#include <thread>
#include <vector>

#include "merovin/internal/MVAudioRing.h"

namespace {

using Merovin::Detail::TMVAudioRing;

std::vector<float> Counting(std::size_t From, std::size_t Count) {
  std::vector<float> V(Count);
  std::iota(V.begin(), V.end(), static_cast<float>(From));
  return V;
}

// Writes and reads that cross the end of the storage keep the order, and
// the ring takes no more than its capacity.
TEST(MVAudioRingTest, KeepsOrderAcrossTheWrapAndNeverTakesMoreThanItHolds) {
  TMVAudioRing Ring(5);
  EXPECT_EQ(Ring.Write(Counting(0, 4).data(), 4), 4u);
  std::vector<float> Out(8);
  EXPECT_EQ(Ring.Read(Out.data(), 3), 3u);
  // Four free: one at the end, three at the start.
  const TMVAudioRing::TRoom Room = Ring.Room(10);
  EXPECT_EQ(Room.First.size(), 1u);
  EXPECT_EQ(Room.Second.size(), 3u);
  EXPECT_EQ(Ring.Write(Counting(4, 6).data(), 6), 4u);
  EXPECT_EQ(Ring.FreeSpace(), 0u);
  const TMVAudioRing::TPieces P = Ring.Peek(10);
  ASSERT_EQ(P.Size(), 5u);
  for (std::size_t I = 0; I < 5; ++I) EXPECT_EQ(P[I], static_cast<float>(3 + I));
  Ring.Consume(2);
  EXPECT_EQ(Ring.Read(Out.data(), 8), 3u);
  EXPECT_EQ(Out[0], 5.0f);
  EXPECT_EQ(Out[2], 7.0f);
  EXPECT_EQ(Ring.Available(), 0u);
  EXPECT_EQ(Ring.Read(Out.data(), 8), 0u);
}

// A producer that waits for room and a consumer that waits for samples, in
// uneven pieces, pass every sample once and in order; no wake is lost (a
// lost one would leave a side asleep until its timeout, and the deadline
// catches a side that never wakes).
TEST(MVAudioRingTest, ProducerAndConsumerOnTwoThreadsPassEverySampleInOrder) {
  constexpr std::size_t Total = 200000;
  TMVAudioRing Ring(96);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::thread Producer([&] {
    std::size_t Next = 0;
    std::size_t Piece = 1;
    while (Next < Total && std::chrono::steady_clock::now() < Deadline) {
      const std::size_t Want = std::min<std::size_t>(Piece, Total - Next);
      const std::vector<float> Chunk = Counting(Next, Want);
      std::size_t Done = 0;
      while (Done < Want && std::chrono::steady_clock::now() < Deadline) {
        const std::size_t N = Ring.Write(Chunk.data() + Done, Want - Done);
        Done += N;
        if (N > 0) Ring.Wake();
        if (Done < Want) Ring.WaitFor([&] { return Ring.FreeSpace() > 0; }, std::chrono::seconds(1));
      }
      Next += Done;
      Piece = Piece % 131 + 7;
    }
  });
  std::size_t Expected = 0;
  bool InOrder = true;
  std::size_t Piece = 3;
  while (Expected < Total && std::chrono::steady_clock::now() < Deadline) {
    if (!Ring.WaitFor([&] { return Ring.Available() > 0; }, std::chrono::seconds(1))) continue;
    const TMVAudioRing::TPieces P = Ring.Peek(Piece);
    for (std::size_t I = 0; I < P.Size(); ++I) InOrder &= P[I] == static_cast<float>(Expected + I);
    Expected += P.Size();
    Ring.Consume(P.Size());
    Ring.Wake();
    Piece = Piece % 89 + 5;
  }
  Producer.join();
  EXPECT_EQ(Expected, Total);
  EXPECT_TRUE(InOrder);
}

}  // namespace
