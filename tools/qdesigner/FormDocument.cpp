#include "FormDocument.h"

#include <QUndoCommand>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "DesignRoot.h"
#include "kavrin/KVPin.h"
#include "rtl/Streaming.h"

namespace QDesigner {

namespace {

// One undo step: the states before and after an edit that has already been made.
class TStateCommand : public QUndoCommand {
 public:
  TStateCommand(TFormDocument* Doc, const QString& Label, TFormDocument::TState Before,
                TFormDocument::TState After)
      : QUndoCommand(Label), FDoc(Doc), FBefore(std::move(Before)), FAfter(std::move(After)) {}
  void undo() override { FDoc->Restore(FBefore); }
  void redo() override {
    if (FFirst) {
      FFirst = false;  // the edit is made already
      return;
    }
    FDoc->Restore(FAfter);
  }

 private:
  TFormDocument* FDoc;
  TFormDocument::TState FBefore, FAfter;
  bool FFirst = true;
};

TKVPin* PinOf(const TComponent* C, const std::string& PinName) {
  const TPropInfo* P = C->ClassType()->FindProperty(PinName);
  if (P == nullptr || P->Type->Kind != TTypeKind::tkClass) return nullptr;
  const TPropValue V = GetPropValue(C, *P);
  const auto* Obj = std::get_if<TObject*>(&V);
  return Obj != nullptr ? dynamic_cast<TKVPin*>(*Obj) : nullptr;
}

}  // namespace

TFormDocument::TFormDocument(QObject* Parent) : QObject(Parent) {
  connect(&FUndo, &QUndoStack::cleanChanged, this, &TFormDocument::TitleChanged);
  New();
}

TFormDocument::~TFormDocument() = default;

std::string TFormDocument::Text() const { return ComponentToText(FRoot.get()); }

TFormDocument::TState TFormDocument::State() const { return TState{Text(), FPositions}; }

void TFormDocument::SetRoot(TOwned<TComponent> Root, std::map<std::string, QPointF> Positions) {
  FRoot = std::move(Root);
  FPositions = std::move(Positions);
  LayOut();
  Q_EMIT Changed();
}

void TFormDocument::Restore(const TState& S) {
  SetRoot(TextToComponent(S.Text, FFileName.isEmpty() ? "<form>" : FFileName.toStdString()), S.Positions);
}

void TFormDocument::New() {
  SetRoot(NewDesignRoot("Form1"), {});
  FFileName.clear();
  FUndo.clear();
  Q_EMIT TitleChanged();
}

void TFormDocument::Reset() {
  const QSignalBlocker Quiet(this);
  FUndo.clear();
  FRoot.reset();
  FPositions.clear();
}

void TFormDocument::Open(const QString& FileName) {
  TOwned<TComponent> Root = ReadComponentFile(FileName.toStdString());
  FFileName = FileName;
  SetRoot(std::move(Root), {});
  FUndo.clear();
  Q_EMIT TitleChanged();
}

void TFormDocument::Save(const QString& FileName) {
  WriteComponentFile(FileName.toStdString(), FRoot.get());
  FFileName = FileName;
  FUndo.setClean();
  Q_EMIT TitleChanged();
}

template <class F>
void TFormDocument::Edit(const QString& Label, F&& Change) {
  TState Before = State();
  try {
    Change();
  } catch (...) {
    // Whatever the change did before it failed is taken back.
    Restore(Before);
    throw;
  }
  TState After = State();
  if (After.Text == Before.Text && After.Positions == Before.Positions) return;
  FUndo.push(new TStateCommand(this, Label, std::move(Before), std::move(After)));
  Q_EMIT Changed();
}

std::string TFormDocument::Add(const std::string& ClassName, QPointF Pos) {
  TComponentClass Class = GetClass(ClassName);
  if (Class == nullptr || !Class->CanCreate())
    throw std::invalid_argument("class " + ClassName + " is not registered by a loaded package");
  std::string Base = ClassName.size() > 1 && ClassName[0] == 'T' ? ClassName.substr(1) : ClassName;
  std::string Name;
  for (int N = 1; Name.empty(); ++N)
    if (Find(Base + std::to_string(N)) == nullptr && FRoot->Name() != Base + std::to_string(N))
      Name = Base + std::to_string(N);
  Edit(QString::fromStdString("Add " + Name), [&] {
    TComponent* C = Class->Create(FRoot.get());
    C->SetNameValue(Name);
    FPositions[Name] = Pos;
  });
  return Name;
}

void TFormDocument::Rename(const std::string& OldName, const std::string& NewName) {
  TComponent* C = Find(OldName);
  if (C == nullptr) throw std::invalid_argument("the form has no component named " + OldName);
  if (NewName == OldName) return;
  if (NewName == FRoot->Name())
    throw std::invalid_argument("\"" + NewName + "\" is the form's own name");
  Edit(QString::fromStdString("Rename " + OldName + " to " + NewName), [&] {
    C->SetNameValue(NewName);
    auto It = FPositions.find(OldName);
    if (It != FPositions.end()) {
      FPositions[NewName] = It->second;
      FPositions.erase(OldName);
    }
  });
}

void TFormDocument::Remove(const std::string& Name) {
  TComponent* C = Find(Name);
  if (C == nullptr) throw std::invalid_argument("the form has no component named " + Name);
  Edit(QString::fromStdString("Delete " + Name), [&] {
    TObject::Free(C);
    FPositions.erase(Name);
  });
}

void TFormDocument::Move(const std::string& Name, QPointF Pos) {
  if (Find(Name) == nullptr) return;
  Edit(QString::fromStdString("Move " + Name), [&] { FPositions[Name] = Pos; });
}

void TFormDocument::SetProperty(const std::string& Component, const std::string& Property,
                                const std::string& ValueText) {
  TComponent* C = Component == FRoot->Name() ? FRoot.get() : Find(Component);
  if (C == nullptr) throw std::invalid_argument("the form has no component named " + Component);
  if (Property == "Name") {
    Rename(Component, ValueText);
    return;
  }
  const TPropInfo* P = C->ClassType()->FindProperty(Property);
  Edit(QString::fromStdString("Set " + Component + "." + Property), [&] {
    // The form text has no way to say "no handler": an empty value clears the event.
    if (P != nullptr && P->Type->Kind == TTypeKind::tkMethod && ValueText.empty())
      SetPropValue(C, *P, TMethod{});
    else
      SetPropertyText(FRoot.get(), C, Property + " = " + ValueText, Component + "." + Property);
  });
}

void TFormDocument::Connect(const TPinRef& From, const TPinRef& To) {
  TComponent* Src = Find(From.Component);
  TComponent* Snk = Find(To.Component);
  TKVPin* SrcPin = Src != nullptr ? PinOf(Src, From.Pin) : nullptr;
  TKVPin* SnkPin = Snk != nullptr ? PinOf(Snk, To.Pin) : nullptr;
  if (SrcPin == nullptr) throw std::invalid_argument(From.Text() + " is no pin of the form");
  if (SnkPin == nullptr) throw std::invalid_argument(To.Text() + " is no pin of the form");
  if (SrcPin->Kind() != TKVPinKind::pkSource)
    throw std::invalid_argument("cannot connect " + From.Text() + " to " + To.Text() + ": " +
                                From.Text() + " is an input pin; a connection starts at an output pin");
  if (SnkPin->Kind() != TKVPinKind::pkSink)
    throw std::invalid_argument("cannot connect " + From.Text() + " to " + To.Text() + ": " + To.Text() +
                                " is an output pin; a connection ends at an input pin");
  if (TKVPin* Old = SnkPin->SourcePin()) {
    if (Old == SrcPin) return;
    throw std::invalid_argument("cannot connect " + From.Text() + " to " + To.Text() + ": " + To.Text() +
                                " already has a source, " + Old->OwnerComponent()->Name() + "." +
                                Old->PinName() + " (an input pin takes one source; disconnect it first)");
  }
  // A loop: the sink's component already feeds the source's component.
  std::set<std::string> Seen;
  std::vector<std::string> Todo{To.Component};
  while (!Todo.empty()) {
    const std::string Name = Todo.back();
    Todo.pop_back();
    if (Name == From.Component)
      throw std::invalid_argument("cannot connect " + From.Text() + " to " + To.Text() +
                                  ": the connection would close a loop (" + To.Component +
                                  " already feeds " + From.Component + ")");
    if (!Seen.insert(Name).second) continue;
    for (const TConnection& C : Connections())
      if (C.From.Component == Name) Todo.push_back(C.To.Component);
  }
  Edit(QString::fromStdString("Connect " + From.Text() + " to " + To.Text()), [&] {
    SetPropertyText(FRoot.get(), Snk, To.Pin + ".SourcePin = " + From.Text(), To.Text());
  });
}

void TFormDocument::Disconnect(const TPinRef& To) {
  TComponent* Snk = Find(To.Component);
  TKVPin* SnkPin = Snk != nullptr ? PinOf(Snk, To.Pin) : nullptr;
  if (SnkPin == nullptr || SnkPin->SourcePin() == nullptr) return;
  Edit(QString::fromStdString("Disconnect " + To.Text()), [&] { SnkPin->DisconnectAll(); });
}

std::vector<TComponent*> TFormDocument::Components() const {
  std::vector<TComponent*> V;
  for (int I = 0; I < FRoot->ComponentCount(); ++I) V.push_back(FRoot->Components(I));
  return V;
}

TComponent* TFormDocument::Find(const std::string& Name) const {
  return Name.empty() ? nullptr : FRoot->FindComponent(Name);
}

QPointF TFormDocument::Position(const std::string& Name) const {
  auto It = FPositions.find(Name);
  return It != FPositions.end() ? It->second : QPointF();
}

std::vector<TPinRef> TFormDocument::Pins(const std::string& Component) const {
  std::vector<TPinRef> V;
  TComponent* C = Find(Component);
  if (C == nullptr) return V;
  for (const TPropInfo* P : C->ClassType()->Properties())
    if (TKVPin* Pin = PinOf(C, P->Name))
      V.push_back(TPinRef{Component, P->Name, Pin->Kind() == TKVPinKind::pkSource});
  return V;
}

std::vector<TConnection> TFormDocument::Connections() const {
  std::vector<TConnection> V;
  for (TComponent* C : Components())
    for (const TPinRef& P : Pins(C->Name())) {
      if (P.IsSource) continue;
      TKVPin* Src = PinOf(C, P.Pin)->SourcePin();
      if (Src == nullptr || Src->OwnerComponent() == nullptr) continue;
      V.push_back(TConnection{TPinRef{Src->OwnerComponent()->Name(), Src->PinName(), true}, P});
    }
  return V;
}

// Places the components that have no position yet: in columns by their
// distance from the chain's start, in form order within a column.
void TFormDocument::LayOut() {
  std::map<std::string, int> Depth;
  const auto Conns = Connections();
  for (TComponent* C : Components()) Depth[C->Name()] = 0;
  for (std::size_t Round = 0; Round < Depth.size(); ++Round)
    for (const TConnection& C : Conns)
      if (Depth[C.To.Component] < Depth[C.From.Component] + 1 &&
          Depth[C.From.Component] < static_cast<int>(Depth.size()))
        Depth[C.To.Component] = Depth[C.From.Component] + 1;
  std::map<int, int> Rows;
  for (TComponent* C : Components()) {
    const int Column = Depth[C->Name()];
    const int Row = Rows[Column]++;
    if (FPositions.count(C->Name()) == 0) FPositions[C->Name()] = QPointF(40 + 230 * Column, 40 + 130 * Row);
  }
}

}  // namespace QDesigner
