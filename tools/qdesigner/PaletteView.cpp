#include "PaletteView.h"

#include <QPainter>

#include <algorithm>
#include "BitmapView.h"

#include "DesignPackages.h"
#include "rtl/Packages.h"
#include "vcl/Palette.h"

namespace QDesigner {

QImage FallbackImage(TComponentClass Class) {
  // The class name without its T and its two-letter family prefix: "Sin" for TVNSineGenerator.
  QString Name = QString::fromUtf8(Class->ClassName());
  if (Name.size() > 3 && Name[0] == 'T' && Name[1].isUpper() && Name[2].isUpper())
    Name = Name.mid(3);
  else if (Name.size() > 1 && Name[0] == 'T')
    Name = Name.mid(1);
  QImage Img(24, 24, QImage::Format_ARGB32);
  Img.fill(Qt::transparent);
  QPainter P(&Img);
  P.setRenderHint(QPainter::Antialiasing);
  P.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
  P.setBrush(QColor(0xe8, 0xe4, 0xd0));
  P.drawRoundedRect(QRectF(1.5, 3.5, 21, 17), 3, 3);
  QFont F = P.font();
  F.setPixelSize(9);
  F.setBold(true);
  P.setFont(F);
  P.setPen(QColor(0x20, 0x20, 0x60));
  P.drawText(QRectF(1, 3, 22, 18), Qt::AlignCenter, Name.left(3));
  return Img;
}

QImage PaletteImage(TComponentClass Class) {
  BitmapView::TImage Img;
  try {
    Img = BitmapView::ParseDib(Designer::PaletteBitmapOrDrawn(Class), Class->ClassName());
  } catch (const std::exception&) {
    return {};
  }
  Img = BitmapView::WithLowerLeftTransparent(std::move(Img));
  QImage Out(Img.Width, Img.Height, QImage::Format_ARGB32);
  for (int Y = 0; Y < Img.Height; ++Y)
    for (int X = 0; X < Img.Width; ++X) {
      const BitmapView::TRgba P = Img.At(X, Y);
      Out.setPixel(X, Y, qRgba(P.R, P.G, P.B, P.A));
    }
  return Out;
}

TPalettePage::TPalettePage(const std::string& Page, QWidget* Parent) : QListWidget(Parent) {
  setObjectName(QString::fromStdString(Page));
  setViewMode(QListView::IconMode);
  setIconSize(QSize(24, 24));
  setMovement(QListView::Static);
  setFlow(QListView::LeftToRight);
  setWrapping(false);
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragOnly);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setTextElideMode(Qt::ElideNone);
  // Each class's name under its bitmap, in full: the grid is as wide as the longest name.
  const QFontMetrics Metrics(font());
  int Widest = 34;
  for (TComponentClass C : Palette::PageClasses(Page)) {
    const QString Name = QString::fromUtf8(C->ClassName());
    const QImage Img = PaletteImage(C);
    auto* Item = new QListWidgetItem(this);
    Item->setData(Qt::UserRole, Name);
    Item->setText(Name);
    Item->setToolTip(Name);
    Item->setIcon(QIcon(QPixmap::fromImage(Img.isNull() ? FallbackImage(C) : Img)));
    Widest = std::max(Widest, Metrics.horizontalAdvance(Name) + 16);
  }
  setGridSize(QSize(Widest, 30 + Metrics.height() + 6));
  setFixedHeight(gridSize().height() + 8);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem* Item) {
    Q_EMIT ClassActivated(Item->data(Qt::UserRole).toString());
  });
}

QMimeData* TPalettePage::mimeData(const QList<QListWidgetItem*> Items) const {
  if (Items.isEmpty()) return nullptr;
  auto* Data = new QMimeData;
  Data->setData(ClassMimeType, Items.front()->data(Qt::UserRole).toString().toUtf8());
  return Data;
}

TPaletteView::TPaletteView(QWidget* Parent) : QTabWidget(Parent) {
  setObjectName("Palette");
  setDocumentMode(true);
  Rebuild();
}

void TPaletteView::Rebuild() {
  const QString Current = count() > 0 ? tabText(currentIndex()) : QString();
  QStringList Before;
  for (int I = 0; I < count(); ++I) Before << tabText(I);
  QWidget* Fresh = nullptr;
  while (count() > 0) {
    QWidget* W = widget(0);
    removeTab(0);
    delete W;
  }
  // The loaded packages' pages first, then the framework's own.
  std::vector<std::string> Pages = Palette::Pages();
  const auto FromPackage = [](const std::string& Page) {
    for (TComponentClass C : Palette::PageClasses(Page))
      for (System::TPackage* P : System::LoadedPackages())
        if (P->IsPackage() && P->Instance() == C->Module()) return true;
    return false;
  };
  std::stable_partition(Pages.begin(), Pages.end(), FromPackage);
  for (const std::string& Name : Pages) {
    auto* P = new TPalettePage(Name, this);
    connect(P, &TPalettePage::ClassActivated, this, &TPaletteView::ClassActivated);
    addTab(P, QString::fromStdString(Name));
    if (QString::fromStdString(Name) == Current) setCurrentWidget(P);
    if (!Before.contains(QString::fromStdString(Name)) && Fresh == nullptr) Fresh = P;
  }
  // A package just loaded: show its first page.
  if (Fresh != nullptr && !Before.isEmpty()) setCurrentWidget(Fresh);
  int Tallest = 46;
  for (int I = 0; I < count(); ++I) Tallest = std::max(Tallest, widget(I)->height());
  setMaximumHeight(tabBar()->sizeHint().height() + Tallest + 6);
}

TPalettePage* TPaletteView::Page(const QString& Name) const {
  for (int I = 0; I < count(); ++I)
    if (tabText(I) == Name) return static_cast<TPalettePage*>(widget(I));
  return nullptr;
}

}  // namespace QDesigner
