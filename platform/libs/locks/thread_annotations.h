// Annotations for Clang's thread-safety analysis (-Wthread-safety): which mutex guards a member,
// which locks a function needs or must not hold. Clang checks them at compile time; other
// compilers see nothing. Lock through locks::Mutex / locks::MutexLock (locks/mutex.h): the standard
// library's mutexes carry no annotations, so the analysis cannot follow them.
#pragma once

#if defined(__clang__)
#define RC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RC_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) RC_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY RC_THREAD_ANNOTATION(scoped_lockable)

// The member may be read or written only while the lock is held.
#define GUARDED_BY(x) RC_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to may be used only while the lock is held.
#define PT_GUARDED_BY(x) RC_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after / before the named ones.
#define ACQUIRED_AFTER(...) RC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) RC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller must hold the locks (exclusively / at least shared).
#define REQUIRES(...) RC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) RC_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) RC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / releases the locks (exclusively or shared).
#define ACQUIRE(...) RC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) RC_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) RC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) RC_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) RC_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function tells the analysis that the lock is held (checked at run time, if at all).
#define ASSERT_CAPABILITY(x) RC_THREAD_ANNOTATION(assert_capability(x))
// The function returns the given lock.
#define RETURN_CAPABILITY(x) RC_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS RC_THREAD_ANNOTATION(no_thread_safety_analysis)
