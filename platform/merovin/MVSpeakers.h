// The speaker positions of a channel mask (TWaveFormatExtensible's
// dwChannelMask) by their short names, in channel order: the channels of a
// frame follow the mask's bits, lowest first. Header only.
// Thread: any; the functions keep no state.
#pragma once

#include <bit>
#include <cstddef>
#include <string>
#include <vector>

#include "merovin/MVTypes.h"

namespace Merovin {

// The short name of speaker bit Bit (0: FL, 1: FR, 2: FC, 3: LFE, ...), or
// "bit N" for a bit the wave format does not name.
inline std::string SpeakerName(unsigned Bit) {
  static constexpr const char* Names[] = {"FL",  "FR",  "FC",  "LFE", "BL",  "BR",
                                          "FLC", "FRC", "BC",  "SL",  "SR",  "TC",
                                          "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};
  return Bit < std::size(Names) ? Names[Bit] : "bit " + std::to_string(Bit);
}

// The names of the speakers Mask sets, one per channel, lowest bit first.
inline std::vector<std::string> SpeakerNames(Cardinal Mask) {
  std::vector<std::string> Out;
  for (unsigned Bit = 0; Bit < 32; ++Bit)
    if ((Mask >> Bit & 1) != 0) Out.push_back(SpeakerName(Bit));
  return Out;
}

// The speakers of Mask as one line ("FL FR FC LFE BL BR").
inline std::string SpeakerList(Cardinal Mask) {
  std::string Text;
  for (const std::string& Name : SpeakerNames(Mask)) {
    if (!Text.empty()) Text += ' ';
    Text += Name;
  }
  return Text.empty() ? "no speaker positions" : Text;
}

// The names of a stream's channels when Mask names exactly one speaker per
// channel; otherwise none (the mask does not say which channel is which).
inline std::vector<std::string> ChannelSpeakers(Cardinal Mask, int Channels) {
  if (Channels < 1 || std::popcount(Mask) != Channels) return {};
  return SpeakerNames(Mask);
}

}  // namespace Merovin
