// Load regions of the system software image, generated together with that
// image; the meta record carries them for the firmware that boots later.
#ifndef JORV_FW_LOADER_REGION_INFO_H
#define JORV_FW_LOADER_REGION_INFO_H

#include "JorvTypes.h"

JORV_EXTERN_C UINT32 Region0RoBase;
JORV_EXTERN_C UINT32 Region0RoLength;
JORV_EXTERN_C UINT32 Region0RwBase;
JORV_EXTERN_C UINT32 Region0RwLength;
JORV_EXTERN_C UINT32 Region5RoBase;
JORV_EXTERN_C UINT32 Region5RoLength;
JORV_EXTERN_C UINT32 Region5RwBase;
JORV_EXTERN_C UINT32 Region5RwLength;
JORV_EXTERN_C UINT32 LinkerStubBase;
JORV_EXTERN_C UINT32 LinkerStubLength;
JORV_EXTERN_C UINT32 DspBufBase;
JORV_EXTERN_C UINT32 DspBufLength;

#endif
