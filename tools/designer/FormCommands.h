// The designer's form commands: create a form, add components from the
// palette (or the framework's own generators and sinks) by class name, set a
// property, connect pins, show a stored form and run a loaded form's chain.
// Each command installs the packages it is given, loads the form file, does
// its work, saves the form when it changed it, and uninstalls the packages.
//
// The forms' root class is TDesignForm, an example root that publishes
// handlers for the generic components' events (doc/forms.md lists them).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace FormCommands {

using TOptions = std::vector<std::pair<std::string, std::string>>;

struct TFormCommand {
  const char* Name;
  const char* Usage;
  const char* Summary;
  std::vector<std::string> ValueOptions;
  // Packages: the positional arguments. Returns the exit code; raises for a
  // failure (the designer prints the message). Thread: main.
  int (*Run)(const std::vector<std::string>& Packages, const TOptions& Options);
};

// The command table the designer's dispatch appends to its own.
const std::vector<TFormCommand>& Commands();

}  // namespace FormCommands
