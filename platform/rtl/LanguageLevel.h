// The language level every header of the platform and the packages needs.
// Included first by the root headers (rtl/System.h, rtl/ThreadSafety.h,
// rtl/Namespaces.h), so a program compiled as C++17 or older gets this one
// message and nothing after it, rather than pages of errors about concepts and
// operator<=>. A CMake project that links a GenericComponents:: target gets
// C++20 from the target (cxx_std_20); others pass -std=c++20.
// Thread: any (no declarations).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "GenericComponents needs C++20: compile with -std=c++20 (or link a GenericComponents:: target in CMake)"
// Stop here: #error alone lets the compiler go on to fail on every C++20 construct.
#include <GenericComponents-needs-Cxx20>
#endif
