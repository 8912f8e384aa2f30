#include "rtl/Streaming.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "rtl/ElfImage.h"
#include "rtl/EventCallable.h"

namespace Classes {

EFilerError::~EFilerError() = default;
EWriteError::~EWriteError() = default;

namespace {

std::string PosText(const std::string& FileName, TTextPos Pos, const std::string& What) {
  return PrintableText(FileName) + ":" + std::to_string(Pos.Line) + ":" + std::to_string(Pos.Column) + ": " +
         PrintableText(What);
}

}  // namespace

std::string PrintableText(std::string_view Text) {
  static const char* Digits = "0123456789abcdef";
  std::string R;
  R.reserve(Text.size());
  auto Escape = [&](unsigned char B) {
    R += "\\x";
    R += Digits[B >> 4];
    R += Digits[B & 15];
  };
  for (std::size_t I = 0; I < Text.size();) {
    const auto B = static_cast<unsigned char>(Text[I]);
    if (B < 0x20 || B == 0x7F) {
      Escape(B);
      ++I;
      continue;
    }
    if (B < 0x80) {
      R += static_cast<char>(B);
      ++I;
      continue;
    }
    // A whole UTF-8 sequence stays, unless it is a C1 control (U+0080..U+009F),
    // which some terminals obey; any other byte is shown as its code.
    const std::size_t Len = B >= 0xF0 && B < 0xF5 ? 4 : B >= 0xE0 ? 3 : B >= 0xC2 && B < 0xE0 ? 2 : 0;
    bool Whole = Len > 0 && I + Len <= Text.size();
    for (std::size_t K = 1; Whole && K < Len; ++K) Whole = (static_cast<unsigned char>(Text[I + K]) & 0xC0) == 0x80;
    if (Whole && Len == 2 && B == 0xC2 && static_cast<unsigned char>(Text[I + 1]) < 0xA0) Whole = false;
    if (!Whole) {
      Escape(B);
      ++I;
      continue;
    }
    R.append(Text.substr(I, Len));
    I += Len;
  }
  return R;
}

EReadError::EReadError(const std::string& FileName, TTextPos Pos, const std::string& What)
    : EFilerError(PosText(FileName, Pos, What)), FFileName(FileName), FPos(Pos), FWhat(PrintableText(What)) {}
EReadError::~EReadError() = default;

TFiler::~TFiler() = default;

namespace {

// Deeper nesting than any form needs; it keeps the recursive parser's stack
// bounded on hostile input.
constexpr int kMaxDepth = 32;

bool SameText(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I) {
    auto L = [](char C) { return std::tolower(static_cast<unsigned char>(C)); };
    if (L(A[I]) != L(B[I])) return false;
  }
  return true;
}

bool IsIdentStart(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_'; }
bool IsIdentChar(char C) { return IsIdentStart(C) || (C >= '0' && C <= '9'); }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsHexDigit(char C) {
  return IsDigit(C) || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
}

// A name or a dotted name ("Gen1.OutputPin").
bool IsDottedIdent(std::string_view S) {
  bool Start = true;
  for (char C : S) {
    if (Start) {
      if (!IsIdentStart(C)) return false;
      Start = false;
    } else if (C == '.') {
      Start = true;
    } else if (!IsIdentChar(C)) {
      return false;
    }
  }
  return !Start;
}

// ---------------------------------------------------------------------------
// Tokens and the parse tree.

enum class TTok : std::uint8_t { End, Ident, Number, String, Symbol };

struct TToken {
  TTok Kind = TTok::End;
  std::string Text;  // strings: the decoded value; numbers: the text as written
  TTextPos Pos;
};

struct TValueNode {
  TTok Kind = TTok::End;  // Ident (maybe dotted), Number or String
  std::string Text;
  TTextPos Pos;
};

struct TPropNode {
  std::string Path;
  std::vector<std::string> Segments;
  TTextPos Pos;
  TValueNode Value;
};

struct TObjectNode {
  std::string Name;
  std::string ClassName;
  TTextPos NamePos, ClassPos;
  std::vector<TPropNode> Props;
  std::vector<TObjectNode> Children;
};

std::string Describe(const TToken& T) {
  switch (T.Kind) {
    case TTok::End:
      return "the end of the text";
    case TTok::Ident:
      return "'" + T.Text + "'";
    case TTok::Number:
      return "the number " + T.Text;
    case TTok::String:
      return "a string";
    case TTok::Symbol: {
      unsigned char C = static_cast<unsigned char>(T.Text[0]);
      if (C > 32 && C < 127) return "'" + T.Text + "'";
      return "the character #" + std::to_string(C);
    }
  }
  return "?";
}

class TLexer {
 public:
  TLexer(std::string_view Text, const TReader& Reader) : FText(Text), FReader(Reader) {
    // A UTF-8 byte order mark is no part of the form.
    if (FText.substr(0, 3) == "\xEF\xBB\xBF") FAt = 3;
    // UTF-16 text would read as a stray byte in front of every character.
    const bool Le = FText.substr(0, 2) == "\xFF\xFE" || (FText.size() >= 2 && FText[0] != '\0' && FText[1] == '\0');
    const bool Be = FText.substr(0, 2) == "\xFE\xFF" || (FText.size() >= 2 && FText[0] == '\0' && FText[1] != '\0');
    if (Le || Be)
      Fail(FPos, std::string("the text is UTF-16 (") + (Le ? "little" : "big") +
                     "-endian), not the UTF-8 a form is read as: convert it first (iconv -f UTF-16 -t UTF-8)");
  }

  const TToken& Peek() {
    if (!FHasPeek) {
      FPeek = Scan();
      FHasPeek = true;
    }
    return FPeek;
  }
  TToken Take() {
    Peek();
    FHasPeek = false;
    return std::move(FPeek);
  }

 private:
  char At(std::size_t Ahead = 0) const {
    return FAt + Ahead < FText.size() ? FText[FAt + Ahead] : '\0';
  }
  bool AtEnd() const { return FAt >= FText.size(); }
  void Advance() {
    if (FText[FAt] == '\n') {
      ++FPos.Line;
      FPos.Column = 1;
    } else {
      ++FPos.Column;
    }
    ++FAt;
  }
  [[noreturn]] void Fail(TTextPos Pos, const std::string& What) const { FReader.Error(Pos, What); }

  TToken Scan() {
    while (!AtEnd() && (At() == ' ' || At() == '\t' || At() == '\r' || At() == '\n' ||
                        At() == '\f' || At() == '\v'))
      Advance();
    TToken T;
    T.Pos = FPos;
    if (AtEnd()) return T;
    char C = At();
    if (IsIdentStart(C)) {
      T.Kind = TTok::Ident;
      while (!AtEnd() && IsIdentChar(At())) {
        T.Text += At();
        Advance();
      }
      return T;
    }
    bool Signed = C == '-' || C == '+';
    if (IsDigit(C) || C == '$' || (Signed && (IsDigit(At(1)) || At(1) == '$'))) return ScanNumber(T);
    if (Signed && IsIdentStart(At(1))) {
      // -INF and +INF are the only signed names.
      T.Kind = TTok::Number;
      T.Text += C;
      Advance();
      while (!AtEnd() && IsIdentChar(At())) {
        T.Text += At();
        Advance();
      }
      if (!SameText(std::string_view(T.Text).substr(1), "INF"))
        Fail(T.Pos, "unexpected '" + std::string(1, C) + "' before '" + T.Text.substr(1) + "'");
      return T;
    }
    if (C == '\'' || C == '#') return ScanString(T);
    T.Kind = TTok::Symbol;
    T.Text = std::string(1, C);
    Advance();
    return T;
  }

  TToken ScanNumber(TToken& T) {
    T.Kind = TTok::Number;
    if (At() == '-' || At() == '+') {
      T.Text += At();
      Advance();
    }
    auto Digits = [&](bool (*Pred)(char), const char* What) {
      if (AtEnd() || !Pred(At())) Fail(FPos, std::string("expected ") + What + " in the number " + T.Text);
      while (!AtEnd() && Pred(At())) {
        T.Text += At();
        Advance();
      }
    };
    if (At() == '$') {
      T.Text += '$';
      Advance();
      Digits(IsHexDigit, "a hexadecimal digit");
    } else {
      Digits(IsDigit, "a digit");
      if (At() == '.') {
        T.Text += '.';
        Advance();
        Digits(IsDigit, "a digit");
      }
      if (At() == 'e' || At() == 'E') {
        T.Text += At();
        Advance();
        if (At() == '-' || At() == '+') {
          T.Text += At();
          Advance();
        }
        Digits(IsDigit, "a digit");
      }
    }
    if (!AtEnd() && (IsIdentChar(At()) || At() == '.'))
      Fail(FPos, "unexpected '" + std::string(1, At()) + "' after the number " + T.Text);
    return T;
  }

  // 'text', '' for a quote, #nnn or #$hh for a character, pieces side by side.
  TToken ScanString(TToken& T) {
    T.Kind = TTok::String;
    while (!AtEnd() && (At() == '\'' || At() == '#')) {
      if (At() == '\'') {
        TTextPos Start = FPos;
        Advance();
        for (;;) {
          if (AtEnd() || At() == '\n') Fail(Start, "unterminated string");
          if (At() == '\'') {
            Advance();
            if (At() != '\'') break;
          }
          T.Text += At();
          Advance();
        }
      } else {
        TTextPos Start = FPos;
        Advance();
        bool Hex = At() == '$';
        if (Hex) Advance();
        if (AtEnd() || !(Hex ? IsHexDigit(At()) : IsDigit(At())))
          Fail(Start, "expected a character code after '#'");
        std::uint32_t Code = 0;
        while (!AtEnd() && (Hex ? IsHexDigit(At()) : IsDigit(At()))) {
          char D = At();
          std::uint32_t V = IsDigit(D) ? std::uint32_t(D - '0')
                                       : std::uint32_t(std::tolower(static_cast<unsigned char>(D)) - 'a' + 10);
          Code = Code * (Hex ? 16 : 10) + V;
          if (Code > 0x10FFFF) Fail(Start, "character code out of range (more than #1114111)");
          Advance();
        }
        if (Code >= 0xD800 && Code <= 0xDFFF)
          Fail(Start, "character code #" + std::to_string(Code) + " is a surrogate, not a character");
        AppendUtf8(T.Text, Code);
      }
    }
    return T;
  }

  static void AppendUtf8(std::string& S, std::uint32_t C) {
    if (C < 0x80) {
      S += static_cast<char>(C);
    } else if (C < 0x800) {
      S += static_cast<char>(0xC0 | (C >> 6));
      S += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      S += static_cast<char>(0xE0 | (C >> 12));
      S += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      S += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      S += static_cast<char>(0xF0 | (C >> 18));
      S += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      S += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      S += static_cast<char>(0x80 | (C & 0x3F));
    }
  }

  std::string_view FText;
  const TReader& FReader;
  std::size_t FAt = 0;
  TTextPos FPos{1, 1};
  TToken FPeek;
  bool FHasPeek = false;
};

class TParser {
 public:
  TParser(std::string_view Text, const TReader& Reader) : FLex(Text, Reader), FReader(Reader) {}

  TObjectNode ParseForm() {
    TObjectNode Root = ParseObject(1);
    const TToken& T = FLex.Peek();
    if (T.Kind != TTok::End)
      FReader.Error(T.Pos, "unexpected " + Describe(T) + " after the end of the form");
    return Root;
  }

  // One "Path = value" line and nothing after it.
  TPropNode ParseLine() {
    const TToken& T = FLex.Peek();
    if (T.Kind != TTok::Ident) FReader.Error(T.Pos, "expected a property name, found " + Describe(T));
    TPropNode P = ParseProperty();
    const TToken& After = FLex.Peek();
    if (After.Kind != TTok::End)
      FReader.Error(After.Pos, "unexpected " + Describe(After) + " after the value");
    return P;
  }

 private:
  static bool IsKeyword(const TToken& T, const char* Word) {
    return T.Kind == TTok::Ident && SameText(T.Text, Word);
  }
  static bool IsName(const TToken& T) {
    return T.Kind == TTok::Ident && !IsKeyword(T, "object") && !IsKeyword(T, "end");
  }

  TObjectNode ParseObject(int Depth) {
    TToken T = FLex.Take();
    if (!IsKeyword(T, "object")) FReader.Error(T.Pos, "expected 'object', found " + Describe(T));
    TObjectNode N;
    TToken A = FLex.Take();
    if (!IsName(A))
      FReader.Error(A.Pos, "expected a component name or a class name after 'object', found " +
                               Describe(A));
    if (FLex.Peek().Kind == TTok::Symbol && FLex.Peek().Text == ":") {
      FLex.Take();
      TToken C = FLex.Take();
      if (!IsName(C)) FReader.Error(C.Pos, "expected a class name after ':', found " + Describe(C));
      N.Name = A.Text;
      N.NamePos = A.Pos;
      N.ClassName = C.Text;
      N.ClassPos = C.Pos;
    } else {
      N.ClassName = A.Text;
      N.ClassPos = N.NamePos = A.Pos;
    }
    const std::string Label = N.Name.empty() ? N.ClassName : N.Name;
    for (;;) {
      const TToken& P = FLex.Peek();
      if (P.Kind == TTok::End) FReader.Error(P.Pos, "'end' missing for object " + Label);
      if (IsKeyword(P, "end")) {
        FLex.Take();
        return N;
      }
      if (IsKeyword(P, "object")) {
        if (Depth >= kMaxDepth)
          FReader.Error(P.Pos, "objects nested deeper than " + std::to_string(kMaxDepth) + " levels");
        N.Children.push_back(ParseObject(Depth + 1));
        continue;
      }
      if (P.Kind != TTok::Ident && N.Props.empty() && N.Children.empty() && P.Pos.Line == N.ClassPos.Line)
        FReader.Error(P.Pos, "expected a property name, 'object' or 'end' after the header 'object " +
                                 (N.Name.empty() ? N.ClassName : N.Name + ": " + N.ClassName) + "', found " +
                                 Describe(P) + " (the header names the object and its class, nothing more)");
      if (P.Kind != TTok::Ident)
        FReader.Error(P.Pos, "expected a property name, 'object' or 'end', found " + Describe(P));
      N.Props.push_back(ParseProperty());
    }
  }

  TPropNode ParseProperty() {
    TPropNode P;
    TToken T = FLex.Take();
    P.Pos = T.Pos;
    P.Path = T.Text;
    P.Segments.push_back(T.Text);
    while (FLex.Peek().Kind == TTok::Symbol && FLex.Peek().Text == ".") {
      FLex.Take();
      TToken S = FLex.Take();
      if (!IsName(S)) FReader.Error(S.Pos, "expected a name after '.', found " + Describe(S));
      P.Path += "." + S.Text;
      P.Segments.push_back(S.Text);
    }
    TToken Eq = FLex.Take();
    if (Eq.Kind != TTok::Symbol || Eq.Text != "=")
      FReader.Error(Eq.Pos, "expected '=' after the property name " + P.Path + ", found " + Describe(Eq));
    TToken V = FLex.Take();
    if (V.Kind == TTok::Number || V.Kind == TTok::String) {
      P.Value = TValueNode{V.Kind, std::move(V.Text), V.Pos};
    } else if (IsName(V)) {
      P.Value = TValueNode{TTok::Ident, std::move(V.Text), V.Pos};
      while (FLex.Peek().Kind == TTok::Symbol && FLex.Peek().Text == ".") {
        FLex.Take();
        TToken S = FLex.Take();
        if (!IsName(S)) FReader.Error(S.Pos, "expected a name after '.', found " + Describe(S));
        P.Value.Text += "." + S.Text;
      }
    } else {
      FReader.Error(V.Pos, "expected a value after '" + P.Path + " =', found " + Describe(V));
    }
    return P;
  }

  TLexer FLex;
  const TReader& FReader;
};

// ---------------------------------------------------------------------------
// Property lookup by name, as the platform does it: case-insensitive.

const TPropInfo* FindProp(const TObject* Obj, std::string_view Name) {
  for (const TPropInfo* P : Obj->ClassType()->Properties())
    if (SameText(P->Name, Name)) return P;
  return nullptr;
}

const TMethodInfo* FindMethodText(TClass Class, std::string_view Name) {
  for (TClass C = Class; C != nullptr; C = C->ClassParent())
    for (const TMethodInfo& M : C->OwnMethods())
      if (SameText(M.Name, Name)) return &M;
  return nullptr;
}

TObject* ObjectValue(const TPropValue& V) {
  const auto* P = std::get_if<TObject*>(&V);
  return P != nullptr ? *P : nullptr;
}

// An object property holds a reference to a component (stored by name) or a
// sub-object that belongs to its holder (stored by its own properties).
bool IsComponentRef(const TPropInfo& Prop, TObject* Value) {
  if (Value != nullptr) return dynamic_cast<TComponent*>(Value) != nullptr;
  return Prop.Type->ClassType != nullptr &&
         Prop.Type->ClassType()->InheritsFrom(TComponent::StaticClass());
}

std::string EnumList(const TTypeInfo& T) {
  std::string S;
  for (const char* N : T.EnumNames) S += (S.empty() ? "" : ", ") + std::string(N);
  return S;
}

std::string NameList(const std::vector<std::string>& Names) {
  std::string S;
  for (const std::string& N : Names) S += (S.empty() ? "" : ", ") + N;
  return S.empty() ? "none" : S;
}

// What an error about an unknown name lists: the names that would do.
std::string KnownClasses() {
  std::vector<std::string> Names;
  for (TComponentClass C : RegisteredClasses()) Names.push_back(C->ClassName());
  return "; the registered classes are " + NameList(Names);
}
std::string KnownProperties(const TObject* Obj) {
  std::vector<std::string> Names;
  for (const TPropInfo* P : Obj->ClassType()->Properties())
    if ((P->Set != nullptr && !SameText(P->Name, "Name")) || P->Type->Kind == TTypeKind::tkClass)
      Names.push_back(P->Name);
  return Names.empty() ? std::string("; it has no properties") : "; its properties are " + NameList(Names);
}
std::string KnownMethods(TClass Root, const TTypeInfo& Type) {
  std::vector<std::string> Names;
  for (TClass C = Root; C != nullptr; C = C->ClassParent())
    for (const TMethodInfo& M : C->OwnMethods())
      if (M.EventType->SameType(Type)) Names.push_back(M.Name);
  return "; the root's methods of type " + std::string(Type.Name) + " are " + NameList(Names);
}

}  // namespace

// ---------------------------------------------------------------------------
// TReader

struct TReader::TImpl {
  std::string Text;
  TObjectNode RootNode;
  const TObjectNode* Current = nullptr;
  TComponent* CurrentComponent = nullptr;
  const TPropNode* Pending = nullptr;  // the line a DefineProperty reader may take
  bool PendingTaken = false;
  struct TFixup {
    std::function<void()> Resolve, Undo;
  };
  std::vector<TFixup> Fixups;
  std::vector<std::function<void()>> Undos;
  std::vector<TComponent*> Created;
  std::vector<TComponent*> Loading;

