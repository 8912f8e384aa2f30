// The platform's namespaces, and what code inside each sees unqualified: its own
// layer and every layer below it. Each header also brings its names into the
// global namespace (its last line, `using namespace ...`); an application that
// wants only qualified names (System::TObject, Vantor::TVNRealBuffer) defines
// VN_NO_USING_NAMESPACE before its first include of any of these headers.
#pragma once

#include "rtl/LanguageLevel.h"

namespace System {}
namespace Classes { using namespace System; }
namespace Forms { using namespace Classes; }
namespace Palette { using namespace Forms; }
namespace Kavrin { using namespace Classes; }
namespace Vantor { using namespace Kavrin; using namespace Forms; }
namespace Merovin { using namespace Vantor; }
