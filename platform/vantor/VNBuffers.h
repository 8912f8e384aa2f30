// Data buffers of the signal framework: real-valued samples (TVNRealBuffer) and
// data blocks (TVNBlockBuffer), both behind IVNDataBuffer. Buffers are counted
// interfaces; whoever holds a TRef holds the buffer.
//
// Thread: a buffer is not locked; one thread fills it, then hands it on.
// CopyFrom resizes within the capacity already reserved when it can, so a
// reused buffer stops allocating once it has seen the largest size.
//
// Storage starts on a 64-byte boundary (TVNBufferStorage): copies between two
// buffers then run with both ends aligned alike, which glibc's large-copy path
// needs to reach full speed.
//
// A buffer made with MakeRef is one allocation: the object and the room for
// its first samples share one block. Growing past that room moves the samples
// to storage of their own, as a std::vector would.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "kavrin/KVTrace.h"
#include "rtl/System.h"

namespace Vantor {

// A std::allocator that places every block on an Alignment-byte boundary
// (aligned operator new), for the storage of data buffers. Stateless; all
// instances are equal. Thread: any.
template <class T, std::size_t Alignment = 64>
class TVNAlignedAllocator {
  static_assert(Alignment >= alignof(T) && (Alignment & (Alignment - 1)) == 0,
                "the alignment must be a power of two no smaller than the type's own");

 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = TVNAlignedAllocator<U, Alignment>;
  };

  TVNAlignedAllocator() noexcept = default;
  template <class U>
  TVNAlignedAllocator(const TVNAlignedAllocator<U, Alignment>&) noexcept {}

  T* allocate(std::size_t Count) {
    if (Count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(Count * sizeof(T), std::align_val_t(Alignment)));
  }
  void deallocate(T* P, std::size_t Count) noexcept {
#if defined(__cpp_sized_deallocation)
    ::operator delete(P, Count * sizeof(T), std::align_val_t(Alignment));
#else
    // clang before 19 declares the sized forms only with -fsized-deallocation.
    (void)Count;
    ::operator delete(P, std::align_val_t(Alignment));
#endif
  }

  template <class U>
  bool operator==(const TVNAlignedAllocator<U, Alignment>&) const noexcept { return true; }
};

// A std::vector on the buffers' alignment.
template <class T>
using TVNAlignedVector = std::vector<T, TVNAlignedAllocator<T>>;

inline constexpr std::size_t VNBufferAlignment = 64;

// Room for the first Capacity elements, allocated together with the buffer
// that holds the storage (freed with it, never by the storage).
template <class T>
struct TVNStorageRoom {
  T* Data = nullptr;
  std::size_t Capacity = 0;
};

// The samples of every buffer class: a resizable, 64-byte aligned array of a
// trivially copyable T, starting in the buffer's own room when it has one.
// Like std::vector: resize zeroes what it adds and grows geometrically,
// assign reserves exactly, neither gives back capacity.
// Thread: the buffer's filling thread.
template <class T>
class TVNBufferStorage {
  static_assert(std::is_trivially_copyable_v<T>, "samples are copied as bytes");

 public:
  TVNBufferStorage() noexcept = default;
  explicit TVNBufferStorage(TVNStorageRoom<T> Room) noexcept
      : FData(Room.Data), FCapacity(Room.Capacity), FRoom(Room.Data) {}
  ~TVNBufferStorage() { FreeOwn(); }
  TVNBufferStorage(const TVNBufferStorage&) = delete;
  TVNBufferStorage& operator=(const TVNBufferStorage&) = delete;

  T* data() noexcept { return FData; }
  const T* data() const noexcept { return FData; }
  std::size_t size() const noexcept { return FSize; }
  std::size_t capacity() const noexcept { return FCapacity; }
  bool empty() const noexcept { return FSize == 0; }

  void resize(std::size_t Count) {
    if (Count > FCapacity) Move(std::max(Count, 2 * FSize), FData, FSize);
    if (Count > FSize)
      std::memset(static_cast<void*>(FData + FSize), 0, (Count - FSize) * sizeof(T));
    FSize = Count;
  }
  // Makes the content Count elements from First (which may lie in this storage).
  void assign(const T* First, std::size_t Count) {
    if (Count > FCapacity)
      Move(Count, First, Count);
    else if (Count != 0)
      std::memmove(static_cast<void*>(FData), First, Count * sizeof(T));
    FSize = Count;
  }

