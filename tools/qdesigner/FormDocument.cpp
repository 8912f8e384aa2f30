#include "FormDocument.h"

#include <QUndoCommand>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "DesignRoots.h"
#include "FormCanvas.h"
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
  // A form that stores positions brings them along (undo brings its own).
  for (TComponent* C : Components())
    if (const auto& P = C->DesignPos(); P && FPositions.count(C->Name()) == 0)
      FPositions[C->Name()] = QPointF(P->Left, P->Top);
  LayOut();
  StorePositions();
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
    StorePositions();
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
    FPositions[Name] = Pos.toPoint();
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
  Edit(QString::fromStdString("Move " + Name), [&] { FPositions[Name] = Pos.toPoint(); });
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

std::vector<TPinView> TFormDocument::DrawnPins(const std::string& Component) const {
  std::vector<TPinView> V;
  TComponent* C = Find(Component);
  const auto Conns = Connections();
  for (const TPinView& P : Pins(Component)) {
    const bool Connected = std::any_of(Conns.begin(), Conns.end(), [&](const TConnection& K) {
      return (K.SourceComponent == Component && K.SourcePin == P.Pin) ||
             (K.SinkComponent == Component && K.SinkPin == P.Pin);
    });
    if (Connected || C == nullptr || !Designer::PinUnused(*C, P.Pin)) V.push_back(P);
  }
  return V;
}

void TFormDocument::StorePositions() {
  for (TComponent* C : Components()) {
    auto It = FPositions.find(C->Name());
    if (It == FPositions.end()) continue;
    const QPoint P = It->second.toPoint();
    C->SetDesignPos(TComponent::TDesignPos{P.x(), P.y()});
  }
}

namespace {

constexpr qreal Margin = 40, ColumnGap = 70, RowGap = 30;

}  // namespace

// Columns by the longest path from a start, form order within a column; each
// column as wide as its widest box plus a gap, boxes stacked with a gap. Wires
// between neighbouring columns cannot cross a box; one that spans columns
// (a component with inputs from several depths) may, and the box it crosses
// moves down below it.
void TFormDocument::LayOut() {
  std::vector<std::string> Missing;
  for (TComponent* C : Components())
    if (FPositions.count(C->Name()) == 0) Missing.push_back(C->Name());
  if (Missing.empty()) return;
  std::map<std::string, int> Depth;
  const auto Conns = Connections();
  for (TComponent* C : Components()) Depth[C->Name()] = 0;
  // A loop (which Connect refuses) cannot make it run away.
  for (std::size_t Round = 0; Round < Depth.size(); ++Round)
    for (const TConnection& C : Conns)
      Depth[C.SinkComponent] = std::max(Depth[C.SinkComponent],
                                        std::min<int>(Depth[C.SourceComponent] + 1, Depth.size()));
  std::map<std::string, TBoxGeometry> Box;
  for (TComponent* C : Components()) Box[C->Name()] = BoxGeometry(*this, C->Name());
  // Boxes placed already stay; the new ones go below them.
  qreal Top = Margin;
  for (const auto& [Name, P] : FPositions)
    if (Box.count(Name) != 0) Top = std::max(Top, P.y() + Box[Name].Size.height() + RowGap);
  std::map<int, qreal> Width;
  std::map<int, std::vector<std::string>> Column;
  for (const std::string& Name : Missing) {
    Width[Depth[Name]] = std::max(Width[Depth[Name]], Box[Name].Size.width());
    Column[Depth[Name]].push_back(Name);
  }
  std::map<int, qreal> Left;
  qreal X = Margin;
  for (int D = 0; D <= static_cast<int>(Depth.size()); ++D) {
    Left[D] = X;
    if (Width.count(D) != 0) X += Width[D] + ColumnGap;
  }
  const auto Stack = [&](const std::vector<std::string>& Names) {
    qreal Y = Top;
    for (const std::string& Name : Names) {
      FPositions[Name].setY(std::max(Y, FPositions[Name].y()));
      Y = FPositions[Name].y() + Box[Name].Size.height() + RowGap;
    }
  };
  for (const auto& [D, Names] : Column) {
    for (const std::string& Name : Names) FPositions[Name] = QPointF(Left[D], 0);
    Stack(Names);
  }
  const auto PinAt = [&](const std::string& Comp, const std::string& Pin) {
    for (const auto& [P, At] : Box[Comp].Pins)
      if (P.Pin == Pin) return FPositions[Comp] + At;
    return FPositions[Comp];
  };
  // Each round moves at least one new box down; a few rounds per box settle any form.
  for (std::size_t Round = 0; Round < 4 * Missing.size() + 4; ++Round) {
    bool Moved = false;
    for (const TConnection& C : Conns) {
      const QPainterPath Path = WirePath(PinAt(C.SourceComponent, C.SourcePin), PinAt(C.SinkComponent, C.SinkPin));
      for (auto& [D, Names] : Column)
        for (const std::string& Name : Names) {
          if (Name == C.SourceComponent || Name == C.SinkComponent) continue;
          const QRectF R = QRectF(FPositions[Name], Box[Name].Size).adjusted(-6, -6, 6, 6);
          qreal Lowest = -1;
          for (int I = 0; I <= 64; ++I) {
            const QPointF P = Path.pointAtPercent(I / 64.0);
            if (R.contains(P)) Lowest = std::max(Lowest, P.y());
          }
          if (Lowest < 0) continue;
          // Below the wire where it crosses the box's column.
          for (int I = 0; I <= 64; ++I) {
            const QPointF P = Path.pointAtPercent(I / 64.0);
            if (P.x() >= R.left() && P.x() <= R.right()) Lowest = std::max(Lowest, P.y());
          }
          FPositions[Name].setY(Lowest + RowGap);
          std::stable_sort(Names.begin(), Names.end(), [&](const std::string& A, const std::string& B) {
            return FPositions[A].y() < FPositions[B].y();
          });
          Stack(Names);
          Moved = true;
        }
    }
    if (!Moved) break;
  }
  for (const std::string& Name : Missing) FPositions[Name] = FPositions[Name].toPoint();
}

}  // namespace QDesigner
