// Display names of the partitions, indexed by partition id; the sixteenth
// entry names the whole device.
#ifndef JORV_NAND_PARTITION_TABLE_H
#define JORV_NAND_PARTITION_TABLE_H

#include "JorvTypes.h"

#define JORV_NAND_NUM_PARTITION_NAME 16

JORV_EXTERN_C const char *JorvNAND_PartitionName[JORV_NAND_NUM_PARTITION_NAME];

#endif
