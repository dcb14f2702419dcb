// Partition sizes of this board. The flash layout rounds each up to whole
// blocks and lays the partitions out back to back from block 0; a size of 0
// gives a partition no blocks.
#include "JorvBSP_PartitionSize.h"

#define KIB(n) ((n) * 1024)
#define MIB(n) ((n) * 1024 * 1024)

// In partition id order.
const int JorvFW_PartitionSize[JORV_NUM_PARTITION] = {
    KIB(2),    // JORV_PARTITION_BOOTSTRAP
    KIB(256),  // JORV_PARTITION_TABLE
    KIB(256),  // JORV_PARTITION_BOOTLOADER
    MIB(2),    // JORV_PARTITION_SD_FIRMWARE_UPDATE
    MIB(32),   // JORV_PARTITION_SYS_SOFTWARE
    MIB(7),    // JORV_PARTITION_DSP_uCODE
    MIB(30),   // JORV_PARTITION_SYS_ROM_DATA
    MIB(10),   // JORV_PARTITION_LINUX_KERNEL
    MIB(60),   // JORV_PARTITION_LINUX_ROOT_FS
    MIB(30),   // JORV_PARTITION_LINUX_HIBERNATION_IMAGE
    0,         // JORV_PARTITION_STORAGE0
    0,         // JORV_PARTITION_STORAGE1
    MIB(12),   // JORV_PARTITION_VIDEO_REC_INDEX
    MIB(1),    // JORV_PARTITION_USER_SETTING
    MIB(1),    // JORV_PARTITION_CALIBRATION_DATA
};
