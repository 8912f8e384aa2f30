#include "FormCanvas.h"

#include <QDragEnterEvent>
#include <QFontMetricsF>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QMimeData>
#include <QMouseEvent>

#include <algorithm>

#include "PaletteView.h"

namespace QDesigner {

namespace {

constexpr qreal BoxWidth = 170, HeaderHeight = 40, DetailHeight = 15, PinPitch = 26,
                PinRadius = 5;

QPainterPath Wire(QPointF A, QPointF B) {
  QPainterPath P(A);
  const qreal Dx = std::max<qreal>(40, std::abs(B.x() - A.x()) / 2);
  P.cubicTo(A + QPointF(Dx, 0), B - QPointF(Dx, 0), B);
  return P;
}

// The ring around a pin says what it carries, as its label does.
QColor KindColour(const std::string& Kind) {
  if (Kind == "real") return QColor(0x20, 0x90, 0x40);
  if (Kind == "block") return QColor(0x80, 0x40, 0xa0);
  if (Kind == "audio") return QColor(0xc0, 0x20, 0x60);
  return QColor(0x80, 0x80, 0x80);  // any
}

QFont PinFont(qreal Scale) {
  QFont Small;
  Small.setPointSizeF(Small.pointSizeF() * Scale);
  return Small;
}

}  // namespace

// A connection line; clicked on anywhere within a few pixels of its curve.
class TWireItem : public QGraphicsPathItem {
 public:
  using QGraphicsPathItem::QGraphicsPathItem;
  QPainterPath shape() const override {
    QPainterPathStroker S;
    S.setWidth(8);
    return S.createStroke(path());
  }
};

class TPinItem : public QGraphicsEllipseItem {
 public:
  TPinItem(const TPinView& Pin, QGraphicsItem* Parent)
      : QGraphicsEllipseItem(-PinRadius, -PinRadius, 2 * PinRadius, 2 * PinRadius, Parent),
        Ref(Pin) {
    setBrush(Pin.Source ? QColor(0xd0, 0x60, 0x20) : QColor(0x20, 0x70, 0xc0));
    setPen(QPen(KindColour(Pin.DataKind), 2));
    setToolTip(QString::fromStdString(PinText(Pin) + (Pin.Source ? " (output, carries " : " (input, carries ") +
                                      Pin.DataKind + ")"));
    setCursor(Qt::CrossCursor);
  }
  TPinView Ref;
};

class TComponentItem : public QGraphicsRectItem {
 public:
  TComponentItem(TComponent* C, const TBoxGeometry& G) : Name(C->Name()) {
    setRect(0, 0, G.Size.width(), G.Size.height());
    setBrush(QColor(0xf4, 0xf4, 0xee));
    setPen(QPen(QColor(0x50, 0x50, 0x50), 1));
    setFlags(ItemIsMovable | ItemIsSelectable);
    const QImage Img = PaletteImage(C->ClassType());
    (new QGraphicsPixmapItem(QPixmap::fromImage(Img.isNull() ? FallbackImage(C->ClassType()) : Img),
                             this))
        ->setPos(6, 8);
    QFont Bold;
    Bold.setBold(true);
    auto* Title = new QGraphicsSimpleTextItem(G.Name, this);
    Title->setFont(Bold);
    Title->setPos(36, 4);
    (new QGraphicsSimpleTextItem(G.Class, this))->setPos(36, 21);
    if (!G.Detail.isEmpty()) {
      auto* Detail = new QGraphicsSimpleTextItem(G.Detail, this);
      Detail->setFont(PinFont(0.9));
      Detail->setBrush(QColor(0x30, 0x50, 0x80));
      Detail->setPos(36, 37);
      Detail->setData(0, QStringLiteral("detail"));
    }
    const qreal Width = G.Size.width();
    for (const auto& [P, At] : G.Pins) {
      auto* Pin = new TPinItem(P, this);
      Pin->setPos(At);
      const qreal Y = At.y();
      // The pin's name, and below it, in its ring's colour, what it carries.
      auto* Label = new QGraphicsSimpleTextItem(QString::fromStdString(P.Pin), this);
      Label->setFont(PinFont(0.85));
      const qreal W = Label->boundingRect().width();
      Label->setPos(P.Source ? Width - W - 9 : 9, Y - Label->boundingRect().height() + 2);
      auto* Kind = new QGraphicsSimpleTextItem(QString::fromStdString(P.DataKind), this);
      Kind->setFont(PinFont(0.7));
      Kind->setBrush(KindColour(P.DataKind));
      const qreal KW = Kind->boundingRect().width();
      Kind->setPos(P.Source ? Width - KW - 9 : 9, Y + 1);
      PinItems.push_back(Pin);
    }
    setToolTip(G.Name + ": " + G.Class + (G.Detail.isEmpty() ? QString() : " (" + G.Detail + ")"));
  }
  std::string Name;
  std::vector<TPinItem*> PinItems;
};

QPainterPath WirePath(QPointF A, QPointF B) { return Wire(A, B); }

TBoxGeometry BoxGeometry(const TFormDocument& Doc, const std::string& Name) {
  TBoxGeometry G;
  TComponent* C = Doc.Find(Name);
  if (C == nullptr) return G;
  G.Name = QString::fromStdString(Name);
  G.Class = QString::fromUtf8(C->ClassType()->ClassName());
  for (const Designer::TPropertyView& V : Designer::Properties(Doc.Root(), C)) {
    if (V.Name == "FileName" && V.Kind == TTypeKind::tkString && V.Value.size() > 2) {
      // The file's own name: its folder would make every box wide.
      const std::string File = std::get<std::string>(GetPropValue(C, *C->ClassType()->FindProperty("FileName")));
      G.Detail = QString::fromStdString(File).section('/', -1);
      if (G.Detail.isEmpty()) G.Detail = QString::fromStdString(File);
    } else if (V.Name == "OnProcessData" && !V.Value.empty()) {
      G.Detail = "handler " + QString::fromStdString(V.Value);
    }
  }
  QFont Bold;
  Bold.setBold(true);
  const qreal Text = std::max({QFontMetricsF(Bold).horizontalAdvance(G.Name),
                               QFontMetricsF(QFont()).horizontalAdvance(G.Class),
                               QFontMetricsF(PinFont(0.9)).horizontalAdvance(G.Detail)});
  const qreal Width = std::max(BoxWidth, Text + 46);
  G.PinTop = HeaderHeight + (G.Detail.isEmpty() ? 0 : DetailHeight);
  int In = 0, Out = 0;
  for (const TPinView& P : Doc.DrawnPins(Name)) {
    const int Row = P.Source ? Out++ : In++;
    G.Pins.emplace_back(P, QPointF(P.Source ? Width : 0, G.PinTop + PinPitch * Row + PinPitch / 2));
  }
  G.Size = QSizeF(Width, G.PinTop + PinPitch * std::max(1, std::max(In, Out)) + 4);
  return G;
}

TFormCanvas::TFormCanvas(TFormDocument* Doc, QWidget* Parent) : QGraphicsView(Parent), FDoc(Doc) {
  setObjectName("FormCanvas");
  setScene(&FScene);
  setAcceptDrops(true);
  setRenderHint(QPainter::Antialiasing);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setBackgroundBrush(QColor(0xfc, 0xfc, 0xfc));
  FScene.setSceneRect(0, 0, 1200, 800);
  connect(FDoc, &TFormDocument::Changed, this, &TFormCanvas::Rebuild);
  connect(FDoc, &TFormDocument::Renamed, this, [this](const QString& Old, const QString& New) {
    if (FLastSelected == Old.toStdString()) Select(New.toStdString());
  });
  connect(&FScene, &QGraphicsScene::selectionChanged, this, [this] {
    if (FRebuilding) return;
    FLastSelected = Selected();
    Q_EMIT SelectionChanged(QString::fromStdString(FLastSelected));
  });
  Rebuild();
}

TFormCanvas::~TFormCanvas() {
  disconnect(&FScene, nullptr, this, nullptr);
  FScene.clear();
}

void TFormCanvas::Rebuild() {
  const std::string Keep = FLastSelected;
  FRebuilding = true;
  FDragFrom = nullptr;
  FRubber = nullptr;
  FScene.clear();
  QRectF Bounds(0, 0, 1200, 800);
  for (TComponent* C : FDoc->Components()) {
    auto* Item = new TComponentItem(C, BoxGeometry(*FDoc, C->Name()));
    Item->setPos(FDoc->Position(C->Name()));
    FScene.addItem(Item);
    Bounds = Bounds.united(Item->sceneBoundingRect().adjusted(0, 0, 60, 60));
  }
  for (const TConnection& C : FDoc->Connections()) {
    QPointF A, B;
    for (QGraphicsItem* I : FScene.items())
      if (auto* P = dynamic_cast<TPinItem*>(I)) {
        if (P->Ref.Component == C.SourceComponent && P->Ref.Pin == C.SourcePin) A = P->scenePos();
        if (P->Ref.Component == C.SinkComponent && P->Ref.Pin == C.SinkPin) B = P->scenePos();
      }
    auto* Line = new TWireItem(Wire(A, B));
    Line->setPen(QPen(QColor(0x30, 0x30, 0x30), 2));
    FScene.addItem(Line);
    Line->setZValue(-1);
    Line->setData(0, QString::fromStdString(C.SinkComponent + "." + C.SinkPin));
    Line->setToolTip(QString::fromStdString(C.SourceComponent + "." + C.SourcePin + " -> " +
                                            C.SinkComponent + "." + C.SinkPin));
    Line->setFlag(QGraphicsItem::ItemIsSelectable);
  }
  FScene.setSceneRect(Bounds);
  FRebuilding = false;
  Select(Keep);
}

std::string TFormCanvas::Selected() const {
  for (QGraphicsItem* I : FScene.selectedItems())
    if (auto* C = dynamic_cast<TComponentItem*>(I)) return C->Name;
  return {};
}

void TFormCanvas::Select(const std::string& Name) {
  const std::string Before = Selected();
  FRebuilding = true;
  FScene.clearSelection();
  if (TComponentItem* I = Item(Name)) I->setSelected(true);
  FRebuilding = false;
  const std::string Now = Selected();
  if (FDoc->Find(Name) != nullptr || Name.empty()) FLastSelected = Now;
  if (Now != Before || Name.empty()) Q_EMIT SelectionChanged(QString::fromStdString(Now));
}

TComponentItem* TFormCanvas::Item(const std::string& Name) const {
  for (QGraphicsItem* I : FScene.items())
    if (auto* C = dynamic_cast<TComponentItem*>(I); C != nullptr && C->Name == Name) return C;
  return nullptr;
}

QPoint TFormCanvas::PinPoint(const TPinView& Pin) const {
  if (TComponentItem* C = Item(Pin.Component))
    for (TPinItem* P : C->PinItems)
      if (P->Ref.Pin == Pin.Pin) return mapFromScene(P->scenePos());
  return {-1, -1};
}

QRect TFormCanvas::ComponentRect(const std::string& Name) const {
  TComponentItem* C = Item(Name);
  return C != nullptr ? mapFromScene(C->sceneBoundingRect()).boundingRect() : QRect();
}

int TFormCanvas::ConnectionLines() const {
  int N = 0;
  for (QGraphicsItem* I : FScene.items())
    if (dynamic_cast<QGraphicsPathItem*>(I) != nullptr && I != FRubber) ++N;
  return N;
}

TPinItem* TFormCanvas::PinAt(const QPoint& ViewPos) const {
  // A pin is small: take the nearest within a few pixels.
  TPinItem* Best = nullptr;
  qreal BestDist = 9;
  for (QGraphicsItem* I : FScene.items())
    if (auto* P = dynamic_cast<TPinItem*>(I)) {
      const qreal D = QLineF(mapFromScene(P->scenePos()), ViewPos).length();
      if (D < BestDist) {
        BestDist = D;
        Best = P;
      }
    }
  return Best;
}

void TFormCanvas::dragEnterEvent(QDragEnterEvent* Event) {
  if (Event->mimeData()->hasFormat(ClassMimeType)) Event->acceptProposedAction();
}

void TFormCanvas::dragMoveEvent(QDragMoveEvent* Event) {
  if (Event->mimeData()->hasFormat(ClassMimeType)) Event->acceptProposedAction();
}

void TFormCanvas::dropEvent(QDropEvent* Event) {
  if (!Event->mimeData()->hasFormat(ClassMimeType)) return;
  const std::string Class = Event->mimeData()->data(ClassMimeType).toStdString();
  Event->acceptProposedAction();
  try {
    const std::string Name = FDoc->Add(Class, mapToScene(Event->pos()));
    Select(Name);
  } catch (const std::exception& E) {
    Q_EMIT Refused(QString::fromStdString("Cannot add " + Class), QString::fromUtf8(E.what()));
  }
}

void TFormCanvas::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton)
    if (TPinItem* P = PinAt(Event->pos())) {
      FDragFrom = P;
      FRubber = FScene.addPath(Wire(P->scenePos(), P->scenePos()),
                               QPen(QColor(0x20, 0x70, 0xc0), 2, Qt::DashLine));
      return;
    }
  QGraphicsView::mousePressEvent(Event);
}

