#include "Launch.h"

#include <vector>

#include "rtl/Streaming.h"

namespace Designer {

ELaunchError::ELaunchError(std::string Line, int Column, std::string What)
    : EDesignError("launch:1:" + std::to_string(Column) + ": " + What),
      FLine(std::move(Line)),
      FColumn(Column),
      FWhat(std::move(What)) {}

std::string ELaunchError::Caret() const {
  return "  " + FLine + "\n  " + std::string(static_cast<std::size_t>(FColumn > 0 ? FColumn - 1 : 0), ' ') + "^\n";
}

namespace {

struct TWord {
  std::string Text;
  int Column;  // 1-based
};

struct TElement {
  int Bang = 0;  // the column of the '!' before it (0 for the first)
  std::vector<TWord> Words;
};

[[noreturn]] void Fail(const std::string& Line, int Column, const std::string& What) {
  throw ELaunchError(Line, Column, What);
}

// Splits the line into elements of words. Only the quotes are looked at: a
// value's meaning is the form reader's.
std::vector<TElement> Split(const std::string& Line) {
  std::vector<TElement> Elements(1);
  std::size_t I = 0;
  while (I < Line.size()) {
    const char C = Line[I];
    if (C == ' ' || C == '\t') {
      ++I;
      continue;
    }
    if (C == '!') {
      Elements.push_back({static_cast<int>(I) + 1, {}});
      ++I;
      continue;
    }
    const std::size_t Start = I;
    bool Quoted = false;
    for (; I < Line.size(); ++I) {
      if (Line[I] == '\'') Quoted = !Quoted;
      else if (!Quoted && (Line[I] == ' ' || Line[I] == '\t' || Line[I] == '!')) break;
    }
    if (Quoted) throw ELaunchError(Line, static_cast<int>(Line.find('\'', Start)) + 1, "unterminated string");
    Elements.back().Words.push_back({Line.substr(Start, I - Start), static_cast<int>(Start) + 1});
  }
  return Elements;
}

}  // namespace

TFormDocument BuildLaunchForm(const std::string& Line, TComponentClass RootClass, const std::string& FileName) {
  const std::vector<TElement> Elements = Split(Line);
  TFormDocument Form(FileName, "Form1", RootClass);
  std::string Previous;  // the previous element's component
  for (const TElement& E : Elements) {
    if (E.Words.empty()) {
      if (Elements.size() == 1) Fail(Line, 1, "the chain is empty: expected a class name");
      if (E.Bang == 0) Fail(Line, Elements[1].Bang, "expected a class name before '!'");
      Fail(Line, E.Bang, "expected a class name after '!'");
    }
    const TWord& Class = E.Words.front();
    std::string Name;
    try {
      Name = Form.Add(Class.Text, "").Name;
    } catch (const EDesignError& X) {
      Fail(Line, Class.Column, X.what());
    }
    TComponent* C = Form.Find(Name);
    if (!Previous.empty()) {
      const auto Pins = Form.Pins();
      const TPinView* Out = nullptr;
      const TPinView* In = nullptr;
      for (const TPinView& P : Pins) {
        if (Out == nullptr && P.Component == Previous && P.Source) Out = &P;
        if (In == nullptr && P.Component == Name && !P.Source) In = &P;
      }
      const TComponent* Prev = Form.Find(Previous);
      if (Out == nullptr)
        Fail(Line, E.Bang, Previous + " (" + Prev->ClassName() + ") has no output pin to feed " + Name + " (" +
                         C->ClassName() + ")");
      if (In == nullptr)
        Fail(Line, E.Bang, Name + " (" + C->ClassName() + ") has no input pin for " + Previous + " (" +
                         Prev->ClassName() + ") to feed");
      try {
        Form.Connect(Out->Component + "." + Out->Pin, In->Component + "." + In->Pin);
      } catch (const std::exception& X) {
        Fail(Line, E.Bang, X.what());
      }
    }
    for (std::size_t W = 1; W < E.Words.size(); ++W) {
      const TWord& Word = E.Words[W];
      const std::size_t Eq = Word.Text.find('=');
      if (Eq == std::string::npos || Eq == 0)
        Fail(Line, Word.Column, "expected Property=Value after " + Class.Text + ", found '" + Word.Text + "'");
      std::string Text = Word.Text;
      const std::string Value = Text.substr(Eq + 1);
      // A bare word for a string property is the text itself.
      const TPropInfo* P = C->ClassType()->FindProperty(Text.substr(0, Eq));
      const bool Bare = P != nullptr && P->Type->Kind == TTypeKind::tkString && !Value.empty() && Value[0] != '\'' &&
                        Value[0] != '#';
      if (Bare) Text = Text.substr(0, Eq + 1) + TWriter::QuoteString(Value);
      try {
        SetPropertyText(Form.Root(), C, Text, "launch");
      } catch (const EReadError& X) {
        // The reader's column is in the word; a quoted bare word has moved its value by one.
        int Column = X.Pos().Column;
        if (Bare && Column > static_cast<int>(Eq) + 1) Column = static_cast<int>(Eq) + 2;
        Fail(Line, Word.Column + Column - 1, X.What());
      } catch (const std::exception& X) {
        // A setter's refusal of the value.
        Fail(Line, Word.Column + static_cast<int>(Eq) + 1, X.what());
      }
    }
    Previous = Name;
  }
  return Form;
}

}  // namespace Designer
