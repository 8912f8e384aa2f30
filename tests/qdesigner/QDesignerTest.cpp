// The visual designer driven through its widgets, as a person drives it:
// classes dropped from the palette, pins wired with the mouse, properties set
// in the inspector's editors, the form saved and compared with what the
// command line prints for it, and a run whose scope must receive the buffers.
#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QPushButton>
#include <QGraphicsSimpleTextItem>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "DesignerWindow.h"
#include "merovin/MVWaveFile.h"

using namespace QDesigner;

namespace {

QByteArray CommandOutput(const QString& Command, int* Code) {
  QByteArray Out;
  FILE* P = popen((Command + " 2>&1").toLocal8Bit().constData(), "r");
  if (P == nullptr) return Out;
  char Buf[4096];
  std::size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, static_cast<int>(N));
  const int Status = pclose(P);
  *Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Out;
}

// A 16-bit PCM wave file: Frames frames of Channels channels, every channel
// Amplitude * sin(2 pi 440 n / 44100).
void WriteTone(const QString& Name, int Frames, int Channels, double Amplitude) {
  QByteArray D;
  auto U32 = [&D](quint32 V) {
    for (int I = 0; I < 4; ++I) D.append(static_cast<char>(V >> (8 * I)));
  };
  auto U16 = [&D](quint16 V) {
    D.append(static_cast<char>(V));
    D.append(static_cast<char>(V >> 8));
  };
  const quint32 Bytes = static_cast<quint32>(Frames * Channels * 2);
  D.append("RIFF");
  U32(36 + Bytes);
  D.append("WAVEfmt ");
  U32(16);
  U16(1);
  U16(static_cast<quint16>(Channels));
  U32(44100);
  U32(44100u * Channels * 2);
  U16(static_cast<quint16>(Channels * 2));
  U16(16);
  D.append("data");
  U32(Bytes);
  for (int N = 0; N < Frames; ++N)
    for (int C = 0; C < Channels; ++C)
      U16(static_cast<quint16>(static_cast<qint16>(
          std::lround(32767 * Amplitude * std::sin(2 * M_PI * 440 * N / 44100.0)))));
  QFile F(Name);
  if (F.open(QIODevice::WriteOnly)) F.write(D);
}

// The largest sample of a 16-bit wave file written by the framework, as a
// fraction of full scale, and its number of samples.
std::pair<double, int> WavePeak(const QString& Name) {
  QFile F(Name);
  if (!F.open(QIODevice::ReadOnly)) return {-1, 0};
  const QByteArray D = F.readAll();
  const int Data = D.indexOf("data");
  if (Data < 0) return {-1, 0};
  double Peak = 0;
  int Count = 0;
  for (int I = Data + 8; I + 1 < D.size(); I += 2, ++Count)
    Peak = std::max(Peak, std::abs(static_cast<qint16>(static_cast<quint8>(D[I]) |
                                                       static_cast<quint8>(D[I + 1]) << 8) /
                                   32768.0));
  return {Peak, Count};
}

QByteArray FileBytes(const QString& Name) {
  QFile F(Name);
  return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
}

}  // namespace

class QDesignerTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TDesignerWindow> W;
  QTemporaryDir Dir;

  TFormCanvas* Canvas() { return W->Canvas(); }

  // Drops a palette class on the canvas at Pos (viewport coordinates), with
  // the data a drag from its palette item carries.
  std::string Drop(const QString& Class, QPoint Pos) {
    QListWidgetItem* Found = nullptr;
    TPalettePage* Page = nullptr;
    for (int I = 0; I < W->PaletteView()->count() && Found == nullptr; ++I) {
      Page = static_cast<TPalettePage*>(W->PaletteView()->widget(I));
      for (int J = 0; J < Page->count(); ++J)
        if (Page->item(J)->toolTip() == Class) Found = Page->item(J);
    }
    if (Found == nullptr) {
      QTest::qFail(qPrintable("no palette item for " + Class), __FILE__, __LINE__);
      return {};
    }
    std::unique_ptr<QMimeData> Data(Page->mimeData({Found}));
    QDragEnterEvent Enter(Pos, Qt::CopyAction, Data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Canvas()->viewport(), &Enter);
    if (!Enter.isAccepted()) QTest::qFail("the canvas refuses the drag", __FILE__, __LINE__);
    QDropEvent DropEv(Pos, Qt::CopyAction, Data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Canvas()->viewport(), &DropEv);
    return Canvas()->Selected();
  }

  // Drags with the mouse from one pin to another.
  void Wire(const std::string& From, const std::string& To) {
    const auto Split = [](const std::string& S) {
      const auto Dot = S.find('.');
      return TPinView{S.substr(0, Dot), S.substr(Dot + 1), false};
    };
    const QPoint A = Canvas()->PinPoint(Split(From)), B = Canvas()->PinPoint(Split(To));
    QVERIFY2(A.x() >= 0 && B.x() >= 0, (From + " or " + To + " is not drawn").c_str());
    QTest::mousePress(Canvas()->viewport(), Qt::LeftButton, Qt::NoModifier, A);
    QTest::mouseMove(Canvas()->viewport(), (A + B) / 2);
    QTest::mouseRelease(Canvas()->viewport(), Qt::LeftButton, Qt::NoModifier, B);
  }

  void Click(const std::string& Component) {
    const QRect R = Canvas()->ComponentRect(Component);
    QTest::mouseClick(Canvas()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      R.topLeft() + QPoint(60, 10));
    QCOMPARE(Canvas()->Selected(), Component);
    QCOMPARE(W->Inspector()->Shown(), Component);
  }

  // Answers the next modal dialog of type T from a timer, while the dialog's
  // own loop runs. One that does not come within a few seconds is given up
  // (and whatever else is modal then closed), so a test fails, not hangs.
  template <class T>
  void WhenModal(std::function<void(T*)> Answer) {
    auto* Timer = new QTimer(W.get());
    auto Since = std::make_shared<QElapsedTimer>();
    Since->start();
    connect(Timer, &QTimer::timeout, Timer, [Timer, Since, Answer] {
      QWidget* Modal = QApplication::activeModalWidget();
      if (auto* D = qobject_cast<T*>(Modal)) {
        Timer->stop();
        Timer->deleteLater();
        Answer(D);
      } else if (Since->elapsed() > 5000) {
        Timer->stop();
        Timer->deleteLater();
        if (Modal != nullptr) Modal->close();
      }
    });
    Timer->start(10);
  }
  // A file dialog that picks Path.
  void PickFile(const QString& Path) {
    WhenModal<QFileDialog>([Path](QFileDialog* D) {
      // Typed into the name field: selectFile waits for the dialog's
      // directory listing, which a dialog answered at once has not read yet.
      auto* Name = D->findChild<QLineEdit*>("fileNameEdit");
      QVERIFY(Name != nullptr);
      Name->setText(Path);
      static_cast<QDialog*>(D)->accept();  // QFileDialog's own is protected
      QVERIFY2(QApplication::activeModalWidget() != D, "the file dialog refused the file");
    });
  }
  QAction* MenuAction(const QString& Text) {
    for (QAction* A : W->findChildren<QAction*>())
      if (A->text() == Text) return A;
    QTest::qFail(qPrintable("no menu entry " + Text), __FILE__, __LINE__);
    return nullptr;
  }

  // The boxes on the canvas by name, in scene coordinates.
  std::map<std::string, QRectF> Boxes() {
    std::map<std::string, QRectF> B;
    for (TComponent* C : W->Document()->Components())
      B[C->Name()] = Canvas()->mapToScene(Canvas()->ComponentRect(C->Name())).boundingRect();
    return B;
  }

  template <class T>
  T* Editor(const std::string& Property) {
    QCoreApplication::processEvents();
    auto* E = qobject_cast<T*>(W->Inspector()->Editor(Property));
    if (E == nullptr)
      QTest::qFail(("no editor of the right kind for " + Property).c_str(), __FILE__, __LINE__);
    return E;
  }
  void Choose(const std::string& Property, const QString& Value) {
    auto* Box = Editor<QComboBox>(Property);
    QVERIFY(Box != nullptr);
    const int I = Box->findText(Value);
    QVERIFY2(I >= 0, qPrintable(Value + " is not offered for " + QString::fromStdString(Property)));
    Box->setCurrentIndex(I);
    Q_EMIT Box->activated(I);
    QCoreApplication::processEvents();
  }
  void Type(const std::string& Property, const QString& Text) {
    QWidget* E = W->Inspector()->Editor(Property);
    QVERIFY(E != nullptr);
    if (auto* Line = E->findChild<QLineEdit*>()) E = Line;  // a text field beside a button
    E->setFocus();
    QTest::keyClick(E, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(E, Text);
    QTest::keyClick(E, Qt::Key_Return);
    QCoreApplication::processEvents();
  }

  // Gen1 (BufferCount Buffers) -> VNGenericReal1 (DoubleReal, Sync) -> Sink1,
  // made with the mouse and the inspector only.
  void DesignRealChain(int Buffers, const QString& Sync) {
    QCOMPARE(Drop("TVNSineGenerator", {60, 60}), std::string("VNSineGenerator1"));
    QCOMPARE(Drop("TVNGenericReal", {330, 60}), std::string("VNGenericReal1"));
    QCOMPARE(Drop("TVNCollectingSink", {600, 60}), std::string("VNCollectingSink1"));
    Wire("VNSineGenerator1.OutputPin", "VNGenericReal1.InputPin");
    Wire("VNCollectingSink1.InputPin",
         "VNGenericReal1.OutputPin");  // dragged backwards: the same wire
    QCOMPARE(Canvas()->ConnectionLines(), 2);
    Click("VNSineGenerator1");
    Type("BufferCount", QString::number(Buffers));
    Click("VNGenericReal1");
    Choose("OnProcessData", "DoubleReal");
    Choose("SynchronizeType", Sync);
  }

 private Q_SLOTS:
  void init() {
    W = std::make_unique<TDesignerWindow>();
    const QByteArray Test = QTest::currentTestFunction();
    if (Test != "WithoutPackagesTheFrameworkChainRuns" && Test != "LoadPackageAsksForTheFile") {
      QVERIFY2(W->LoadPackage("VantorGenericBasicPkg"), qPrintable(W->LastError()));
      QVERIFY2(W->LoadPackage("MerovinGenericBasicPkg"), qPrintable(W->LastError()));
    }
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
  }
  void cleanup() { W.reset(); }

  void PaletteShowsThePackagesPagesWithTheirBitmaps() {
    TPalettePage* Vantor = W->PaletteView()->Page("Vantor");
    TPalettePage* Merovin = W->PaletteView()->Page("Merovin");
    QVERIFY(Vantor != nullptr && Merovin != nullptr);
    QStringList VantorClasses, MerovinClasses;
    for (int I = 0; I < Vantor->count(); ++I) VantorClasses << Vantor->item(I)->toolTip();
    for (int I = 0; I < Merovin->count(); ++I) MerovinClasses << Merovin->item(I)->toolTip();
    QVERIFY(VantorClasses.contains("TVNGenericReal") && VantorClasses.contains("TVNGenericFilter"));
    QVERIFY(MerovinClasses.contains("TMVGenericFilter"));
    const QImage Img = PaletteImage(GetClass("TMVGenericFilter"));
    QCOMPARE(Img.size(), QSize(24, 24));
    // The transparent colour is the lower left pixel's; the drawing itself stays opaque.
    QCOMPARE(qAlpha(Img.pixel(0, 23)), 0);
    int Opaque = 0;
    for (int Y = 0; Y < 24; ++Y)
      for (int X = 0; X < 24; ++X) Opaque += qAlpha(Img.pixel(X, Y)) == 255;
    QVERIFY(Opaque > 40 && Opaque < 24 * 24);
    QVERIFY(!Merovin->item(0)->icon().isNull());
    QDir().mkpath(VN_ARTIFACT_DIR);
    QVERIFY(W->grab().save(VN_ARTIFACT_DIR "/qdesigner-palette.png"));
  }

  void APackageThatCannotLoadIsReportedAsTheLoaderWordsIt_data() {
    QTest::addColumn<QString>("Content");
    QTest::newRow("missing") << QString();
    QTest::newRow("not a shared object") << QString("this is not ELF");
  }
  void APackageThatCannotLoadIsReportedAsTheLoaderWordsIt() {
    QFETCH(QString, Content);
    const QString Path = Dir.filePath("libBrokenPkg.so");
    QFile::remove(Path);
    if (!Content.isEmpty()) {
      QFile F(Path);
      QVERIFY(F.open(QIODevice::WriteOnly));
      F.write(Content.toUtf8());
    }
    const int Pages = W->PaletteView()->count();
    QVERIFY(!W->LoadPackage(Path));
    QVERIFY2(W->LastError().contains(Path), qPrintable(W->LastError()));
    auto* Box = W->findChild<QMessageBox*>("ErrorDialog");
    QVERIFY(Box != nullptr && Box->isVisible());
    QVERIFY(Box->text().contains(Path));
    QCOMPARE(W->PaletteView()->count(), Pages);
  }

  void ADesignedFormIsSavedAsTheCommandLineShowsItAndRoundTrips() {
    DesignRealChain(5, "stMainThreadFlagged");
    Click("VNCollectingSink1");
    Type("Tag", "7");
    const QString Saved = Dir.filePath("chain.form");
    QVERIFY(W->SaveForm(Saved));
    QVERIFY(!W->Document()->Modified());
    int Code = -1;
    const QByteArray Shown = CommandOutput(
        QString(VN_DESIGNER) + " form-show VantorGenericBasicPkg --form " + Saved, &Code);
    QCOMPARE(Code, 0);
    QCOMPARE(FileBytes(Saved), Shown);
    QVERIFY(
        Shown.contains("OnProcessData = DoubleReal\n    SynchronizeType = stMainThreadFlagged\n"));
    QVERIFY(Shown.contains("BufferCount = 5\n"));
    QVERIFY(Shown.contains("InputPin.SourcePin = VNGenericReal1.OutputPin\n"));

    // Open it again, change a Boolean and save: only that line differs.
    QVERIFY(W->OpenForm(Saved));
    QCOMPARE(Canvas()->ConnectionLines(), 2);
    Click("VNGenericReal1");
    auto* Bypass = Editor<QCheckBox>("Bypass");
    QVERIFY(Bypass != nullptr);
    QTest::mouseClick(Bypass, Qt::LeftButton, Qt::NoModifier, QPoint(6, Bypass->height() / 2));
    QCoreApplication::processEvents();
    const QString Again = Dir.filePath("again.form");
    QVERIFY(W->SaveForm(Again));
    QByteArray Expected = Shown;
    Expected.replace("Bypass = False\n    InputPin.SourcePin = VNSineGenerator1",
                     "Bypass = True\n    InputPin.SourcePin = VNSineGenerator1");
    QCOMPARE(FileBytes(Again), Expected);
  }

  void ABadValueIsRefusedWithTheFormReadersMessage() {
    QCOMPARE(Drop("TVNSineGenerator", {60, 60}), std::string("VNSineGenerator1"));
    const std::string Before = W->Document()->Text();
    Type("Frequency", "fast");
    QVERIFY2(
        W->LastError().contains("VNSineGenerator1.Frequency") && W->LastError().contains(":1:"),
        qPrintable(W->LastError()));
    QCOMPARE(W->Document()->Text(), Before);
    QCOMPARE(Editor<QLineEdit>("Frequency")->text(), QString("440"));
  }

  // Each pin is drawn with the kind of data it carries, below its name.
  void EachPinShowsWhatItCarries() {
    Drop("TVNSineGenerator", {60, 60});
    Drop("TVNCollectingSink", {330, 60});
    QStringList Texts;
    for (QGraphicsItem* I : Canvas()->scene()->items())
      if (auto* T = dynamic_cast<QGraphicsSimpleTextItem*>(I)) Texts << T->text();
    QVERIFY2(Texts.contains("real") && Texts.contains("any"), qPrintable(Texts.join(", ")));
  }

  void TheFrameworkRefusesAConnectionWithItsReason_data() {
    QTest::addColumn<QString>("From");
    QTest::addColumn<QString>("To");
    QTest::addColumn<QString>("Reason");
    QTest::newRow("second source")
        << "VNSineGenerator2.OutputPin"
        << "VNGenericReal1.InputPin"
        << "VNGenericReal1.InputPin already has a source, VNSineGenerator1.OutputPin";
    QTest::newRow("loop") << "VNGenericReal2.OutputPin"
                          << "VNGenericReal1.InputPin"
                          << "would close a loop (VNGenericReal1 already feeds VNGenericReal2)";
    QTest::newRow("output to output") << "VNGenericReal2.OutputPin"
                                      << "VNSineGenerator2.OutputPin"
                                      << "VNSineGenerator2.OutputPin is an output pin";
    QTest::newRow("kinds differ") << "VNSineGenerator2.OutputPin"
                                  << "VNGenericFilter1.InputPin"
                                  << "(carries real) to pin VNGenericFilter1.InputPin (carries block)";
  }
  void TheFrameworkRefusesAConnectionWithItsReason() {
    QFETCH(QString, From);
    QFETCH(QString, To);
    QFETCH(QString, Reason);
    Drop("TVNSineGenerator", {60, 60});
    Drop("TVNSineGenerator", {60, 260});
    Drop("TVNGenericReal", {330, 60});
    Drop("TVNGenericReal", {600, 60});
    Drop("TVNGenericFilter", {330, 260});
    Wire("VNGenericReal1.OutputPin", "VNGenericReal2.InputPin");
    if (From != "VNGenericReal2.OutputPin")
      Wire("VNSineGenerator1.OutputPin", "VNGenericReal1.InputPin");
    const std::string Before = W->Document()->Text();
    const int Lines = Canvas()->ConnectionLines();
    Wire(From.toStdString(), To.toStdString());
    QCOMPARE(W->Document()->Text(), Before);
    QCOMPARE(Canvas()->ConnectionLines(), Lines);
    QVERIFY2(W->LastError().startsWith("Connection refused: ") && W->LastError().contains(Reason),
             qPrintable(W->LastError()));
  }

  // An input pin's source is picked in the inspector as well; the same refusals hold.
  void TheInspectorConnectsAnInputPin() {
    Drop("TVNSineGenerator", {60, 60});
    Drop("TVNGenericReal", {330, 60});
    Drop("TVNCollectingSink", {600, 60});
    Click("VNCollectingSink1");
    Choose("InputPin", "VNGenericReal1.OutputPin");
    QCOMPARE(Canvas()->ConnectionLines(), 1);
    QCOMPARE(Editor<QComboBox>("InputPin")->currentText(), QString("VNGenericReal1.OutputPin"));
    Choose("InputPin",
           "VNSineGenerator1.OutputPin");  // another source replaces the first, in one step
    QVERIFY(W->Document()->Text().find("InputPin.SourcePin = VNSineGenerator1.OutputPin") !=
            std::string::npos);
    QCOMPARE(Canvas()->ConnectionLines(), 1);
    W->Document()->UndoStack()->undo();
    QVERIFY(W->Document()->Text().find("InputPin.SourcePin = VNGenericReal1.OutputPin") !=
            std::string::npos);
    W->Document()->UndoStack()->redo();
    Choose("InputPin", "");
    QCOMPARE(Canvas()->ConnectionLines(), 0);
    Drop("TVNGenericReal", {330, 260});
    Wire("VNGenericReal1.OutputPin", "VNGenericReal2.InputPin");
    Click("VNGenericReal1");
    const std::string Before = W->Document()->Text();
    Choose("InputPin", "VNGenericReal2.OutputPin");
    QCOMPARE(W->Document()->Text(), Before);
    QVERIFY2(W->LastError().contains("would close a loop"), qPrintable(W->LastError()));
    QCOMPARE(Editor<QComboBox>("InputPin")->currentText(), QString());
  }

  void EditsUndoAndRedoStepByStep() {
    std::vector<std::string> Texts{W->Document()->Text()};
    Drop("TVNSineGenerator", {60, 60});
    Texts.push_back(W->Document()->Text());
    Drop("TVNCollectingSink", {400, 60});
    Texts.push_back(W->Document()->Text());
    Wire("VNSineGenerator1.OutputPin", "VNCollectingSink1.InputPin");
    // A wire is selected by a click on it and deleted; undo brings it back.
    const QPoint Mid = (Canvas()->PinPoint({"VNSineGenerator1", "OutputPin", true}) +
                        Canvas()->PinPoint({"VNCollectingSink1", "InputPin", false})) /
                       2;
    QTest::mouseClick(Canvas()->viewport(), Qt::LeftButton, Qt::NoModifier, Mid);
    QTest::keyClick(Canvas()->viewport(), Qt::Key_Delete);
    QCOMPARE(Canvas()->ConnectionLines(), 0);
    QCOMPARE(W->Document()->Text(), Texts.back());
    W->Document()->UndoStack()->undo();
    QCOMPARE(Canvas()->ConnectionLines(), 1);
    Texts.push_back(W->Document()->Text());
    Click("VNSineGenerator1");
    Type("Name", "Gen");
    QCOMPARE(Canvas()->Selected(), std::string("Gen"));
    Texts.push_back(W->Document()->Text());
    QVERIFY(W->Document()->Text().find("InputPin.SourcePin = Gen.OutputPin") != std::string::npos);
    // Moving a box is a step too: the form stores where the box stands.
    const QRect R = Canvas()->ComponentRect("Gen");
    QTest::mousePress(Canvas()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      R.topLeft() + QPoint(60, 10));
    QMouseEvent Move(QEvent::MouseMove, R.topLeft() + QPoint(60, 110), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Canvas()->viewport(), &Move);
    QTest::mouseRelease(Canvas()->viewport(), Qt::LeftButton, Qt::NoModifier,
                        R.topLeft() + QPoint(60, 110));
    QVERIFY(W->Document()->Position("Gen").y() > 100);
    QVERIFY(W->Document()->Text().find(
                "    DesignTop = " + std::to_string(int(W->Document()->Position("Gen").y())) + "\n") !=
            std::string::npos);
    Texts.push_back(W->Document()->Text());
    QTest::keyClick(Canvas()->viewport(), Qt::Key_Delete);
    QVERIFY(W->Document()->Find("Gen") == nullptr);
    QCOMPARE(Canvas()->ConnectionLines(), 0);
    Texts.push_back(W->Document()->Text());
    QUndoStack* U = W->Document()->UndoStack();
    QCOMPARE(U->count(), 6);
    U->undo();
    QCOMPARE(W->Document()->Text(), Texts[5]);
    QCOMPARE(Canvas()->ConnectionLines(), 1);
    U->undo();  // the move
    QCOMPARE(W->Document()->Text(), Texts[4]);
    QVERIFY(W->Document()->Position("Gen").y() < 100);
    for (int I = 3; I >= 0; --I) {
      U->undo();
      QCOMPARE(W->Document()->Text(), Texts[I]);
    }
    while (U->canRedo()) U->redo();
    QCOMPARE(W->Document()->Text(), Texts.back());
  }

  // --- The layout is the form's.

  // Boxes moved and saved stand where they were when the form is opened
  // again, in a window of its own.
  void AReopenedFormLooksAsItWasLeft() {
    DesignRealChain(5, "stMainThread");
    W->Document()->Move("VNGenericReal1", QPointF(333, 217));
    const auto Before = Boxes();
    const QString Saved = Dir.filePath("layout.form");
    QVERIFY(W->SaveForm(Saved));
    QVERIFY(FileBytes(Saved).contains("    DesignLeft = 333\n    DesignTop = 217\n  end\n"));
    W = std::make_unique<TDesignerWindow>();
    QVERIFY(W->LoadPackage("VantorGenericBasicPkg"));
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    QVERIFY(W->OpenForm(Saved));
    QCOMPARE(W->Document()->Position("VNGenericReal1"), QPointF(333, 217));
    QCOMPARE(Boxes(), Before);
    QVERIFY(!W->Document()->Modified());
    QCOMPARE(W->Document()->Text(), FileBytes(Saved).toStdString());
  }

  // A form that stores no positions (the command line's), or positions for
  // some of its components only, is laid out so that no two boxes touch and
  // no wire runs under a box but its own two.
  void AFormWithoutPositionsIsLaidOutWithEveryBoxAndWireInSight_data() {
    QTest::addColumn<QString>("Form");
    const QString Chain =
        "object Form1: TDesignForm\n"
        "  object Gen: TVNSineGenerator\n%1  end\n"
        "  object AGenericComponentWithAVeryLongNameIndeed: TVNGenericReal\n"
        "    InputPin.SourcePin = Gen.OutputPin\n    OnProcessData = DoubleReal\n  end\n"
        "  object Second: TVNGenericReal\n    InputPin.SourcePin = Gen.OutputPin\n  end\n"
        "  object Third: TVNGenericReal\n    InputPin.SourcePin = Second.OutputPin\n%2  end\n"
        "  object Sink1: TVNCollectingSink\n"
        "    InputPin.SourcePin = AGenericComponentWithAVeryLongNameIndeed.OutputPin\n  end\n"
        "  object Sink2: TVNCollectingSink\n    InputPin.SourcePin = Third.OutputPin\n  end\n"
        "  object Sink3: TVNCollectingSink\n    InputPin.SourcePin = Gen.OutputPin\n  end\n"
        "  object Lone: TVNCountingSink\n  end\n"
        "end\n";
    QTest::newRow("no positions") << Chain.arg("", "");
    QTest::newRow("some positions") << Chain.arg("    DesignLeft = 40\n    DesignTop = 40\n",
                                                 "    DesignLeft = 300\n    DesignTop = 60\n");
  }
  void AFormWithoutPositionsIsLaidOutWithEveryBoxAndWireInSight() {
    QFETCH(QString, Form);
    const QString Path = Dir.filePath("unplaced.form");
    {
      QFile F(Path);
      QVERIFY(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
      F.write(Form.toUtf8());
    }
    QVERIFY2(W->OpenForm(Path), qPrintable(W->LastError()));
    const auto B = Boxes();
    QCOMPARE(int(B.size()), 8);
    for (auto I = B.begin(); I != B.end(); ++I)
      for (auto J = std::next(I); J != B.end(); ++J)
        QVERIFY2(!I->second.adjusted(-4, -4, 4, 4).intersects(J->second),
                 (I->first + " touches " + J->first).c_str());
    int Wires = 0;
    for (QGraphicsItem* I : Canvas()->scene()->items()) {
      auto* Wire = dynamic_cast<QGraphicsPathItem*>(I);
      if (Wire == nullptr || !Wire->data(0).isValid()) continue;
      ++Wires;
      // "Gen.OutputPin -> Second.InputPin": the wire's own two boxes.
      const QStringList Ends = Wire->toolTip().split(" -> ");
      const std::string From = Ends[0].section('.', 0, 0).toStdString(),
                        To = Ends[1].section('.', 0, 0).toStdString();
      for (int K = 1; K < 100; ++K) {
        const QPointF P = Wire->path().pointAtPercent(K / 100.0);
        for (const auto& [Name, R] : B)
          QVERIFY2(Name == From || Name == To || !R.contains(P),
                   qPrintable(Wire->toolTip() + " runs under " + QString::fromStdString(Name)));
      }
    }
    QCOMPARE(Wires, 6);
    // Opening a form changes nothing in it until something is edited.
    QVERIFY(!W->Document()->Modified());
    QDir().mkpath(VN_ARTIFACT_DIR);
    QVERIFY(W->grab().save(QString(VN_ARTIFACT_DIR "/qdesigner-layout-%1.png")
                               .arg(QTest::currentDataTag()).replace(' ', '-')));
  }

  // A box names what tells it from its neighbours: the file of a reader or a
  // writer, the handler of a generic component; a reader's input pin, which it
  // never uses, is not drawn.
  void BoxesShowWhatIdentifiesThemAndOnlyThePinsTheirClassUses() {
    Drop("TMVWaveFileReader", {60, 60});
    Drop("TMVGenericFilter", {330, 60});
    Drop("TMVWaveFileWriter", {600, 60});
    Click("MVWaveFileReader1");
    Type("FileName", Dir.filePath("tone.wav"));
    Click("MVWaveFileWriter1");
    Type("FileName", Dir.filePath("louder.wav"));
    Click("MVGenericFilter1");
    Choose("OnProcessData", "ApplyGain");
    QStringList Texts;
    for (QGraphicsItem* I : Canvas()->scene()->items())
      if (auto* T = dynamic_cast<QGraphicsSimpleTextItem*>(I); T != nullptr && T->data(0).isValid())
        Texts << T->text();
    Texts.sort();
    QCOMPARE(Texts, QStringList({"handler ApplyGain", "louder.wav", "tone.wav"}));
    QCOMPARE(Canvas()->PinPoint({"MVWaveFileReader1", "InputPin", false}), QPoint(-1, -1));
    QVERIFY(Canvas()->PinPoint({"MVWaveFileReader1", "OutputPin", true}).x() >= 0);
    // The writer passes what it writes on: both its pins are drawn.
    QVERIFY(Canvas()->PinPoint({"MVWaveFileWriter1", "OutputPin", true}).x() >= 0);
    QVERIFY(Canvas()->PinPoint({"MVWaveFileWriter1", "InputPin", false}).x() >= 0);
  }

  // --- The window.

  // Each palette class shows its name under its picture, the framework's
  // classes theirs drawn; the status bar names every package; at 1280 x 800
  // nothing is cut off.
  void ThePaletteNamesEachClassAndTheWindowFitsAt1280x800() {
    QStringList Missing;
    for (int I = 0; I < W->PaletteView()->count(); ++I) {
      auto* Page = static_cast<TPalettePage*>(W->PaletteView()->widget(I));
      W->PaletteView()->setCurrentIndex(I);
      QCoreApplication::processEvents();
      for (int J = 0; J < Page->count(); ++J) {
        QListWidgetItem* Item = Page->item(J);
        QCOMPARE(Item->text(), Item->data(Qt::UserRole).toString());
        QVERIFY(!Item->icon().isNull());
        const QRect R = Page->visualItemRect(Item);
        const int TextWidth = Page->fontMetrics().horizontalAdvance(Item->text());
        if (!Page->viewport()->rect().contains(R) || R.width() < TextWidth)
          Missing << Item->text();
      }
    }
    QVERIFY2(Missing.isEmpty(), qPrintable("cut off: " + Missing.join(", ")));
    QVERIFY(!PaletteImage(TMVWaveFileReader::StaticClass()).isNull());
    QCOMPARE(W->PackagesText(), QString("Packages: VantorGenericBasicPkg, MerovinGenericBasicPkg"));
    W->resize(1280, 800);
    QCoreApplication::processEvents();
    QCOMPARE(W->size(), QSize(1280, 800));
    const QRect Inside = W->rect();
    for (QWidget* Part : std::initializer_list<QWidget*>{
             W->PaletteView(), Canvas(), W->Inspector(), W->RunPanel(), W->statusBar(),
             W->findChild<QLabel*>("PackagesLabel"), W->RunPanel()->StartButton()}) {
      const QRect R(Part->mapTo(W.get(), QPoint(0, 0)), Part->size());
      QVERIFY2(Inside.contains(R) && Part->width() >= Part->minimumSizeHint().width(),
               qPrintable(Part->objectName() + " is cut off"));
    }
    QDir().mkpath(VN_ARTIFACT_DIR);
    QVERIFY(W->grab().save(VN_ARTIFACT_DIR "/qdesigner-1280x800.png"));
  }

  // --- The modal dialogs, answered as a person would.

  void OpenAsksToDiscardChangesThenOpensThePickedFile() {
    Drop("TVNSineGenerator", {60, 60});
    const QString Saved = Dir.filePath("picked.form");
    QVERIFY(W->SaveForm(Saved));
    Drop("TVNCollectingSink", {330, 60});  // unsaved
    // Cancel at the file dialog: the form stays as it is.
    WhenModal<QMessageBox>([this](QMessageBox* Box) {
      WhenModal<QFileDialog>([](QFileDialog* D) { D->reject(); });
      Box->button(QMessageBox::Discard)->click();
    });
    MenuAction("&Open...")->trigger();
    QVERIFY(W->Document()->Find("VNCollectingSink1") != nullptr);
    // Discard, then pick the file.
    WhenModal<QMessageBox>([this, Saved](QMessageBox* Box) {
      PickFile(Saved);
      Box->button(QMessageBox::Discard)->click();
    });
    MenuAction("&Open...")->trigger();
    QCOMPARE(W->Document()->FileName(), Saved);
    QVERIFY(W->Document()->Find("VNCollectingSink1") == nullptr);
    QVERIFY(W->Document()->Find("VNSineGenerator1") != nullptr);
    QVERIFY(!W->Document()->Modified());
  }

  void SaveAsWritesThePickedFileAndSaveThenUsesIt() {
    Drop("TVNSineGenerator", {60, 60});
    const QString Picked = Dir.filePath("saved-as.form");
    QFile::remove(Picked);
    PickFile(Picked);
    MenuAction("&Save")->trigger();  // no file yet: asks for one
    QCOMPARE(W->Document()->FileName(), Picked);
    QVERIFY(!W->Document()->Modified());
    QCOMPARE(FileBytes(Picked).toStdString(), W->Document()->Text());
    Drop("TVNCollectingSink", {330, 60});
    MenuAction("&Save")->trigger();  // no dialog now
    QVERIFY(FileBytes(Picked).contains("VNCollectingSink1"));
    QVERIFY(!W->Document()->Modified());
  }

  void RenameAsksForTheNameAndRefusesABadOne_data() {
    QTest::addColumn<QString>("Typed");
    QTest::addColumn<bool>("Accept");
    QTest::addColumn<QString>("Name");
    QTest::addColumn<QString>("Error");
    QTest::newRow("renamed") << "Tone" << true << "Tone" << "";
    QTest::newRow("cancelled") << "Tone" << false << "VNSineGenerator1" << "";
    QTest::newRow("not a name") << "9 lives" << true << "VNSineGenerator1"
                                << "\"9 lives\" is not a valid component name";
    QTest::newRow("the form's name") << "Form1" << true << "VNSineGenerator1"
                                     << "\"Form1\" is the form's own name";
  }
  void RenameAsksForTheNameAndRefusesABadOne() {
    QFETCH(QString, Typed);
    QFETCH(bool, Accept);
    QFETCH(QString, Name);
    QFETCH(QString, Error);
    Drop("TVNSineGenerator", {60, 60});
    const std::string Before = W->Document()->Text();
    WhenModal<QInputDialog>([Typed, Accept](QInputDialog* D) {
      QCOMPARE(D->textValue(), QString("VNSineGenerator1"));
      D->setTextValue(Typed);
      Accept ? D->accept() : D->reject();
    });
    MenuAction("Re&name...")->trigger();
    QVERIFY(W->Document()->Find(Name.toStdString()) != nullptr);
    if (Name == "VNSineGenerator1") QCOMPARE(W->Document()->Text(), Before);
    if (Name != "VNSineGenerator1") QCOMPARE(Canvas()->Selected(), Name.toStdString());
    if (!Error.isEmpty())
      QVERIFY2(W->LastError().contains(Error), qPrintable(W->LastError()));
  }

  void LoadPackageAsksForTheFile() {
    QCOMPARE(W->PackagesText(), QString("No packages loaded"));
    PickFile(VN_LIB_DIR "/libMerovinGenericBasicPkg.so");
    MenuAction("&Load Package...")->trigger();
    QVERIFY2(W->PaletteView()->Page("Merovin") != nullptr, qPrintable(W->LastError()));
    QVERIFY(W->PaletteView()->Page("Vantor") != nullptr);  // its requirement
    QCOMPARE(W->PackagesText(), QString("Packages: VantorGenericBasicPkg, MerovinGenericBasicPkg"));
  }

  // The chain runs inside the designer: the flagged handler runs on the GUI
  // thread through the socket notifier, and the scope gets every buffer.
  void ARunFeedsTheScopeAndReportsInTheStatusArea() {
    DesignRealChain(20, "stMainThread");
    QCOMPARE(W->RunPanel()->SinkBox()->currentText(),
             QString("VNCollectingSink1"));  // the end of the chain
    const long WakeupsBefore = W->MainLoop()->Wakeups();
    QTest::mouseClick(W->RunPanel()->StartButton(), Qt::LeftButton);
    QVERIFY(W->RunPanel()->Running() || W->RunPanel()->ScopeBuffers() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!W->RunPanel()->Running(), 20000);
    QCOMPARE(W->RunPanel()->ScopeBuffers(), 20);
    QVERIFY(W->MainLoop()->Wakeups() > WakeupsBefore);
    const QString Status = W->RunPanel()->Status()->toPlainText();
    // The generator's buffers reach the generic component on the stream
    // thread; its handler's output leaves on the GUI thread, through the
    // socket notifier, to the sink.
    QVERIFY2(
        Status.contains(
            "VNGenericReal1: 20 buffers, 1 start, 1 stop; 0 of the buffers on the GUI thread") &&
            Status.contains("VNCollectingSink1: 20 buffers, 1 start, 1 stop; 20 of the buffers on "
                            "the GUI thread") &&
            Status.contains("Run finished"),
        qPrintable(Status));
    // The handler doubled the sine of amplitude 1.
    double Peak = 0;
    for (double V : W->RunPanel()->Scope()->Samples()) Peak = std::max(Peak, std::abs(V));
    QVERIFY2(Peak > 1.9 && Peak <= 2.0, qPrintable(QString::number(Peak)));
    QDir().mkpath(VN_ARTIFACT_DIR);
    QVERIFY(W->grab().save(VN_ARTIFACT_DIR "/qdesigner-main-window.png"));
  }

  // The README's audio job, designed and run with the mouse: reader ->
  // TMVGenericFilter (ApplyGain, on the main thread) -> writer.
  void TheAudioJobIsDesignedSavedAndRun() {
    const QString In = Dir.filePath("in.wav"), Out = Dir.filePath("out.wav");
    WriteTone(In, 22050, 2, 0.5);
    QCOMPARE(Drop("TMVWaveFileReader", {60, 60}), std::string("MVWaveFileReader1"));
    QCOMPARE(Drop("TMVGenericFilter", {330, 60}), std::string("MVGenericFilter1"));
    QCOMPARE(Drop("TMVWaveFileWriter", {600, 60}), std::string("MVWaveFileWriter1"));
    Wire("MVWaveFileReader1.OutputPin", "MVGenericFilter1.InputPin");
    Wire("MVGenericFilter1.OutputPin", "MVWaveFileWriter1.InputPin");
    Click("MVWaveFileReader1");
    Type("FileName", In);
    Click("MVWaveFileWriter1");
    Type("FileName", Out);
    Click("MVGenericFilter1");
    Choose("OnProcessData", "ApplyGain");
    Choose("SynchronizeType", "stMainThread");
    // The gain is the root's: a click on the empty canvas shows the form.
    QTest::mouseClick(Canvas()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 250));
    QCOMPARE(W->Inspector()->Shown(), std::string("Form1"));
    Type("Gain", "0.25");
    const QString Saved = Dir.filePath("audio.form");
    QVERIFY(W->SaveForm(Saved));
    int Code = -1;
    QCOMPARE(
        FileBytes(Saved),
        CommandOutput(QString(VN_DESIGNER) + " form-show MerovinGenericBasicPkg --form " + Saved,
                      &Code));
    QCOMPARE(Code, 0);
    QVERIFY(FileBytes(Saved).contains("  Gain = 0.25\n"));

    QTest::mouseClick(W->RunPanel()->StartButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!W->RunPanel()->Running(), 20000);
    QCOMPARE(W->RunPanel()->SinkBox()->currentText(), QString("MVWaveFileWriter1"));
    QVERIFY(W->RunPanel()->ScopeBuffers() > 0);
    const auto [Peak, Samples] = WavePeak(Out);
    QCOMPARE(Samples, 2 * 22050);
    QVERIFY2(std::abs(Peak - 0.125) < 0.001, qPrintable(QString::number(Peak)));
    double ScopePeak = 0;
    for (double V : W->RunPanel()->Scope()->Samples()) ScopePeak = std::max(ScopePeak, std::abs(V));
    QVERIFY2(std::abs(ScopePeak - 0.125) < 0.001, qPrintable(QString::number(ScopePeak)));
    QVERIFY(W->RunPanel()->Status()->toPlainText().contains("MVWaveFileWriter1: "));
    // The whole run's picture: both channels, every frame.
    const SignalPlot::TTraceData& Trace = W->RunPanel()->Signal()->Trace();
    QCOMPARE(Trace.Channels, 2);
    QCOMPARE(Trace.Frames, std::int64_t{22050});
    QCOMPARE(Trace.SampleRate, 44100.0);
    W->findChild<QTabWidget*>("RunViews")->setCurrentWidget(W->RunPanel()->Signal());
    W->statusBar()->clearMessage();
    QDir().mkpath(VN_ARTIFACT_DIR);
    QVERIFY(W->grab().save(VN_ARTIFACT_DIR "/qdesigner-audio-job.png"));
  }

  // The framework's own components, no package loaded: the stream thread
  // feeds the probe while the GUI thread reads it for the scope.
  void WithoutPackagesTheFrameworkChainRuns() {
    QCOMPARE(W->PaletteView()->Page("Vantor"), nullptr);
    QCOMPARE(Drop("TVNSineGenerator", {60, 60}), std::string("VNSineGenerator1"));
    QCOMPARE(Drop("TVNCollectingSink", {330, 60}), std::string("VNCollectingSink1"));
    Wire("VNSineGenerator1.OutputPin", "VNCollectingSink1.InputPin");
    Click("VNSineGenerator1");
    Type("BufferCount", "200");
    Type("BufferSize", "64");
    Type("Amplitude", "100");
    QTest::mouseClick(W->RunPanel()->StartButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!W->RunPanel()->Running(), 20000);
    QCOMPARE(W->RunPanel()->ScopeBuffers(), 200);
    QVERIFY(W->RunPanel()->Status()->toPlainText().contains(
        "VNCollectingSink1: 200 buffers, 1 start, 1 stop; 0 of the buffers on the GUI thread"));
    // The scope's axis follows the sine to 100, as the picture's does.
    const SignalPlot::TAxis Scope = W->RunPanel()->Scope()->Axis();
    const SignalPlot::TAxis Picture = SignalPlot::AxisOf(W->RunPanel()->Signal()->Trace(), {});
    QCOMPARE(Scope.High, 100.0);
    QCOMPARE(Scope.Low, -100.0);
    QCOMPARE(Picture.High, Scope.High);
    QCOMPARE(Picture.Low, Scope.Low);
    // The spectrum tab: the sine's 440 Hz, at 40 dB over 1 (a real stream has no full scale).
    const auto Peak = SignalPlot::SpectrumPeak(W->RunPanel()->Spectrum()->Trace(), 0);
    QVERIFY(Peak.has_value());
    QVERIFY2(std::abs(Peak->Hz - 440) < 1, qPrintable(QString::number(Peak->Hz)));
    QVERIFY2(std::abs(Peak->Db - 40) < 0.2, qPrintable(QString::number(Peak->Db)));
    W->findChild<QTabWidget*>("RunViews")->setCurrentWidget(W->RunPanel()->Spectrum());
    QDir().mkpath(VN_ARTIFACT_DIR);
    QVERIFY(W->grab().save(VN_ARTIFACT_DIR "/qdesigner-spectrum.png"));
  }

  // What goes wrong in a run is in the status area, as the designer core words it.
  void ARunThatFailsSaysWhyInTheStatusArea_data() {
    QTest::addColumn<QString>("Input");
    QTest::addColumn<QString>("Output");
    QTest::addColumn<QString>("Expected");
    QTest::newRow("missing input") << "missing.wav"
                                   << "out.wav"
                                   << "missing.wav";
    QTest::newRow("output is the input") << "in.wav"
                                         << "in.wav"
                                         << "Run failed: ";
  }
  void ARunThatFailsSaysWhyInTheStatusArea() {
    QFETCH(QString, Input);
    QFETCH(QString, Output);
    QFETCH(QString, Expected);
    WriteTone(Dir.filePath("in.wav"), 4410, 1, 0.5);
    Drop("TMVWaveFileReader", {60, 60});
    Drop("TMVWaveFileWriter", {330, 60});
    Wire("MVWaveFileReader1.OutputPin", "MVWaveFileWriter1.InputPin");
    Click("MVWaveFileReader1");
    Type("FileName", Dir.filePath(Input));
    Click("MVWaveFileWriter1");
    Type("FileName", Dir.filePath(Output));
    QTest::mouseClick(W->RunPanel()->StartButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!W->RunPanel()->Running(), 20000);
    const QString Status = W->RunPanel()->Status()->toPlainText();
    QVERIFY2(Status.contains(Expected) &&
                 (Status.contains("(failed)") || Status.contains("Run failed: ")),
             qPrintable(Status));
    QVERIFY(W->RunPanel()->StartButton()->isEnabled());
    QCOMPARE(FileBytes(Dir.filePath("in.wav")).size(),
             44 + 4410 * 2);  // nothing overwrote the input
  }

  // A RealTime generator runs at its signal's speed inside the designer too:
  // 10 buffers of 256 samples at 5120 Hz take half a second, and the scope
  // gets them all.
  void ARealTimeRunTakesTheSignalsLength() {
    DesignRealChain(10, "stMainThread");
    Click("VNSineGenerator1");
    Type("SampleRate", "5120");
    auto* RealTime = Editor<QCheckBox>("RealTime");
    QVERIFY(RealTime != nullptr);
    QTest::mouseClick(RealTime, Qt::LeftButton, Qt::NoModifier, QPoint(6, RealTime->height() / 2));
    QCoreApplication::processEvents();
    QVERIFY(W->Document()->Text().find("RealTime = True") != std::string::npos);
    QElapsedTimer Took;
    Took.start();
    QTest::mouseClick(W->RunPanel()->StartButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!W->RunPanel()->Running(), 20000);
    QVERIFY2(Took.elapsed() >= 500, qPrintable(QString::number(Took.elapsed())));
    QCOMPARE(W->RunPanel()->ScopeBuffers(), 10);
    QVERIFY(W->RunPanel()->Status()->toPlainText().contains("in real time"));
  }

  // The scope's labels (the title above the plot, the time span or sample
  // count under it) keep a margin from the widget's edges at every size and
  // stay off the plot; no pixel of the margin band is anything but the
  // background.
  void TheScopesLabelsKeepAMarginFromItsEdges_data() {
    QTest::addColumn<QSize>("Size");
    QTest::addColumn<double>("Rate");
    QTest::newRow("smallest, milliseconds") << QSize(320, 140) << 48000.0;
    QTest::newRow("smallest, samples") << QSize(320, 140) << 0.0;
    QTest::newRow("wide and low, milliseconds") << QSize(1200, 140) << 44100.0;
    QTest::newRow("size hint, samples") << QSize(420, 180) << 0.0;
  }
  void TheScopesLabelsKeepAMarginFromItsEdges() {
    QFETCH(QSize, Size);
    QFETCH(double, Rate);
    TScopeView Scope;
    std::vector<double> Sine(4410);
    for (std::size_t N = 0; N < Sine.size(); ++N) Sine[N] = 0.5 * std::sin(2 * M_PI * 440 * N / 44100.0);
    Scope.SetSamples(Sine, Rate, "Writer: 44 buffers", /*FullScale=*/true);
    Scope.resize(Size);
    constexpr int Margin = 4;
    const QRectF Inside = QRectF(Scope.rect()).adjusted(Margin, Margin, -Margin, -Margin);
    const auto Show = [](const QRectF& R) {
      return QString("%1,%2 %3x%4").arg(R.x()).arg(R.y()).arg(R.width()).arg(R.height());
    };
    QVERIFY2(Inside.contains(Scope.SpanRect()), qPrintable(Show(Scope.SpanRect())));
    QVERIFY2(Inside.contains(Scope.TitleRect()), qPrintable(Show(Scope.TitleRect())));
    QVERIFY(Scope.SpanRect().top() >= Scope.PlotRect().bottom());
    QVERIFY(Scope.TitleRect().bottom() <= Scope.PlotRect().top());
    const QImage Shot = Scope.grab().toImage();
    Shot.save(QString(VN_ARTIFACT_DIR "/qdesigner-scope-%1x%2.png").arg(Size.width()).arg(Size.height()));
    const QRect Band = QRect(QPoint(0, 0), Shot.size()).adjusted(Margin, Margin, -Margin, -Margin);
    const QRgb Background = Shot.pixel(0, 0);
    for (int Y = 0; Y < Shot.height(); ++Y)
      for (int X = 0; X < Shot.width(); ++X)
        if (!Band.contains(X, Y) && Shot.pixel(X, Y) != Background)
          QFAIL(qPrintable(QString("a label reaches the edge at %1,%2").arg(X).arg(Y)));
  }

  void StopEndsAnEndlessRun() {
    DesignRealChain(0, "stMainThreadFlagged");
    // The scope shows what reaches the generic component: the sine before the handler doubles it.
    auto* Box = W->RunPanel()->SinkBox();
    Box->setCurrentIndex(Box->findText("VNGenericReal1"));
    Q_EMIT Box->activated(Box->currentIndex());
    QTest::mouseClick(W->RunPanel()->StartButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(W->RunPanel()->ScopeBuffers() >= 3, 10000);
    QVERIFY(W->RunPanel()->Running());
    QTest::mouseClick(W->RunPanel()->StopButton(), Qt::LeftButton);
    QVERIFY(!W->RunPanel()->Running());
    QVERIFY(W->RunPanel()->Status()->toPlainText().contains("Run stopped"));
    double Peak = 0;
    for (double V : W->RunPanel()->Scope()->Samples()) Peak = std::max(Peak, std::abs(V));
    QVERIFY2(Peak > 0.9 && Peak <= 1.0, qPrintable(QString::number(Peak)));
  }
};

QTEST_MAIN(QDesignerTest)
#include "QDesignerTest.moc"
