#include "DesignerWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <iostream>
#include <utility>

#include "rtl/Packages.h"

namespace QDesigner {

namespace {

// A menu entry with a shortcut (Qt 5 takes the shortcut last).
template <class O, class F>
QAction* Act(QMenu* Menu, const QString& Text, const QKeySequence& Key, const O* Context, F Slot) {
  QAction* A = Menu->addAction(Text, Context, Slot);
  A->setShortcut(Key);
  return A;
}

}  // namespace

namespace {

std::vector<std::unique_ptr<Designer::TPackageSession>> FirstSession() {
  std::vector<std::unique_ptr<Designer::TPackageSession>> V;
  V.push_back(std::make_unique<Designer::TPackageSession>(std::vector<std::string>{}));
  return V;
}

}  // namespace

TDesignerWindow::TDesignerWindow(QWidget* Parent) : QMainWindow(Parent), FSessions(FirstSession()) {
  setObjectName("DesignerWindow");
  FPalette = new TPaletteView(this);
  FCanvas = new TFormCanvas(&FDoc, this);
  auto* Centre = new QWidget(this);
  auto* Layout = new QVBoxLayout(Centre);
  Layout->setContentsMargins(2, 2, 2, 2);
  Layout->addWidget(FPalette);
  Layout->addWidget(FCanvas, 1);
  setCentralWidget(Centre);

  FInspector = new TObjectInspector(&FDoc, this);
  auto* InspectorDock = new QDockWidget("Object Inspector", this);
  InspectorDock->setObjectName("InspectorDock");
  InspectorDock->setWidget(FInspector);
  InspectorDock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  addDockWidget(Qt::RightDockWidgetArea, InspectorDock);

  FRun = new TRunPanel(&FDoc, this);
  auto* RunDock = new QDockWidget("Run", this);
  RunDock->setObjectName("RunDock");
  RunDock->setWidget(FRun);
  RunDock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  addDockWidget(Qt::BottomDockWidgetArea, RunDock);

  connect(FPalette, &TPaletteView::ClassActivated, this, [this](const QString& Class) {
    try {
      const QPointF At = FCanvas->mapToScene(QPoint(40, 40)) +
                         QPointF(20.0 * FDoc.Components().size(), 20.0 * FDoc.Components().size());
      FCanvas->Select(FDoc.Add(Class.toStdString(), At));
    } catch (const std::exception& E) {
      ShowError("Cannot add " + Class, QString::fromUtf8(E.what()));
    }
  });
  connect(FCanvas, &TFormCanvas::SelectionChanged, this, [this](const QString& Name) {
    FInspector->Show(Name.isEmpty() ? FDoc.Root()->Name() : Name.toStdString());
  });
  connect(FCanvas, &TFormCanvas::Refused, this, &TDesignerWindow::ShowError);
  connect(FInspector, &TObjectInspector::Refused, this, &TDesignerWindow::ShowError);
  connect(&FLoop, &TMainLoopBridge::Failed, this,
          [this](const QString& Message) { FRun->Log("Posted work raised: " + Message); });
  connect(&FDoc, &TFormDocument::TitleChanged, this, &TDesignerWindow::UpdateTitle);
  connect(&FDoc, &TFormDocument::Changed, this, [this] {
    if (FInspector->Shown().empty() ||
        (FDoc.Find(FInspector->Shown()) == nullptr && FInspector->Shown() != FDoc.Root()->Name()))
      FInspector->Show(FCanvas->Selected().empty() ? FDoc.Root()->Name() : FCanvas->Selected());
  });
  FInspector->setMinimumWidth(300);
  resizeDocks({InspectorDock}, {340}, Qt::Horizontal);
  resizeDocks({RunDock}, {250}, Qt::Vertical);
  BuildMenus();
  FPackages = new QLabel(this);
  FPackages->setObjectName("PackagesLabel");
  statusBar()->addPermanentWidget(FPackages);
  UpdatePackages();
  FInspector->Show(FDoc.Root()->Name());
  UpdateTitle();
  resize(1280, 800);
}

TDesignerWindow::~TDesignerWindow() {
  // The form's components belong to the packages' classes: they go first.
  // The views go before it: an editor losing its focus as it goes still
  // reports its value.
  disconnect(&FLoop, nullptr, this, nullptr);
  delete std::exchange(FRun, nullptr);
  disconnect(FCanvas, nullptr, this, nullptr);
  delete std::exchange(FCanvas, nullptr);
  delete std::exchange(FInspector, nullptr);
  FDoc.Reset();
  while (!FSessions.empty()) FSessions.pop_back();
}

void TDesignerWindow::BuildMenus() {
  QMenu* File = menuBar()->addMenu("&File");
  Act(File, "&New", QKeySequence::New, this, [this] {
    if (ConfirmDiscard()) FDoc.New();
  });
  Act(File, "&Open...", QKeySequence::Open, this, [this] {
    if (!ConfirmDiscard()) return;
    const QString F = QFileDialog::getOpenFileName(this, "Open form", QString(),
                                                   "Forms (*.form *.dfm);;All files (*)");
    if (!F.isEmpty()) OpenForm(F);
  });
  Act(File, "&Save", QKeySequence::Save, this, [this] {
    if (FDoc.FileName().isEmpty())
      SaveAs();
    else
      SaveForm(FDoc.FileName());
  });
  Act(File, "Save &As...", QKeySequence::SaveAs, this, [this] { SaveAs(); });
  File->addSeparator();
  Act(File, "&Quit", QKeySequence::Quit, this, &QWidget::close);

  QMenu* Edit = menuBar()->addMenu("&Edit");
  QAction* Undo = FDoc.UndoStack()->createUndoAction(this, "&Undo");
  Undo->setShortcut(QKeySequence::Undo);
  QAction* Redo = FDoc.UndoStack()->createRedoAction(this, "&Redo");
  Redo->setShortcut(QKeySequence::Redo);
  Edit->addAction(Undo);
  Edit->addAction(Redo);
  Edit->addSeparator();
  Act(Edit, "Re&name...", QKeySequence(Qt::Key_F2), this, [this] {
    const std::string Old = FCanvas->Selected();
    if (Old.empty()) return;
    bool Ok = false;
    const QString New =
        QInputDialog::getText(this, "Rename", "New name of " + QString::fromStdString(Old) + ":",
                              QLineEdit::Normal, QString::fromStdString(Old), &Ok);
    if (!Ok) return;
    try {
      FDoc.Rename(Old, New.toStdString());
      FCanvas->Select(New.toStdString());
    } catch (const std::exception& E) {
      ShowError("Cannot rename " + QString::fromStdString(Old), QString::fromUtf8(E.what()));
    }
  });
  Act(Edit, "&Delete", QKeySequence::Delete, this, [this] { FCanvas->DeleteSelection(); });

  QMenu* Packages = menuBar()->addMenu("&Packages");
  Packages->addAction("&Load Package...", this, [this] {
    const QString F = QFileDialog::getOpenFileName(this, "Load package", QString(),
                                                   "Packages (*.so);;All files (*)");
    if (!F.isEmpty()) LoadPackage(F);
  });

  QMenu* Run = menuBar()->addMenu("&Run");
  QAction* Start = Act(Run, "&Start", QKeySequence(Qt::Key_F9), FRun, &TRunPanel::StartRun);
  QAction* Stop = Act(Run, "S&top", QKeySequence("Shift+F9"), FRun, &TRunPanel::StopRun);

  QToolBar* Bar = addToolBar("Main");
  Bar->setObjectName("MainToolBar");
  Bar->setMovable(false);
  Bar->addAction(Undo);
  Bar->addAction(Redo);
  Bar->addSeparator();
  Bar->addAction(Start);
  Bar->addAction(Stop);
}

bool TDesignerWindow::LoadPackage(const QString& PathOrName) {
  try {
    FSessions.push_back(std::make_unique<Designer::TPackageSession>(
        std::vector<std::string>{PathOrName.toStdString()}));
  } catch (const std::exception& E) {
    ShowError("Cannot load package " + PathOrName, QString::fromUtf8(E.what()));
    return false;
  }
  FPalette->Rebuild();
  UpdatePackages();
  statusBar()->showMessage("Loaded " + PathOrName, 4000);
  return true;
}

bool TDesignerWindow::OpenForm(const QString& FileName) {
  try {
    FDoc.Open(FileName);
  } catch (const std::exception& E) {
    ShowError("Cannot open " + FileName, QString::fromUtf8(E.what()));
    return false;
  }
  FInspector->Show(FDoc.Root()->Name());
  return true;
}

bool TDesignerWindow::SaveForm(const QString& FileName) {
  try {
    FDoc.Save(FileName);
  } catch (const std::exception& E) {
    ShowError("Cannot save " + FileName, QString::fromUtf8(E.what()));
    return false;
  }
  statusBar()->showMessage("Saved " + FileName, 4000);
  return true;
}

bool TDesignerWindow::SaveAs() {
  const QString F = QFileDialog::getSaveFileName(this, "Save form as", FDoc.FileName(),
                                                 "Forms (*.form);;All files (*)");
  return !F.isEmpty() && SaveForm(F);
}

bool TDesignerWindow::ConfirmDiscard() {
  if (!FDoc.Modified()) return true;
  const auto Answer =
      QMessageBox::question(this, "Unsaved changes", "The form has unsaved changes. Save them?",
                            QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
  if (Answer == QMessageBox::Cancel) return false;
  if (Answer == QMessageBox::Save)
    return FDoc.FileName().isEmpty() ? SaveAs() : SaveForm(FDoc.FileName());
  return true;
}

void TDesignerWindow::closeEvent(QCloseEvent* Event) {
  if (ConfirmDiscard())
    Event->accept();
  else
    Event->ignore();
}

void TDesignerWindow::ShowError(const QString& Title, const QString& Text) {
  FLastError = Title + ": " + Text;
  if (FRun == nullptr) return;  // going
  FRun->Log(FLastError);
  // Not modal in the sense of a nested loop: the stream's main-thread work
  // keeps running while the message is up.
  auto* Box = new QMessageBox(QMessageBox::Warning, Title, Text, QMessageBox::Ok, this);
  Box->setObjectName("ErrorDialog");
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->open();
}

void TDesignerWindow::UpdatePackages() {
  // Every package loaded, those a package required included, in load order.
  QStringList Names;
  for (const System::TPackage* P : System::LoadedPackages())
    if (P->IsPackage()) Names << QString::fromStdString(P->Name());
  FPackages->setText(Names.isEmpty() ? QString("No packages loaded")
                                     : "Packages: " + Names.join(", "));
}

QString TDesignerWindow::PackagesText() const { return FPackages->text(); }

void TDesignerWindow::UpdateTitle() {
  const QString Name =
      FDoc.FileName().isEmpty() ? QString("untitled") : QFileInfo(FDoc.FileName()).fileName();
  setWindowTitle(QString("%1[*] - vcldesigner-qt").arg(Name));
  setWindowModified(FDoc.Modified());
}

}  // namespace QDesigner
