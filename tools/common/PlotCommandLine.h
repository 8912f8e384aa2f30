// The plot options every program that draws signals offers, the same way:
// --plot FILE.png, --plot-scale linear|db, --plot-size WxH. Header only.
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

  // The options as the renderer takes them; the values were checked when parsed.
  SignalPlot::TPlotOptions Options() const {
    SignalPlot::TPlotOptions O;
    O.Scale = SignalPlot::ParseScale(Scale);
    if (!Size.empty()) SignalPlot::ParseSize(Size, O);
    return O;
  }
};

// Adds the three options to App (or a subcommand); What says what is drawn.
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
