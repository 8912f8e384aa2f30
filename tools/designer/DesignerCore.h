// The designer's model, shared by its front ends (the command line and the
// window): the packages installed for a session, the palette, the form being
// edited and its commands, and the queries a front end shows (components,
// their published properties and values, pins and connections, the root's
// methods per event type, a class's description). Commands return what they
// did; they print nothing. Errors are exceptions whose message a front end
// shows as it is: the form reader's own ("file:line:column: what"), the
// framework's refusal of a connection, or the designer's, which lists what
// exists where a name is unknown.
//
// Thread: everything here belongs to the main thread (the components' thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Packages.h"

namespace Kavrin {
class TKVPin;
}

namespace Designer {

// A name the designer does not know; the message lists the names it does.
class EDesignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "A, B, C", or "none" for an empty list.
std::string JoinNames(const std::vector<std::string>& Names);

// Installs packages (InstallPackage, in order) and, once, puts the
// framework's plain components and the designer's roots where forms find
// them; uninstalls the packages in reverse when it goes. A package that fails
// to install leaves none of the session's installed. Thread: main.
class TPackageSession {
 public:
  explicit TPackageSession(const std::vector<std::string>& Packages);
  ~TPackageSession();
  TPackageSession(const TPackageSession&) = delete;
  TPackageSession& operator=(const TPackageSession&) = delete;
  const std::vector<System::TPackage*>& Installed() const noexcept { return FInstalled; }
  // Messages of packages that failed to unload (the session goes on).
  static std::function<void(const std::string&)>& OnUnloadError();

 private:
  void Close() noexcept;
  std::vector<System::TPackage*> FInstalled;
};

// A class a form may hold: on the palette (a package's page or a framework
// page) and creatable. Page is its palette page.
struct TPaletteClass {
  TComponentClass Class;
  std::string Page;
};
std::vector<TPaletteClass> PaletteClasses();
// The palette class named Name; raises EDesignError listing the palette's
// classes when there is none.
TPaletteClass FindPaletteClass(const std::string& Name);

// One published property of an object as the designer shows it.
struct TPropertyView {
  std::string Name;
  std::string TypeName;
  System::TTypeKind Kind;
  bool ReadOnly = false;
  // Its value as the form stores it ("stMainThread", "440", "'a.wav'", a
  // method name, for a sink pin the source pin feeding it); empty for an
  // unassigned event, an unconnected pin and another sub-object.
  std::string Value;
  // For an enumeration: its value names; for an event: its parameters,
  // "Sender: TObject; var OutBuffer: IVNRealBuffer".
  std::vector<std::string> EnumValues;
  std::string Params;
  // DescribeClass only: the value a new instance has (the form text).
  std::string Default;
  // The values a number accepts ("1..16777216"; empty: what its type holds)
  // and what the property is for, in one line (empty when the class says nothing).
  std::string Range;
  std::string Description;
};
// Every published property of Instance, in published order (base classes
// first). Root names the form whose methods events are bound to (may be null).
std::vector<TPropertyView> Properties(TComponent* Root, TObject* Instance);
// The same for a class, without values.
std::vector<TPropertyView> ClassProperties(TComponentClass Class);

// A pin of a component: its published property name, direction and the data
// it carries ("real", "block", "audio", or "any"; empty where not asked for).
struct TPinView {
  std::string Component;
  std::string Pin;
  bool Source = false;
  std::string DataKind = {};
};
// What a pin carries, as TPinView::DataKind says it.
std::string PinDataKind(const Kavrin::TKVPin& Pin);
// Whether Component's class publishes Pin without using it: a wave-file
// reader and a device input are sources and inherit an InputPin whose
// buffers would go nowhere.
// A picture of the form leaves such a pin out while nothing is connected to it.
bool PinUnused(const TComponent& Component, const std::string& Pin);
// A connection as the form stores it, at the sink: Source feeds Sink.
struct TConnection {
  std::string SourceComponent, SourcePin;
  std::string SinkComponent, SinkPin;
};

// The published methods of a root class (and its bases) whose event type is
// Type, in declaration order.
std::vector<std::string> MethodsOfType(TComponentClass RootClass, const System::TTypeInfo& Type);

// A class as an inspector shows it.
struct TClassDescription {
  std::string Name;
  std::string Page;     // the palette page, empty when not on the palette
  std::string Package;  // the package (or library) that defines it
  std::vector<std::string> Ancestors;  // nearest first
  std::vector<TPropertyView> Properties;
  std::vector<TPinView> Pins;  // of a new instance, Component empty
};
TClassDescription DescribeClass(TComponentClass Class);

// The result of adding a component.
struct TAddResult {
  std::string Name;
  std::string ClassName;
  std::string Page;
};

// The form being edited: its file and its loaded root. Thread: main.
class TFormDocument {
 public:
  // A new, empty form of RootClass (a TForm class: the designer's own root or
  // one the application declares), not saved yet.
  TFormDocument(std::string FileName, const std::string& Name, TComponentClass RootClass);
  // Loads FileName (the reader's errors pass on).
  static TFormDocument Load(const std::string& FileName);
  // Reads a form from its text, FileName labelling the reader's errors and
  // becoming the document's file (what a front end's undo restores).
  static TFormDocument FromText(const std::string& Text, std::string FileName);
  TFormDocument(TFormDocument&&) noexcept = default;
  TFormDocument& operator=(TFormDocument&&) noexcept = default;
  ~TFormDocument();

