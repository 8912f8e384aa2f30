// The designer's component palette: the pages and the classes that
// RegisterComponents put on them, in registration order. Loading this library
// installs the palette as the platform's registration procedure.
// Thread: any; every operation takes the palette's own lock.
#pragma once

#include <string>
#include <vector>

#include "rtl/Classes.h"

namespace Palette {

struct TPaletteEntry {
  std::string Page;
  TComponentClass Class;
  // The base address of the shared object that defines the class.
  const void* Module;
};

// The page names, in the order their first class arrived.
PACKAGE std::vector<std::string> Pages();
// The classes of one page, in registration order.
PACKAGE std::vector<TComponentClass> PageClasses(const std::string& Page);
// Every entry, pages in order and classes in order within each page.
PACKAGE std::vector<TPaletteEntry> Entries();
// The page a class stands on, or empty.
PACKAGE std::string PageOf(TComponentClass Class);
// Removes the classes that a shared object defined (its package is unloading),
// also from the class registry; a page left empty disappears.
PACKAGE void RemoveModule(const void* Module);
// Empties the palette.
PACKAGE void Clear();

}  // namespace Palette