  // "Form1.Real1" for messages.
  std::string Label(const TComponent* Root, const TComponent* C) const {
    auto Own = [](const TComponent* X) {
      return X->Name().empty() ? "<" + std::string(X->ClassType()->ClassName()) + ">" : X->Name();
    };
    return C == Root ? Own(C) : Own(Root) + "." + Own(C);
  }
};

TReader::TReader(std::string_view Text, std::string FileName)
    : TFiler(std::move(FileName)), F(std::make_unique<TImpl>()) {
  F->Text.assign(Text);
}
TReader::~TReader() = default;

void TReader::Error(TTextPos Pos, const std::string& What) const {
  throw EReadError(FFileName, Pos, What);
}

namespace {

std::size_t CountNodes(const TObjectNode& N) {
  std::size_t Count = 1;
  for (const TObjectNode& C : N.Children) Count += CountNodes(C);
  return Count;
}

// Integers: decimal or $hex, with a sign.
bool ParseInteger(std::string_view Text, Int64& Out, bool& OutOfRange) {
  OutOfRange = false;
  bool Negative = false;
  if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) {
    Negative = Text[0] == '-';
    Text.remove_prefix(1);
  }
  int Base = 10;
  if (!Text.empty() && Text[0] == '$') {
    Base = 16;
    Text.remove_prefix(1);
  }
  if (Text.empty()) return false;
  std::uint64_t Magnitude = 0;
  auto [End, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Magnitude, Base);
  if (End != Text.data() + Text.size()) return false;
  const std::uint64_t Limit = Negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  if (Ec == std::errc::result_out_of_range || Magnitude > Limit) {
    OutOfRange = true;
    return false;
  }
  Out = Negative ? static_cast<Int64>(0 - Magnitude) : static_cast<Int64>(Magnitude);
  return true;
}

}  // namespace

