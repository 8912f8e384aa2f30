// The form canvas: each component of the form as a box with its palette
// bitmap, name, class and what identifies it (a file name, a handler), its
// input pins on the left edge and its output pins
// on the right; each connection as a line from an output pin to an input pin.
// Components are dropped from the palette, moved and selected with the mouse;
// a connection is made by dragging from an output pin to an input pin (or the
// other way round). What the document refuses is reported through Refused.
// Thread: main.
#pragma once

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainterPath>
#include <QPointer>

#include <string>
#include <utility>
#include <vector>

#include "FormDocument.h"

class QGraphicsPathItem;

namespace QDesigner {

// A component's box as the canvas draws it, relative to its top left corner:
// what layout and drawing share. Thread: main.
struct TBoxGeometry {
  QSizeF Size;
  QString Name, Class;
  // What identifies the component beyond its class: the file a reader or
  // writer names, the handler of a generic component; empty if nothing.
  QString Detail;
  qreal PinTop = 0;  // where the first pin row starts
  // The pins drawn (TFormDocument::DrawnPins) and where each sits.
  std::vector<std::pair<TPinView, QPointF>> Pins;
};
TBoxGeometry BoxGeometry(const TFormDocument& Doc, const std::string& Name);
// The curve of a wire from an output pin at A to an input pin at B.
QPainterPath WirePath(QPointF A, QPointF B);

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
