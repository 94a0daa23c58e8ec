/* The drivers' locks as clang's thread-safety analysis sees them.
 *
 * Each lock field of a driver's context has a lock role: a capability object
 * of the driver image standing for that lock of whichever device. A shared
 * field is marked VORN_GUARDED_BY(role), a routine that expects the lock
 * held VORN_REQUIRES(role), and the lock is taken and released only through
 * VornSpinLockAcquire/Release and VornWaitLockAcquire/Release, which tell the
 * analysis which role they take. The analysis then refuses, at compile time,
 * a guarded field touched without its lock and a "...Locked" routine called
 * without it (the test suite runs it over both drivers; GCC, which builds
 * them, ignores the marks). A role does not tell two devices' locks apart:
 * a routine works on one device, and the check is about which lock it holds.
 *
 * Fields the device's synchronisation scope guards carry no mark: the
 * framework enters the scope, which the analysis cannot see. */
#pragma once

#include <wdf.h>

#if defined(__clang__)
#define VORN_LOCK_ANNOTATION(x) __attribute__((x))
#else
#define VORN_LOCK_ANNOTATION(x)
#endif

#define VORN_GUARDED_BY(role) VORN_LOCK_ANNOTATION(guarded_by(role))
#define VORN_PT_GUARDED_BY(role) VORN_LOCK_ANNOTATION(pt_guarded_by(role))
#define VORN_REQUIRES(...) VORN_LOCK_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_LOCK_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_LOCK_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_LOCK_ANNOTATION(release_capability(__VA_ARGS__))
/* Only on the four routines below: their bodies take the framework lock,
 * which the analysis does not know as the role. */
#define VORN_NO_LOCK_ANALYSIS VORN_LOCK_ANNOTATION(no_thread_safety_analysis)

/* A lock role. Nothing reads it; it has a definition only so that a call
 * that is not inlined can bind it. */
typedef struct VORN_LOCK_ANNOTATION(capability("lock")) _VORN_LOCK_ROLE {
    UCHAR Unused;
} VORN_LOCK_ROLE;

FORCEINLINE VORN_NO_LOCK_ANALYSIS VOID VornSpinLockAcquire(WDFSPINLOCK Lock, VORN_LOCK_ROLE &Role) VORN_ACQUIRE(Role)
{
    UNREFERENCED_PARAMETER(Role);
    WdfSpinLockAcquire(Lock);
}

FORCEINLINE VORN_NO_LOCK_ANALYSIS VOID VornSpinLockRelease(WDFSPINLOCK Lock, VORN_LOCK_ROLE &Role) VORN_RELEASE(Role)
{
    UNREFERENCED_PARAMETER(Role);
    WdfSpinLockRelease(Lock);
}

/* Waits without a time-out, so it always takes the lock. */
FORCEINLINE VORN_NO_LOCK_ANALYSIS VOID VornWaitLockAcquire(WDFWAITLOCK Lock, VORN_LOCK_ROLE &Role) VORN_ACQUIRE(Role)
{
    UNREFERENCED_PARAMETER(Role);
    (void)WdfWaitLockAcquire(Lock, NULL);
}

FORCEINLINE VORN_NO_LOCK_ANALYSIS VOID VornWaitLockRelease(WDFWAITLOCK Lock, VORN_LOCK_ROLE &Role) VORN_RELEASE(Role)
{
    UNREFERENCED_PARAMETER(Role);
    WdfWaitLockRelease(Lock);
}
