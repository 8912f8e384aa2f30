// The roots of designed forms. A form's events bind to published methods of
// its root class, so the designer must know the class an application will
// load the form into:
//   - TDesignForm, the designer's own example root, whose handlers do real
//     work, so a form made against it runs in the designer (form-run);
//   - a root the application declares in a small file, one method or
//     property a line,
//       root TGainForm
//       Gain: Double
//       ApplyGain: TMVProcessAudioNotify
//     which the designer stands in for with a class of that name whose
//     methods do nothing but count their calls (the buffers pass unchanged)
//     and whose properties (Integer, Double, Boolean, string; 0, False or
//     empty at first) only hold their values;
//   - a root class an application's package registers (RegisterClass in its
//     Register), found like any class.
// Thread: main.
#pragma once

#include <string>
#include <vector>

#include "rtl/Classes.h"

namespace Designer {

// The event types the designer's roots offer handlers of, by name:
// TVNProcessRealNotify, TVNProcessBlockNotify, TMVProcessAudioNotify,
// TVNStartNotify, TMVFormatEvent, TNotifyEvent.
const System::TTypeInfo* FindEventType(const std::string& Name) noexcept;
std::vector<std::string> EventTypeNames();

// Registers TDesignForm (once). Thread: main.
void RegisterDesignRoots();
TComponentClass DesignFormClass() noexcept;
// "Handlers: 1 start, 1 stop" for a TDesignForm root whose Started,
// AudioStarted or Stopped ran; empty otherwise.
std::string HandlerSummary(TComponent* Root);

// Reads a root declaration file and registers its class (once per name; a
// second file for the same name must declare the same). Raises EDesignError
// naming the file and line for an unknown type (listing the known ones), a
// bad line or a name declared twice.
TComponentClass DeclareRootClass(const std::string& FileName);

// How many times the declared method Name of a declared root class ran.
long long DeclaredMethodCalls(TComponentClass Root, const std::string& Name);

}  // namespace Designer
