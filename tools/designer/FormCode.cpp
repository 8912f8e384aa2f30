#include "FormCode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "merovin/MVWaveFile.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

namespace Designer {

namespace {

// ---- what the form holds ----

struct THandler {
  std::string Name;
  const TTypeInfo* Type;
  std::vector<std::string> UsedBy;  // "Gain.OnProcessData"
};

struct TRootProp {
  std::string Name;
  std::string CppType;    // double
  std::string TypeInfo;   // TypeInfoDouble()
  bool Atomic = true;     // a string is kept under a lock instead
};

struct TModel {
  std::string Class, Base, FormName;
  std::vector<std::pair<std::string, std::string>> Components;  // name, class
  std::vector<std::string> Sources, Ends;                         // component names
  std::vector<TRootProp> Props;
  std::vector<THandler> Handlers;
  std::set<std::string> Headers;
};

// The header that declares a class or an event type an application uses.
std::string HeaderOf(const std::string& Name) {
  static const std::map<std::string, std::string> Known = {
      {"TVNGenericReal", "signal/VNGenericReal.h"},       {"TVNProcessRealNotify", "signal/VNGenericReal.h"},
      {"TVNGenericFilter", "signal/VNGenericFilter.h"},   {"TVNProcessBlockNotify", "signal/VNGenericFilter.h"},
      {"TMVGenericFilter", "audio/MVGenericFilter.h"},    {"TMVProcessAudioNotify", "audio/MVGenericFilter.h"},
      {"TMVFormatEvent", "audio/MVGenericFilter.h"},      {"TVNStartNotify", "vantor/VNCommonFilter.h"},
      {"TNotifyEvent", "rtl/Events.h"},                   {"TVNSineGenerator", "vantor/VNComponents.h"},
      {"TVNBlockGenerator", "vantor/VNComponents.h"},     {"TVNCollectingSink", "vantor/VNComponents.h"},
      {"TVNCountingSink", "vantor/VNComponents.h"},       {"TMVWaveFileReader", "merovin/MVWaveFile.h"},
      {"TMVWaveFileWriter", "merovin/MVWaveFile.h"},
  };
  if (auto It = Known.find(Name); It != Known.end()) return It->second;
  // A package's own class: its source module is named after it without the T.
  return (Name.size() > 1 && Name[0] == 'T' ? Name.substr(1) : Name) + ".h";
}

// A parameter as the event's C++ signature has it.
std::string ParamType(const TParamInfo& P) {
  const std::string T = P.TypeName;
  std::string Cpp = T;
  if (T == "TObject") Cpp = "TObject*";
  else if (T == "Boolean") Cpp = "bool";
  else if (T == "Double") Cpp = "double";
  else if (T == "string") Cpp = "std::string";
  else if (T.size() > 1 && T[0] == 'I' && std::isupper(static_cast<unsigned char>(T[1]))) Cpp = "TRef<" + T + ">";
  if (P.Flag == TParamFlag::pfVar) return Cpp + "&";
  if (P.Flag == TParamFlag::pfConst) return "const " + Cpp + "&";
  return Cpp;
}

std::string TypeInfoCall(const TTypeInfo& Event) {
  const std::string N = Event.Name;
  return N == "TNotifyEvent" ? "TypeInfoNotifyEvent()" : "TypeInfo" + N + "()";
}

// The handler's signature; a long one puts each parameter after the first
// on a line of its own, under the first. Indent is where the line starts.
std::string Signature(const std::string& Prefix, const THandler& H, bool Unused, std::size_t Indent = 0) {
  const std::string Head = "void " + Prefix + H.Name + "(";
  std::vector<std::string> Params;
  std::size_t Length = Indent + Head.size() + 2;
  for (const TParamInfo& P : H.Type->Params) {
    Params.push_back(std::string(Unused ? "[[maybe_unused]] " : "") + ParamType(P) + " " + P.Name);
    Length += Params.back().size() + 2;
  }
  const std::string Sep = Length > 110 ? ",\n" + std::string(Indent + Head.size(), ' ') : ", ";
  std::string S = Head;
  for (std::size_t I = 0; I < Params.size(); ++I) S += (I == 0 ? "" : Sep) + Params[I];
  return S + ")";
}

std::string CString(const std::string& S) {
  std::string Out = "\"";
  for (const char C : S) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}

TModel Collect(const TFormDocument& Form) {
  TComponent* Root = Form.Root();
  TComponentClass RootClass = Root->ClassType();
  TModel M;
  M.Class = RootClass->ClassName();
  M.FormName = Root->Name();
  std::map<std::string, std::string> Members;  // what the class declares, and what for
  auto Claim = [&](const std::string& Name, const std::string& What) {
    if (auto [It, New] = Members.emplace(Name, What); !New)
      throw EDesignError("cannot make code for " + M.Class + ": " + What + " and " + It->second +
                         " would have the same name " + Name + " in the class; rename it in the form");
  };
  for (const char* Fixed : {"LoadForm", "RunChain", "StaticClass", "ClassType", "FLock"}) Claim(Fixed, "a generated member");
  // What the generated code calls of the base classes, and the words C++ keeps.
  for (const char* Base : {"Name", "ClassName", "FindComponent", "InheritsFrom", "Free", "Owner", "Tag"})
    Claim(Base, "a member of TForm");
  for (const char* Word : {"alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
                           "class", "const", "constexpr", "continue", "decltype", "default", "delete", "do",
                           "double", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
                           "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept",
                           "not", "nullptr", "operator", "or", "private", "protected", "public", "register",
                           "requires", "return", "short", "signed", "sizeof", "static", "struct", "switch",
                           "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union",
                           "unsigned", "using", "virtual", "void", "volatile", "while", "xor"})
    Claim(Word, "a C++ keyword");

  // The root's own published properties (TForm's are the base class's).
  std::set<std::string> Inherited;
  for (const TPropInfo* P : TForm::StaticClass()->Properties()) Inherited.insert(P->Name);
  for (const TPropInfo* P : RootClass->Properties()) {
    if (Inherited.count(P->Name) != 0) continue;
    const std::string T = P->Type->Name;
    TRootProp R{P->Name, {}, {}, true};
    if (P->Type->Kind == TTypeKind::tkInteger && T == "Integer") R.CppType = "Integer", R.TypeInfo = "TypeInfoInteger()";
    else if (P->Type->Kind == TTypeKind::tkFloat && T == "Double") R.CppType = "double", R.TypeInfo = "TypeInfoDouble()";
    else if (P->Type->Kind == TTypeKind::tkBoolean) R.CppType = "bool", R.TypeInfo = "TypeInfoBoolean()";
    else if (P->Type->Kind == TTypeKind::tkString) R.CppType = "std::string", R.TypeInfo = "TypeInfoString()", R.Atomic = false;
    else
      throw EDesignError("cannot make code for " + M.Class + ": its property " + P->Name + " is a " + T +
                         "; the code holds Integer, Double, Boolean and string properties");
    Claim("Get" + R.Name, "the property " + R.Name + "'s getter");
    Claim("Set" + R.Name, "the property " + R.Name + "'s setter");
    Claim("F" + R.Name, "the property " + R.Name + "'s field");
    M.Props.push_back(R);
  }

  auto NoteHandlers = [&](TComponent* C) {
    for (const TPropInfo* P : C->ClassType()->Properties()) {
      if (P->Type->Kind != TTypeKind::tkMethod) continue;
      const TMethod Bound = std::get<TMethod>(GetPropValue(C, *P));
      if (Bound.Code == nullptr) continue;
      const std::string Name = RootClass->MethodName(Bound.Code);
      if (Name.empty()) continue;  // not a published method: nothing a form stores
      const std::string Use = C->Name() + "." + P->Name;
      auto It = std::find_if(M.Handlers.begin(), M.Handlers.end(), [&](const THandler& H) { return H.Name == Name; });
      if (It != M.Handlers.end()) {
        It->UsedBy.push_back(Use);
        continue;
      }
      M.Handlers.push_back({Name, P->Type, {Use}});
      M.Headers.insert(HeaderOf(P->Type->Name));
    }
  };
  NoteHandlers(Root);
  for (TComponent* C : Form.Components()) {
    const std::string Class = C->ClassName();
    Claim(C->Name(), "the component " + C->Name());
    M.Components.emplace_back(C->Name(), Class);
    M.Headers.insert(HeaderOf(Class));
    const TComponentClass K = C->ClassType();
    if (K->InheritsFrom(TVNStreamSource::StaticClass()) || K->InheritsFrom(TMVWaveFileReader::StaticClass()))
      M.Sources.push_back(C->Name());
    else if (K->InheritsFrom(TVNCollectingSink::StaticClass()) || K->InheritsFrom(TVNCountingSink::StaticClass()) ||
             K->InheritsFrom(TMVWaveFileWriter::StaticClass()))
      M.Ends.push_back(C->Name());
    NoteHandlers(C);
  }
  for (const THandler& H : M.Handlers) Claim(H.Name, "the handler " + H.Name);
  return M;
}

// ---- regions ----

std::string Trimmed(const std::string& S) {
  const std::size_t B = S.find_first_not_of(" \t\r");
  if (B == std::string::npos) return {};
  return S.substr(B, S.find_last_not_of(" \t\r") - B + 1);
}

// "// <generated NAME> what" gives NAME; Tag is "generated" or "body".
bool OpensTag(const std::string& Line, const std::string& Tag, std::string& Name) {
  const std::string T = Trimmed(Line), Open = "// <" + Tag + " ";
  const std::size_t Close = T.find('>');
  if (T.rfind(Open, 0) != 0 || Close == std::string::npos) return false;
  Name = Trimmed(T.substr(Open.size(), Close - Open.size()));
  return !Name.empty() && Name.find(' ') == std::string::npos;
}
bool ClosesTag(const std::string& Line, const std::string& Tag) { return Trimmed(Line) == "// </" + Tag + ">"; }

struct TSegment {
  bool Generated = false;
  std::string Name;  // a generated region's
  std::string Text;  // whole lines, markers included
};

struct TParsed {
  std::vector<TSegment> Segments;
  std::map<std::string, std::string> Bodies;  // the lines between a body's markers
};

TParsed Parse(const std::string& Text, const std::string& File) {
  TParsed P;
  std::istringstream In(Text);
  std::string Line, Name, Body;
  int LineNo = 0, OpenedAt = 0, BodyAt = 0;
  bool InRegion = false, InBody = false;
  auto Fail = [&](int At, const std::string& What) {
    throw EDesignError(File + ":" + std::to_string(At) + ": " + What +
                       " (form-code rewrites only whole generated regions; restore the markers, or move the file "
                       "away to have it made anew)");
  };
  auto AppendUser = [&](const std::string& L) {
    if (P.Segments.empty() || P.Segments.back().Generated) P.Segments.push_back({false, {}, {}});
    P.Segments.back().Text += L + "\n";
  };
  while (std::getline(In, Line)) {
    ++LineNo;
    if (InBody) {
      if (ClosesTag(Line, "body")) {
        if (!P.Bodies.emplace(Name, Body).second) Fail(BodyAt, "the body of " + Name + " stands twice");
        InBody = false;
        P.Segments.back().Text += Line + "\n";
        continue;
      }
      if (std::string Other; OpensTag(Line, "body", Other) || OpensTag(Line, "generated", Other) ||
                             ClosesTag(Line, "generated"))
        Fail(LineNo, "a marker inside the body of " + Name + ", which opens at line " + std::to_string(BodyAt));
      Body += Line + "\n";
      P.Segments.back().Text += Line + "\n";
      continue;
    }
    std::string Opened;
    if (OpensTag(Line, "generated", Opened)) {
      if (InRegion) Fail(LineNo, "a generated region opens inside the region " + Name);
      for (const TSegment& S : P.Segments)
        if (S.Generated && S.Name == Opened) Fail(LineNo, "the generated region " + Opened + " stands twice");
      InRegion = true;
      Name = Opened;
      OpenedAt = LineNo;
      P.Segments.push_back({true, Name, Line + "\n"});
      continue;
    }
    if (ClosesTag(Line, "generated")) {
      if (!InRegion) Fail(LineNo, "a generated region closes that was not opened");
      P.Segments.back().Text += Line + "\n";
      InRegion = false;
      continue;
    }
    if (InRegion && OpensTag(Line, "body", Opened)) {
      InBody = true;
      Name = Opened;
      BodyAt = LineNo;
      Body.clear();
      P.Segments.back().Text += Line + "\n";
      continue;
    }
    if (InRegion) {
      P.Segments.back().Text += Line + "\n";
      continue;
    }
    AppendUser(Line);
  }
  if (InBody) Fail(BodyAt, "the body of " + Name + " does not close");
  if (InRegion) Fail(OpenedAt, "the generated region " + Name + " does not close");
  return P;
}

// A file made as a list of segments: user text (written once, kept after)
// and generated regions (rewritten every time).
class TFileText {
 public:
  explicit TFileText(const TParsed& Old) : FOld(Old) {}
  // User text: only in a new file.
  void User(const std::string& Text) { FNew.push_back({false, {}, Text}); }
  void Region(const std::string& Name, const std::string& Purpose, const std::string& Text,
              const std::string& Indent = {}) {
    FNew.push_back({true, Name,
                    Indent + "// <generated " + Name + "> " + Purpose + "\n" + Text + Indent + "// </generated>\n"});
  }
  // A handler body: the old one by name, else empty.
  std::string Body(const std::string& Handler, const std::string& Indent) {
    FUsed.insert(Handler);
    std::string B;
    if (auto It = FOld.Bodies.find(Handler); It != FOld.Bodies.end()) {
      B = It->second;
      FKept.push_back(Handler);
    }
    return Indent + "// <body " + Handler + ">\n" + B + Indent + "// </body>\n";
  }
  // The old bodies no body of the new text took, by name.
  std::vector<std::string> Left() const {
    std::vector<std::string> L;
    for (const auto& [Name, B] : FOld.Bodies)
      if (FUsed.count(Name) == 0) L.push_back(Name);
    return L;
  }
  const std::vector<std::string>& Kept() const noexcept { return FKept; }

