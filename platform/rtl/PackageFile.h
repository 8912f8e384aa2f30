// PackageFile: what a package file holds, read from the file alone: nothing
// of it is mapped or run. The inspector (pkginspect) and the designer's
// `load` command print it; both pass a package name or a path.
#pragma once

#include <ostream>
#include <string>

#include "rtl/System.h"

namespace System {

struct TDescribeOptions {
  bool Exports = true;  // the defined dynamic symbols
  bool Table = true;    // the package table, each entry's symbol and library
  bool ResolveImports = true;  // name the NEEDED library of each imported entry (reads them)
  bool Trust = true;  // say whether the signer's key is trusted (reads the trusted keys)
};

class TModuleFile;

// Prints the file's digest state, signature (by which key, trusted or not), manifest, description and build options,
// version record, resources, NEEDED list, exports and package table. Each
// imported table entry is named with the NEEDED library that defines it (read
// from the package's directory or the package search path, never mapped).
// Returns the warning for a package without a digest or signed by a key
// that is not trusted (empty otherwise).
// Raises EPackageError naming the file and the fault for a file the loader
// would refuse. Thread: any.
PACKAGE std::string DescribePackageFile(const std::string& Path, std::ostream& Out,
                                        const TDescribeOptions& Options = {});
// The same for a file already read and checked.
PACKAGE std::string DescribeModuleFile(const TModuleFile& File, std::ostream& Out,
                                       const TDescribeOptions& Options = {});

}  // namespace System
