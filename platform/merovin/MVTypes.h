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
  Word wFormatTag;         // WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT or WAVE_FORMAT_EXTENSIBLE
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
// The record is followed by the 22 bytes of TWaveFormatExtensible (cbSize 22):
// the valid bits, the channel mask and the sample format as a GUID.
inline constexpr Word WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The extensible record of multichannel streams: TWaveFormatEx with tag
// WAVE_FORMAT_EXTENSIBLE and cbSize 22, then its extra format data. A pointer
// to Format may be cast back to the whole record when the tag and cbSize say
// so. Packed like TWaveFormatEx; copy fields out rather than binding to them.
#pragma pack(push, 1)
struct TWaveFormatExtensible {
  TWaveFormatEx Format;
  Word wValidBitsPerSample;  // bits of each sample that carry signal
  Cardinal dwChannelMask;    // SPEAKER_* bits, one per channel, in channel order
  TGUID SubFormat;           // KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT
};
#pragma pack(pop)

static_assert(sizeof(TWaveFormatExtensible) == 40);
static_assert(offsetof(TWaveFormatExtensible, wValidBitsPerSample) == 18);
static_assert(offsetof(TWaveFormatExtensible, dwChannelMask) == 20);
static_assert(offsetof(TWaveFormatExtensible, SubFormat) == 24);

inline constexpr Word WaveFormatExtensibleSize =
    sizeof(TWaveFormatExtensible) - sizeof(TWaveFormatEx);

// The sample formats of an extensible record; Data1 is the plain format tag.
inline constexpr TGUID KSDATAFORMAT_SUBTYPE_PCM{
    WAVE_FORMAT_PCM, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr TGUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{
    WAVE_FORMAT_IEEE_FLOAT, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Speaker positions of dwChannelMask; the channels of a frame come in the
// order of these bits, lowest first.
inline constexpr Cardinal SPEAKER_FRONT_LEFT = 0x1;
inline constexpr Cardinal SPEAKER_FRONT_RIGHT = 0x2;
inline constexpr Cardinal SPEAKER_FRONT_CENTER = 0x4;
inline constexpr Cardinal SPEAKER_LOW_FREQUENCY = 0x8;
inline constexpr Cardinal SPEAKER_BACK_LEFT = 0x10;
inline constexpr Cardinal SPEAKER_BACK_RIGHT = 0x20;
inline constexpr Cardinal SPEAKER_FRONT_LEFT_OF_CENTER = 0x40;
inline constexpr Cardinal SPEAKER_FRONT_RIGHT_OF_CENTER = 0x80;
inline constexpr Cardinal SPEAKER_BACK_CENTER = 0x100;
inline constexpr Cardinal SPEAKER_SIDE_LEFT = 0x200;
inline constexpr Cardinal SPEAKER_SIDE_RIGHT = 0x400;
inline constexpr Cardinal SPEAKER_TOP_CENTER = 0x800;
inline constexpr Cardinal SPEAKER_TOP_FRONT_LEFT = 0x1000;
inline constexpr Cardinal SPEAKER_TOP_FRONT_CENTER = 0x2000;
inline constexpr Cardinal SPEAKER_TOP_FRONT_RIGHT = 0x4000;
inline constexpr Cardinal SPEAKER_TOP_BACK_LEFT = 0x8000;
inline constexpr Cardinal SPEAKER_TOP_BACK_CENTER = 0x10000;
inline constexpr Cardinal SPEAKER_TOP_BACK_RIGHT = 0x20000;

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

// An extensible record for a PCM or float sample layout (Tag) and a channel
// mask, all bits valid.
constexpr TWaveFormatExtensible MakeWaveFormatExtensible(Word Tag, Word Channels,
                                                         Cardinal SampleRate, Word BitsPerSample,
                                                         Cardinal ChannelMask) noexcept {
  TWaveFormatExtensible X{};
  X.Format = MakeWaveFormat(WAVE_FORMAT_EXTENSIBLE, Channels, SampleRate, BitsPerSample);
  X.Format.cbSize = WaveFormatExtensibleSize;
  X.wValidBitsPerSample = BitsPerSample;
  X.dwChannelMask = ChannelMask;
  X.SubFormat =
      Tag == WAVE_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return X;
}

// The plain tag (WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT) of the samples an
// extensible record describes, or 0 for a sample format it does not name.
constexpr Word SampleFormatTag(const TWaveFormatExtensible& X) noexcept {
  if (X.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) return WAVE_FORMAT_PCM;
  if (X.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) return WAVE_FORMAT_IEEE_FLOAT;
  return 0;
}

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