  std::string Text(const std::string& File) const {
    std::string Out;
    if (FOld.Segments.empty()) {
      for (const TSegment& S : FNew) Out += S.Text;
      return Out;
    }
    for (const TSegment& S : FNew)
      if (S.Generated &&
          std::none_of(FOld.Segments.begin(), FOld.Segments.end(),
                       [&](const TSegment& O) { return O.Generated && O.Name == S.Name; }))
        throw EDesignError(File + ": the generated region " + S.Name +
                           " is missing (its markers were removed); restore them, or move the file away to have it "
                           "made anew");
    for (const TSegment& O : FOld.Segments) {
      if (!O.Generated) {
        Out += O.Text;
        continue;
      }
      // A region the generator no longer makes goes; its bodies are kept by name.
      for (const TSegment& S : FNew)
        if (S.Generated && S.Name == O.Name) Out += S.Text;
    }
    return Out;
  }

 private:
  const TParsed& FOld;
  std::vector<TSegment> FNew;
  std::set<std::string> FUsed;
  std::vector<std::string> FKept;
};

std::string HeaderText(const TModel& M, const TParsed& Old, const std::string& File, const std::string& FormFile) {
  TFileText F(Old);
  const std::string Guard = "// " + File + ": " + M.Class + ", the root class of the form " + M.FormName +
                            (FormFile.empty() ? std::string() : " (" + FormFile + ")") + ".\n";
  F.User(Guard +
         "// Made by `vcldesigner form-code`. Running it again rewrites only the regions between\n"
         "// \"// <generated ...>\" and \"// </generated>\"; every other line is yours and is kept.\n"
         "#pragma once\n\n");
  std::string Inc = "#include <atomic>\n#include <chrono>\n#include <string>\n\n";
  std::set<std::string> Headers = M.Headers;
  Headers.insert("rtl/Streaming.h");
  Headers.insert("rtl/ThreadSafety.h");
  Headers.insert("vcl/Forms.h");
  for (const std::string& H : Headers) Inc += "#include \"" + H + "\"\n";
  F.Region("includes", "what the form's classes and events need", Inc);
  F.User("\nclass " + M.Class + " : public TForm {\n  DECLARE_CLASS(" + M.Class + ")\n public:\n  explicit " + M.Class +
         "(TComponent* AOwner) : TForm(AOwner) {}\n\n");

  std::string Pub;
  if (!M.Components.empty()) {
    Pub += "  // The form's components, found by LoadForm once the form is read. Thread: main.\n";
    for (const auto& [Name, Class] : M.Components) Pub += "  " + Class + "* " + Name + " = nullptr;\n";
  }
  if (!M.Props.empty()) Pub += "\n  // The root's published properties; the form reader calls the setters. Thread: any.\n";
  for (const TRootProp& P : M.Props) {
    if (P.Atomic) {
      Pub += "  " + P.CppType + " Get" + P.Name + "() const noexcept { return F" + P.Name +
             ".load(std::memory_order_relaxed); }\n";
      Pub += "  void Set" + P.Name + "(" + P.CppType + " Value) noexcept { F" + P.Name +
             ".store(Value, std::memory_order_relaxed); }\n";
    } else {
      Pub += "  std::string Get" + P.Name + "() const {\n    System::TMutexLock L(FLock);\n    return F" + P.Name +
             ";\n  }\n";
      Pub += "  void Set" + P.Name + "(const std::string& Value) {\n    System::TMutexLock L(FLock);\n    F" + P.Name +
             " = Value;\n  }\n";
    }
  }
  if (!M.Handlers.empty())
    Pub += "\n  // The handlers the form's events name (bodies in the source). Each runs where its\n"
           "  // component's SynchronizeType says: the stream's thread or the main thread.\n";
  for (const THandler& H : M.Handlers) Pub += "  " + Signature("", H, false, 2) + ";\n";
  Pub += "\n  // Registers the classes the form names, creates a " + M.Class +
         ", reads FileName into it\n"
         "  // (ReadComponentFile: the events bind to its published methods) and finds its\n"
         "  // components. The reader's errors pass on. Thread: main.\n"
         "  static TOwned<" + M.Class + "> LoadForm(const std::string& FileName);\n"
         "  // Starts the form's sources and runs the main-thread loop until every end has seen\n"
         "  // the stream stop (true), a source failed or Timeout passed (false); stops the\n"
         "  // sources. Thread: main.\n"
         "  bool RunChain(std::chrono::milliseconds Timeout);\n";
  F.Region("members", "the form's components, properties and handlers", Pub, "  ");
  F.User("\n private:\n");
  std::string Priv;
  bool Strings = false;
  for (const TRootProp& P : M.Props) Strings = Strings || !P.Atomic;
  if (Strings) Priv += "  mutable System::TMutex FLock;\n";
  for (const TRootProp& P : M.Props)
    Priv += P.Atomic ? "  std::atomic<" + P.CppType + "> F" + P.Name + "{};\n"
                     : "  std::string F" + P.Name + " VN_GUARDED_BY(FLock);\n";
  F.Region("fields", "the properties' values", Priv, "  ");
  F.User("};\n");
  return F.Text(File);
}

std::string SourceText(const TModel& M, const TParsed& Old, const std::string& File, const std::string& HeaderName,
                       const TFormCodeOptions& O, std::vector<std::string>& Kept, std::vector<std::string>& Unused) {
  TFileText F(Old);
  F.User("// " + File + ": " + M.Class + "'s class reference, its handlers and the code that loads\n"
         "// and runs the form. Made by `vcldesigner form-code`: running it again rewrites only\n"
         "// the generated regions; each handler's body between its <body> markers is yours.\n"
         "#include \"" + HeaderName + "\"\n\n");
  F.Region("includes", "what the loading code needs", "#include <cstdio>\n#include <exception>\n");
  F.User("\n");

  std::string Cls = "const TMetaClass* " + M.Class + "::StaticClass() noexcept {\n";
  if (!M.Props.empty()) {
    Cls += "  static const TPropInfo Props[] = {\n";
    for (const TRootProp& P : M.Props)
      Cls += "      MakeProp<&" + M.Class + "::Get" + P.Name + ", &" + M.Class + "::Set" + P.Name + ">(\"" + P.Name +
             "\", " + P.TypeInfo + "),\n";
    Cls += "  };\n";
  }
  if (!M.Handlers.empty()) {
    Cls += "  // The published methods: what the form reader binds the events to, by name and type.\n";
    Cls += "  static const TMethodInfo Methods[] = {\n";
    for (const THandler& H : M.Handlers)
      Cls += "      MakeMethod<" + std::string(H.Type->Name) + ", " + M.Class + ", &" + M.Class + "::" + H.Name +
             ">(\"" + H.Name + "\", " + TypeInfoCall(*H.Type) + "),\n";
    Cls += "  };\n";
  }
  Cls += "  static const TMetaClass Class(\"" + M.Class + "\", TForm::StaticClass(), &TMetaClass::Factory<" + M.Class +
         ">, " + (M.Props.empty() ? "std::span<const TPropInfo>{}" : "Props") + ", " +
         (M.Handlers.empty() ? "std::span<const TMethodInfo>{}" : "Methods") + ");\n  return &Class;\n}\n\n";

  // Loading: every class the form names is registered before it is read.
  Cls += "TOwned<" + M.Class + "> " + M.Class + "::LoadForm(const std::string& FileName) {\n";
  Cls += "  RegisterClass(" + M.Class + "::StaticClass());\n";
  std::set<std::string> Registered;
  for (const auto& [Name, Class] : M.Components)
    if (Registered.insert(Class).second) Cls += "  RegisterClass(" + Class + "::StaticClass());\n";
  Cls += "  TOwned<" + M.Class + "> Form(static_cast<" + M.Class + "*>(TMetaClass::Factory<" + M.Class +
         ">(nullptr)));\n  ReadComponentFile(FileName, Form.get());\n";
  if (!M.Components.empty()) {
    Cls += "  auto Find = [&](const char* Name, TComponentClass Class) {\n"
           "    TComponent* C = Form->FindComponent(Name);\n"
           "    if (C == nullptr || !C->InheritsFrom(Class))\n"
           "      throw EComponentError(FileName + \" has no component \" + Name + \" of class \" + Class->ClassName() +\n"
           "                            \" (make the code again for this form)\");\n"
           "    return C;\n  };\n";
    for (const auto& [Name, Class] : M.Components)
      Cls += "  Form->" + Name + " = static_cast<" + Class + "*>(Find(\"" + Name + "\", " + Class + "::StaticClass()));\n";
  }
  Cls += "  return Form;\n}\n\n";

  Cls += "bool " + M.Class + "::RunChain(std::chrono::milliseconds Timeout) {\n";
  if (M.Sources.empty() || M.Ends.empty()) {
    Cls += "  // The form has no " + std::string(M.Sources.empty() ? "source" : "end") +
           " (a generator or a wave-file reader feeding a sink or a wave-file writer): nothing runs.\n"
           "  (void)Timeout;\n  return false;\n}\n";
  } else {
    for (const std::string& S : M.Sources) Cls += "  " + S + "->Start();\n";
    Cls += "  const auto Deadline = std::chrono::steady_clock::now() + Timeout;\n"
           "  auto Stopped = [&] {\n    return ";
    for (std::size_t I = 0; I < M.Ends.size(); ++I)
      Cls += (I == 0 ? "" : " &&\n           ") + M.Ends[I] + "->WaitForStop(std::chrono::milliseconds(0))";
    Cls += ";\n  };\n"
           "  auto Failed = [&] { return ";
    for (std::size_t I = 0; I < M.Sources.size(); ++I)
      Cls += (I == 0 ? "" : " || ") + std::string("!") + M.Sources[I] + "->LastError().empty()";
    Cls += "; };\n"
           "  // Handlers of the queued modes run here, on the main thread.\n"
           "  while (!Stopped() && !Failed() && std::chrono::steady_clock::now() < Deadline)\n"
           "    Application->HandleMessageFor(std::chrono::milliseconds(10));\n"
           "  const bool Ok = Stopped() && !Failed();\n";
    for (const std::string& S : M.Sources) Cls += "  " + S + "->Stop();\n";
    Cls += "  return Ok;\n}\n";
  }
  F.Region("class", "the class reference and the loading code", Cls);
  F.User("\n");

  std::string Hnd;
  for (const THandler& H : M.Handlers) {
    std::string Uses;
    for (const std::string& U : H.UsedBy) Uses += (Uses.empty() ? "" : ", ") + U;
    Hnd += "\n// " + Uses + " (" + H.Type->Name + ").\n" + Signature(M.Class + "::", H, true) + " {\n" +
           F.Body(H.Name, "  ") + "}\n";
  }
  F.Region("handlers", "the signatures follow the form's events; each body between its <body> markers is yours",
           Hnd);
  Kept = F.Kept();
  F.User("\n");

  // Bodies of handlers the form no longer names: kept, out of the build.
  std::string Left;
  for (const std::string& Name : F.Left()) {
    Unused.push_back(Name);
    Left += "// " + Name + ": the form names it no more; its body comes back when the form names it again.\n" +
            F.Body(Name, "  ");
  }
  if (!Left.empty()) Left = "#if 0\n" + Left + "#endif\n";
  F.Region("unused-handlers", "bodies of handlers the form no longer names", Left);

  F.User("\n");
  std::string Main;
  if (O.Main) {
    Main = "// Loads the form (the first argument, or the file the code was made from) and runs its\n"
           "// chain until every end has seen the stream stop (exit 0) or a minute passes (exit 1).\n"
           "int main(int argc, char** argv) {\n"
           "  const std::string FormFile = argc > 1 ? argv[1] : " + CString(O.FormFile) + ";\n"
           "  try {\n"
           "    TOwned<" + M.Class + "> Form = " + M.Class + "::LoadForm(FormFile);\n"
           "    std::printf(\"Loaded %s into %s %s\\n\", FormFile.c_str(), Form->ClassName().c_str(), Form->Name().c_str());\n"
           "    const bool Ok = Form->RunChain(std::chrono::minutes(1));\n";
    for (const std::string& S : M.Sources)
      Main += "    if (!Form->" + S + "->LastError().empty()) std::fprintf(stderr, \"" + S +
              ": %s\\n\", Form->" + S + "->LastError().c_str());\n";
    Main += "    std::printf(\"%s\\n\", Ok ? \"Stopped: every end saw the stream stop\" : \"Stopped: the chain did not "
            "end\");\n"
            "    return Ok ? 0 : 1;\n"
            "  } catch (const std::exception& E) {\n"
            "    std::fprintf(stderr, \"%s: %s\\n\", argv[0], E.what());\n"
            "    return 1;\n  }\n}\n";
  }
  F.Region("main", "the program (left out with --no-main)", Main);
  return F.Text(File);
}

}  // namespace

std::string FormCodeBaseName(const std::string& RootClass) {
  return RootClass.size() > 1 && RootClass[0] == 'T' ? RootClass.substr(1) : RootClass;
}

void CheckGeneratedRegions(const std::string& Text, const std::string& File) { (void)Parse(Text, File); }

TFormCode GenerateFormCode(const TFormDocument& Form, const TFormCodeOptions& Options, const std::string& OldHeader,
                           const std::string& OldSource) {
  const TModel M = Collect(Form);
  TFormCode C;
  C.HeaderName = FormCodeBaseName(M.Class) + ".h";
  C.SourceName = FormCodeBaseName(M.Class) + ".cpp";
  const TParsed OldH = Parse(OldHeader, C.HeaderName), OldS = Parse(OldSource, C.SourceName);
  if (!OldH.Bodies.empty())
    throw EDesignError(C.HeaderName + ": handler bodies belong in " + C.SourceName + ", not in the header");
  C.Header = HeaderText(M, OldH, C.HeaderName, Options.FormFile);
  C.Source = SourceText(M, OldS, C.SourceName, C.HeaderName, Options, C.Kept, C.Unused);
  for (const THandler& H : M.Handlers) C.Handlers.push_back(H.Name);
  return C;
}

namespace {

std::string ReadIfThere(const std::filesystem::path& File) {
  std::error_code Ec;
  if (!std::filesystem::exists(File, Ec)) return {};
  std::ifstream In(File, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  if (!In && !In.eof()) throw EDesignError("cannot read " + File.string() + ": " + std::strerror(errno));
  return S.str();
}

void WriteWhole(const std::filesystem::path& File, const std::string& Text) {
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  Out << Text;
  Out.close();
  if (!Out) throw EDesignError("cannot write " + File.string() + ": " + std::strerror(errno));
}

}  // namespace

TFormCode WriteFormCode(const TFormDocument& Form, const TFormCodeOptions& Options, const std::string& Dir) {
  namespace fs = std::filesystem;
  const fs::path D(Dir);
  const std::string Base = FormCodeBaseName(Form.Root()->ClassName());
  const fs::path Header = D / (Base + ".h"), Source = D / (Base + ".cpp");
  TFormCode C = GenerateFormCode(Form, Options, ReadIfThere(Header), ReadIfThere(Source));
  std::error_code Ec;
  fs::create_directories(D, Ec);
  if (Ec) throw EDesignError("cannot make the folder " + Dir + ": " + Ec.message());
  const fs::path HeaderTmp = D / ("." + C.HeaderName + ".new"), SourceTmp = D / ("." + C.SourceName + ".new");
  try {
    WriteWhole(HeaderTmp, C.Header);
    WriteWhole(SourceTmp, C.Source);
    fs::rename(HeaderTmp, Header);
    fs::rename(SourceTmp, Source);
  } catch (...) {
    fs::remove(HeaderTmp, Ec);
    fs::remove(SourceTmp, Ec);
    throw;
  }
  return C;
}

}  // namespace Designer
