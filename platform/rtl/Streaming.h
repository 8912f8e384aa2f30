// Form streaming: the text form format that stores a root component, the
// components it owns and their published properties, and the reader and
// writer that turn a component tree into that text and back.
//
//   object Form1: TMyForm
//     Tag = 0
//     object Real1: TVNGenericReal
//       InputPin.SourcePin = Gen1.OutputPin
//       OnProcessData = ProcessReal
//       SynchronizeType = stMainThread
//     end
//   end
//
// share/doc/GenericComponents/forms.md describes the format, the order in which
// a form is read, and
// what a failed load leaves behind (nothing). Data that is not a published
// property (a pin's connection, for instance) is stored through
// TPersistent::DefineProperties and TFiler::DefineProperty.
//
// Thread: a reader or writer and the components it touches belong to the
// calling thread, normally the main thread (the ownership tree's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>

#include "rtl/Classes.h"

namespace Classes {

// Where in a form text something stands: 1-based line and column (bytes).
struct TTextPos {
  int Line = 0;
  int Column = 0;
};

// The root of the streaming errors.
class PACKAGE EFilerError : public Exception {
 public:
  using Exception::Exception;
  ~EFilerError() override;
};

// Text as it is safe to print: control bytes, C1 controls and bytes that are
// not UTF-8 become \xNN, so a message that quotes a file cannot drive a
// terminal. Thread: any.
PACKAGE std::string PrintableText(std::string_view Text);

// The largest form file the readers read: far more than any form needs (a
// chain of 10,000 components takes about 1 MB); a larger file is refused
// before it is read.
inline constexpr std::uint64_t FormFileLimit = std::uint64_t(64) << 20;

// A form text that cannot be read: its message is "file:line:column: what",
// with control bytes shown escaped (PrintableText).
class PACKAGE EReadError : public EFilerError {
 public:
  EReadError(const std::string& FileName, TTextPos Pos, const std::string& What);
  ~EReadError() override;
  const std::string& FileName() const noexcept { return FFileName; }
  TTextPos Pos() const noexcept { return FPos; }
  // The message without the "file:line:column: " prefix.
  const std::string& What() const noexcept { return FWhat; }

 private:
  std::string FFileName;
  TTextPos FPos;
  std::string FWhat;
};

// A component tree that cannot be stored (an event bound to something that is
// not a published method of the root, a reference outside the form). The
// message names the component and the property.
class PACKAGE EWriteError : public EFilerError {
 public:
  using EFilerError::EFilerError;
  ~EWriteError() override;
};

// What the reader and the writer have in common: the root of the form and the
// DefineProperty protocol through which an object stores data of its own.
class PACKAGE TFiler {
 public:
  using TReaderProc = std::function<void(TReader& Reader)>;
  using TWriterProc = std::function<void(TWriter& Writer)>;

  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;
  virtual ~TFiler();

  // Declares a stored value named Name of the object whose DefineProperties
  // runs. The writer calls WriteData when HasData is true and writes one line
  // "Prefix.Name = value"; the reader calls ReadData when it meets that line.
  // WriteData writes exactly one value with the TWriter::Write... calls,
  // ReadData reads it with the TReader::Read... calls.
  // Thread: the filer's. Locks: none.
  virtual void DefineProperty(const std::string& Name, const TReaderProc& ReadData,
                              const TWriterProc& WriteData, bool HasData) = 0;

  // The root of the form being read or written (null before it is known).
  TComponent* Root() const noexcept { return FRoot; }
  const std::string& FileName() const noexcept { return FFileName; }

 protected:
  explicit TFiler(std::string FileName) : FFileName(std::move(FileName)) {}
  TComponent* FRoot = nullptr;
  std::string FFileName;
};

// Reads a form text. The whole text is parsed first, so a syntax error creates
// nothing. Then the root is set up, each component is created through its
// class reference (GetClass) with the root as owner and csLoading set, its
// properties are set through their setters in the order of the text, events
// are bound to the root's published methods, references (pins, components)
// are resolved once every component exists, and Loaded runs on the root first
// and then on each component in the order of the text.
//
// Any failure (an EReadError or whatever a constructor, setter, fixup or
// Loaded raises, passed on untouched) undoes the connections made, frees every
// component the reader created, and clears the loading state of a root that
// the caller gave; properties already written on such a root stay written.
class PACKAGE TReader : public TFiler {
 public:
  // Text is copied. FileName only labels the errors.
  TReader(std::string_view Text, std::string FileName);
  ~TReader() override;

  // Creates the root from the header's class (it must be registered, like
  // every class of the form) with no owner, reads the form into it and hands
  // it over. Thread: the caller's (main). Refs: the caller owns the result.
  TOwned<TComponent> ReadRootComponent();
  // Reads the form into Root, whose class must be the header's class or derive
  // from it; Root's name becomes the header's name. Root stays the caller's.
  void ReadRootComponent(TComponent* Root);

  // Reads the reader's text as one "Path = value" line of a form (what a
  // designer's property editor hands over) and sets it on Instance, a
  // component of Root, with the checks and fixups of a whole form; on failure
  // the fixups are undone. Thread: the caller's (main).
  void ReadPropertyLine(TComponent* Root, TComponent* Instance);

