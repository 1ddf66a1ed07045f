// KESTROVA_ASSERT states an invariant that no type holds (a legal state
// transition, the thread a member is touched on). Test and sanitizer builds
// check it and abort with its place and text; a Release build (NDEBUG)
// compiles it out, condition and all, so it must have no side effects.
#pragma once

namespace kestrova::detail {
[[noreturn]] void AssertionFailed(const char* condition, const char* message, const char* file,
                                  int line) noexcept;
// Runs before the report of a failed assertion, on the failing thread, so
// that what the process has yet to write (the logger's waiting lines) goes
// out first. It must not wait for a lock: the failure may have come while
// one was held.
void SetBeforeAssertionReport(void (*hook)() noexcept) noexcept;
}  // namespace kestrova::detail

#if defined(NDEBUG)
#define KESTROVA_ASSERTIONS 0
#define KESTROVA_ASSERT(condition, message) ((void)0)
#else
#define KESTROVA_ASSERTIONS 1
#define KESTROVA_ASSERT(condition, message) \
  ((condition) ? (void)0                    \
               : ::kestrova::detail::AssertionFailed(#condition, message, __FILE__, __LINE__))
#endif
