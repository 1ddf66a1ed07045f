// Clang's thread-safety attributes under the project's own names. A lock is
// a capability; the fields it guards and the functions that need it say so,
// and a clang build with -Wthread-safety checks every use. Other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define KESTROVA_TSA(x) __attribute__((x))
#else
#define KESTROVA_TSA(x)
#endif

#define KESTROVA_CAPABILITY(name) KESTROVA_TSA(capability(name))
#define KESTROVA_SCOPED_CAPABILITY KESTROVA_TSA(scoped_lockable)
#define KESTROVA_GUARDED_BY(m) KESTROVA_TSA(guarded_by(m))
#define KESTROVA_PT_GUARDED_BY(m) KESTROVA_TSA(pt_guarded_by(m))
#define KESTROVA_REQUIRES(...) KESTROVA_TSA(requires_capability(__VA_ARGS__))
#define KESTROVA_EXCLUDES(...) KESTROVA_TSA(locks_excluded(__VA_ARGS__))
#define KESTROVA_ACQUIRE(...) KESTROVA_TSA(acquire_capability(__VA_ARGS__))
#define KESTROVA_ACQUIRE_SHARED(...) KESTROVA_TSA(acquire_shared_capability(__VA_ARGS__))
#define KESTROVA_RELEASE(...) KESTROVA_TSA(release_capability(__VA_ARGS__))
#define KESTROVA_RELEASE_SHARED(...) KESTROVA_TSA(release_shared_capability(__VA_ARGS__))
#define KESTROVA_TRY_ACQUIRE(...) KESTROVA_TSA(try_acquire_capability(__VA_ARGS__))
#define KESTROVA_ASSERT_CAPABILITY(m) KESTROVA_TSA(assert_capability(m))
#define KESTROVA_RETURN_CAPABILITY(m) KESTROVA_TSA(lock_returned(m))
#define KESTROVA_NO_THREAD_SAFETY_ANALYSIS KESTROVA_TSA(no_thread_safety_analysis)
