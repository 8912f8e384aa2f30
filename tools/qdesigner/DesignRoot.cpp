#include "DesignRoot.h"

#include "vcl/Forms.h"

namespace QDesigner {

TOwned<TComponent> NewDesignRoot(const std::string& Name) {
  RegisterClass(TForm::StaticClass());
  TOwned<TComponent> Root(TForm::StaticClass()->Create(nullptr));
  Root->SetNameValue(Name);
  return Root;
}

}  // namespace QDesigner

namespace QDesigner {

std::vector<std::string> RootMethods(const TComponent* Root, const TTypeInfo& EventType) {
  std::vector<std::string> Names;
  for (TClass C = Root->ClassType(); C != nullptr; C = C->ClassParent())
    for (const TMethodInfo& M : C->OwnMethods())
      if (M.EventType->SameType(EventType)) Names.push_back(M.Name);
  return Names;
}

}  // namespace QDesigner
