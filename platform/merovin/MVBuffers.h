// Audio buffers: interleaved PCM frames together with the wave format that
// describes them, behind IMVAudioBuffer (an IVNDataBuffer of kind dkAudio), so
// they travel through source pins and main-thread queues like every other
// data buffer. Buffers are counted interfaces; whoever holds a TRef holds the
// buffer (share/doc/GenericComponents/design-notes.md).
//
// Thread: a buffer is not locked; one thread fills it, then hands it on.
// CopyFrom reuses the capacity already reserved, so a reused output buffer
// stops allocating once it has seen the largest size.
#pragma once

#include <cstddef>
#include <span>

#include "merovin/MVTypes.h"
#include "vantor/VNBuffers.h"

namespace Merovin {

class IMVAudioBuffer : public IVNDataBuffer {
 public:
  // The format of the frames. Thread: the buffer's owner.
  virtual const TWaveFormatEx& Format() const noexcept = 0;
  virtual void SetFormat(const TWaveFormatEx& Format) noexcept = 0;
  // The interleaved frames as bytes.
  virtual Byte* Data() noexcept = 0;
  virtual const Byte* Data() const noexcept = 0;
  virtual std::size_t Size() const noexcept = 0;
  virtual void SetSize(std::size_t Bytes) = 0;
  // Whole frames held (Size / nBlockAlign; 0 when nBlockAlign is 0).
  virtual std::size_t FrameCount() const noexcept = 0;
  // Resizes to Frames whole frames of the current format.
  virtual void SetFrameCount(std::size_t Frames) = 0;

  std::span<Byte> Bytes() noexcept { return {Data(), Size()}; }
  std::span<const Byte> Bytes() const noexcept { return {Data(), Size()}; }
  // The payload as samples of type T (std::int16_t for 16-bit PCM, float for
  // 32-bit float, ...); the caller picks T to match Format().
  template <class T>
  std::span<T> SamplesAs() noexcept {
    return {reinterpret_cast<T*>(Data()), Size() / sizeof(T)};
  }
  template <class T>
  std::span<const T> SamplesAs() const noexcept {
    return {reinterpret_cast<const T*>(Data()), Size() / sizeof(T)};
  }

 protected:
  ~IMVAudioBuffer() = default;
};

// The shape a buffer pool keys audio buffers by (vantor/VNBufferPool.h): the
// byte size and the wave format, so a format change empties the pool.
// Thread: the buffer's filling thread.
inline std::uint64_t BufferPoolShape(const IMVAudioBuffer& Buffer) noexcept {
  const TWaveFormatEx& F = Buffer.Format();
  std::uint64_t Shape = Buffer.Size();
  for (const std::uint64_t Field :
       {std::uint64_t{F.wFormatTag}, std::uint64_t{F.nChannels}, std::uint64_t{F.nSamplesPerSec},
        std::uint64_t{F.nAvgBytesPerSec}, std::uint64_t{F.nBlockAlign},
        std::uint64_t{F.wBitsPerSample}, std::uint64_t{F.cbSize}})
    Shape = (Shape ^ Field) * 0x100000001b3ULL;  // FNV-1a's step, over whole fields
  return Shape;
}

class PACKAGE TMVAudioBuffer : public TInterfaceImpl<IMVAudioBuffer>, private TVNBufferCounter {
 public:
  using TVNBufferCounter::operator new;
  using TVNBufferCounter::operator delete;

  // An empty buffer with an all-zero format.
  TMVAudioBuffer();
  // Frames zeroed frames of Format.
  TMVAudioBuffer(const TWaveFormatEx& Format, std::size_t Frames);
  // A copy of Bytes, described by Format.
  TMVAudioBuffer(const TWaveFormatEx& Format, std::span<const Byte> Bytes);
  // A new buffer holding a copy of Source (frames and format); a null Source
  // gives an empty buffer with an all-zero format.
  // Refs: reads Source for the call. Traced as "TMVAudioBuffer.Create" with
  // the new buffer as object and Source as argument.
  explicit TMVAudioBuffer(const TRef<IMVAudioBuffer>& Source);
  ~TMVAudioBuffer() override;

  // The last release frees the buffer or gives it back to its pool.
  void Release() noexcept override {
    if (DoDropRef()) ReleaseLast(this);
  }

  // What MakeRef calls for the sizing constructors above: the object and its
  // frames in one allocation. Thread: any.
  static TRef<TMVAudioBuffer> NewRef(const TWaveFormatEx& Format, std::size_t Frames);
  static TRef<TMVAudioBuffer> NewRef(const TWaveFormatEx& Format, std::span<const Byte> Bytes);
  static TRef<TMVAudioBuffer> NewRef(const TRef<IMVAudioBuffer>& Source);

  // Makes this buffer a copy of Source (frames and format). Raises
  // EVNBufferError naming both kinds when Source is null or not an audio
  // buffer. Traced as "CopyFrom" with Source as argument.
  void CopyFrom(IVNDataBuffer* Source) override;
  // This object. Traced as "GetInstance".
  TObject* GetInstance() noexcept override;
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkAudio; }
  std::size_t ByteSize() const noexcept override { return FData.size(); }
  const void* RawData() const noexcept override { return FData.data(); }

  const TWaveFormatEx& Format() const noexcept override { return FFormat; }
  void SetFormat(const TWaveFormatEx& Format) noexcept override { FFormat = Format; }
  Byte* Data() noexcept override { return FData.data(); }
  const Byte* Data() const noexcept override { return FData.data(); }
  std::size_t Size() const noexcept override { return FData.size(); }
  void SetSize(std::size_t Bytes) override { FData.resize(Bytes); }
  std::size_t FrameCount() const noexcept override;
  void SetFrameCount(std::size_t Frames) override;

 private:
  friend class Vantor::TVNBufferPool;
  TMVAudioBuffer(TVNStorageRoom<Byte> Room, const TWaveFormatEx& Format, std::size_t Frames);
  TMVAudioBuffer(TVNStorageRoom<Byte> Room, const TWaveFormatEx& Format,
                 std::span<const Byte> Bytes);
  TMVAudioBuffer(TVNStorageRoom<Byte> Room, const TRef<IMVAudioBuffer>& Source);

  TWaveFormatEx FFormat{};
  TVNBufferStorage<Byte> FData;  // 64-byte aligned, as every buffer's
};

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
