// The designer's main window: the palette above the form canvas, the object
// inspector on the right, the run panel (scope and status) below, and the
// File, Edit, Packages and Run menus. Packages are installed through the
// designer core, as the command line installs them; a form is saved in the
// text form format, byte for byte what `vcldesigner form-show` prints.
// Thread: main (the GUI thread, which is also the platform's main thread).
#pragma once

#include <QLabel>
#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

#include "DesignerCore.h"

#include "FormCanvas.h"
#include "FormDocument.h"
#include "FormRun.h"
#include "ObjectInspector.h"
#include "PaletteView.h"
#include "RunPanel.h"

namespace QDesigner {

class TDesignerWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit TDesignerWindow(QWidget* Parent = nullptr);
  // Frees the form, then uninstalls the packages, last installed first.
  ~TDesignerWindow() override;

  // Installs a package (a path, or a name looked up in the package path) with
  // its requirements; on failure shows the loader's message in a dialog and
  // returns false.
  bool LoadPackage(const QString& PathOrName);
  // Opens a form file; on failure shows the reader's message and returns false.
  bool OpenForm(const QString& FileName);
  bool SaveForm(const QString& FileName);

  TFormDocument* Document() noexcept { return &FDoc; }
  TPaletteView* PaletteView() const noexcept { return FPalette; }
  TFormCanvas* Canvas() const noexcept { return FCanvas; }
  TObjectInspector* Inspector() const noexcept { return FInspector; }
  TRunPanel* RunPanel() const noexcept { return FRun; }
  TMainLoopBridge* MainLoop() noexcept { return &FLoop; }
  // The status bar's permanent note of the loaded packages.
  QString PackagesText() const;
  // The last message shown in an error dialog (title and text).
  const QString& LastError() const noexcept { return FLastError; }

 public Q_SLOTS:
  void ShowError(const QString& Title, const QString& Text);

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void BuildMenus();
  void UpdateTitle();
  bool SaveAs();
  bool ConfirmDiscard();
  void UpdatePackages();

  // One session per package loaded, the first with none: it puts the
  // framework's components and the designer's roots where forms find them.
  // Declared before the form, whose components use their classes.
  std::vector<std::unique_ptr<Designer::TPackageSession>> FSessions;
  TFormDocument FDoc;
  TMainLoopBridge FLoop;
  TPaletteView* FPalette;
  TFormCanvas* FCanvas;
  TObjectInspector* FInspector;
  TRunPanel* FRun;
  QLabel* FPackages;
  QString FLastError;
};

}  // namespace QDesigner
