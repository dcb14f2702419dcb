// Heap lock hooks of the standard library's allocator, mapped onto the kernel
// abstraction layer's semaphore. Without an operating system the semaphore
// calls do nothing.
#include <reent.h>

#include "JorvUtility.h"

static JORV_KAL_SEM_t _JorvNewlibSemaphore;

__attribute__((weak)) int JorvKAL_SemTake(JORV_KAL_SEM_t *, UINT32)
{
    return 0;
}

__attribute__((weak)) int JorvKAL_SemGive(JORV_KAL_SEM_t *)
{
    return 0;
}

extern "C" void __malloc_lock(struct _reent *)
{
    (void)JorvKAL_SemTake(&_JorvNewlibSemaphore, 0xFFFFFFFFu);
}

extern "C" void __malloc_unlock(struct _reent *)
{
    (void)JorvKAL_SemGive(&_JorvNewlibSemaphore);
}