  // Sets the properties stored for Instance, the component being read. The
  // default TComponent::ReadState calls it. Thread: the reader's.
  void ReadData(TComponent* Instance);

  void DefineProperty(const std::string& Name, const TReaderProc& ReadData,
                      const TWriterProc& WriteData, bool HasData) override;

  // The value of the line that a DefineProperty reader is called for. Each
  // raises EReadError at the value when it is of another kind.
  // ReadIdent gives a name or a dotted reference ("Gen1.OutputPin").
  std::string ReadIdent();
  Int64 ReadInteger();
  double ReadFloat();
  bool ReadBoolean();
  std::string ReadString();
  // Where that value stands; keep it for errors raised by a fixup.
  TTextPos ValuePos() const;

  // Raises EReadError at Pos of this reader's text.
  [[noreturn]] void Error(TTextPos Pos, const std::string& What) const;

  // Runs Resolve once every component of the form exists, in the order added.
  // If the load fails afterwards, Undo runs (last added first) for each Resolve
  // that completed, before the created components are freed.
  void AddFixup(std::function<void()> Resolve, std::function<void()> Undo = {});

  // The object a reference names: "Comp" is the root's component Comp (or the
  // root itself by its name), "Comp.Prop" the object that the published
  // object property Prop of Comp holds. Null when it names nothing.
  TObject* FindReference(std::string_view Path) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};

// Writes a form text: the root's header and properties, then each component
// the root owns, in ownership order. Every published property with a setter
// is written in published order (base classes first; Name is the header),
// except unassigned events; object properties holding a sub-object (a pin)
// are written as "Prop.Sub = value" lines from the sub-object's published
// properties and DefineProperties, at the place of the property.
class PACKAGE TWriter : public TFiler {
 public:
  explicit TWriter(std::string FileName = {});
  ~TWriter() override;

  // Appends the form of Root to Text(). Raises EWriteError naming the
  // component and the property it cannot store. Thread: the caller's (main).
  void WriteRootComponent(TComponent* Root);
  const std::string& Text() const noexcept { return FText; }

  // Writes the properties of Instance and, for the root, the components it
  // owns. The default TComponent::WriteState calls it.
  void WriteData(TComponent* Instance);

  void DefineProperty(const std::string& Name, const TReaderProc& ReadData,
                      const TWriterProc& WriteData, bool HasData) override;

  // The value of a DefineProperty line; call exactly one of them.
  void WriteIdent(std::string_view Ident);
  void WriteInteger(Int64 Value);
  void WriteFloat(double Value);
  void WriteBoolean(bool Value);
  void WriteString(std::string_view Value);

  // Raises EWriteError naming the component and the property being defined,
  // for a DefineProperty writer whose data cannot be stored.
  [[noreturn]] void Error(const std::string& What) const;

  // The reference text for Obj as TReader::FindReference reads it: the name of
  // the root or one of its components, or "Comp.Prop" for a sub-object held
  // by a published object property. Empty when Obj is outside the form.
  std::string ReferenceName(const TObject* Obj) const;

  // The text of a value as the form stores it (shortest exact float form,
  // quoted strings with '' and #nnn).
  static std::string FloatToText(double Value);
  static std::string QuoteString(std::string_view Value);

 private:
  void WriteComponent(TComponent* Instance);
  void WriteProperties(TPersistent* Instance, const std::string& Prefix);
  void WriteLine(const std::string& Name, const std::string& Value);
  [[noreturn]] void Fail(const std::string& Prop, const std::string& What) const;
  void SetValue(std::string Value);

  std::string FText;
  int FIndent = 0;
  TComponent* FCurrent = nullptr;  // the component whose properties are being written
  std::string FPrefix;             // "InputPin." while a sub-object is written
  bool FInDefine = false;
  std::string FDefining;  // the line being defined, "InputPin.SourcePin"
  bool FValueSet = false;
  std::string FValue;
  // What ReferenceName answers, built once per root written: every pin
  // reference would otherwise scan the whole form.
  mutable std::unordered_map<const TObject*, std::string> FReferenceNames;
  mutable bool FReferenceNamesBuilt = false;
};

// Conveniences. Thread: the caller's (main). Errors: as the reader and writer;
// a file that cannot be opened raises EFilerError naming it.
PACKAGE std::string ComponentToText(TComponent* Root);
PACKAGE TOwned<TComponent> TextToComponent(std::string_view Text,
                                           const std::string& FileName = "<text>");
PACKAGE void TextToComponent(std::string_view Text, TComponent* Root,
                             const std::string& FileName = "<text>");
// Sets one property of Instance (owned by Root, or Root itself) from its form
// text, "SynchronizeType = stMainThread" or "InputPin.SourcePin = Gen1.OutputPin".
// Raises EReadError as the reader does, Source naming the text.
PACKAGE void SetPropertyText(TComponent* Root, TComponent* Instance, std::string_view Line,
                             const std::string& Source = "<property>");
PACKAGE void WriteComponentFile(const std::string& FileName, TComponent* Root);
PACKAGE TOwned<TComponent> ReadComponentFile(const std::string& FileName);
PACKAGE void ReadComponentFile(const std::string& FileName, TComponent* Root);

}  // namespace Classes
