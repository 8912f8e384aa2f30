// The signal picture of a form run: taps beside the form's sources (what
// goes in) and beside the pins that feed its ends (what comes out), plotted
// one above the other once the run is over. Sources and ends are found by the
// connections: a source feeds other components and is fed by none, an end is
// fed and feeds none (a cycle has neither, and is refused).
// The taps are no part of the form: it is neither changed nor saved.
// Thread: main (the form's), except that taps are fed by the stream threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "DesignerCore.h"
#include "SignalPlot.h"
#include "SignalTap.h"

namespace Designer {

class TFormPlot {
 public:
  // Connects the taps. Raises EDesignError for a form with no source or end.
  // A source pin that feeds an end directly is tapped twice, as the input
  // and as the output. Spectrum: the taps keep the signals' spectra too.
  explicit TFormPlot(const TFormDocument& Form, bool Spectrum = false);
  // Disconnects and frees the taps.
  ~TFormPlot();
  TFormPlot(const TFormPlot&) = delete;
  TFormPlot& operator=(const TFormPlot&) = delete;

  // The files the form's components read or write (FileName properties): a
  // plot written over one of them would destroy it.
  const std::vector<std::filesystem::path>& ComponentFiles() const noexcept { return FFiles; }
  // Writes the picture after the run; returns one line per trace ("Input:
  // Gen1: 1200 frames, 1 channel at 8000 Hz") and its notes. Raises
  // ESignalPlotError when no tap saw a sample (a chain of data blocks).
  std::vector<std::string> Write(const std::filesystem::path& Output,
                                 const SignalPlot::TPlotOptions& Options) const;

 private:
  std::vector<TOwned<SignalTap::TSignalTap>> FTaps;
  std::vector<std::filesystem::path> FFiles;
};

}  // namespace Designer
