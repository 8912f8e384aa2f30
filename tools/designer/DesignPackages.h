// The designer's side of the package protocol: install a package (load it with
// its requirements, then call the Register procedure of every source module of
// each, requirements first) and uninstall it (take its classes off the palette
// and out of the class registry, then unload). Loading alone registers nothing;
// registration happens only here.
//
// A source module N of a package's manifest (a "contains" entry that is neither
// the main module nor the start-up code) registers through `void N::Register()`,
// found with dlsym on the package's own handle under its mangled name
// (System::RegisterProcName); a module without one registers nothing.
#pragma once

#include <string>
#include <vector>

#include "rtl/Packages.h"
#include "vcl/Palette.h"

namespace Designer {

// Loads PathOrName (LoadPackage) and registers it and each package it
// requires that is not registered yet. An exception from a Register passes on
// after the package is uninstalled again. Thread: main. Locks: the loader's
// while loading; none while Register runs. Refs: the result stays loaded until
// UninstallPackage.
System::TPackage* InstallPackage(const std::string& PathOrName);
// Removes the palette entries and the registered classes of every package
// that really unloads, then unloads (UnloadPackage). Thread: main.
void UninstallPackage(System::TPackage* Package);
// Calls the Register procedures of one loaded package's source modules, in
// manifest order; returns the modules whose Register ran. Thread: main.
std::vector<std::string> RegisterPackage(const System::TPackage& Package);

// The palette bitmap of a registered class: the RT_BITMAP resource named after
// the class in capitals, in the module that defines the class. Raises
// EResNotFound (naming class and module) when it is missing. Thread: any.
std::span<const Byte> PaletteBitmap(TComponentClass Class);

// What the palette shows for a class, as a DIB: its package's bitmap
// (PaletteBitmap), or for a class whose module is no package (the
// framework's own components: their libraries carry no resources) a 24x24
// picture drawn for it, the initials of its name's words after the family
// prefix ("WFR" for TMVWaveFileReader) in a frame, the lower left pixel
// transparent as in every palette bitmap. *Drawn says which it was.
// Raises as PaletteBitmap for a package class without a bitmap. Thread: any.
std::vector<Byte> PaletteBitmapOrDrawn(TComponentClass Class, bool* Drawn = nullptr);

}  // namespace Designer