// Value conversions shared by the published properties and the DefineProperty
// readers. Desc names the property in messages ("Real1.Tag").
namespace {

struct TConvert {
  const TReader& Reader;
  const TValueNode& V;
  const std::string& Desc;

  [[noreturn]] void Expect(const std::string& What) const {
    std::string Found = V.Kind == TTok::String ? "a string"
                        : V.Kind == TTok::Number ? "the number " + V.Text
                                                 : "'" + V.Text + "'";
    Reader.Error(V.Pos, Desc + " expects " + What + ", found " + Found);
  }

  Int64 Integer(const TTypeInfo* Type) const {
    if (V.Kind != TTok::Number) Expect("an integer");
    Int64 Value = 0;
    bool OutOfRange = false;
    if (!ParseInteger(V.Text, Value, OutOfRange)) {
      if (OutOfRange) Reader.Error(V.Pos, "the integer " + V.Text + " is out of range for " + Desc);
      Expect("an integer");
    }
    int Size = Type != nullptr && Type->OrdSize != 0 ? Type->OrdSize : 8;
    if (Size < 8) {
      const Int64 Max = (Int64(1) << (Size * 8 - 1)) - 1, Min = -Max - 1;
      if (Value < Min || Value > Max)
        Reader.Error(V.Pos, "the integer " + V.Text + " is out of range for " + Desc + " (" +
                                std::to_string(Min) + ".." + std::to_string(Max) + ")");
    }
    return Value;
  }

