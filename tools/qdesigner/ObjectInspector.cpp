#include "ObjectInspector.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <limits>

#include "kavrin/KVPin.h"
#include "rtl/Streaming.h"

namespace QDesigner {

TObjectInspector::TObjectInspector(TFormDocument* Doc, QWidget* Parent)
    : QTableWidget(Parent), FDoc(Doc) {
  setObjectName("ObjectInspector");
  setColumnCount(2);
  setHorizontalHeaderLabels({"Property", "Value"});
  horizontalHeader()->setStretchLastSection(true);
  verticalHeader()->hide();
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rebuilding replaces the editors; an editor's own signal may have started
  // the change, so the rebuild waits until that signal has returned.
  connect(FDoc, &TFormDocument::Changed, this, [this] {
    if (FPending) return;
    FPending = true;
    QTimer::singleShot(0, this, [this] {
      FPending = false;
      Rebuild();
    });
  });
}

void TObjectInspector::Show(const std::string& Name) {
  FName = Name;
  Rebuild();
}

QWidget* TObjectInspector::Editor(const std::string& Property) const {
  for (int R = 0; R < rowCount(); ++R)
    if (item(R, 0) != nullptr && item(R, 0)->text().toStdString() == Property)
      return cellWidget(R, 1);
  return nullptr;
}

void TObjectInspector::Apply(const std::string& Property, const std::string& ValueText) {
  if (FQuiet) return;
  const std::string Name = FName;
  try {
    FDoc->SetProperty(Name, Property, ValueText);
    if (Property == "Name") FName = ValueText;
  } catch (const std::exception& E) {
    Q_EMIT Refused(QString::fromStdString("Cannot set " + Name + "." + Property),
                   QString::fromUtf8(E.what()));
    QTimer::singleShot(0, this, [this] { Rebuild(); });
  }
}

void TObjectInspector::Rebuild() {
  {
    // The old editors go; one that had the focus reports its value as it goes.
    const QSignalBlocker Quiet(this);
    FQuiet = true;
    // The table deletes its old editors later: silence them now.
    for (int R = 0; R < rowCount(); ++R)
      if (QWidget* E = cellWidget(R, 1)) {
        E->disconnect(this);
        E->blockSignals(true);
        for (QWidget* Part : E->findChildren<QWidget*>()) {
          Part->disconnect(this);
          Part->blockSignals(true);
        }
      }
    clearContents();
    setRowCount(0);
    FQuiet = false;
  }
  TComponent* Root = FDoc->Root();
  TComponent* C = FName == Root->Name() ? Root : FDoc->Find(FName);
  if (C == nullptr) {
    FName.clear();
    return;
  }
  // The designer core's view of each property: its value as the form stores it.
  const auto Props = C->ClassType()->Properties();
  const auto Views = Designer::Properties(Root, C);
  setRowCount(static_cast<int>(Props.size()));
  int Row = 0;
  for (const TPropInfo* P : Props) {
    const Designer::TPropertyView& View = Views[static_cast<std::size_t>(Row)];
    const std::string Prop = P->Name;
    auto* Label = new QTableWidgetItem(QString::fromStdString(Prop));
    // The type, then what the property is for and the values it takes.
    Label->setToolTip(QString::fromStdString(
        View.TypeName + (View.Params.empty() ? "" : " (" + View.Params + ")") +
        (View.Range.empty() ? "" : ", " + View.Range) +
        (View.Description.empty() ? "" : ": " + View.Description)));
    setItem(Row, 0, Label);
    QWidget* Ed = nullptr;
    switch (P->Type->Kind) {
      case TTypeKind::tkEnumeration: {
        auto* Box = new QComboBox;
        for (const std::string& N : View.EnumValues) Box->addItem(QString::fromStdString(N));
        Box->setCurrentText(QString::fromStdString(View.Value));
        connect(Box, QOverload<int>::of(&QComboBox::activated), this,
                [this, Prop, Box](int) { Apply(Prop, Box->currentText().toStdString()); });
        Ed = Box;
        break;
      }
      case TTypeKind::tkBoolean: {
        auto* Check = new QCheckBox;
        Check->setChecked(View.Value == "True");
        connect(Check, &QCheckBox::toggled, this,
                [this, Prop](bool On) { Apply(Prop, On ? "True" : "False"); });
        Ed = Check;
        break;
      }
      case TTypeKind::tkInteger: {
        const int Bits = 8 * (P->Type->OrdSize == 0 ? 4 : P->Type->OrdSize);
        if (Bits <= 32) {
          auto* Spin = new QSpinBox;
          Spin->setRange(Bits == 32 ? std::numeric_limits<int>::min() : -(1 << (Bits - 1)),
                         Bits == 32 ? std::numeric_limits<int>::max() : (1 << (Bits - 1)) - 1);
          // A property's own range narrows its type's (both fit an int here).
          if (P->Range.Bounded)
            Spin->setRange(
                std::max(Spin->minimum(), static_cast<int>(std::max(P->Range.Min, -2147483648.0))),
                std::min(Spin->maximum(), static_cast<int>(std::min(P->Range.Max, 2147483647.0))));
          Spin->setValue(std::stoi(View.Value));
          Spin->setKeyboardTracking(false);
          connect(Spin, &QSpinBox::editingFinished, this,
                  [this, Prop, Spin] { Apply(Prop, std::to_string(Spin->value())); });
          Ed = Spin;
          break;
        }
        [[fallthrough]];
      }
      case TTypeKind::tkFloat:
      case TTypeKind::tkString: {
        // A string is edited as its text; the form's quotes are the editor's business.
        const bool Quote = P->Type->Kind == TTypeKind::tkString && Prop != "Name";
        auto* Line =
            new QLineEdit(Quote ? QString::fromStdString(std::get<std::string>(GetPropValue(C, *P)))
                                : QString::fromStdString(Prop == "Name" ? C->Name() : View.Value));
        connect(Line, &QLineEdit::editingFinished, this, [this, Prop, Line, Quote] {
          if (!Line->isModified()) return;
          Line->setModified(false);
          const std::string Text = Line->text().toStdString();
          Apply(Prop, Quote ? TWriter::QuoteString(Text) : Text);
        });
        Ed = Line;
        // A file name is picked with the mouse too.
        if (Quote && Prop.size() >= 8 && Prop.compare(Prop.size() - 8, 8, "FileName") == 0) {
          auto* Box = new QWidget;
          auto* Row = new QHBoxLayout(Box);
          Row->setContentsMargins(0, 0, 0, 0);
          Row->setSpacing(2);
          auto* Pick = new QToolButton(Box);
          Pick->setText("...");
          Pick->setObjectName("Browse");
          Pick->setToolTip("Choose the file");
          Row->addWidget(Line, 1);
          Row->addWidget(Pick);
          connect(Pick, &QToolButton::clicked, this, [this, Prop, Line] {
            // A save dialog serves a reader's existing file and a writer's new one alike.
            const QString F = QFileDialog::getSaveFileName(
                this, QString::fromStdString("Choose " + FName + "." + Prop), Line->text(),
                "Wave files (*.wav);;All files (*)", nullptr, QFileDialog::DontConfirmOverwrite);
            if (!F.isEmpty()) Apply(Prop, TWriter::QuoteString(F.toStdString()));
          });
          Ed = Box;
        }
        break;
      }
      case TTypeKind::tkMethod: {
        auto* Box = new QComboBox;
        Box->addItem(QString());
        for (const std::string& M : FDoc->MethodsFor(FName, Prop))
          Box->addItem(QString::fromStdString(M));
        Box->setCurrentText(QString::fromStdString(View.Value));
        Box->setToolTip(Label->toolTip());
        connect(Box, QOverload<int>::of(&QComboBox::activated), this,
                [this, Prop, Box](int) { Apply(Prop, Box->currentText().toStdString()); });
        Ed = Box;
        break;
      }
      case TTypeKind::tkClass: {
        const TPropValue V = GetPropValue(C, *P);
        auto* Pin = dynamic_cast<TKVPin*>(std::get<TObject*>(V));
        if (Pin == nullptr || C == Root) break;
        auto* Box = new QComboBox;
        if (Pin->Kind() == TKVPinKind::pkSource) {
          QStringList Fed;
          for (const TConnection& Conn : FDoc->Connections())
            if (Conn.SourceComponent == FName && Conn.SourcePin == Prop)
              Fed << QString::fromStdString(Conn.SinkComponent + "." + Conn.SinkPin);
          Box->addItem(Fed.isEmpty() ? QString("(not connected)") : Fed.join(", "));
          Box->setEnabled(false);
        } else {
          Box->addItem(QString());
          for (TComponent* Other : FDoc->Components())
            for (const TPinView& R : FDoc->Pins(Other->Name()))
              if (R.Source && Other != C) Box->addItem(QString::fromStdString(PinText(R)));
          Box->setCurrentText(QString::fromStdString(View.Value));
          connect(Box, QOverload<int>::of(&QComboBox::activated), this, [this, Prop, Box](int) {
            const std::string Text = Box->currentText().toStdString();
            const std::string Name = FName;
            try {
              if (Text.empty()) {
                FDoc->Disconnect(TPinView{Name, Prop, false});
              } else {
                const auto Dot = Text.find('.');
                FDoc->Reconnect(TPinView{Text.substr(0, Dot), Text.substr(Dot + 1), true},
                                TPinView{Name, Prop, false});
              }
            } catch (const std::exception& E) {
              Q_EMIT Refused(QString::fromStdString("Cannot connect " + Name + "." + Prop),
                             QString::fromUtf8(E.what()));
              QTimer::singleShot(0, this, [this] { Rebuild(); });
            }
          });
        }
        Ed = Box;
        break;
      }
    }
    if (Ed != nullptr) {
      if (View.ReadOnly) Ed->setEnabled(false);
      Ed->setObjectName(QString::fromStdString(Prop));
      setCellWidget(Row, 1, Ed);
    }
    ++Row;
  }
  resizeColumnToContents(0);
}

}  // namespace QDesigner