 private:
  // New storage of Capacity elements holding Keep elements from First.
  void Move(std::size_t Capacity, const T* First, std::size_t Keep) {
    T* New = TVNAlignedAllocator<T, VNBufferAlignment>().allocate(Capacity);
    if (Keep != 0) std::memcpy(static_cast<void*>(New), First, Keep * sizeof(T));
    FreeOwn();
    FData = New;
    FCapacity = Capacity;
  }
  void FreeOwn() noexcept {
    if (FData != FRoom) TVNAlignedAllocator<T, VNBufferAlignment>().deallocate(FData, FCapacity);
  }

  T* FData = nullptr;
  std::size_t FSize = 0;
  std::size_t FCapacity = 0;
  T* FRoom = nullptr;
};

enum class TVNDataKind : std::uint8_t { dkReal, dkBlock, dkAudio };
// The name of Kind as the pins that carry it give it (TKVPin::DataKind):
// "real", "block", "audio"; pins for any buffer name none. Thread: any.
PACKAGE const char* VNDataKindName(TVNDataKind Kind) noexcept;

class IVNDataBuffer : public IInterface {
 public:
  // Makes this buffer a copy of Source (same kind). Raises EVNBufferError,
  // naming both kinds, for a buffer of another kind, and for a null Source.
  // Thread: the buffer's filling thread. Refs: none kept. Traced as "CopyFrom"
  // (object: the buffer object, GetInstance(); argument: Source as passed)
  // before anything is copied.
  virtual void CopyFrom(IVNDataBuffer* Source) = 0;
  // The object behind the buffer. Thread: any. Traced as "GetInstance" (object:
  // the buffer object); being noexcept, it cannot pass a hook's exception on.
  virtual TObject* GetInstance() noexcept = 0;
  virtual TVNDataKind DataKind() const noexcept = 0;
  // The payload as bytes.
  virtual std::size_t ByteSize() const noexcept = 0;
  virtual const void* RawData() const noexcept = 0;

 protected:
  ~IVNDataBuffer() = default;
};

class IVNRealBuffer : public IVNDataBuffer {
 public:
  virtual double* Data() noexcept = 0;
  virtual const double* Data() const noexcept = 0;
  virtual std::size_t Size() const noexcept = 0;
  virtual void SetSize(std::size_t Count) = 0;

  std::span<double> Samples() noexcept { return {Data(), Size()}; }
  std::span<const double> Samples() const noexcept { return {Data(), Size()}; }

 protected:
  ~IVNRealBuffer() = default;
};

class IVNBlockBuffer : public IVNDataBuffer {
 public:
  virtual Byte* Data() noexcept = 0;
  virtual const Byte* Data() const noexcept = 0;
  virtual std::size_t Size() const noexcept = 0;
  virtual void SetSize(std::size_t Count) = 0;

  std::span<Byte> Bytes() noexcept { return {Data(), Size()}; }
  std::span<const Byte> Bytes() const noexcept { return {Data(), Size()}; }

 protected:
  ~IVNBlockBuffer() = default;
};

class TVNBufferPool;

class PACKAGE EVNBufferError : public Exception {
 public:
  using Exception::Exception;
  ~EVNBufferError() override;
};

// Counts the buffers of every kind alive in the process (tests check it
// returns to where it started). Every buffer class, audio included, derives
// from it, and is freed through it: unsized, since a buffer made with MakeRef
// lives in a block larger than its class (MakeRoomBuffer).
// Thread: any.
//
// It also carries the buffer's tie to the TVNBufferPool that made it, if one
// did (vantor/VNBufferPool.h): at the last release the buffer goes back there
// instead of being freed.
class PACKAGE TVNBufferCounter {
 public:
  static std::int64_t TEST_LiveCount() noexcept;

  static void* operator new(std::size_t Size) { return ::operator new(Size); }
  static void* operator new(std::size_t Size, std::align_val_t Align) {
    return ::operator new(Size, Align);
  }
  static void operator delete(void* P) noexcept { ::operator delete(P); }
  static void operator delete(void* P, std::align_val_t Align) noexcept {
    ::operator delete(P, Align);
  }

