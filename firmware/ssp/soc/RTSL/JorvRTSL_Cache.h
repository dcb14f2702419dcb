// Data cache maintenance (L1 and the outer L2 controller).
#ifndef JORV_RTSL_CACHE_H
#define JORV_RTSL_CACHE_H

#include "JorvTypes.h"

// Every range operation works on each whole 32-byte line holding a byte of
// [pAddr, pAddr + Size); a Size of 0 does nothing.
JORV_EXTERN_C void JorvRTSL_CacheInvalidateEntireDataCache(void);
JORV_EXTERN_C void JorvRTSL_CacheInvalidateDataCacheRange(void *pAddr, UINT32 Size);
JORV_EXTERN_C void JorvRTSL_CacheCleanDataCacheRange(void *pAddr, UINT32 Size);
JORV_EXTERN_C void JorvRTSL_CacheFlushDataCacheRange(void *pAddr, UINT32 Size);

#endif
