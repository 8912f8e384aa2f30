// The package loader's trust options as the tools' command lines spell them:
// --allow-untrusted-places, --require-signed, --trusted-key FILE. Header only
// (the commandline library); the tool passes the result to SetPackageLoadOptions.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include "rtl/Packages.h"

namespace VNCommandLine {

// Adds the three options to App, filling Options. When is what the tool does
// with them ("load" for a tool that always loads, "with --load: load" else).
inline void AddLoadOptions(CLI::App& App, System::TPackageLoadOptions& Options, const std::string& When) {
  App.add_flag("--allow-untrusted-places", Options.AllowUntrustedPlaces,
               When + " packages even from files or folders others can write");
  App.add_flag("--require-signed", Options.RequireSignature, When + " only packages signed by a trusted key");
  App.add_option("--trusted-key", Options.TrustedKeyFiles,
                 "a public key (PEM) trusted besides those in the trusted-key folders (repeatable)")
      ->type_name("FILE");
}

}  // namespace VNCommandLine