 protected:
  TVNBufferCounter() noexcept;
  ~TVNBufferCounter();
  TVNBufferCounter(const TVNBufferCounter&) noexcept;

  // What a buffer class's NewRef makes its object with: one block for the
  // object (of class TBuffer, derived from this one) and, after it on the next
  // 64-byte boundary, room for Count elements of T; Build(Block, Room)
  // constructs the object at the start of Block. A plain allocation (malloc's
  // thread cache serves it): the object's operator delete frees the block.
  // Returns the first reference, AfterConstruction run. Thread: any.
  template <class TBuffer, class T, class TBuild>
  static TRef<TBuffer> MakeRoomBuffer(std::size_t Count, TBuild&& Build) {
    static_assert(alignof(TBuffer) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    // The object's end lies at most this far before the next 64-byte boundary.
    constexpr std::size_t Fixed = sizeof(TBuffer) + VNBufferAlignment - 1;
    if (Count > (std::numeric_limits<std::size_t>::max() - Fixed) / sizeof(T))
      throw std::bad_array_new_length();
    void* Block = ::operator new(Count == 0 ? sizeof(TBuffer) : Fixed + Count * sizeof(T));
    TVNStorageRoom<T> Room;
    if (Count != 0) {
      const auto Base = reinterpret_cast<std::uintptr_t>(Block);
      const std::size_t Offset =
          ((Base + sizeof(TBuffer) + VNBufferAlignment - 1) & ~(VNBufferAlignment - 1)) - Base;
      Room = {reinterpret_cast<T*>(static_cast<Byte*>(Block) + Offset), Count};
    }
    TBuffer* Buffer;
    try {
      Buffer = Build(Block, Room);
    } catch (...) {
      ::operator delete(Block);
      throw;
    }
    TRef<TBuffer> R(Buffer);
    R->AfterConstruction();
    return R;
  }

  // What the last Release does with Self (this buffer object): hands it back
  // to its pool, or frees it. Thread: any.
  void ReleaseLast(TObject* Self) noexcept;

 private:
  friend class TVNBufferPool;
  // Set once, by the pool that made the buffer, before anyone else sees it.
  TVNBufferPool* FPool = nullptr;
  TObject* FPoolObject = nullptr;
  std::uint64_t FPoolShape = 0;
  TVNBufferCounter* FPoolNext = nullptr;  // the pool's free list
};


class PACKAGE TVNRealBuffer : public TInterfaceImpl<IVNRealBuffer>, private TVNBufferCounter {
 public:
  using TVNBufferCounter::operator new;
  using TVNBufferCounter::operator delete;

  TVNRealBuffer();
  explicit TVNRealBuffer(std::size_t Count);
  explicit TVNRealBuffer(std::span<const double> Values);
  // A new buffer holding a copy of Source; a null Source gives an empty buffer.
  // Traced as "TVNRealBuffer.Create" (object: the new buffer; argument: Source.Get()).
  explicit TVNRealBuffer(const TRef<IVNRealBuffer>& Source);
  ~TVNRealBuffer() override;

  // The last release frees the buffer or gives it back to its pool.
  void Release() noexcept override {
    if (DoDropRef()) ReleaseLast(this);
  }

  // What MakeRef calls for the constructors above that size the buffer: the
  // object and its samples in one allocation. Thread: any.
  static TRef<TVNRealBuffer> NewRef(std::size_t Count);
  static TRef<TVNRealBuffer> NewRef(std::span<const double> Values);
  static TRef<TVNRealBuffer> NewRef(const TRef<IVNRealBuffer>& Source);

