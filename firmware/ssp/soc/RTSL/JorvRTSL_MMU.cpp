// Address translation. Placeholder until the memory map is built: identity.
#include "JorvRTSL_MMU.h"

UINT32 JorvRTSL_MmuVirtToPhys(UINT32 VirtAddr)
{
    return VirtAddr;
}

int JorvRTSL_MmuIsL2Cacheable(UINT32)
{
    return -1;
}
