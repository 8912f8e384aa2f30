// One sample of an audio buffer as a double in [-1, 1], whatever its PCM
// format (8-bit unsigned, 16-, 24-, 32-bit signed integer, 32-bit float), and
// back, rounded and clipped to the format's range (Put says whether it
// clipped: float keeps the value, and a player clips it later). Header only;
// no state.
// Thread: any.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "merovin/MVTypes.h"

namespace Merovin {

// Tag and Bytes come from the buffer's format: {wFormatTag, wBitsPerSample / 8}.
struct TSampleCodec {
  Word Tag;
  int Bytes;
  double Get(const Byte* P) const {
    switch (Bytes) {
      case 1: return (static_cast<int>(P[0]) - 128) / 128.0;
      case 2: return static_cast<std::int16_t>(P[0] | P[1] << 8) / 32768.0;
      case 3: {
        const auto U = static_cast<std::uint32_t>(P[0] | P[1] << 8 | P[2] << 16);
        return static_cast<std::int32_t>(U << 8) / 2147483648.0;
      }
      default: {
        std::uint32_t U;
        std::memcpy(&U, P, 4);
        if (Tag == WAVE_FORMAT_IEEE_FLOAT) {
          float F;
          std::memcpy(&F, &U, 4);
          return F;
        }
        return static_cast<std::int32_t>(U) / 2147483648.0;
      }
    }
  }
  bool Put(Byte* P, double V) const {
    bool Clipped = false;
    auto Scaled = [V, &Clipped](double Scale) {
      const double R = std::round(V * Scale);
      Clipped = R < -Scale || R > Scale - 1.0;
      return static_cast<std::int64_t>(std::clamp(R, -Scale, Scale - 1.0));
    };
    switch (Bytes) {
      case 1: P[0] = static_cast<Byte>(Scaled(128.0) + 128); break;
      case 2: {
        const auto S = static_cast<std::uint16_t>(Scaled(32768.0));
        P[0] = static_cast<Byte>(S);
        P[1] = static_cast<Byte>(S >> 8);
        break;
      }
      case 3: {
        const auto S = static_cast<std::uint32_t>(Scaled(8388608.0));
        P[0] = static_cast<Byte>(S);
        P[1] = static_cast<Byte>(S >> 8);
        P[2] = static_cast<Byte>(S >> 16);
        break;
      }
      default: {
        std::uint32_t U;
        if (Tag == WAVE_FORMAT_IEEE_FLOAT) {
          const auto F = static_cast<float>(V);
          Clipped = std::abs(F) > 1.0f;  // kept in the file; a player clips it
          std::memcpy(&U, &F, 4);
        } else {
          U = static_cast<std::uint32_t>(Scaled(2147483648.0));
        }
        std::memcpy(P, &U, 4);
      }
    }
    return Clipped;
  }
};

}  // namespace Merovin
