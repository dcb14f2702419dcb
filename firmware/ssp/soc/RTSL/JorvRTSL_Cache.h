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

// Critical-section hooks around every piece of outer-cache work. The enter
// hook gets the address of a flags word and returns 0 to let the work go
// ahead (any other value skips it); the exit hook gets the flags word back.
// Both do nothing by default.
typedef int (*JORV_CACHE_ENTER_CRITICAL_SECTION_f)(UINT32 *pFlags);
typedef int (*JORV_CACHE_EXIT_CRITICAL_SECTION_f)(UINT32 Flags);

JORV_EXTERN_C JORV_CACHE_ENTER_CRITICAL_SECTION_f _JorvRTSL_CacheEnterCriticalSectionCallBack;
JORV_EXTERN_C JORV_CACHE_EXIT_CRITICAL_SECTION_f _JorvRTSL_CacheExitCriticalSectionCallBack;

#endif
