// Virtual-to-physical translation through the fixed memory map.
#ifndef JORV_RTSL_MMU_H
#define JORV_RTSL_MMU_H

#include "JorvTypes.h"

JORV_EXTERN_C UINT32 JorvRTSL_MmuVirtToPhys(UINT32 VirtAddr);
// 0 when the address is outer-cacheable, -1 otherwise.
JORV_EXTERN_C int JorvRTSL_MmuIsL2Cacheable(UINT32 VirtAddr);

#endif
