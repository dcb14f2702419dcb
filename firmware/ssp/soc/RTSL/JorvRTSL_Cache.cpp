// Data cache maintenance. Placeholder until the cache services are built:
// the operations do nothing.
#include "JorvRTSL_Cache.h"

void JorvRTSL_CacheInvalidateEntireDataCache(void) {}
void JorvRTSL_CacheInvalidateDataCacheRange(void *, UINT32) {}
void JorvRTSL_CacheCleanDataCacheRange(void *, UINT32) {}
void JorvRTSL_CacheFlushDataCacheRange(void *, UINT32) {}
