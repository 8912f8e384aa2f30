// launch: a chain in one line. Elements are separated by '!'; each is a
// palette class followed by Property=Value words in the form's syntax (the
// form reader parses each value, so a value means what it means in a form;
// a string property also takes a bare word, in.wav for 'in.wav'):
//
//   TVNSineGenerator BufferCount=4 ! TVNGenericReal OnProcessData=DoubleReal ! TVNCollectingSink
//
// Each element becomes a component named as form-add names it (the class
// name without its T and the first free number), and each element's output
// pin feeds the next one's input pin. Quotes ('...') keep spaces and '!' in
// a value. Thread: main.
#pragma once

#include <string>

#include "DesignerCore.h"

namespace Designer {

// A launch line that cannot be built: "launch:1:COLUMN: what".
class ELaunchError : public EDesignError {
 public:
  ELaunchError(std::string Line, int Column, std::string What);
  const std::string& Line() const noexcept { return FLine; }
  int Column() const noexcept { return FColumn; }  // 1-based, in bytes
  const std::string& What() const noexcept { return FWhat; }
  // The line and a caret under the column, as a compiler shows them, each
  // line indented by two spaces and ending in a newline.
  std::string Caret() const;

 private:
  std::string FLine;
  int FColumn;
  std::string FWhat;
};

// Builds the form of Line under a new root of RootClass named Form1 (the
// document's file is FileName; nothing is saved). Raises ELaunchError at the
// column of the word at fault: an unknown class, an unknown property or a bad
// value (the form reader's message), a word that is no Property=Value, an
// empty element, a connection the designer or the framework refuses (at the
// '!' between the two).
TFormDocument BuildLaunchForm(const std::string& Line, TComponentClass RootClass, const std::string& FileName);

}  // namespace Designer
