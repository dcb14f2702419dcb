// Partition names: shown on the console and copied into the meta record, whose
// name fields are 32 characters wide (the longest name here has 25).
#include "JorvNAND_PartitionTable.h"

const char *JorvNAND_PartitionName[JORV_NAND_NUM_PARTITION_NAME] = {
    "Bootstrap",
    "Partition Table",
    "Bootloader",
    "SD Firmware Update Code",
    "System Software",
    "DSP uCode",
    "System ROM Data",
    "Linux Kernel",
    "Linux Root FS",
    "Linux Hibernation Image",
    "Storage1",
    "Storage2",
    "Index for Video Recording",
    "User Settings",
    "Calibration Data",
    "ALL",
};
