// The COMPONENTS resource of a package: the classes its Register procedures
// put on the palette, each with its page and its pins, as plain text in the
// file, so that an inspector lists them without mapping or running the
// package. One line a class, '#' starts a comment:
//
//   TVNGenericReal  Vantor  InputPin:in  OutputPin:out
//
// (a page with spaces in double quotes, "Vantor Framework"). The package's
// resource script names the text (RCDATA COMPONENTS <file>); the tests hold it
// against the classes that the package registers when it is installed.
// Thread: any.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ComponentTable {

inline constexpr const char* ResourceName = "COMPONENTS";

struct TPin {
  std::string Name;
  bool Source = false;  // out: feeds other pins; in: is fed
  friend bool operator==(const TPin&, const TPin&) = default;
};

struct TComponent {
  std::string Class, Page;
  std::vector<TPin> Pins;
  friend bool operator==(const TComponent&, const TComponent&) = default;
};

// A table that does not read: "<Where>:<line>: what".
struct ETableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the text; Where names it in errors.
std::vector<TComponent> Parse(std::string_view Text, const std::string& Where);

// "  TVNGenericReal (page Vantor): InputPin (in), OutputPin (out)", a line each.
std::string Describe(const std::vector<TComponent>& Table);

// Prints the components of the package file at Path, read from its COMPONENTS
// resource (the file is read and checked, never mapped), or a line saying it
// names none. Raises ETableError for a resource that does not read and the
// file's EResourceError.
void PrintPackageComponents(const std::string& Path, std::ostream& Out);

}  // namespace ComponentTable
