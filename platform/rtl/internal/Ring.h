// A first-in first-out ring that keeps its storage, for the platform's
// queues: once it has grown to the load, queueing costs no allocation (a
// deque frees and allocates a chunk every few items as it moves).
// Internal: not installed. Thread: the owner's (no locking of its own).
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace System::Detail {

// T's move constructor must not throw.
template <class T>
class TRing {
 public:
  TRing() noexcept = default;
  ~TRing() { Clear(); }
  TRing(const TRing&) = delete;
  TRing& operator=(const TRing&) = delete;

  // Rings that trade storage (Swap) each need their own from the start, so
  // that neither is left without any at a moment that would allocate.
  explicit TRing(std::size_t Capacity) { Reserve(Capacity); }
  void Reserve(std::size_t Capacity) {
    while (FCapacity < Capacity) Grow();
  }

  bool Empty() const noexcept { return FCount == 0; }
  std::size_t Size() const noexcept { return FCount; }
  template <class... A>
  void EmplaceBack(A&&... Args) {
    if (FCount == FCapacity) Grow();
    new (At(FCount)) T(std::forward<A>(Args)...);
    ++FCount;
  }
  // Front, Back and the pops need an item: debug builds check.
  T& Front() noexcept {
    assert(FCount > 0 && "TRing::Front on an empty ring");
    return *At(0);
  }
  T& Back() noexcept {
    assert(FCount > 0 && "TRing::Back on an empty ring");
    return *At(FCount - 1);
  }
  void PopFront() noexcept {
    assert(FCount > 0 && "TRing::PopFront on an empty ring");
    At(0)->~T();
    FHead = (FHead + 1) & (FCapacity - 1);
    --FCount;
  }
  void PopBack() noexcept {
    assert(FCount > 0 && "TRing::PopBack on an empty ring");
    At(FCount - 1)->~T();
    --FCount;
  }
  // Front to back, as they were queued.
  void Clear() noexcept {
    while (FCount > 0) PopFront();
  }
  void Swap(TRing& Other) noexcept {
    std::swap(FSlots, Other.FSlots);
    std::swap(FCapacity, Other.FCapacity);
    std::swap(FHead, Other.FHead);
    std::swap(FCount, Other.FCount);
  }
  // Moves the first Count items of Other behind this ring's, in order; with
  // all of Other into an empty ring, the two only trade storage.
  void TakeFront(TRing& Other, std::size_t Count) {
    if (Count >= Other.FCount && FCount == 0) {
      Swap(Other);
      return;
    }
    for (; Count > 0 && !Other.Empty(); --Count) {
      EmplaceBack(std::move(Other.Front()));
      Other.PopFront();
    }
  }

 private:
  struct alignas(T) TSlot {
    unsigned char Bytes[sizeof(T)];
  };
  T* At(std::size_t I) noexcept {
    return std::launder(reinterpret_cast<T*>(FSlots[(FHead + I) & (FCapacity - 1)].Bytes));
  }
  void Grow() {
    const std::size_t NewCapacity = FCapacity == 0 ? 16 : FCapacity * 2;
    auto Slots = std::make_unique_for_overwrite<TSlot[]>(NewCapacity);
    for (std::size_t I = 0; I < FCount; ++I) {
      new (Slots[I].Bytes) T(std::move(*At(I)));
      At(I)->~T();
    }
    FSlots = std::move(Slots);
    FCapacity = NewCapacity;
    FHead = 0;
  }

  std::unique_ptr<TSlot[]> FSlots;
  std::size_t FCapacity = 0;  // zero or a power of two: positions wrap with a mask
  std::size_t FHead = 0;
  std::size_t FCount = 0;
};

}  // namespace System::Detail
