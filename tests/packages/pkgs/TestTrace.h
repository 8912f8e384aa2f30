// The test packages report their start-up and shut-down procedures to the test
// program, which exports VnTestTrace (weak here: a host without it is fine).
#pragma once

extern "C" __attribute__((weak)) void VnTestTrace(const char* Event);

inline void Trace(const char* Event) {
  if (VnTestTrace != nullptr) VnTestTrace(Event);
}
