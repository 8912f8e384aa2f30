// The root of a new form, and the classes forms may use beyond the palette.
// Thread: main.
#pragma once

#include <string>
#include <vector>

#include "rtl/Classes.h"

namespace QDesigner {

// A new, empty form root named Name, of the class the designer writes forms for.
TOwned<TComponent> NewDesignRoot(const std::string& Name);

}  // namespace QDesigner

namespace QDesigner {

// The published methods of Root's class and its bases whose event type is
// EventType, in declaration order: what an event of the form may name.
std::vector<std::string> RootMethods(const TComponent* Root, const TTypeInfo& EventType);

}  // namespace QDesigner
