// The form canvas: each component of the form as a box with its palette
// bitmap, name and class, its input pins on the left edge and its output pins
// on the right; each connection as a line from an output pin to an input pin.
// Components are dropped from the palette, moved and selected with the mouse;
// a connection is made by dragging from an output pin to an input pin (or the
// other way round). What the document refuses is reported through Refused.
// Thread: main.
#pragma once

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPointer>

#include <string>

#include "FormDocument.h"

class QGraphicsPathItem;

namespace QDesigner {

class TComponentItem;
class TPinItem;

class TFormCanvas : public QGraphicsView {
  Q_OBJECT
 public:
  explicit TFormCanvas(TFormDocument* Doc, QWidget* Parent = nullptr);
  // The scene's items go while the canvas is whole: their removal changes the selection.
  ~TFormCanvas() override;

  // The selected component's name, or empty.
  std::string Selected() const;
  void Select(const std::string& Name);
  // Where a pin's connection point stands, in viewport coordinates (for tests
  // and for whoever drives the canvas by its pins).
  QPoint PinPoint(const TPinView& Pin) const;
  // Where a component's box is, in viewport coordinates.
  QRect ComponentRect(const std::string& Name) const;
  // Removes the selected boxes and wires (one undo step each).
  void DeleteSelection();
  // The number of connection lines drawn.
  int ConnectionLines() const;

 Q_SIGNALS:
  void SelectionChanged(const QString& Name);
  void Refused(const QString& What, const QString& Reason);

 protected:
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dragMoveEvent(QDragMoveEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  void Rebuild();
  TPinItem* PinAt(const QPoint& ViewPos) const;
  TComponentItem* Item(const std::string& Name) const;

  TFormDocument* FDoc;
  QGraphicsScene FScene;
  TPinItem* FDragFrom = nullptr;
  QGraphicsPathItem* FRubber = nullptr;
  bool FRebuilding = false;
  // The selection by name, kept across rebuilds.
  std::string FLastSelected;
};

}  // namespace QDesigner
