// The readers of rescomp, the package build tool: the package manifest
// (.package) and the resource script (.rc), the resource directory they make,
// and the C++ source that carries it (see rescomp.cpp for both formats).
// Thread: one caller at a time per TContext.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/Packages.h"
#include "rtl/Resources.h"

namespace Rescomp {

using Bytes = std::vector<unsigned char>;

// A fault in an input, naming the file (and line).
struct TError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TLine {
  std::string File;
  int Number;
  std::vector<std::string> Words;
  [[noreturn]] void Fail(const std::string& What) const {
    throw TError(File + ":" + std::to_string(Number) + ": " + What);
  }
};

struct TUsedUnit {
  std::string Package, Unit;
};

struct TManifest {
  System::TPackageInfo Info;
  std::string Description;
  std::vector<TUsedUnit> Uses;
};

struct TRes {
  System::TResId Type;
  System::TResId Name;
  Bytes Data;
};

// Where the script's files are looked up, and what was read (for the depfile).
struct TContext {
  std::vector<std::string> IncludeDirs;
  std::string BmpTool;
  std::string TempDir;
  std::vector<std::string> Deps;
  int Temp = 0;

  // A file the script names, beside the script or in an -I directory.
  std::string Locate(const TLine& L, const std::string& Name);
  // The file's bytes; a .txt picture goes through bmptool into a temporary file.
  Bytes Load(const TLine& L, const std::string& Name, const char* Ext);
};

// Raises TError naming the file and line on the first fault.
TManifest ReadManifest(const std::string& Path);
std::vector<TRes> ReadScript(const std::string& Path, TContext& Ctx);
// The section bytes of the resource directory.
Bytes Directory(const std::vector<TRes>& Res);
// The generated C++ source: resources, package table, description, digest record.
std::string Generate(const TManifest& M, const Bytes& Dir, const std::string& Sources);
// Reads a whole input file (at most Limit bytes), naming it on any fault.
Bytes ReadFile(const std::string& Path);

}  // namespace Rescomp
