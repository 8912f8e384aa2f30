#include "vantor/VNBuffers.h"

#include <cstring>
#include <string>
#include <typeinfo>

namespace Vantor {

const char* VNDataKindName(TVNDataKind Kind) noexcept {
  switch (Kind) {
    case TVNDataKind::dkReal:
      return "real";
    case TVNDataKind::dkBlock:
      return "block";
    case TVNDataKind::dkAudio:
      return "audio";
  }
  return "unknown";
}

namespace {

std::atomic<std::int64_t> GLiveBuffers{0};

const char* KindName(TVNDataKind Kind) noexcept {
  switch (Kind) {
    case TVNDataKind::dkReal: return "real";
    case TVNDataKind::dkBlock: return "block";
    case TVNDataKind::dkAudio: return "audio";
  }
  return "unknown";
}

// The checks every CopyFrom makes before it touches its own data.
void CheckSource(const char* Where, TVNDataKind Own, const IVNDataBuffer* Source) {
  if (Source == nullptr)
    throw EVNBufferError(std::string(Where) + ".CopyFrom: the source buffer is null");
  if (Source->DataKind() != Own)
    throw EVNBufferError(std::string(Where) + ".CopyFrom: cannot copy a " +
                         KindName(Source->DataKind()) + " buffer into a " + KindName(Own) +
                         " buffer");
}

// A traced call inside a noexcept operation cannot pass a hook's exception on.
void TraceNoThrow(const char* Name, const void* Object) noexcept {
  try {
    KVTrace(Name, Object);
  } catch (...) {
  }
}

}  // namespace

EVNBufferError::~EVNBufferError() = default;

std::int64_t TVNBufferCounter::TEST_LiveCount() noexcept {
  return GLiveBuffers.load(std::memory_order_acquire);
}
TVNBufferCounter::TVNBufferCounter() noexcept { GLiveBuffers.fetch_add(1, std::memory_order_relaxed); }
TVNBufferCounter::TVNBufferCounter(const TVNBufferCounter&) noexcept {
  GLiveBuffers.fetch_add(1, std::memory_order_relaxed);
}
TVNBufferCounter::~TVNBufferCounter() { GLiveBuffers.fetch_sub(1, std::memory_order_acq_rel); }

// ---------------------------------------------------------------------------

TVNRealBuffer::TVNRealBuffer() = default;
TVNRealBuffer::TVNRealBuffer(std::size_t Count) : TVNRealBuffer(TVNStorageRoom<double>{}, Count) {}
TVNRealBuffer::TVNRealBuffer(std::span<const double> Values)
    : TVNRealBuffer(TVNStorageRoom<double>{}, Values) {}
TVNRealBuffer::TVNRealBuffer(const TRef<IVNRealBuffer>& Source)
    : TVNRealBuffer(TVNStorageRoom<double>{}, Source) {}
TVNRealBuffer::TVNRealBuffer(TVNStorageRoom<double> Room, std::size_t Count) : FData(Room) {
  FData.resize(Count);
}
TVNRealBuffer::TVNRealBuffer(TVNStorageRoom<double> Room, std::span<const double> Values)
    : FData(Room) {
  FData.assign(Values.data(), Values.size());
}
TVNRealBuffer::TVNRealBuffer(TVNStorageRoom<double> Room, const TRef<IVNRealBuffer>& Source)
    : FData(Room) {
  KVTrace("TVNRealBuffer.Create", static_cast<TObject*>(this), Source.Get());
  if (Source) FData.assign(Source->Data(), Source->Size());
}
TVNRealBuffer::~TVNRealBuffer() = default;

TRef<TVNRealBuffer> TVNRealBuffer::NewRef(std::size_t Count) {
  return MakeRoomBuffer<TVNRealBuffer, double>(
      Count, [&](void* Block, TVNStorageRoom<double> Room) {
        return ::new (Block) TVNRealBuffer(Room, Count);
      });
}
TRef<TVNRealBuffer> TVNRealBuffer::NewRef(std::span<const double> Values) {
  return MakeRoomBuffer<TVNRealBuffer, double>(
      Values.size(), [&](void* Block, TVNStorageRoom<double> Room) {
        return ::new (Block) TVNRealBuffer(Room, Values);
      });
}
TRef<TVNRealBuffer> TVNRealBuffer::NewRef(const TRef<IVNRealBuffer>& Source) {
  return MakeRoomBuffer<TVNRealBuffer, double>(
      Source ? Source->Size() : 0, [&](void* Block, TVNStorageRoom<double> Room) {
        return ::new (Block) TVNRealBuffer(Room, Source);
      });
}

void TVNRealBuffer::CopyFrom(IVNDataBuffer* Source) {
  KVTrace("CopyFrom", static_cast<TObject*>(this), Source);
  // A buffer of this very class (the usual case on a stream) is copied
  // without asking it through its interface.
  if (Source != nullptr && typeid(*Source) == typeid(TVNRealBuffer)) {
    if (Source != static_cast<IVNDataBuffer*>(this)) {
      const TVNBufferStorage<double>& From = static_cast<const TVNRealBuffer*>(Source)->FData;
      FData.assign(From.data(), From.size());
    }
    return;
  }
  CheckSource("TVNRealBuffer", TVNDataKind::dkReal, Source);
  if (Source == static_cast<IVNDataBuffer*>(this)) return;
  // Through the raw bytes, so any implementation of a real buffer copies alike;
  // assign keeps the capacity, so a reused buffer stops allocating.
  const auto* First = static_cast<const double*>(Source->RawData());
  FData.assign(First, Source->ByteSize() / sizeof(double));
}

TObject* TVNRealBuffer::GetInstance() noexcept {
  TraceNoThrow("GetInstance", static_cast<TObject*>(this));
  return this;
}

// ---------------------------------------------------------------------------

TVNBlockBuffer::TVNBlockBuffer() = default;
TVNBlockBuffer::TVNBlockBuffer(std::size_t Count) : TVNBlockBuffer(TVNStorageRoom<Byte>{}, Count) {}
TVNBlockBuffer::TVNBlockBuffer(std::span<const Byte> Values)
    : TVNBlockBuffer(TVNStorageRoom<Byte>{}, Values) {}
TVNBlockBuffer::TVNBlockBuffer(const TRef<IVNBlockBuffer>& Source)
    : TVNBlockBuffer(TVNStorageRoom<Byte>{}, Source) {}
TVNBlockBuffer::TVNBlockBuffer(TVNStorageRoom<Byte> Room, std::size_t Count) : FData(Room) {
  FData.resize(Count);
}
TVNBlockBuffer::TVNBlockBuffer(TVNStorageRoom<Byte> Room, std::span<const Byte> Values)
    : FData(Room) {
  FData.assign(Values.data(), Values.size());
}
TVNBlockBuffer::TVNBlockBuffer(TVNStorageRoom<Byte> Room, const TRef<IVNBlockBuffer>& Source)
    : FData(Room) {
  KVTrace("TVNBlockBuffer.Create", static_cast<TObject*>(this), Source.Get());
  if (Source) FData.assign(Source->Data(), Source->Size());
}
TVNBlockBuffer::~TVNBlockBuffer() = default;

TRef<TVNBlockBuffer> TVNBlockBuffer::NewRef(std::size_t Count) {
  return MakeRoomBuffer<TVNBlockBuffer, Byte>(
      Count, [&](void* Block, TVNStorageRoom<Byte> Room) {
        return ::new (Block) TVNBlockBuffer(Room, Count);
      });
}
TRef<TVNBlockBuffer> TVNBlockBuffer::NewRef(std::span<const Byte> Values) {
  return MakeRoomBuffer<TVNBlockBuffer, Byte>(
      Values.size(), [&](void* Block, TVNStorageRoom<Byte> Room) {
        return ::new (Block) TVNBlockBuffer(Room, Values);
      });
}
TRef<TVNBlockBuffer> TVNBlockBuffer::NewRef(const TRef<IVNBlockBuffer>& Source) {
  return MakeRoomBuffer<TVNBlockBuffer, Byte>(
      Source ? Source->Size() : 0, [&](void* Block, TVNStorageRoom<Byte> Room) {
        return ::new (Block) TVNBlockBuffer(Room, Source);
      });
}

void TVNBlockBuffer::CopyFrom(IVNDataBuffer* Source) {
  KVTrace("CopyFrom", static_cast<TObject*>(this), Source);
  if (Source != nullptr && typeid(*Source) == typeid(TVNBlockBuffer)) {
    if (Source != static_cast<IVNDataBuffer*>(this)) {
      const TVNBufferStorage<Byte>& From = static_cast<const TVNBlockBuffer*>(Source)->FData;
      FData.assign(From.data(), From.size());
    }
    return;
  }
  CheckSource("TVNBlockBuffer", TVNDataKind::dkBlock, Source);
  if (Source == static_cast<IVNDataBuffer*>(this)) return;
  const auto* First = static_cast<const Byte*>(Source->RawData());
  FData.assign(First, Source->ByteSize());
}

TObject* TVNBlockBuffer::GetInstance() noexcept {
  TraceNoThrow("GetInstance", static_cast<TObject*>(this));
  return this;
}

}  // namespace Vantor
