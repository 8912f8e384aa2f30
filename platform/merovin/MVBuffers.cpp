#include "merovin/MVBuffers.h"

#include <cstring>
#include <string>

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
    : FFormat(Format), FData(Frames * Format.nBlockAlign) {}

TMVAudioBuffer::TMVAudioBuffer(const TWaveFormatEx& Format, std::span<const Byte> Bytes)
    : FFormat(Format), FData(Bytes.begin(), Bytes.end()) {}

TMVAudioBuffer::TMVAudioBuffer(const TRef<IMVAudioBuffer>& Source) {
  KVTrace("TMVAudioBuffer.Create", static_cast<const TObject*>(this), Source.Get());
  if (Source) {
    FFormat = Source->Format();
    FData.assign(Source->Data(), Source->Data() + Source->Size());
  }
}

TMVAudioBuffer::~TMVAudioBuffer() = default;

void TMVAudioBuffer::CopyFrom(IVNDataBuffer* Source) {
  KVTrace("CopyFrom", static_cast<const TObject*>(this), Source);
  if (Source == nullptr) throw EVNBufferError("TMVAudioBuffer.CopyFrom: the source buffer is null");
  if (Source->DataKind() != TVNDataKind::dkAudio)
    throw EVNBufferError(std::string("TMVAudioBuffer.CopyFrom: cannot copy a ") +
                         KindName(Source->DataKind()) + " buffer into an audio buffer");
  if (Source == static_cast<IVNDataBuffer*>(this)) return;
  const auto* Audio = static_cast<const IMVAudioBuffer*>(Source);
  FFormat = Audio->Format();
  FData.resize(Audio->Size());
  if (!FData.empty()) std::memcpy(FData.data(), Audio->Data(), FData.size());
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
