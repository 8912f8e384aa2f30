// The object inspector: the selected component's published properties in
// published order, each with an editor for its type: a drop-down of the value
// names for an enumeration, a check box for a Boolean, a spin box bounded by
// the integer's size, a text field for a float or a string, a drop-down of the
// root's methods of the event's own type for an event, and for an input pin a
// drop-down of the form's output pins. Every change goes to the document as
// form text; what the document refuses (the form reader's message) is
// reported through Refused and the editor shows the old value again.
// Thread: main.
#pragma once

#include <QTableWidget>

#include <string>

#include "FormDocument.h"

namespace QDesigner {

class TObjectInspector : public QTableWidget {
  Q_OBJECT
 public:
  explicit TObjectInspector(TFormDocument* Doc, QWidget* Parent = nullptr);
  // Shows the component named Name (the root by its name; none when empty).
  void Show(const std::string& Name);
  const std::string& Shown() const noexcept { return FName; }
  // The editor of a property (for tests and keyboard navigation), or null.
  QWidget* Editor(const std::string& Property) const;

 Q_SIGNALS:
  void Refused(const QString& What, const QString& Reason);

 private:
  void Rebuild();
  void Apply(const std::string& Property, const std::string& ValueText);

  TFormDocument* FDoc;
  std::string FName;
  bool FPending = false;
  bool FQuiet = false;
};

}  // namespace QDesigner
