// Whether the test runs under a sanitizer, which slows every thread many
// times over: a test that checks how long something takes in wall time gives
// such a build more room above its bound (never below it).
#pragma once

namespace VNTest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool Sanitized = true;
#else
inline constexpr bool Sanitized = false;
#endif
#else
inline constexpr bool Sanitized = false;
#endif

// How far past its nominal length a paced stream may end: 5 %, 20 % under a
// sanitizer.
inline constexpr double PacedOverrun = Sanitized ? 0.20 : 0.05;

}  // namespace VNTest
