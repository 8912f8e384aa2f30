#include "FormDocument.h"

#include <QUndoCommand>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "DesignRoots.h"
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

}  // namespace

TFormDocument::TFormDocument(QObject* Parent) : QObject(Parent) {
  connect(&FUndo, &QUndoStack::cleanChanged, this, &TFormDocument::TitleChanged);
  New();
}

TFormDocument::~TFormDocument() = default;

std::string TFormDocument::Text() const {
  return FForm->Text();
}

TFormDocument::TState TFormDocument::State() const {
  return TState{Text(), FPositions};
}

void TFormDocument::SetForm(Designer::TFormDocument Form,
                            std::map<std::string, QPointF> Positions) {
  FForm.emplace(std::move(Form));
  FPositions = std::move(Positions);
  LayOut();
  Q_EMIT Changed();
}

void TFormDocument::Restore(const TState& S) {
  SetForm(Designer::TFormDocument::FromText(
              S.Text, FFileName.isEmpty() ? "<form>" : FFileName.toStdString()),
          S.Positions);
}

void TFormDocument::New() {
  Designer::RegisterDesignRoots();
  SetForm(Designer::TFormDocument("", "Form1",
                                  FRootClass != nullptr ? FRootClass : Designer::DesignFormClass()),
          {});
  FFileName.clear();
  FUndo.clear();
  Q_EMIT TitleChanged();
}

void TFormDocument::Reset() {
  const QSignalBlocker Quiet(this);
  FUndo.clear();
  FForm.reset();
  FPositions.clear();
}

void TFormDocument::Open(const QString& FileName) {
  Designer::TFormDocument Form = Designer::TFormDocument::Load(FileName.toStdString());
  FFileName = FileName;
  SetForm(std::move(Form), {});
  FUndo.clear();
  Q_EMIT TitleChanged();
}

void TFormDocument::Save(const QString& FileName) {
  FForm->SetFileName(FileName.toStdString());
  FForm->Save();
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
  std::string Name;
  Edit(QString::fromStdString("Add " + ClassName), [&] {
    Name = FForm->Add(ClassName, {}).Name;
    FPositions[Name] = Pos;
  });
  return Name;
}

void TFormDocument::Rename(const std::string& OldName, const std::string& NewName) {
  TComponent* C = FForm->Find(OldName);
  if (NewName == OldName) return;
  if (C != Root() && NewName == Root()->Name())
    throw Designer::EDesignError("\"" + NewName + "\" is the form's own name");
  Edit(QString::fromStdString("Rename " + OldName + " to " + NewName), [&] {
    C->SetNameValue(NewName);
    auto It = FPositions.find(OldName);
    if (It != FPositions.end()) {
      const QPointF P = It->second;
      FPositions.erase(It);
      FPositions[NewName] = P;
    }
  });
  Q_EMIT Renamed(QString::fromStdString(OldName), QString::fromStdString(NewName));
}

void TFormDocument::Remove(const std::string& Name) {
  Edit(QString::fromStdString("Delete " + Name), [&] {
    FForm->Remove(Name);
    FPositions.erase(Name);
  });
}

void TFormDocument::Move(const std::string& Name, QPointF Pos) {
  if (Find(Name) == nullptr) return;
  Edit(QString::fromStdString("Move " + Name), [&] { FPositions[Name] = Pos; });
}

void TFormDocument::SetProperty(const std::string& Component, const std::string& Property,
                                const std::string& ValueText) {
  if (Property == "Name") {
    Rename(Component, ValueText);
    return;
  }
  TComponent* C = FForm->Find(Component);
  const TPropInfo* P = C->ClassType()->FindProperty(Property);
  Edit(QString::fromStdString("Set " + Component + "." + Property), [&] {
    // The form text has no way to say "no handler": an empty value clears the event.
    if (P != nullptr && P->Type->Kind == TTypeKind::tkMethod && ValueText.empty())
      SetPropValue(C, *P, TMethod{});
    else
      FForm->SetProperty(Component, Property, ValueText, Component + "." + Property);
  });
}

void TFormDocument::Connect(const TPinView& From, const TPinView& To) {
  Edit(QString::fromStdString("Connect " + PinText(From) + " to " + PinText(To)),
       [&] { FForm->Connect(PinText(From), PinText(To)); });
}

void TFormDocument::Disconnect(const TPinView& To) {
  Edit(QString::fromStdString("Disconnect " + PinText(To)),
       [&] { FForm->Disconnect(PinText(To)); });
}

void TFormDocument::Reconnect(const TPinView& From, const TPinView& To) {
  Edit(QString::fromStdString("Connect " + PinText(From) + " to " + PinText(To)), [&] {
    FForm->Disconnect(PinText(To));
    FForm->Connect(PinText(From), PinText(To));
  });
}

std::vector<TComponent*> TFormDocument::Components() const {
  return FForm->Components();
}

TComponent* TFormDocument::Find(const std::string& Name) const {
  if (Name.empty() || Root() == nullptr) return nullptr;
  if (Name == Root()->Name()) return Root();
  return Root()->FindComponent(Name);
}

QPointF TFormDocument::Position(const std::string& Name) const {
  auto It = FPositions.find(Name);
  return It != FPositions.end() ? It->second : QPointF();
}

std::vector<TPinView> TFormDocument::Pins(const std::string& Component) const {
  std::vector<TPinView> V;
  for (const TPinView& P : FForm->Pins())
    if (P.Component == Component) V.push_back(P);
  return V;
}

std::vector<TConnection> TFormDocument::Connections() const {
  return FForm->Connections();
}

std::vector<std::string> TFormDocument::MethodsFor(const std::string& Component,
                                                   const std::string& Property) const {
  TComponent* C = Find(Component);
  return C != nullptr ? FForm->MethodsFor(C, Property) : std::vector<std::string>{};
}

// Places the components that have no position yet: in columns by their
// distance from the chain's start, in form order within a column.
void TFormDocument::LayOut() {
  std::map<std::string, int> Depth;
  const auto Conns = Connections();
  for (TComponent* C : Components()) Depth[C->Name()] = 0;
  // Longest path from a start; a loop (which Connect refuses) cannot make it run away.
  for (std::size_t Round = 0; Round < Depth.size(); ++Round)
    for (const TConnection& C : Conns)
      Depth[C.SinkComponent] = std::max(Depth[C.SinkComponent],
                                        std::min<int>(Depth[C.SourceComponent] + 1, Depth.size()));
  std::map<int, int> Rows;
  for (TComponent* C : Components()) {
    const int Column = Depth[C->Name()];
    const int Row = Rows[Column]++;
    if (FPositions.count(C->Name()) == 0)
      FPositions[C->Name()] = QPointF(40 + 230 * Column, 40 + 130 * Row);
  }
}

}  // namespace QDesigner
