// The conventions every program of the project follows on top of CLI11:
// --help and --version everywhere; a usage error prints the parser's message
// (it names the option and the value), then the usage line, and exits 2.
// Parse is called once, on the main thread, before anything else runs.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#ifndef VN_VERSION_STRING
#define VN_VERSION_STRING "unknown"
#endif

namespace VNCommandLine {

inline constexpr int ExitUsage = 2;

// Adds --version (the project's version) to App and to none of its
// subcommands; --help comes with CLI11 itself.
inline void Prepare(CLI::App& App) {
  App.set_version_flag("--version", std::string(App.get_name()) + " " + VN_VERSION_STRING);
}

// Parses the command line. Empty: go on. A value: return it from main (0 for
// --help or --version, ExitUsage for a usage error, already reported).
inline std::optional<int> Parse(CLI::App& App, int argc, char** argv) {
  try {
    App.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::cout << App.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << App.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& E) {
    std::cout << E.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& E) {
    // The subcommand that failed, if any, gives the more useful usage line.
    const CLI::App* Failed = &App;
    for (const CLI::App* Sub = &App; Sub != nullptr;) {
      Failed = Sub;
      const auto Subs = Sub->get_subcommands();
      Sub = Subs.empty() ? nullptr : Subs.back();
    }
    std::cerr << App.get_name() << ": " << E.what() << "\n";
    std::string Usage = CLI::Formatter().make_usage(Failed, Failed == &App ? App.get_name() : App.get_name() + " " + Failed->get_name());
    while (!Usage.empty() && (Usage.front() == '\n' || Usage.front() == ' ')) Usage.erase(0, 1);
    std::cerr << Usage;
    if (!Usage.empty() && Usage.back() != '\n') std::cerr << "\n";
    std::cerr << "Run with --help for more information.\n";
    return ExitUsage;
  }
}

}  // namespace VNCommandLine
