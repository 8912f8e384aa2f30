// The component palette: one tab per palette page, the loaded packages' pages
// first (in page order), then the framework's, each class as its 24x24 bitmap with the class name
// under it (and as tooltip). A class is dragged onto the form canvas (MIME type ClassMimeType, the class name as
// data) or double-clicked to add it. Thread: main.
#pragma once

#include <QImage>
#include <QListWidget>
#include <QMimeData>
#include <QTabWidget>

#include "rtl/Classes.h"

namespace QDesigner {

inline constexpr const char* ClassMimeType = "application/x-vcldesigner-class";

// A class's palette bitmap with its transparent colour (the colour of the
// lower left pixel) made transparent; a null image when the class has none.
QImage PaletteImage(TComponentClass Class);

// A stand-in for a class whose package carries no bitmap for it: its name's
// first letters in a box.
QImage FallbackImage(TComponentClass Class);

// One palette page.
class TPalettePage : public QListWidget {
  Q_OBJECT
 public:
  TPalettePage(const std::string& Page, QWidget* Parent);
  // What a drag of the class in Item carries.
  QMimeData* mimeData(const QList<QListWidgetItem*> Items) const override;

 Q_SIGNALS:
  void ClassActivated(const QString& ClassName);
};

class TPaletteView : public QTabWidget {
  Q_OBJECT
 public:
  explicit TPaletteView(QWidget* Parent = nullptr);
  // Reads the palette again (after a package was loaded or unloaded).
  void Rebuild();
  // The page's tab, or null.
  TPalettePage* Page(const QString& Name) const;

 Q_SIGNALS:
  void ClassActivated(const QString& ClassName);
};

}  // namespace QDesigner
