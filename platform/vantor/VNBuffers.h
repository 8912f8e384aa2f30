// Data buffers of the signal framework: real-valued samples (TVNRealBuffer) and
// data blocks (TVNBlockBuffer), both behind IVNDataBuffer. Buffers are counted
// interfaces; whoever holds a TRef holds the buffer.
//
// Thread: a buffer is not locked; one thread fills it, then hands it on.
// CopyFrom resizes within the capacity already reserved when it can, so a
// reused buffer stops allocating once it has seen the largest size.
//
// Storage starts on a 64-byte boundary (TVNAlignedVector): copies between two
// buffers then run with both ends aligned alike, which glibc's large-copy path
// needs to reach full speed.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <span>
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

// The storage of every buffer class.
template <class T>
using TVNAlignedVector = std::vector<T, TVNAlignedAllocator<T>>;

enum class TVNDataKind : std::uint8_t { dkReal, dkBlock, dkAudio };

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

class PACKAGE EVNBufferError : public Exception {
 public:
  using Exception::Exception;
  ~EVNBufferError() override;
};

// Counts the buffers of every kind alive in the process (tests check it
// returns to where it started). Every buffer class, audio included, derives
// from it. Thread: any.
class PACKAGE TVNBufferCounter {
 public:
  static std::int64_t TEST_LiveCount() noexcept;

 protected:
  TVNBufferCounter() noexcept;
  ~TVNBufferCounter();
  TVNBufferCounter(const TVNBufferCounter&) noexcept;
};

class PACKAGE TVNRealBuffer : public TInterfaceImpl<IVNRealBuffer>, private TVNBufferCounter {
 public:
  TVNRealBuffer();
  explicit TVNRealBuffer(std::size_t Count);
  explicit TVNRealBuffer(std::span<const double> Values);
  // A new buffer holding a copy of Source; a null Source gives an empty buffer.
  // Traced as "TVNRealBuffer.Create" (object: the new buffer; argument: Source.Get()).
  explicit TVNRealBuffer(const TRef<IVNRealBuffer>& Source);
  ~TVNRealBuffer() override;

  void CopyFrom(IVNDataBuffer* Source) override;
  TObject* GetInstance() noexcept override;
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkReal; }
  std::size_t ByteSize() const noexcept override { return FData.size() * sizeof(double); }
  const void* RawData() const noexcept override { return FData.data(); }
  double* Data() noexcept override { return FData.data(); }
  const double* Data() const noexcept override { return FData.data(); }
  std::size_t Size() const noexcept override { return FData.size(); }
  void SetSize(std::size_t Count) override { FData.resize(Count); }

 private:
  TVNAlignedVector<double> FData;
};

class PACKAGE TVNBlockBuffer : public TInterfaceImpl<IVNBlockBuffer>, private TVNBufferCounter {
 public:
  TVNBlockBuffer();
  explicit TVNBlockBuffer(std::size_t Count);
  explicit TVNBlockBuffer(std::span<const Byte> Values);
  // A new buffer holding a copy of Source; a null Source gives an empty buffer.
  // Traced as "TVNBlockBuffer.Create" (object: the new buffer; argument: Source.Get()).
  explicit TVNBlockBuffer(const TRef<IVNBlockBuffer>& Source);
  ~TVNBlockBuffer() override;

  void CopyFrom(IVNDataBuffer* Source) override;
  TObject* GetInstance() noexcept override;
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkBlock; }
  std::size_t ByteSize() const noexcept override { return FData.size(); }
  const void* RawData() const noexcept override { return FData.data(); }
  Byte* Data() noexcept override { return FData.data(); }
  const Byte* Data() const noexcept override { return FData.data(); }
  std::size_t Size() const noexcept override { return FData.size(); }
  void SetSize(std::size_t Count) override { FData.resize(Count); }

 private:
  TVNAlignedVector<Byte> FData;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