  void CopyFrom(IVNDataBuffer* Source) override;
  // CopyFrom, with the copy from a buffer of this very class made here, inline
  // (the framework's filters copy every buffer so); any other source, and every
  // copy while a trace hook is set, goes through CopyFrom. Thread, refs: as CopyFrom.
  void CopyFromBuffer(IVNDataBuffer* Source) {
    if (!Kavrin::TKVTracing::HookInstalled() && Source != nullptr &&
        &typeid(*Source) == &typeid(TVNRealBuffer)) [[likely]] {
      if (Source != static_cast<IVNDataBuffer*>(this)) {
        const TVNBufferStorage<double>& From = static_cast<const TVNRealBuffer*>(Source)->FData;
        FData.assign(From.data(), From.size());
      }
      return;
    }
    TVNRealBuffer::CopyFrom(Source);
  }
  TObject* GetInstance() noexcept override;
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkReal; }
  std::size_t ByteSize() const noexcept override { return FData.size() * sizeof(double); }
  const void* RawData() const noexcept override { return FData.data(); }
  double* Data() noexcept override { return FData.data(); }
  const double* Data() const noexcept override { return FData.data(); }
  std::size_t Size() const noexcept override { return FData.size(); }
  void SetSize(std::size_t Count) override { FData.resize(Count); }

 private:
  friend class TVNBufferPool;
  TVNRealBuffer(TVNStorageRoom<double> Room, std::size_t Count);
  TVNRealBuffer(TVNStorageRoom<double> Room, std::span<const double> Values);
  TVNRealBuffer(TVNStorageRoom<double> Room, const TRef<IVNRealBuffer>& Source);

  TVNBufferStorage<double> FData;
};

class PACKAGE TVNBlockBuffer : public TInterfaceImpl<IVNBlockBuffer>, private TVNBufferCounter {
 public:
  using TVNBufferCounter::operator new;
  using TVNBufferCounter::operator delete;

  TVNBlockBuffer();
  explicit TVNBlockBuffer(std::size_t Count);
  explicit TVNBlockBuffer(std::span<const Byte> Values);
  // A new buffer holding a copy of Source; a null Source gives an empty buffer.
  // Traced as "TVNBlockBuffer.Create" (object: the new buffer; argument: Source.Get()).
  explicit TVNBlockBuffer(const TRef<IVNBlockBuffer>& Source);
  ~TVNBlockBuffer() override;

  // The last release frees the buffer or gives it back to its pool.
  void Release() noexcept override {
    if (DoDropRef()) ReleaseLast(this);
  }

  // What MakeRef calls for the sizing constructors: one allocation. Thread: any.
  static TRef<TVNBlockBuffer> NewRef(std::size_t Count);
  static TRef<TVNBlockBuffer> NewRef(std::span<const Byte> Values);
  static TRef<TVNBlockBuffer> NewRef(const TRef<IVNBlockBuffer>& Source);

  void CopyFrom(IVNDataBuffer* Source) override;
  // CopyFrom, with the copy from a buffer of this very class made here, inline
  // (the framework's filters copy every buffer so); any other source, and every
  // copy while a trace hook is set, goes through CopyFrom. Thread, refs: as CopyFrom.
  void CopyFromBuffer(IVNDataBuffer* Source) {
    if (!Kavrin::TKVTracing::HookInstalled() && Source != nullptr &&
        &typeid(*Source) == &typeid(TVNBlockBuffer)) [[likely]] {
      if (Source != static_cast<IVNDataBuffer*>(this)) {
        const TVNBufferStorage<Byte>& From = static_cast<const TVNBlockBuffer*>(Source)->FData;
        FData.assign(From.data(), From.size());
      }
      return;
    }
    TVNBlockBuffer::CopyFrom(Source);
  }
  TObject* GetInstance() noexcept override;
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkBlock; }
  std::size_t ByteSize() const noexcept override { return FData.size(); }
  const void* RawData() const noexcept override { return FData.data(); }
  Byte* Data() noexcept override { return FData.data(); }
  const Byte* Data() const noexcept override { return FData.data(); }
  std::size_t Size() const noexcept override { return FData.size(); }
  void SetSize(std::size_t Count) override { FData.resize(Count); }

 private:
  friend class TVNBufferPool;
  TVNBlockBuffer(TVNStorageRoom<Byte> Room, std::size_t Count);
  TVNBlockBuffer(TVNStorageRoom<Byte> Room, std::span<const Byte> Values);
  TVNBlockBuffer(TVNStorageRoom<Byte> Room, const TRef<IVNBlockBuffer>& Source);

  TVNBufferStorage<Byte> FData;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