  double Float() const {
    if (V.Kind == TTok::Ident && SameText(V.Text, "NAN")) return std::numeric_limits<double>::quiet_NaN();
    if (V.Kind == TTok::Ident && SameText(V.Text, "INF")) return std::numeric_limits<double>::infinity();
    if (V.Kind != TTok::Number) Expect("a number");
    std::string_view T = V.Text;
    if (SameText(T, "-INF")) return -std::numeric_limits<double>::infinity();
    if (SameText(T, "+INF")) return std::numeric_limits<double>::infinity();
    if (T.find('$') != std::string_view::npos) return static_cast<double>(Integer(nullptr));
    if (!T.empty() && T[0] == '+') T.remove_prefix(1);
    double Value = 0;
    auto [End, Ec] = std::from_chars(T.data(), T.data() + T.size(), Value);
    if (Ec == std::errc::result_out_of_range)
      Reader.Error(V.Pos, "the number " + V.Text + " is out of range for " + Desc);
    if (Ec != std::errc() || End != T.data() + T.size()) Expect("a number");
    return Value;
  }

  bool Boolean() const {
    if (V.Kind == TTok::Ident && SameText(V.Text, "True")) return true;
    if (V.Kind == TTok::Ident && SameText(V.Text, "False")) return false;
    Expect("True or False");
  }

  std::string String() const {
    if (V.Kind != TTok::String) Expect("a string in single quotes");
    return V.Text;
  }

  std::string Ident() const {
    if (V.Kind != TTok::Ident) Expect("a name");
    return V.Text;
  }

  Int64 Enum(const TTypeInfo& Type) const {
    if (V.Kind != TTok::Ident || V.Text.find('.') != std::string::npos)
      Expect("a value name of " + std::string(Type.Name));
    for (std::size_t I = 0; I < Type.EnumNames.size(); ++I)
      if (SameText(Type.EnumNames[I], V.Text)) return static_cast<Int64>(I);
    Reader.Error(V.Pos, V.Text + " is not a value of " + Type.Name + " (" + EnumList(Type) +
                            ") for " + Desc);
  }
};

}  // namespace

