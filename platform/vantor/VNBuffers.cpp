#include "vantor/VNBuffers.h"

#include <cstring>
#include <string>

namespace Vantor {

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
TVNRealBuffer::TVNRealBuffer(std::size_t Count) : FData(Count, 0.0) {}
TVNRealBuffer::TVNRealBuffer(std::span<const double> Values) : FData(Values.begin(), Values.end()) {}
TVNRealBuffer::TVNRealBuffer(const TRef<IVNRealBuffer>& Source) {
  KVTrace("TVNRealBuffer.Create", static_cast<TObject*>(this), Source.Get());
  if (Source) FData.assign(Source->Data(), Source->Data() + Source->Size());
}
TVNRealBuffer::~TVNRealBuffer() = default;

void TVNRealBuffer::CopyFrom(IVNDataBuffer* Source) {
  KVTrace("CopyFrom", static_cast<TObject*>(this), Source);
  CheckSource("TVNRealBuffer", TVNDataKind::dkReal, Source);
  if (Source == static_cast<IVNDataBuffer*>(this)) return;
  // Through the raw bytes, so any implementation of a real buffer copies alike;
  // assign keeps the capacity, so a reused buffer stops allocating.
  const auto* First = static_cast<const double*>(Source->RawData());
  FData.assign(First, First + Source->ByteSize() / sizeof(double));
}

TObject* TVNRealBuffer::GetInstance() noexcept {
  TraceNoThrow("GetInstance", static_cast<TObject*>(this));
  return this;
}

// ---------------------------------------------------------------------------

TVNBlockBuffer::TVNBlockBuffer() = default;
TVNBlockBuffer::TVNBlockBuffer(std::size_t Count) : FData(Count, Byte{0}) {}
TVNBlockBuffer::TVNBlockBuffer(std::span<const Byte> Values) : FData(Values.begin(), Values.end()) {}
TVNBlockBuffer::TVNBlockBuffer(const TRef<IVNBlockBuffer>& Source) {
  KVTrace("TVNBlockBuffer.Create", static_cast<TObject*>(this), Source.Get());
  if (Source) FData.assign(Source->Data(), Source->Data() + Source->Size());
}
TVNBlockBuffer::~TVNBlockBuffer() = default;

void TVNBlockBuffer::CopyFrom(IVNDataBuffer* Source) {
  KVTrace("CopyFrom", static_cast<TObject*>(this), Source);
  CheckSource("TVNBlockBuffer", TVNDataKind::dkBlock, Source);
  if (Source == static_cast<IVNDataBuffer*>(this)) return;
  const auto* First = static_cast<const Byte*>(Source->RawData());
  FData.assign(First, First + Source->ByteSize());
}

TObject* TVNBlockBuffer::GetInstance() noexcept {
  TraceNoThrow("GetInstance", static_cast<TObject*>(this));
  return this;
}

}  // namespace Vantor
