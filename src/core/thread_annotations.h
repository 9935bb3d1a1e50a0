// Annotations that let clang's -Wthread-safety check, at compile time, that
// every member marked GUARDED_BY is touched only with its mutex held and that
// functions marked REQUIRES are called only by holders; with
// -Wthread-safety-beta also that locks declared ACQUIRED_BEFORE another are
// taken first wherever one function (or its REQUIRES) shows both. Other
// compilers see empty macros.
//
// Use them with `Mutex` and `MutexLock` (core/mutex.h); std::mutex itself
// carries no annotations.

#pragma once

#if defined(__clang__)
#define VYR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VYR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VYR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VYR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VYR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VYR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VYR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VYR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VYR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VYR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VYR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VYR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VYR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VYR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VYR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VYR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VYR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VYR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VYR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VYR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VYR_THREAD_ANNOTATION(no_thread_safety_analysis)