void TReader::ReadData(TComponent* Instance) {
  if (F->Current == nullptr)
    throw EInvalidOperation("TReader::ReadData called outside the reading of a form");
  const std::string Where = F->Label(FRoot, Instance);
  for (const TPropNode& P : F->Current->Props) {
    const std::string Desc = Where + "." + P.Path;
    TPersistent* Obj = Instance;
    const std::size_t Last = P.Segments.size() - 1;
    for (std::size_t I = 0; I <= Last; ++I) {
      const std::string& Seg = P.Segments[I];
      if (I == 0 && Last == 0 && SameText(Seg, "Name"))
        Error(P.Pos, "Name is given in the object header, not as a property (" + Where + ")");
      const TPropInfo* Prop = FindProp(Obj, Seg);
      if (I < Last) {
        if (Prop == nullptr)
          Error(P.Pos, "unknown property " + Desc + ": " + Obj->ClassType()->ClassName() +
                           " has no property " + Seg + KnownProperties(Obj));
        TObject* Sub = Prop->Type->Kind == TTypeKind::tkClass ? ObjectValue(Prop->Get(Obj)) : nullptr;
        auto* SubP = dynamic_cast<TPersistent*>(Sub);
        if (SubP == nullptr || dynamic_cast<TComponent*>(Sub) != nullptr)
          Error(P.Pos, "unknown property " + Desc + ": " + Seg + " holds no object with properties");
        Obj = SubP;
        continue;
      }
      if (Prop == nullptr) {
        // Not published: maybe data the object defines itself.
        struct TPendingScope {
          TImpl& I;
          ~TPendingScope() { I.Pending = nullptr; }
        } Scope{*F};
        F->Pending = &P;
        F->PendingTaken = false;
        Obj->DefineProperties(*this);
        if (!F->PendingTaken)
          Error(P.Pos, "unknown property " + Desc + ": " + Obj->ClassType()->ClassName() +
                           " has no property " + Seg + KnownProperties(Obj));
        continue;
      }
      if (Prop->Set == nullptr) Error(P.Pos, "property " + Desc + " is read-only");
      const TValueNode& V = P.Value;
      TConvert Conv{*this, V, Desc};
      switch (Prop->Type->Kind) {
        case TTypeKind::tkInteger: {
          const Int64 I = Conv.Integer(Prop->Type);
          if (!Prop->Range.Contains(static_cast<double>(I)))
            Error(V.Pos, "the integer " + V.Text + " is out of range for " + Desc + " (" +
                             Prop->Range.Text() + ")");
          SetPropValue(Obj, *Prop, I);
          break;
        }
        case TTypeKind::tkEnumeration:
          SetPropValue(Obj, *Prop, Conv.Enum(*Prop->Type));
          break;
        case TTypeKind::tkFloat: {
          const double D = Conv.Float();
          if (!Prop->Range.Contains(D))
            Error(V.Pos, "the number " + V.Text + " is out of range for " + Desc + " (" +
                             Prop->Range.Text() + ")");
          SetPropValue(Obj, *Prop, D);
          break;
        }
        case TTypeKind::tkBoolean:
          SetPropValue(Obj, *Prop, Conv.Boolean());
          break;
        case TTypeKind::tkString:
          SetPropValue(Obj, *Prop, Conv.String());
          break;
        case TTypeKind::tkMethod: {
          std::string MethodName = Conv.Ident();
          TClass RootClass = FRoot->ClassType();
          const TMethodInfo* M =
              MethodName.find('.') == std::string::npos ? FindMethodText(RootClass, MethodName) : nullptr;
          if (M == nullptr)
            Error(V.Pos, F->Label(FRoot, FRoot) + " (" + RootClass->ClassName() +
                             ") has no published method " + MethodName + " for " + Desc +
                             KnownMethods(RootClass, *Prop->Type));
          if (!Prop->Type->SameType(*M->EventType))
            Error(V.Pos, "the method " + std::string(M->Name) + " of " + F->Label(FRoot, FRoot) +
                             " is a " + M->EventType->Name + ", not the " + Prop->Type->Name +
                             " that " + Desc + " expects" + KnownMethods(RootClass, *Prop->Type));
          SetPropValue(Obj, *Prop, TMethod{M->Code, static_cast<void*>(FRoot)});
          break;
        }
        case TTypeKind::tkClass: {
          std::string Ref = Conv.Ident();
          if (SameText(Ref, "nil")) {
            SetPropValue(Obj, *Prop, static_cast<TObject*>(nullptr));
            break;
          }
          const TPropInfo* PropP = Prop;
          TTextPos Pos = V.Pos;
          TPropValue Old = Prop->Get(Obj);
          AddFixup(
              [this, Obj, PropP, Ref, Pos, Desc] {
                TObject* Target = FindReference(Ref);
                if (Target == nullptr) Error(Pos, Ref + " names no component of the form (" + Desc + ")");
                if (PropP->Type->ClassType != nullptr && !Target->InheritsFrom(PropP->Type->ClassType()))
                  Error(Pos, Ref + " is a " + Target->ClassName() + ", not the " +
                                 PropP->Type->ClassType()->ClassName() + " that " + Desc + " expects");
                SetPropValue(Obj, *PropP, Target);
              },
              [Obj, PropP, Old] { SetPropValue(Obj, *PropP, Old); });
          break;
        }
      }
    }
  }
}

void TReader::DefineProperty(const std::string& Name, const TReaderProc& ReadData, const TWriterProc&,
                             bool) {
  if (F->Pending == nullptr || F->PendingTaken || !ReadData) return;
  if (!SameText(Name, F->Pending->Segments.back())) return;
  F->PendingTaken = true;
  ReadData(*this);
}

namespace {
[[noreturn]] void NoPending(const char* What) {
  throw EInvalidOperation(std::string("TReader::") + What + " called outside a DefineProperty reader");
}
}  // namespace

#define VN_PENDING_CONVERT(What)                                                                  \
  if (F->Pending == nullptr) NoPending(What);                                                     \
  const std::string Desc = F->Label(FRoot, F->CurrentComponent) + "." + F->Pending->Path;         \
  TConvert Conv{*this, F->Pending->Value, Desc}

std::string TReader::ReadIdent() {
  VN_PENDING_CONVERT("ReadIdent");
  return Conv.Ident();
}
Int64 TReader::ReadInteger() {
  VN_PENDING_CONVERT("ReadInteger");
  return Conv.Integer(nullptr);
}
double TReader::ReadFloat() {
  VN_PENDING_CONVERT("ReadFloat");
  return Conv.Float();
}
bool TReader::ReadBoolean() {
  VN_PENDING_CONVERT("ReadBoolean");
  return Conv.Boolean();
}
std::string TReader::ReadString() {
  VN_PENDING_CONVERT("ReadString");
  return Conv.String();
}
#undef VN_PENDING_CONVERT

TTextPos TReader::ValuePos() const {
  if (F->Pending == nullptr) NoPending("ValuePos");
  return F->Pending->Value.Pos;
}

