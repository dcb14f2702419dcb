// Board pin table: one row of ten register words per GPIO group.
#include "JorvBSP_GpioPinTable.h"

// Build data, never written at run time. The image layout puts the board pin
// table at the start of .data.
__attribute__((section(".data.boardpins")))
JORV_GPIO_PIN_GROUP_CONFIG_s GpioPinGrpConfig = {{
    // Function[0..2]                          Direction   Mask        State       PullEn PullSel DriveStrength
    {{0xF800001E, 0x00858000, 0x07000000}, 0x003853E1, 0xFFFFFFFF, 0x000851E0, 0, 0, {0xFFFFFFFF, 0}},
    {{0x000BFFFF, 0xFF800000, 0x00000000}, 0x00160000, 0xFFFFFFFF, 0x00100000, 0, 0, {0xFFFFFFFF, 0}},
    {{0xFE000000, 0x01FFFFFF, 0x00000000}, 0x00000000, 0xFFFFFFFF, 0x00000000, 0, 0, {0xFFFFFFFF, 0}},
    {{0x0003FFFF, 0x00000000, 0x00000000}, 0x00020000, 0xFFFFFFFF, 0x00000000, 0, 0, {0xFFFFFFFF, 0}},
}};
