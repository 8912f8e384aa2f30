#include "SignalTap.h"

#include <cstdio>

#include "merovin/MVBuffers.h"
#include "merovin/MVOperations.h"
#include "merovin/MVSampleCodec.h"
#include "merovin/MVSpeakers.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNOperations.h"

namespace SignalTap {

TSignalTap::TSignalTap(TComponent* AOwner, std::string Title, double FallbackRate, bool Spectrum)
    : TComponent(AOwner),
      InputPin(this, this, TKVPinKind::pkSink, "InputPin"),
      FTitle(std::move(Title)),
      FKeepSpectrum(Spectrum),
      FRate(FallbackRate) {}

TSignalTap::~TSignalTap() {
  InputPin.Close();
}

void TSignalTap::PinNotify(TKVPin*, const TRef<IKVNotifyOperation>& Operation) {
  // A real stream's rate comes with its start; an audio stream's with each buffer.
  if (auto* Start = dynamic_cast<TKVStartSampleRateOperation*>(Operation.Get())) {
    System::TMutexLock Hold(FLock);
    if (Start->SampleRate() > 0 && !FTrace) FRate = Start->SampleRate();
  } else if (auto* Wave = dynamic_cast<TKVStartWaveOperation*>(Operation.Get())) {
    System::TMutexLock Hold(FLock);
    const TWaveFormatExtensible* X = Wave->Extensible();
    FChannelMask = X != nullptr ? std::optional<Cardinal>(X->dwChannelMask) : std::nullopt;
  }
}

bool TSignalTap::Fits(int Channels, double Rate, bool Audio) {
  if (!FNote.empty()) return false;
  if (!FTrace) {
    if (Channels < 1 || !(Rate > 0)) {
      FNote = "the stream gave " + std::to_string(Channels) + " channels at " +
              std::to_string(Rate) + " Hz";
      return false;
    }
    FTrace = std::make_unique<SignalPlot::TTrace>(FTitle, Channels, Rate);
    FTrace->Describe(Audio, Audio && FChannelMask
                                ? Merovin::ChannelSpeakers(*FChannelMask, Channels)
                                : std::vector<std::string>{});
    if (FKeepSpectrum) FTrace->KeepSpectrum();
    return true;
  }
  if (Channels == FTrace->Channels() && Rate == FTrace->SampleRate()) return true;
  char At[64];
  std::snprintf(At, sizeof At, "%.3f s",
                static_cast<double>(FTrace->Frames()) / FTrace->SampleRate());
  FNote = "the stream changed to " + std::to_string(Channels) + " channels at " +
          std::to_string(Rate) + " Hz after " + At + "; plotted up to there";
  return false;
}

void TSignalTap::PinData(TKVPin*, IInterface* Data) {
  System::TMutexLock Hold(FLock);
  if (auto* Real = dynamic_cast<IVNRealBuffer*>(Data)) {
    ++FSampleBuffers;
    if (Fits(1, FRate, false)) FTrace->Append(Real->Samples());
  } else if (auto* Audio = dynamic_cast<IMVAudioBuffer*>(Data)) {
    ++FSampleBuffers;
    const TWaveFormatEx& F = Audio->Format();
    const Merovin::TSampleCodec Codec{F.wFormatTag, F.wBitsPerSample / 8};
    const bool Readable = (Codec.Bytes >= 1 && Codec.Bytes <= 4) &&
                          (F.wFormatTag == WAVE_FORMAT_PCM ||
                           (F.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && Codec.Bytes == 4));
    if (!Readable) {
      if (FNote.empty())
        FNote = "cannot read PCM of format tag " + std::to_string(F.wFormatTag) + " with " +
                std::to_string(F.wBitsPerSample) + " bits per sample";
      return;
    }
    if (!Fits(F.nChannels, F.nSamplesPerSec, true)) return;
    const std::size_t Count = Audio->FrameCount() * F.nChannels;
    FScratch.resize(Count);
    const Byte* P = Audio->Data();
    for (std::size_t I = 0; I < Count; ++I, P += Codec.Bytes) FScratch[I] = Codec.Get(P);
    FTrace->Append(std::span<const double>(FScratch));
  } else {
    ++FBlockBuffers;
  }
}

SignalPlot::TTraceData TSignalTap::Snapshot() const {
  System::TMutexLock Hold(FLock);
  if (FTrace) return FTrace->Snapshot();
  SignalPlot::TTraceData Empty;
  Empty.Title = FTitle;
  Empty.SampleRate = FRate;
  Empty.Buckets.resize(1);
  return Empty;
}

std::int64_t TSignalTap::SampleBuffers() const {
  System::TMutexLock Hold(FLock);
  return FSampleBuffers;
}

std::int64_t TSignalTap::BlockBuffers() const {
  System::TMutexLock Hold(FLock);
  return FBlockBuffers;
}

std::string TSignalTap::Note() const {
  System::TMutexLock Hold(FLock);
  return FNote;
}

}  // namespace SignalTap