void TReader::AddFixup(std::function<void()> Resolve, std::function<void()> Undo) {
  F->Fixups.push_back({std::move(Resolve), std::move(Undo)});
}

TObject* TReader::FindReference(std::string_view Path) const {
  if (FRoot == nullptr || Path.empty()) return nullptr;
  std::size_t Dot = Path.find('.');
  std::string_view Head = Path.substr(0, Dot);
  TObject* Obj = FRoot->FindComponent(Head);
  if (Obj == nullptr && SameText(FRoot->Name(), Head)) Obj = FRoot;
  while (Obj != nullptr && Dot != std::string_view::npos) {
    Path.remove_prefix(Dot + 1);
    Dot = Path.find('.');
    const TPropInfo* Prop = FindProp(Obj, Path.substr(0, Dot));
    if (Prop == nullptr || Prop->Type->Kind != TTypeKind::tkClass) return nullptr;
    Obj = ObjectValue(Prop->Get(Obj));
  }
  return Obj;
}

TOwned<TComponent> TReader::ReadRootComponent() {
  TParser Parser(F->Text, *this);
  F->RootNode = Parser.ParseForm();
  const TObjectNode& N = F->RootNode;
  TComponentClass Class = GetClass(N.ClassName);
  if (Class == nullptr)
    Error(N.ClassPos, "class " + N.ClassName + " not found (is the package that registers it loaded?)" + KnownClasses());
  if (!Class->CanCreate())
    Error(N.ClassPos, "class " + N.ClassName + " cannot be created: it has no constructor taking an owner");
  TOwned<TComponent> Root(Class->Create(nullptr));
  ReadRootComponent(Root.get());
  return Root;
}

void TReader::ReadRootComponent(TComponent* Root) {
  if (Root == nullptr) throw EInvalidOperation("TReader::ReadRootComponent: nil root");
  if (F->RootNode.ClassName.empty()) {
    TParser Parser(F->Text, *this);
    F->RootNode = Parser.ParseForm();
  }
  const TObjectNode& N = F->RootNode;
  bool ClassFits = false;
  for (TClass C = Root->ClassType(); C != nullptr; C = C->ClassParent())
    if (SameText(C->ClassName(), N.ClassName)) ClassFits = true;
  if (!ClassFits)
    Error(N.ClassPos, "the form is a " + N.ClassName + ", but its root is a " +
                          Root->ClassType()->ClassName());

  FRoot = Root;
  F->Created.reserve(CountNodes(N));
  F->Loading.reserve(CountNodes(N));
  Root->SetLoadingState(true);
  try {
    if (!N.Name.empty() && Root->Name() != N.Name) Root->SetNameValue(N.Name);
    F->Loading.push_back(Root);
    F->Current = &N;
    F->CurrentComponent = Root;
    Root->ReadState(*this);

    // Every component of the form is owned by the root, however deep its block.
    std::function<void(const TObjectNode&)> ReadChildren = [&](const TObjectNode& Parent) {
      for (const TObjectNode& C : Parent.Children) {
        TComponentClass Class = GetClass(C.ClassName);
        if (Class == nullptr)
          Error(C.ClassPos, "class " + C.ClassName + " not found (is the package that registers it loaded?)" + KnownClasses());
        if (!Class->CanCreate())
          Error(C.ClassPos, "class " + C.ClassName + " cannot be created: it has no constructor taking an owner");
        // The root's own name counts: a reference by that name must stay the root's.
        if (!C.Name.empty() && (Root->FindComponent(C.Name) != nullptr || SameText(Root->Name(), C.Name)))
          Error(C.NamePos, "a component named " + C.Name + " already exists in " + F->Label(Root, Root));
        TComponent* Instance = Class->Create(Root);
        F->Created.push_back(Instance);
        Instance->SetLoadingState(true);
        if (!C.Name.empty()) Instance->SetNameValue(C.Name);
        F->Loading.push_back(Instance);
        F->Current = &C;
        F->CurrentComponent = Instance;
        Instance->ReadState(*this);
        ReadChildren(C);
      }
    };
    ReadChildren(N);
    F->Current = nullptr;
    F->CurrentComponent = nullptr;

    for (TImpl::TFixup& Fix : F->Fixups) {
      Fix.Resolve();
      if (Fix.Undo) F->Undos.push_back(std::move(Fix.Undo));
    }
    for (TComponent* C : F->Loading) C->DoLoaded();
    for (TComponent* C : F->Loading) C->SetLoadingState(false);
  } catch (...) {
    F->Current = nullptr;
    F->CurrentComponent = nullptr;
    // Cleanup must not replace the error that is on its way to the caller.
    for (auto It = F->Undos.rbegin(); It != F->Undos.rend(); ++It) {
      try {
        (*It)();
      } catch (...) {
      }
    }
    F->Undos.clear();
    for (auto It = F->Created.rbegin(); It != F->Created.rend(); ++It) {
      try {
        (*It)->Free();
      } catch (...) {
      }
    }
    F->Created.clear();
    F->Loading.clear();
    Root->SetLoadingState(false);
    throw;
  }
  F->Fixups.clear();
  F->Undos.clear();
}

