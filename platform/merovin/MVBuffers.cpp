#include "merovin/MVBuffers.h"

#include <cstring>
#include <string>
#include <typeinfo>

namespace Merovin {

namespace {
const char* KindName(TVNDataKind Kind) noexcept {
  switch (Kind) {
    case TVNDataKind::dkReal: return "real";
    case TVNDataKind::dkBlock: return "block";
    case TVNDataKind::dkAudio: return "audio";
  }
  return "unknown";
}
}  // namespace

TMVAudioBuffer::TMVAudioBuffer() = default;

TMVAudioBuffer::TMVAudioBuffer(const TWaveFormatEx& Format, std::size_t Frames)
    : TMVAudioBuffer(TVNStorageRoom<Byte>{}, Format, Frames) {}

TMVAudioBuffer::TMVAudioBuffer(const TWaveFormatEx& Format, std::span<const Byte> Bytes)
    : TMVAudioBuffer(TVNStorageRoom<Byte>{}, Format, Bytes) {}

TMVAudioBuffer::TMVAudioBuffer(const TRef<IMVAudioBuffer>& Source)
    : TMVAudioBuffer(TVNStorageRoom<Byte>{}, Source) {}

TMVAudioBuffer::TMVAudioBuffer(TVNStorageRoom<Byte> Room, const TWaveFormatEx& Format,
                               std::size_t Frames)
    : FFormat(Format), FData(Room) {
  FData.resize(Frames * Format.nBlockAlign);
}

TMVAudioBuffer::TMVAudioBuffer(TVNStorageRoom<Byte> Room, const TWaveFormatEx& Format,
                               std::span<const Byte> Bytes)
    : FFormat(Format), FData(Room) {
  FData.assign(Bytes.data(), Bytes.size());
}

TMVAudioBuffer::TMVAudioBuffer(TVNStorageRoom<Byte> Room, const TRef<IMVAudioBuffer>& Source)
    : FData(Room) {
  KVTrace("TMVAudioBuffer.Create", static_cast<const TObject*>(this), Source.Get());
  if (Source) {
    FFormat = Source->Format();
    FData.assign(Source->Data(), Source->Size());
  }
}

TMVAudioBuffer::~TMVAudioBuffer() = default;

TRef<TMVAudioBuffer> TMVAudioBuffer::NewRef(const TWaveFormatEx& Format, std::size_t Frames) {
  return MakeRoomBuffer<TMVAudioBuffer, Byte>(
      Frames * Format.nBlockAlign, [&](void* Block, TVNStorageRoom<Byte> Room) {
        return ::new (Block) TMVAudioBuffer(Room, Format, Frames);
      });
}

TRef<TMVAudioBuffer> TMVAudioBuffer::NewRef(const TWaveFormatEx& Format,
                                            std::span<const Byte> Bytes) {
  return MakeRoomBuffer<TMVAudioBuffer, Byte>(
      Bytes.size(), [&](void* Block, TVNStorageRoom<Byte> Room) {
        return ::new (Block) TMVAudioBuffer(Room, Format, Bytes);
      });
}

TRef<TMVAudioBuffer> TMVAudioBuffer::NewRef(const TRef<IMVAudioBuffer>& Source) {
  return MakeRoomBuffer<TMVAudioBuffer, Byte>(
      Source ? Source->Size() : 0, [&](void* Block, TVNStorageRoom<Byte> Room) {
        return ::new (Block) TMVAudioBuffer(Room, Source);
      });
}

void TMVAudioBuffer::CopyFrom(IVNDataBuffer* Source) {
  KVTrace("CopyFrom", static_cast<const TObject*>(this), Source);
  // A buffer of this very class (the usual case on a stream) is copied
  // without asking it through its interface.
  if (Source != nullptr && typeid(*Source) == typeid(TMVAudioBuffer)) {
    if (Source != static_cast<IVNDataBuffer*>(this)) {
      const auto* From = static_cast<const TMVAudioBuffer*>(Source);
      FFormat = From->FFormat;
      FData.assign(From->FData.data(), From->FData.size());
    }
    return;
  }
  if (Source == nullptr) throw EVNBufferError("TMVAudioBuffer.CopyFrom: the source buffer is null");
  if (Source->DataKind() != TVNDataKind::dkAudio)
    throw EVNBufferError(std::string("TMVAudioBuffer.CopyFrom: cannot copy a ") +
                         KindName(Source->DataKind()) + " buffer into an audio buffer");
  if (Source == static_cast<IVNDataBuffer*>(this)) return;
  const auto* Audio = static_cast<const IMVAudioBuffer*>(Source);
  FFormat = Audio->Format();
  FData.assign(Audio->Data(), Audio->Size());
}

TObject* TMVAudioBuffer::GetInstance() noexcept {
  KVTrace("GetInstance", static_cast<const TObject*>(this));
  return this;
}

std::size_t TMVAudioBuffer::FrameCount() const noexcept {
  return FFormat.nBlockAlign == 0 ? 0 : FData.size() / FFormat.nBlockAlign;
}

void TMVAudioBuffer::SetFrameCount(std::size_t Frames) { FData.resize(Frames * FFormat.nBlockAlign); }

}  // namespace Merovin
