// The hand-over between a stream thread and an audio server's real-time
// callback: a bounded single-producer single-consumer ring of float samples
// (interleaved frames), its storage allocated once, at construction.
//
// Invariants:
//  1. Only the producer advances FWrite and only the consumer advances
//     FRead; both only grow (64-bit counts never wrap in practice).
//  2. 0 <= FWrite - FRead <= Capacity. A side sees the other's position with
//     acquire, publishes its own with release, so the samples between them are
//     complete when the count says so.
//  3. The real-time side never sleeps: it reads, writes and calls Wake, which
//     is one atomic increment plus a futex wake only while the other side
//     sleeps (a system call that does not block, takes no lock, allocates
//     nothing).
//  4. The other side sleeps in WaitFor on FSignal, so a Wake between its check
//     and its sleep is never lost (the futex compares FSignal first).
// Internal: not installed. Thread: one producer thread, one consumer thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rtl/internal/Futex.h"

namespace Merovin::Detail {

class TMVAudioRing {
 public:
  // Capacity in samples (at least 1).
  explicit TMVAudioRing(std::size_t Capacity)
      : FCapacity(std::max<std::size_t>(Capacity, 1)), FData(new float[FCapacity]()) {}
  TMVAudioRing(const TMVAudioRing&) = delete;
  TMVAudioRing& operator=(const TMVAudioRing&) = delete;

  std::size_t Capacity() const noexcept { return FCapacity; }
  // Samples waiting to be read. Thread: either side.
  std::size_t Available() const noexcept {
    return static_cast<std::size_t>(FWrite.load(std::memory_order_acquire) -
                                    FRead.load(std::memory_order_acquire));
  }
  std::size_t FreeSpace() const noexcept { return FCapacity - Available(); }

  // Room for up to Max samples, as at most two pieces; Commit(N) then hands
  // the first N of them to the consumer. Thread: the producer.
  struct TRoom {
    std::span<float> First, Second;
    std::size_t Size() const noexcept { return First.size() + Second.size(); }
    float& operator[](std::size_t I) const noexcept {
      return I < First.size() ? First[I] : Second[I - First.size()];
    }
  };
  TRoom Room(std::size_t Max) noexcept {
    const std::uint64_t W = FWrite.load(std::memory_order_relaxed);
    const std::uint64_t R = FRead.load(std::memory_order_acquire);
    const std::size_t N = std::min(Max, FCapacity - static_cast<std::size_t>(W - R));
    const std::size_t At = static_cast<std::size_t>(W % FCapacity);
    const std::size_t First = std::min(N, FCapacity - At);
    return {{FData.get() + At, First}, {FData.get(), N - First}};
  }
  void Commit(std::size_t Count) noexcept {
    FWrite.store(FWrite.load(std::memory_order_relaxed) + Count, std::memory_order_release);
  }
  // Copies up to Count samples in; returns how many. Thread: the producer.
  std::size_t Write(const float* From, std::size_t Count) noexcept {
    const TRoom R = Room(Count);
    std::copy_n(From, R.First.size(), R.First.begin());
    std::copy_n(From + R.First.size(), R.Second.size(), R.Second.begin());
    Commit(R.Size());
    return R.Size();
  }

  // The samples waiting, in order, as at most two pieces; Consume(N) then
  // gives back the first N of them. Thread: the consumer.
  struct TPieces {
    std::span<const float> First, Second;
    std::size_t Size() const noexcept { return First.size() + Second.size(); }
    float operator[](std::size_t I) const noexcept {
      return I < First.size() ? First[I] : Second[I - First.size()];
    }
  };
  TPieces Peek(std::size_t Max) const noexcept {
    const std::uint64_t R = FRead.load(std::memory_order_relaxed);
    const std::uint64_t W = FWrite.load(std::memory_order_acquire);
    const std::size_t N = std::min(Max, static_cast<std::size_t>(W - R));
    const std::size_t At = static_cast<std::size_t>(R % FCapacity);
    const std::size_t First = std::min(N, FCapacity - At);
    return {{FData.get() + At, First}, {FData.get(), N - First}};
  }
  void Consume(std::size_t Count) noexcept {
    FRead.store(FRead.load(std::memory_order_relaxed) + Count, std::memory_order_release);
  }
  // Reads up to Count samples into To; returns how many. Thread: the consumer.
  std::size_t Read(float* To, std::size_t Count) noexcept {
    const TPieces P = Peek(Count);
    std::copy(P.First.begin(), P.First.end(), To);
    std::copy(P.Second.begin(), P.Second.end(), To + P.First.size());
    Consume(P.Size());
    return P.Size();
  }

  // Tells a side sleeping in WaitFor that the other has moved. Thread: either
  // side, the real-time one included (invariant 3).
  void Wake() noexcept {
    FSignal.fetch_add(1, std::memory_order_seq_cst);
    if (FSleepers.load(std::memory_order_seq_cst) != 0) System::Detail::FutexWake(FSignal, 1);
  }
  // Sleeps until Ready() holds, Wake is called, or Timeout has passed; true if
  // Ready() held. Never call it on the real-time side. Thread: either side.
  template <class F>
  bool WaitFor(F&& Ready, std::chrono::nanoseconds Timeout) {
    const std::uint32_t Seen = FSignal.load(std::memory_order_acquire);
    if (Ready()) return true;
    FSleepers.fetch_add(1, std::memory_order_seq_cst);
    if (!Ready()) System::Detail::FutexWait(FSignal, Seen, Timeout);
    FSleepers.fetch_sub(1, std::memory_order_relaxed);
    return Ready();
  }

  // Empties the ring. Thread: only while neither side uses it.
  void Clear() noexcept { FRead.store(FWrite.load(std::memory_order_relaxed), std::memory_order_relaxed); }

 private:
  const std::size_t FCapacity;
  const std::unique_ptr<float[]> FData;
  // Each position on its own cache line: the two sides write them.
  alignas(64) std::atomic<std::uint64_t> FWrite{0};
  alignas(64) std::atomic<std::uint64_t> FRead{0};
  alignas(64) std::atomic<std::uint32_t> FSignal{0};
  std::atomic<std::uint32_t> FSleepers{0};
};

}  // namespace Merovin::Detail
