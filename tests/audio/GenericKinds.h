// The three generic components as kinds for typed suites that run one test
// over all three (a component, its buffer interface and handler type, and
// how to make and read a buffer), and a main-loop pump with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "audio/MVGenericFilter.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vcl/Forms.h"

namespace GenericKinds {

using namespace std::chrono_literals;

struct TRealKind {
  using TComp = TVNGenericReal;
  using IBuffer = IVNRealBuffer;
  using TProcess = TVNProcessRealNotify;
  static TRef<IBuffer> Fill(int V) {
    TRef<IBuffer> B = MakeRef<TVNRealBuffer>(std::size_t{4});
    for (double& X : B->Samples()) X = V;
    return B;
  }
  static int First(const TRef<IBuffer>& B) { return static_cast<int>(B->Samples()[0]); }
  static void SetFirst(const TRef<IBuffer>& B, int V) { B->Samples()[0] = V; }
  static void Start(TComp& Up) { Up.SendStartCommand(7, 100.0); }
};

struct TBlockKind {
  using TComp = TVNGenericFilter;
  using IBuffer = IVNBlockBuffer;
  using TProcess = TVNProcessBlockNotify;
  static TRef<IBuffer> Fill(int V) {
    TRef<IBuffer> B = MakeRef<TVNBlockBuffer>(std::size_t{4});
    for (Byte& X : B->Bytes()) X = static_cast<Byte>(V);
    return B;
  }
  static int First(const TRef<IBuffer>& B) { return B->Bytes()[0]; }
  static void SetFirst(const TRef<IBuffer>& B, int V) { B->Bytes()[0] = static_cast<Byte>(V); }
  static void Start(TComp& Up) { Up.SendStartCommand(7, 100.0); }
};

struct TAudioKind {
  using TComp = TMVGenericFilter;
  using IBuffer = IMVAudioBuffer;
  using TProcess = TMVProcessAudioNotify;
  static TRef<IBuffer> Fill(int V) {
    TRef<IBuffer> B = MakeRef<TMVAudioBuffer>(MakeWaveFormat(WAVE_FORMAT_PCM, 1, 100, 16), std::size_t{4});
    for (std::int16_t& X : B->SamplesAs<std::int16_t>()) X = static_cast<std::int16_t>(V);
    return B;
  }
  static int First(const TRef<IBuffer>& B) { return B->SamplesAs<std::int16_t>()[0]; }
  static void SetFirst(const TRef<IBuffer>& B, int V) {
    B->SamplesAs<std::int16_t>()[0] = static_cast<std::int16_t>(V);
  }
  static void Start(TComp& Up) { Up.SendStartCommand(16, 1, 7, 100.0); }
};

using TKinds = ::testing::Types<TRealKind, TBlockKind, TAudioKind>;
struct TKindNames {
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, TRealKind>) return "Real";
    if (std::is_same_v<T, TBlockKind>) return "Block";
    return "Audio";
  }
};
// Pumps the main loop until Done, for at most 5 s; false on the deadline.
inline bool PumpUntil(const std::function<bool()>& Done) {
  const auto Deadline = std::chrono::steady_clock::now() + 5s;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    Application->HandleMessageFor(1ms);
  }
  return true;
}

}  // namespace GenericKinds
