// Test support for the audio framework and the generic audio component: a
// recording neighbour component and wave files made and read with libsndfile;
// the trace recorder, closures, waiting and live counts come from the shared
// component test support.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ComponentTestSupport.h"
#include "TempDir.h"
#include "merovin/MVCommonFilter.h"

namespace MerovinTest {

// The shared support: trace, handlers, waiting, live counts, recordings.
using namespace ComponentTest;

// The record's fields in record order, as plain values.
inline std::array<std::uint32_t, 7> Fields(const TWaveFormatEx& F) {
  return {F.wFormatTag, F.nChannels, F.nSamplesPerSec, F.nAvgBytesPerSec,
          F.nBlockAlign, F.wBitsPerSample, F.cbSize};
}

inline TRef<IMVAudioBuffer> MakeAudio(std::vector<std::int16_t> Samples, Word Channels = 1) {
  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_PCM, Channels, 100, 16);
  TRef<TMVAudioBuffer> B = MakeRef<TMVAudioBuffer>(F, Samples.size() / Channels);
  std::copy(Samples.begin(), Samples.end(), B->SamplesAs<std::int16_t>().begin());
  return B;
}
inline std::vector<std::int16_t> Int16s(const TRef<IMVAudioBuffer>& B) {
  auto S = B->SamplesAs<const std::int16_t>();
  return {S.begin(), S.end()};
}

// A neighbour in a chain: keeps every buffer and operation that reaches it
// and sends nothing on.
class TRecorder : public TMVCommonFilter, public ComponentTest::TRecordings<IMVAudioBuffer> {
 public:
  explicit TRecorder(TComponent* AOwner) : TMVCommonFilter(AOwner) {}
  ~TRecorder() override { InputPin.Close(); }

  std::vector<std::vector<std::int16_t>> Contents() const {
    std::vector<std::vector<std::int16_t>> R;
    for (const auto& B : Buffers()) R.push_back(Int16s(B));
    return R;
  }
  template <class T>
  int CountFromUpstream() const {
    int N = 0;
    for (const auto& Op : FromUpstream()) N += OperationAs<T>(Op) != nullptr;
    return N;
  }
  // Called in the delivering thread for each buffer, before it is kept.
  std::function<void(const TRef<IMVAudioBuffer>&)> OnBuffer;

 protected:
  void InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>&, bool,
                         bool& SendOutputData) override {
    if (OnBuffer) OnBuffer(InBuffer);
    KeepBuffer(InBuffer);
    SendOutputData = false;
  }
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override {
    if (Pin == &InputPin)
      KeepFromUpstream(Operation);
    else
      KeepFromDownstream(Operation);
  }
};

// ---------------------------------------------------------------------------
// Wave files.

// A fresh name in the program's own temporary folder, removed at exit.
inline std::string TempWave(const std::string& Stem) {
  static const VNTest::TTempDir Dir{"mv"};
  static std::atomic<int> Serial{0};
  return Dir.File(Stem + "_" + std::to_string(Serial.fetch_add(1)) + ".wav");
}

// A deterministic test signal as left-aligned 32-bit integers: every
// channel's own ramp, wrapping through the whole range, so each sample
// differs from its neighbours.
inline std::vector<int> TestSignal(int Frames, int Channels) {
  std::vector<int> S(static_cast<std::size_t>(Frames * Channels));
  for (int F = 0; F < Frames; ++F)
    for (int C = 0; C < Channels; ++C)
      S[static_cast<std::size_t>(F * Channels + C)] =
          static_cast<int>(static_cast<std::uint32_t>(F * 2654435761u + C * 40503u) & 0xFFFFFF00u);
  return S;
}

// Writes Samples (left-aligned ints) as a WAV file of the subtype; for float
// files the ints are scaled into [-1, 1).
inline void WriteWave(const std::string& Path, int Subtype, int Channels, int Rate,
                      const std::vector<int>& Samples, int Major = SF_FORMAT_WAV) {
  SF_INFO Info{};
  Info.channels = Channels;
  Info.samplerate = Rate;
  Info.format = Major | Subtype;
  SNDFILE* F = sf_open(Path.c_str(), SFM_WRITE, &Info);
  ASSERT_NE(F, nullptr) << sf_strerror(nullptr);
  const auto Frames = static_cast<sf_count_t>(Samples.size() / static_cast<std::size_t>(Channels));
  if (Subtype == SF_FORMAT_FLOAT) {
    std::vector<float> V;
    for (int S : Samples) V.push_back(static_cast<float>(S / 2147483648.0));
    EXPECT_EQ(sf_writef_float(F, V.data(), Frames), Frames);
  } else {
    EXPECT_EQ(sf_writef_int(F, Samples.data(), Frames), Frames);
  }
  sf_close(F);
}

struct TWaveContents {
  SF_INFO Info{};
  std::vector<int> Ints;      // as left-aligned ints (integer subtypes)
  std::vector<float> Floats;  // float subtype
};

inline TWaveContents ReadWave(const std::string& Path) {
  TWaveContents R;
  SNDFILE* F = sf_open(Path.c_str(), SFM_READ, &R.Info);
  EXPECT_NE(F, nullptr) << Path << ": " << sf_strerror(nullptr);
  if (F == nullptr) return R;
  const auto N = static_cast<std::size_t>(R.Info.frames * R.Info.channels);
  if ((R.Info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    R.Floats.resize(N);
    sf_readf_float(F, R.Floats.data(), R.Info.frames);
  } else {
    R.Ints.resize(N);
    sf_readf_int(F, R.Ints.data(), R.Info.frames);
  }
  sf_close(F);
  return R;
}

}  // namespace MerovinTest