  // Writes the form to its file, replacing it whole only once the new text
  // is written. Raises EWriteError (a handler or reference it cannot store)
  // or EFilerError (the file), leaving the old file as it was.
  void Save() const;
  const std::string& FileName() const noexcept { return FFileName; }
  // The file the next Save writes (a front end's "save as").
  void SetFileName(std::string FileName) { FFileName = std::move(FileName); }
  TComponent* Root() const noexcept { return FRoot.get(); }
  // The form as it is stored.
  std::string Text() const;

  // Queries.
  std::vector<TComponent*> Components() const;
  // The component (or the root) named Name; raises EDesignError listing the
  // form's components when there is none.
  TComponent* Find(const std::string& Name) const;
  std::vector<TPinView> Pins() const;
  std::vector<TConnection> Connections() const;
  // The root's methods an event property of Component may be set to.
  std::vector<std::string> MethodsFor(TComponent* Component, const std::string& Property) const;

  // Commands; each changes the loaded form only (Save stores it).
  // Name empty: the class name without its T and the first free number.
  TAddResult Add(const std::string& ClassName, std::string Name);
  // Sets a property from its form text; the reader's EReadError passes on
  // ("--value:1:19: ..."; Source names the text), which for an unknown
  // property or method lists the ones there are.
  void SetProperty(const std::string& Component, const std::string& Property, const std::string& Value,
                   const std::string& Source = "--value");
  // Connects the source pin From ("Comp.Pin") to the sink pin To; the
  // framework's refusal passes on with its reason. Refused with the reason
  // as well: a sink pin that has another source already (an input takes one;
  // Disconnect it first) and a connection that would close a loop.
  void Connect(const std::string& From, const std::string& To);
  // Removes the connection that feeds the sink pin To; returns the source
  // pin it had ("" when it had none).
  std::string Disconnect(const std::string& To);
  // Removes a component (its connections go with it).
  void Remove(const std::string& Component);

 private:
  TFormDocument(std::string FileName, TOwned<TComponent> Root);
  TPinView SplitPin(const std::string& Ref, const char* What) const;
  std::string FFileName;
  TOwned<TComponent> FRoot;
};

// What form-run does and did.
struct TRunOptions {
  // How long a run may take beyond the signal length of its RealTime
  // sources (which keep the signal's own time; see TFormRun::PacedLength).
  std::chrono::milliseconds Timeout{10000};
  // At most this many buffers are kept by each collecting sink; the rest
  // are counted only.
  std::size_t KeepBuffers = 64;
};
struct TRunReport {
  // One line per component that runs, in chain order from each source:
  // "Gen1: TVNSineGenerator, 5 buffers of 256 samples at 48000 Hz".
  std::vector<std::string> Plan;
  // One line per source and end: what it sent or received.
  std::vector<std::string> Results;
  // Why the run ended: "every end saw the stream stop", "the timeout of
  // 10000 ms passed (Gen1 is endless: BufferCount = 0)", a stream's failure.
  std::string StopReason;
  bool Ok = false;
};
// A run of a form's chain, for a front end that keeps its own loop (a window
// pumps the main-thread loop itself; see RunForm for the blocking form).
// Construction finds the form's sources (generators, wave-file readers) and
// ends (sinks, wave-file writers) and makes the plan; it raises EDesignError
// for a form with no source or no end, and VNOutputPath::ESameFile for a
// writer whose file a reader reads. Collecting sinks with KeepBuffers 0 get
// Options.KeepBuffers. The form must outlive the run. Thread: main.
class TFormRun {
 public:
  TFormRun(TFormDocument& Form, const TRunOptions& Options);
  ~TFormRun();  // stops what still runs
  TFormRun(const TFormRun&) = delete;
  TFormRun& operator=(const TFormRun&) = delete;
  const std::vector<std::string>& Plan() const noexcept;
  // The longest signal a RealTime source of the form sends, in wall time:
  // the timeout counts from its end. 0 when no source is paced, or when a
  // paced source is endless (it runs until the timeout as ever).
  std::chrono::milliseconds PacedLength() const noexcept;
  // Starts every source; a source that cannot start ends the run (Done).
  void Start();
  // True once every end has seen the stop, a stream failed or the timeout
  // passed. Does not pump the loop: the caller's loop keeps running.
  bool Done();
  // Stops the sources (Stop pumps only this loop while it waits) and reports.
  TRunReport Finish();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};

// Runs the form: TFormRun, OnPlan with the plan, Start, then the main loop
// until Done, then Finish.
TRunReport RunForm(TFormDocument& Form, const TRunOptions& Options,
                   const std::function<void(const std::vector<std::string>&)>& OnPlan = {});

}  // namespace Designer
