// Heap for the standard library's allocator, from the end of the program's
// regions up to the result area. The program's own code allocates nothing;
// the bounded formatter may allocate on its own account.
#include <errno.h>

#include "JorvTypes.h"

JORV_EXTERN_C UINT8 end[];
JORV_EXTERN_C UINT8 __heap_limit[];

static UINT8 *HeapTop;

extern "C" void *_sbrk(ptrdiff_t Increment)
{
    if (HeapTop == nullptr) {
        HeapTop = end;
    }
    if (Increment > __heap_limit - HeapTop || HeapTop + Increment < end) {
        errno = ENOMEM;
        return (void *)-1;
    }
    UINT8 *pPrevious = HeapTop;
    HeapTop += Increment;
    return pPrevious;
}
