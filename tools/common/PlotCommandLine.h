// The plot options every program that draws signals offers, the same way:
// --plot FILE.png, --plot-scale linear|db, --plot-range MIN:MAX|auto,
// --plot-size WxH, --plot-spectrum. Header only.
// Thread: main (the command line's).
#pragma once

#include <filesystem>
#include <string>

#include "CommandLine.h"
#include "SignalPlot.h"

namespace VNPlotCommandLine {

struct TPlotArgs {
  std::string File;  // empty: no picture
  std::string Scale = "linear";
  std::string Size;  // empty: the default size
  std::string Range = "auto";
  bool Spectrum = false;

  // The options as the renderer takes them; the values were checked when parsed.
  SignalPlot::TPlotOptions Options() const {
    SignalPlot::TPlotOptions O;
    O.Scale = SignalPlot::ParseScale(Scale);
    if (!Size.empty()) SignalPlot::ParseSize(Size, O);
    O.Range = SignalPlot::ParseRange(Range);
    O.Spectrum = Spectrum;
    return O;
  }
};

// Adds the options to App (or a subcommand); What says what is drawn.
inline void AddPlotOptions(CLI::App& App, TPlotArgs& A, const std::string& What) {
  App.add_option("--plot", A.File, What + ", as PNG")
      ->type_name("FILE.png")
      ->check(CLI::Validator(
          [](std::string& Text) -> std::string {
            const std::string Ext = std::filesystem::path(Text).extension().string();
            return Ext == ".png" || Ext == ".PNG" ? "" : "'" + Text + "' must end in .png";
          },
          "", "FILE.png"));
  App.add_option("--plot-scale", A.Scale, "the plot's amplitude axis: linear (default) or db")
      ->type_name("SCALE")
      ->check(CLI::IsMember({"linear", "db"}));
  App.add_option("--plot-range", A.Range,
                 "the plot's value axis, MIN:MAX (sample values; dB with --plot-scale db), or "
                 "auto: it follows the data (default)")
      ->type_name("MIN:MAX")
      ->check(CLI::Validator(
          [](std::string& Text) -> std::string {
            try {
              SignalPlot::ParseRange(Text);
              return {};
            } catch (const SignalPlot::ESignalPlotError& E) {
              return E.what();
            }
          },
          "", "MIN:MAX"));
  App.add_flag("--plot-spectrum", A.Spectrum,
               "the plot shows each signal's spectrum beside its waveform (log frequency, dBFS)");
  App.add_option("--plot-size", A.Size, "the plot's size in pixels (default 1200x720)")
      ->type_name("WxH")
      ->check(CLI::Validator(
          [](std::string& Text) -> std::string {
            SignalPlot::TPlotOptions Check;
            try {
              SignalPlot::ParseSize(Text, Check);
              return {};
            } catch (const SignalPlot::ESignalPlotError& E) {
              return E.what();
            }
          },
          "", "WxH"));
}

}  // namespace VNPlotCommandLine