void TFormCanvas::mouseMoveEvent(QMouseEvent* Event) {
  if (FDragFrom != nullptr && FRubber != nullptr) {
    const QPointF A = FDragFrom->scenePos(), B = mapToScene(Event->pos());
    FRubber->setPath(FDragFrom->Ref.Source ? Wire(A, B) : Wire(B, A));
    return;
  }
  QGraphicsView::mouseMoveEvent(Event);
}

void TFormCanvas::mouseReleaseEvent(QMouseEvent* Event) {
  if (FDragFrom != nullptr) {
    const TPinView From = FDragFrom->Ref;
    TPinItem* Target = PinAt(Event->pos());
    delete FRubber;
    FRubber = nullptr;
    FDragFrom = nullptr;
    if (Target == nullptr ||
        (Target->Ref.Component == From.Component && Target->Ref.Pin == From.Pin))
      return;
    const TPinView To = Target->Ref;
    // Dragged from an input pin to an output pin: the same connection.
    const TPinView& Src = From.Source || !To.Source ? From : To;
    const TPinView& Snk = From.Source || !To.Source ? To : From;
    try {
      FDoc->Connect(Src, Snk);
    } catch (const std::exception& E) {
      Q_EMIT Refused("Connection refused", QString::fromUtf8(E.what()));
    }
    return;
  }
  QGraphicsView::mouseReleaseEvent(Event);
  // Moved boxes: one undo step each.
  std::vector<std::pair<std::string, QPointF>> Moved;
  for (QGraphicsItem* I : FScene.items())
    if (auto* C = dynamic_cast<TComponentItem*>(I);
        C != nullptr && C->pos() != FDoc->Position(C->Name))
      Moved.emplace_back(C->Name, C->pos());
  for (const auto& [Name, Pos] : Moved) FDoc->Move(Name, Pos);
}

void TFormCanvas::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Delete || Event->key() == Qt::Key_Backspace) {
    DeleteSelection();
    return;
  }
  QGraphicsView::keyPressEvent(Event);
}

void TFormCanvas::DeleteSelection() {
  std::vector<std::string> Components, Wires;
  for (QGraphicsItem* I : FScene.selectedItems()) {
    if (auto* C = dynamic_cast<TComponentItem*>(I))
      Components.push_back(C->Name);
    else if (I->data(0).isValid())
      Wires.push_back(I->data(0).toString().toStdString());
  }
  for (const std::string& W : Wires) {
    const auto Dot = W.find('.');
    FDoc->Disconnect(TPinView{W.substr(0, Dot), W.substr(Dot + 1), false});
  }
  for (const std::string& C : Components) FDoc->Remove(C);
}

}  // namespace QDesigner
