// The form being designed in the window: its component tree, where each
// component stands on the canvas, the file it belongs to, and the undo history.
//
// Where a component stands is stored with the form (its DesignPos, the
// DesignLeft and DesignTop lines), so a form opened again looks as it was
// left. Components a form gives no position (a form made by the command
// line) are laid out in columns by their distance from the chain's start,
// so that no two boxes touch and no wire runs under a box.
//
// Every edit goes through one of the operations below. An edit either
// succeeds and becomes one undo step, or raises with the reason (the form
// reader's message for a bad value, the designer's for a refused connection)
// and leaves the form as it was. Undo and redo restore the form from its
// text, so the components are new objects afterwards: views hold names, not
// pointers, and rebuild on Changed.
//
// Thread: main (the GUI thread), as the component tree.
#pragma once

#include <QObject>
#include <QPointF>
#include <QUndoStack>

#include <map>
#include <string>
#include <vector>

#include <optional>

#include "DesignerCore.h"
#include "rtl/Classes.h"

namespace QDesigner {

using Designer::TConnection;
using Designer::TPinView;

// "Comp.Pin".
inline std::string PinText(const TPinView& P) {
  return P.Component + "." + P.Pin;
}

class TFormDocument : public QObject {
  Q_OBJECT
 public:
  // What undo restores: the form text and the canvas positions.
  struct TState {
    std::string Text;
    std::map<std::string, QPointF> Positions;
  };

  explicit TFormDocument(QObject* Parent = nullptr);
  ~TFormDocument() override;

  TComponent* Root() const noexcept { return FForm ? FForm->Root() : nullptr; }
  // The designer core's form, which every edit goes through.
  Designer::TFormDocument& Form() { return *FForm; }
  // The form's text, byte for byte what the command line's form-show prints.
  std::string Text() const;
  const QString& FileName() const noexcept { return FFileName; }
  bool Modified() const { return !FUndo.isClean(); }
  QUndoStack* UndoStack() noexcept { return &FUndo; }

  // A new, empty form of the root class (TDesignForm unless SetRootClass
  // chose another); the undo history starts afresh.
  void New();
  // The root class New uses: a TForm class, the designer's own or one an
  // application declares (Designer::DeclareRootClass). Null: TDesignForm.
  void SetRootClass(TComponentClass RootClass) noexcept { FRootClass = RootClass; }
  // Frees the form and the history without telling the views: for the
  // owner's teardown, before the packages whose classes the form uses unload.
  void Reset();
  // Reads a form file; on failure raises the reader's error and keeps the form.
  void Open(const QString& FileName);
  // Writes the form to FileName (which becomes the document's file).
  void Save(const QString& FileName);

  // --- Edits. Each raises with the reason and changes nothing on failure.

  // Adds a component of a registered class at Pos; returns its name (the
  // class name without its T, numbered: VNGenericReal1).
  std::string Add(const std::string& ClassName, QPointF Pos);
  void Rename(const std::string& OldName, const std::string& NewName);
  void Remove(const std::string& Name);
  void Move(const std::string& Name, QPointF Pos);
  // Sets a property from its form text ("440", "stMainThread", "'a.wav'").
  void SetProperty(const std::string& Component, const std::string& Property,
                   const std::string& ValueText);
  // Connects a source pin to a sink pin; refuses a sink that already has a
  // source, two pins of one kind, and a connection that would close a loop.
  void Connect(const TPinView& From, const TPinView& To);
  void Disconnect(const TPinView& To);
  // Feeds To from From instead of its present source: one step.
  void Reconnect(const TPinView& From, const TPinView& To);

  // --- Queries.

  // The form's components in ownership order (the root not included).
  std::vector<TComponent*> Components() const;
  // The component (or the root) named Name, or null.
  TComponent* Find(const std::string& Name) const;
  QPointF Position(const std::string& Name) const;
  std::vector<TPinView> Pins(const std::string& Component) const;
  // The pins the canvas draws: all but those the class does not use
  // (Designer::PinUnused), unless something is connected to one.
  std::vector<TPinView> DrawnPins(const std::string& Component) const;
  // The root's methods an event property of Component may name.
  std::vector<std::string> MethodsFor(const std::string& Component,
                                      const std::string& Property) const;
  std::vector<TConnection> Connections() const;

  // Replaces the whole state; what undo and redo call.
  void Restore(const TState& State);
  TState State() const;

 Q_SIGNALS:
  // The tree or the positions changed: views rebuild.
  void Changed();
  // A component was renamed (after Changed): selections follow it.
  void Renamed(const QString& OldName, const QString& NewName);
  // The file name or the modified flag changed.
  void TitleChanged();

 private:
  template <class F>
  void Edit(const QString& Label, F&& Change);
  void SetForm(Designer::TFormDocument Form, std::map<std::string, QPointF> Positions);
  // Places the components that have no position, then stores every
  // position in its component (DesignPos), so the form text carries them.
  void LayOut();
  void StorePositions();

  std::optional<Designer::TFormDocument> FForm;
  std::map<std::string, QPointF> FPositions;
  QString FFileName;
  QUndoStack FUndo;
  TComponentClass FRootClass = nullptr;
};

}  // namespace QDesigner
