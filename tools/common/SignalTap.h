// A probe for a running chain: a component with one sink pin that, connected
// to any source pin beside the pin's real sinks, feeds what passes into a
// SignalPlot trace. It reads real buffers (one channel, at the sample rate of
// the stream's start operation) and audio buffers (their wave format's
// channels and rate, any PCM layout the audio framework reads; fractions of
// full scale, the channels named by the start's channel mask); data blocks
// carry no waveform and are counted only. The chain does not notice it: the
// tap never raises into a delivery, never sends, and holds its lock only to
// append. A buffer that does not fit the trace (the stream changed its
// channels or rate) ends the trace with a note, not the stream.
//
// Thread: built, connected and destroyed on the owner's thread (main);
// deliveries arrive on any thread; Snapshot and the queries on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SignalPlot.h"
#include "kavrin/KVPin.h"
#include "rtl/ThreadSafety.h"

namespace SignalTap {

class TSignalTap : public TComponent, protected IKVPinHandler {
 public:
  // Title names the trace ("Input: Reader1"). FallbackRate: the sample rate
  // of real buffers that arrive before any start operation. Spectrum: the
  // trace keeps the signal's spectrum as well.
  TSignalTap(TComponent* AOwner, std::string Title, double FallbackRate = 48000,
             bool Spectrum = false);
  // Closes InputPin first, so no delivery runs while the tap goes.
  ~TSignalTap() override;

  // Connect it to the pin to watch: Source.Connect(&Tap->InputPin).
  TKVPin InputPin;

  const std::string& Title() const noexcept { return FTitle; }
  // What arrived so far; a trace of no frames before the first buffer.
  // Thread: any. Locks: the tap's, for the copy.
  SignalPlot::TTraceData Snapshot() const;
  // Buffers that carried samples, and data blocks (not plotted). Thread: any.
  std::int64_t SampleBuffers() const;
  std::int64_t BlockBuffers() const;
  // Why the trace stopped early, or empty. Thread: any.
  std::string Note() const;

 protected:
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override;
  void PinData(TKVPin* Pin, IInterface* Data) override;

 private:
  // Creates the trace on the first buffer; false once the buffer does not fit it.
  bool Fits(int Channels, double Rate, bool Audio) VN_REQUIRES(FLock);

  const std::string FTitle;
  const bool FKeepSpectrum;
  mutable System::TMutex FLock;
  double FRate VN_GUARDED_BY(FLock);
  std::optional<Cardinal> FChannelMask VN_GUARDED_BY(FLock);  // of the last start
  std::unique_ptr<SignalPlot::TTrace> FTrace VN_GUARDED_BY(FLock);
  std::vector<double> FScratch VN_GUARDED_BY(FLock);
  std::int64_t FSampleBuffers VN_GUARDED_BY(FLock) = 0;
  std::int64_t FBlockBuffers VN_GUARDED_BY(FLock) = 0;
  std::string FNote VN_GUARDED_BY(FLock);
};

}  // namespace SignalTap
