// The wave-format record of PCM audio streams, laid out exactly as the
// platform publishes it: application handlers receive it by pointer and the
// start-wave operation carries it, so its 18 bytes (packed, little-endian)
// are binding. Fields are read and written as whole values; packing means a
// field may sit at an odd address, so copy a field out rather than binding a
// reference or pointer to it.
#pragma once

#include <bit>
#include <cstddef>

#include "rtl/System.h"

namespace Merovin {

#pragma pack(push, 1)
struct TWaveFormatEx {
  Word wFormatTag;         // WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT
  Word nChannels;          // channels per frame
  Cardinal nSamplesPerSec; // frames per second
  Cardinal nAvgBytesPerSec;
  Word nBlockAlign;        // bytes per frame (interleaved)
  Word wBitsPerSample;
  Word cbSize;             // bytes of extra format data after the record
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "the record is little-endian");
static_assert(sizeof(TWaveFormatEx) == 18);
static_assert(offsetof(TWaveFormatEx, wFormatTag) == 0);
static_assert(offsetof(TWaveFormatEx, nChannels) == 2);
static_assert(offsetof(TWaveFormatEx, nSamplesPerSec) == 4);
static_assert(offsetof(TWaveFormatEx, nAvgBytesPerSec) == 8);
static_assert(offsetof(TWaveFormatEx, nBlockAlign) == 12);
static_assert(offsetof(TWaveFormatEx, wBitsPerSample) == 14);
static_assert(offsetof(TWaveFormatEx, cbSize) == 16);

using PWaveFormatEx = TWaveFormatEx*;

inline constexpr Word WAVE_FORMAT_PCM = 1;
inline constexpr Word WAVE_FORMAT_IEEE_FLOAT = 3;

// A PCM (or float) record with the derived fields filled in.
constexpr TWaveFormatEx MakeWaveFormat(Word Tag, Word Channels, Cardinal SampleRate,
                                       Word BitsPerSample) noexcept {
  TWaveFormatEx F{};
  F.wFormatTag = Tag;
  F.nChannels = Channels;
  F.nSamplesPerSec = SampleRate;
  F.wBitsPerSample = BitsPerSample;
  F.nBlockAlign = static_cast<Word>((BitsPerSample / 8) * Channels);
  F.nAvgBytesPerSec = static_cast<Cardinal>(F.nBlockAlign) * SampleRate;
  F.cbSize = 0;
  return F;
}

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
