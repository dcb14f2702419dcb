// The board's partition sizes in bytes, indexed by partition id.
#ifndef JORV_BSP_PARTITION_SIZE_H
#define JORV_BSP_PARTITION_SIZE_H

#include "JorvFwPartition.h"
#include "JorvTypes.h"

JORV_EXTERN_C const int JorvFW_PartitionSize[JORV_NUM_PARTITION];

#endif
