// form-code: C++ code for a form's root class, so that an application of
// one's own loads the form and runs it. The header and the source declare
// and define the root class with a field for every component (typed by its
// class, set once the form is loaded), the published properties the root
// has, a handler stub with the event's signature for every method the form's
// events name, the class reference with its published methods (what the
// form reader binds the events to, by name, checking the type), and the
// loading code: LoadForm registers the classes the form names and reads the
// form with ReadComponentFile, RunChain starts the sources and runs the
// main-thread loop until every end has seen the stream stop, and main (unless
// left out) does both with the form file as its argument.
//
// Regions. Only the text between "// <generated NAME>" and "// </generated>"
// is the generator's; a run on existing files rewrites those regions and
// leaves every other line as it was. Inside a generated region each handler's
// body stands between "// <body NAME>" and "// </body>" and is the user's: it
// is carried into the new text by the handler's name. A handler the form no
// longer names keeps its body in the region "unused handlers" (inside
// `#if 0`), from where it comes back once the form names it again.
//
// Thread: main (the form is the designer's).
#pragma once

#include <string>
#include <vector>

#include "DesignerCore.h"

namespace Designer {

struct TFormCodeOptions {
  // The file main loads when it is given no argument (the form as given to
  // the designer).
  std::string FormFile;
  // Leave main out (the application has its own).
  bool Main = true;
};

struct TFormCode {
  std::string HeaderName, SourceName;  // "GainForm.h", "GainForm.cpp"
  std::string Header, Source;
  std::vector<std::string> Handlers;  // the handlers the form names, in form order
  std::vector<std::string> Kept;      // handlers whose body came from the old files
  std::vector<std::string> Unused;    // bodies kept for handlers the form no longer names
};

// The files' names for a root class: the class name without its T.
std::string FormCodeBaseName(const std::string& RootClass);

// Generates the code of Form's root class. OldHeader and OldSource are the
// files as they are (empty: there are none yet); their generated regions are
// replaced and their bodies kept. Raises EDesignError for a form the code
// cannot be made for (a root property of a kind the code cannot hold, a
// component whose name clashes with a generated member) and for old files
// whose markers are broken (naming the file and line), before anything is
// written.
TFormCode GenerateFormCode(const TFormDocument& Form, const TFormCodeOptions& Options, const std::string& OldHeader,
                           const std::string& OldSource);

// Reads Text as a generated file, as a run on it does, and raises
// EDesignError naming File and the line of a broken marker (a region or body
// that does not close, one inside another, one twice).
void CheckGeneratedRegions(const std::string& Text, const std::string& File);

// Generates the code into the folder Dir (made when missing) from the files
// already there: both files are written whole, each to a temporary file that
// then replaces it, only once both texts are made. Errors as GenerateFormCode,
// and EDesignError naming a file that cannot be read or written.
TFormCode WriteFormCode(const TFormDocument& Form, const TFormCodeOptions& Options, const std::string& Dir);

}  // namespace Designer