void TReader::ReadPropertyLine(TComponent* Root, TComponent* Instance) {
  if (Root == nullptr || Instance == nullptr)
    throw EInvalidOperation("TReader::ReadPropertyLine: nil root or component");
  TParser Parser(F->Text, *this);
  TObjectNode Node;
  Node.Props.push_back(Parser.ParseLine());
  FRoot = Root;
  F->Current = &Node;
  F->CurrentComponent = Instance;
  struct TScope {
    TImpl& I;
    ~TScope() {
      I.Current = nullptr;
      I.CurrentComponent = nullptr;
      I.Fixups.clear();
      I.Undos.clear();
    }
  } Scope{*F};
  ReadData(Instance);
  try {
    for (TImpl::TFixup& Fix : F->Fixups) {
      Fix.Resolve();
      if (Fix.Undo) F->Undos.push_back(std::move(Fix.Undo));
    }
  } catch (...) {
    for (auto It = F->Undos.rbegin(); It != F->Undos.rend(); ++It) {
      try {
        (*It)();
      } catch (...) {
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// TWriter

TWriter::TWriter(std::string FileName) : TFiler(std::move(FileName)) {}
TWriter::~TWriter() = default;

std::string TWriter::FloatToText(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  char Buf[64];
  auto [End, Ec] = std::to_chars(Buf, Buf + sizeof Buf, Value);
  (void)Ec;  // 64 bytes hold every shortest double form
  return std::string(Buf, End);
}

std::string TWriter::QuoteString(std::string_view Value) {
  std::string S;
  bool Open = false;
  for (char C : Value) {
    unsigned char U = static_cast<unsigned char>(C);
    if (U < 32 || U == 127) {
      if (Open) S += '\'';
      Open = false;
      S += '#' + std::to_string(U);
      continue;
    }
    if (!Open) S += '\'';
    Open = true;
    S += C;
    if (C == '\'') S += '\'';
  }
  if (Open) S += '\'';
  if (S.empty()) S = "''";
  return S;
}

void TWriter::WriteLine(const std::string& Name, const std::string& Value) {
  FText.append(static_cast<std::size_t>(FIndent) * 2, ' ');
  FText += Name;
  FText += " = ";
  FText += Value;
  FText += '\n';
}

void TWriter::Fail(const std::string& Prop, const std::string& What) const {
  auto Own = [](const TComponent* X) {
    return X->Name().empty() ? "<" + std::string(X->ClassType()->ClassName()) + ">" : X->Name();
  };
  std::string Where = FCurrent == nullptr ? std::string("?")
                      : FCurrent == FRoot ? Own(FCurrent)
                                          : Own(FRoot) + "." + Own(FCurrent);
  throw EWriteError(Where + "." + Prop + ": " + What);
}

void TWriter::WriteRootComponent(TComponent* Root) {
  if (Root == nullptr) throw EInvalidOperation("TWriter::WriteRootComponent: nil root");
  TComponent* PrevRoot = FRoot;
  FRoot = Root;
  FReferenceNames.clear();
  FReferenceNamesBuilt = false;
  struct TRestore {
    TWriter& W;
    TComponent* Prev;
    ~TRestore() {
      W.FRoot = Prev;
      W.FReferenceNames.clear();
      W.FReferenceNamesBuilt = false;
    }
  } Restore{*this, PrevRoot};
  WriteComponent(Root);
}

void TWriter::WriteComponent(TComponent* Instance) {
  FText.append(static_cast<std::size_t>(FIndent) * 2, ' ');
  FText += "object ";
  if (!Instance->Name().empty()) FText += Instance->Name() + ": ";
  FText += Instance->ClassType()->ClassName();
  FText += '\n';
  ++FIndent;
  Instance->WriteState(*this);
  --FIndent;
  FText.append(static_cast<std::size_t>(FIndent) * 2, ' ');
  FText += "end\n";
}

void TWriter::WriteData(TComponent* Instance) {
  TComponent* Prev = FCurrent;
  FCurrent = Instance;
  WriteProperties(Instance, std::string());
  FCurrent = Prev;
  if (Instance == FRoot)
    for (int I = 0; I < Instance->ComponentCount(); ++I) WriteComponent(Instance->Components(I));
}

void TWriter::WriteProperties(TPersistent* Instance, const std::string& Prefix) {
  for (const TPropInfo* Prop : Instance->ClassType()->Properties()) {
    if (Prefix.empty() && std::strcmp(Prop->Name, "Name") == 0 &&
        dynamic_cast<TComponent*>(Instance) != nullptr)
      continue;
    const std::string Name = Prefix + Prop->Name;
    const TPropValue V = Prop->Get(Instance);
    const TTypeInfo& T = *Prop->Type;
    switch (T.Kind) {
      case TTypeKind::tkClass: {
        TObject* Obj = ObjectValue(V);
        if (IsComponentRef(*Prop, Obj)) {
          if (Prop->Set == nullptr) break;
          if (Obj == nullptr) {
            WriteLine(Name, "nil");
            break;
          }
          std::string Ref = ReferenceName(Obj);
          if (Ref.empty())
            Fail(Name, "refers to a " + Obj->ClassName() + " that is not a named component of the form");
          WriteLine(Name, Ref);
        } else if (auto* Sub = dynamic_cast<TPersistent*>(Obj)) {
          WriteProperties(Sub, Name + ".");
        }
        break;
      }
      case TTypeKind::tkMethod: {
        const auto* M = std::get_if<TMethod>(&V);
        if (M == nullptr || M->Code == nullptr) break;
        std::string Method = FRoot->ClassType()->MethodName(M->Code);
        if (Method.empty() && IsEventCallableCell(M->Data))
          Fail(Name, "the handler is a callable set in code, not a published method of the root " +
                         FRoot->ClassName() + "; a form stores only published methods");
        if (Method.empty())
          Fail(Name, "the handler is not a published method of the root " + FRoot->ClassName());
        if (M->Data != static_cast<void*>(FRoot))
          Fail(Name, "the handler " + Method + " is bound to an object other than the root");
        WriteLine(Name, Method);
        break;
      }
      case TTypeKind::tkInteger:
        if (Prop->Set == nullptr) break;
        if (const auto* I = std::get_if<Int64>(&V)) WriteLine(Name, std::to_string(*I));
        break;
      case TTypeKind::tkEnumeration: {
        if (Prop->Set == nullptr) break;
        const auto* I = std::get_if<Int64>(&V);
        if (I == nullptr) break;
        if (*I < 0 || static_cast<std::size_t>(*I) >= T.EnumNames.size())
          Fail(Name, "the value " + std::to_string(*I) + " is not a value of " + T.Name);
        WriteLine(Name, T.EnumNames[static_cast<std::size_t>(*I)]);
        break;
      }
      case TTypeKind::tkFloat:
        if (Prop->Set == nullptr) break;
        if (const auto* D = std::get_if<double>(&V)) WriteLine(Name, FloatToText(*D));
        break;
      case TTypeKind::tkBoolean:
        if (Prop->Set == nullptr) break;
        if (const auto* B = std::get_if<bool>(&V)) WriteLine(Name, *B ? "True" : "False");
        break;
      case TTypeKind::tkString:
        if (Prop->Set == nullptr) break;
        if (const auto* S = std::get_if<std::string>(&V)) WriteLine(Name, QuoteString(*S));
        break;
    }
  }
  std::string PrevPrefix = std::exchange(FPrefix, Prefix);
  struct TRestore {
    std::string& Target;
    std::string Prev;
    ~TRestore() { Target = std::move(Prev); }
  } Restore{FPrefix, std::move(PrevPrefix)};
  Instance->DefineProperties(*this);
}

void TWriter::DefineProperty(const std::string& Name, const TReaderProc&, const TWriterProc& WriteData,
                             bool HasData) {
  if (!HasData || !WriteData) return;
  if (FInDefine) throw EInvalidOperation("TWriter::DefineProperty called inside a DefineProperty writer");
  struct TScope {
    TWriter& W;
    ~TScope() { W.FInDefine = false; }
  } Scope{*this};
  FInDefine = true;
  FDefining = FPrefix + Name;
  FValueSet = false;
  FValue.clear();
  WriteData(*this);
  if (!FValueSet) Fail(FPrefix + Name, "the DefineProperty writer wrote no value");
  WriteLine(FPrefix + Name, FValue);
}

void TWriter::Error(const std::string& What) const {
  if (!FInDefine) throw EWriteError(What);
  Fail(FDefining, What);
}

void TWriter::SetValue(std::string Value) {
  if (!FInDefine) throw EInvalidOperation("TWriter::Write... called outside a DefineProperty writer");
  if (FValueSet) throw EInvalidOperation("a DefineProperty writer wrote more than one value");
  FValue = std::move(Value);
  FValueSet = true;
}

void TWriter::WriteIdent(std::string_view Ident) {
  if (!IsDottedIdent(Ident))
    throw EInvalidOperation("TWriter::WriteIdent: \"" + std::string(Ident) + "\" is not a name");
  SetValue(std::string(Ident));
}
void TWriter::WriteInteger(Int64 Value) { SetValue(std::to_string(Value)); }
void TWriter::WriteFloat(double Value) { SetValue(FloatToText(Value)); }
void TWriter::WriteBoolean(bool Value) { SetValue(Value ? "True" : "False"); }
void TWriter::WriteString(std::string_view Value) { SetValue(QuoteString(Value)); }

std::string TWriter::ReferenceName(const TObject* Obj) const {
  if (FRoot == nullptr || Obj == nullptr) return {};
  if (!FReferenceNamesBuilt) {
    // The root's components and the root name themselves; a sub-object held by
    // a published object property of a named one is "Comp.Prop". The first
    // holder found wins, and a component's own name beats any property.
    std::vector<TComponent*> Candidates;
    Candidates.reserve(static_cast<std::size_t>(FRoot->ComponentCount()) + 1);
    for (int I = 0; I < FRoot->ComponentCount(); ++I) Candidates.push_back(FRoot->Components(I));
    Candidates.push_back(FRoot);
    FReferenceNames.reserve(Candidates.size() * 3);
    for (TComponent* C : Candidates) FReferenceNames.emplace(C, C->Name());
    for (TComponent* C : Candidates) {
      if (C->Name().empty()) continue;
      for (const TPropInfo* Prop : C->ClassType()->Properties()) {
        if (Prop->Type->Kind != TTypeKind::tkClass) continue;
        const TObject* Held = ObjectValue(Prop->Get(C));
        // A component is named by itself only; a property that refers to it
        // is no way to name it.
        if (Held == nullptr || dynamic_cast<const TComponent*>(Held) != nullptr) continue;
        FReferenceNames.emplace(Held, C->Name() + "." + Prop->Name);
      }
    }
    FReferenceNamesBuilt = true;
  }
  const auto It = FReferenceNames.find(Obj);
  return It == FReferenceNames.end() ? std::string() : It->second;
}

// ---------------------------------------------------------------------------

std::string ComponentToText(TComponent* Root) {
  TWriter Writer;
  Writer.WriteRootComponent(Root);
  return Writer.Text();
}

TOwned<TComponent> TextToComponent(std::string_view Text, const std::string& FileName) {
  TReader Reader(Text, FileName);
  return Reader.ReadRootComponent();
}

void TextToComponent(std::string_view Text, TComponent* Root, const std::string& FileName) {
  TReader Reader(Text, FileName);
  Reader.ReadRootComponent(Root);
}

void SetPropertyText(TComponent* Root, TComponent* Instance, std::string_view Line,
                     const std::string& Source) {
  TReader Reader(Line, Source);
  Reader.ReadPropertyLine(Root, Instance);
}

namespace {

// The whole form file, refused before it is read when it is far larger than
// any form (FormFileLimit), not a regular file, or a loop of links.
std::string ReadFileText(const std::string& FileName) {
  const std::string Name = PrintableText(FileName);
  struct stat St{};
  if (::stat(FileName.c_str(), &St) != 0) {
    const int Err = errno;
    if (Err == ELOOP)
      throw EFilerError("Cannot open the form file " + Name +
                        ": its symbolic links form a loop (or a chain too long to follow)");
    throw EFilerError("Cannot open the form file " + Name + ": " + std::strerror(Err));
  }
  try {
    const std::vector<Byte> Bytes = ReadFileBytes(FileName, FormFileLimit);
    return std::string(Bytes.begin(), Bytes.end());
  } catch (const EFileError& E) {
    throw EFilerError("Cannot read the form file " + PrintableText(E.what()));
  }
}

}  // namespace

void WriteComponentFile(const std::string& FileName, TComponent* Root) {
  std::string Text = ComponentToText(Root);
  // The text goes to a file beside the form first and replaces it only once
  // written whole, so a failed write leaves the old form as it was. A form
  // reached through a symbolic link is replaced at the link's target.
  std::error_code Ec;
  const std::string Target =
      std::filesystem::is_symlink(FileName, Ec) ? std::filesystem::canonical(FileName, Ec).string() : FileName;
  const std::string Temp = (Target.empty() ? FileName : Target) + ".writing";
  std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
  if (!Out) throw EFilerError("Cannot create the form file " + FileName + ": " + std::strerror(errno));
  Out << Text;
  Out.close();
  if (!Out) {
    std::remove(Temp.c_str());
    throw EFilerError("Cannot write the form file " + FileName);
  }
  if (std::rename(Temp.c_str(), (Target.empty() ? FileName : Target).c_str()) != 0) {
    const int Err = errno;
    std::remove(Temp.c_str());
    throw EFilerError("Cannot replace the form file " + FileName + ": " + std::strerror(Err));
  }
}

TOwned<TComponent> ReadComponentFile(const std::string& FileName) {
  return TextToComponent(ReadFileText(FileName), FileName);
}

void ReadComponentFile(const std::string& FileName, TComponent* Root) {
  TextToComponent(ReadFileText(FileName), Root, FileName);
}

}  // namespace Classes
