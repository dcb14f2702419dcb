// Partition programmer and partition erase.
#ifndef JORV_FWPROG_H
#define JORV_FWPROG_H

#include "JorvTypes.h"

// Address of the device tree image header; set by main, read when the kernel
// partition is programmed.
JORV_EXTERN_C UINT32 DtbImageBegin;

JORV_EXTERN_C int JorvFWPROG_NandPart(int PartID, UINT8 *pImage, UINT32 Len);
JORV_EXTERN_C int JorvFWPROG_EraseNandPart(int PartID);
JORV_EXTERN_C int NandOutputProgress(int Percentage, void *pArg);

#endif
