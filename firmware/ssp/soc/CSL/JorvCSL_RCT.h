// Clock and reset controller (RCT) at 0xEC170000: the register block.
//
// Each PLL has a control register, a second and a third control register, a
// signed fraction register and, for some PLLs, a prescaler and a postscaler
// (the PLL register layer reaches them through its address table). Beside the
// PLLs the block holds the reference selections, the UART clock divider, the
// pin drive strengths and the soft resets.
#ifndef JORV_CSL_RCT_H
#define JORV_CSL_RCT_H

#include "JorvTypes.h"

// Maps the clock and reset block onto C types so that registers can be reached by name through
// pJorvRCT_Reg. Most registers are unions: Data is the whole 32-bit word that goes over the bus,
// Bits gives its fields. The PLL layer changes Bits in a snapshot in memory and then stores Data,
// so one bus write carries the whole word. Assigning a Bits field directly on the hardware block
// is instead a read-modify-write per field. The block structure places the registers by padding
// with Reserved arrays, and the static_asserts tie that layout to the hardware offsets.
typedef union {
    UINT32 Data;
    struct {
        // Holds the divider itself, unlike the PLL divider fields, which hold the value minus 1.
        // With a 48 MHz reference, a Divider of 2 gives 24 MHz. Only 24 bits are kept, so the
        // largest divider is 16777215.
        UINT32 Divider  : 24;       // [23:0] UART clock = reference / Divider
        UINT32 Reserved : 8;
    } Bits;
} JORV_RCT_UART_DIVIDER_REG_u;

// Several reset bits share this word, so changing one means reading the word and writing the
// others back unchanged.
typedef union {
    UINT32 Data;
    struct {
        UINT32 FlashReset : 1;      // [0]
        UINT32 CfReset    : 1;      // [1]
        // Keeps FioReset1 at bit 3 (mask 0x8); removing this gap would shift it onto bit 2.
        UINT32 Reserved0  : 1;      // [2]
        UINT32 FioReset1  : 1;      // [3]
        UINT32 Reserved1  : 28;
    } Bits;
} JORV_PLL_SOFT_RESET1_REG_u;

// One pair of drive strength words, 8 bytes in size, which sets the stride of the IoCtrlGpioDS
// array. The members are volatile themselves, so the array needs no qualifier of its own.
typedef struct {
    volatile UINT32 DS0;
    volatile UINT32 DS1;
} JORV_GPIO_DS_CTRL_REG_s;

// PLL control register.
typedef union {
    // The PLL layer reads and writes this member only, which carries all fields, reserved ones
    // included, in a single access.
    UINT32 Data;
    struct {
        // The PLL layer stores the word with this bit 0, 1 and 0 again while the other fields stay
        // the same, and repeats the pulse eight times at the end of its sequence. A snapshot
        // should therefore end with the bit at 0.
        UINT32 WriteEnable        : 1;  // [0]     pulsed 0-1-0 after the other fields change
        UINT32 EnableFastlock     : 1;  // [1]
        UINT32 Bypass             : 1;  // [2]     1: the reference passes through
        // JorvCSL_PllSetRegsVal clears this when the fraction is 0, so a caller that asked for
        // fractional mode may find 0 here afterwards.
        UINT32 FractionalMode     : 1;  // [3]     1: the fraction joins the multiplier
        // Pulsed 0-1-0 by the PLL layer near the end of a change, except on the Cortex PLL, which
        // clocks the processor running the sequence. A PLL leaving power-down gets an additional
        // pulse at the start, and that one has no Cortex exception.
        UINT32 ForcePllReset      : 1;  // [4]     1: held in reset
        // Set by JorvCSL_PllPowerDown. JorvCSL_PllSetRegsVal clears it only when the current
        // snapshot shows it set; otherwise the value in the new snapshot is written as it stands.
        UINT32 PowerDown          : 1;  // [5]     1: powered down
        UINT32 HaltVCO            : 1;  // [6]
        UINT32 TristateLoopFilter : 1;  // [7]
        UINT32 PllToutAsync       : 4;  // [11:8]
        // With IntProg 35, Sdiv 1 and Sout 3 the factors are 36, 2 and 4, so the reference is
        // multiplied by 36 * 2 / 4 = 18 before any scaler or fraction is counted.
        UINT32 Sdiv               : 4;  // [15:12] reference multiplier - 1
        // Four bits cover output dividers 1 to 16. A divider of 16 is stored as 15; storing 16
        // would wrap to 0, which means divide by 1.
        UINT32 Sout               : 4;  // [19:16] output divider - 1
        UINT32 ForcePllLock       : 1;  // [20]
        UINT32 ForcePllBypass     : 1;  // [21]
        UINT32 DsmReset           : 1;  // [22]
        // Reserved bits keep the value read from the hardware as long as the new word starts from
        // a snapshot taken by JorvCSL_PllGetRegsVal.
        UINT32 Reserved0          : 1;  // [23]
        // Seven bits cover multipliers 1 to 128. A multiplier of 36 is stored as 35, which puts
        // 0x23 in the top byte of the word when bit 31 is 0.
        UINT32 IntProg            : 7;  // [30:24] integer multiplier - 1
        UINT32 Reserved1          : 1;  // [31]
    } Bits;
} JORV_PLL_CTRL_REG_u;

// PLL second control register.
typedef union {
    UINT32 Data;
    struct {
        // Overwritten by the PLL layer whatever the caller supplies: 0x0010 while the PLL is being
        // changed, 0 once the dividers are back in use.
        UINT32 CtrlAbility       : 16;  // [15:0]
        UINT32 ChargePumpCurrent : 8;   // [23:16]
        UINT32 Reserved          : 8;   // [31:24]
    } Bits;
} JORV_PLL_CTRL2_REG_u;

// PLL third control register.
typedef union {
    UINT32 Data;
    struct {
        UINT32 VcoSlow         : 1;     // [0]
        UINT32 VcoRange        : 2;     // [2:1]
        // Set to 1 before the registers of a PLL are changed and back to 0 only after the reset
        // step, so the clamp covers the whole change. The field is two bits wide; the PLL layer
        // uses only the values 0 and 1.
        UINT32 VcoClamp        : 2;     // [4:3]
        UINT32 DsmDitherEnable : 1;     // [5]
        UINT32 Reserved0       : 1;     // [6]
        UINT32 DsmDitherGain   : 2;     // [8:7]
        UINT32 Reserved1       : 4;     // [12:9]
        UINT32 LpfRz           : 4;     // [16:13]
        UINT32 IrefCtrl        : 3;     // [19:17]
        // Held at 1 by the PLL layer while scalers, multiplier and dividers are rewritten. It is
        // cleared before VcoClamp is, so the two are released in separate writes.
        UINT32 BypassJDiv      : 1;     // [20]
        UINT32 BypassJDout     : 1;     // [21]
        UINT32 SelI15UB        : 1;     // [22]
        UINT32 Reserved2       : 9;     // [31:23]
    } Bits;
} JORV_PLL_CTRL3_REG_u;

// PLL prescaler and postscaler.
typedef union {
    UINT32 Data;
    struct {
        // The PLL layer waits after the 0 and after the 1, and its snapshots come back with this
        // bit clear.
        UINT32 WriteEnable : 1;         // [0]    pulsed 0-1-0 after a change
        UINT32 Reserved0   : 3;         // [3:1]
        // Dividers 1 to 16. Divide by 4 is stored as 3, giving the word 0x30, or 0x31 with
        // WriteEnable set. For a PLL without this scaler the snapshot holds 0, that is divide by
        // 1, so frequency arithmetic needs no special case.
        UINT32 IntDivValue : 4;         // [7:4]  divider - 1
        UINT32 Reserved1   : 24;        // [31:8]
    } Bits;
} JORV_JDIV_SCALER_REG_u;

// Reference selection of a PLL: the chip's reference or an external source.
typedef union {
    UINT32 Data;
    struct {
        // Only switches between internal and external; which external source is meant is an index
        // held in a separate register type, JORV_USE_EXTERNAL_VIN_CLK_REG_u.
        UINT32 ClkRefSel : 1;           // [0]    1: reference from an external source
        UINT32 Reserved  : 31;
    } Bits;
} JORV_CLK_REF_EXTERNAL_REG_u;

// Used for the audio clock only, in a register separate from the audio PLL's reference selection.
typedef union {
    UINT32 Data;
    struct {
        UINT32 ExtClkSrc : 1;           // [0]    1: clock taken from the external clock
        UINT32 Reserved  : 31;
    } Bits;
} JORV_USE_EXTERNAL_CLK_REG_u;

// Two bits allow source indices 0 to 3; a larger index would lose its upper bits. The audio, TV
// and LCD clocks each have a register of this type.
typedef union {
    UINT32 Data;
    struct {
        UINT32 ExtClkSrcFromVIN : 2;    // [1:0]  external source index
        UINT32 Reserved         : 30;
    } Bits;
} JORV_USE_EXTERNAL_VIN_CLK_REG_u;

// Exists for the LCD output only and sits at 0x1D4, far from the other LCD clock registers.
typedef union {
    UINT32 Data;
    struct {
        UINT32 UseCommonVOClk : 1;      // [0]    1: the LCD output uses the TV video clock
        UINT32 Reserved       : 31;
    } Bits;
} JORV_USE_COMMON_VO_CLOCK_REG_u;

// Bit-field widths must add up to 32 in each union. One bit too many would start a second word,
// making the union 8 bytes and moving every later register in the block. These checks catch the
// size, not the order of the fields.
static_assert(sizeof(JORV_PLL_CTRL_REG_u) == 4, "PLL control register");
static_assert(sizeof(JORV_PLL_CTRL2_REG_u) == 4, "PLL control register 2");
static_assert(sizeof(JORV_PLL_CTRL3_REG_u) == 4, "PLL control register 3");
static_assert(sizeof(JORV_JDIV_SCALER_REG_u) == 4, "PLL scaler register");

// Image of the hardware block, where position is everything: a register is added by splitting the
// Reserved array that covers its offset, never by inserting a member. The registers of one PLL are
// scattered and their order differs between PLLs, so offsets cannot be derived from one PLL for
// another.
typedef struct {
    volatile JORV_PLL_CTRL_REG_u             CoreCtrl;            // 0x000
    // Signed, in units of 2^-32 of the multiplier, so it spans -0.5 to just under +0.5. 0x40000000
    // adds 0.25, turning a multiplier of 36 into 36.25; 0x80000000 subtracts 0.5.
    volatile INT32                           CoreFraction;        // 0x004
    // Lengths of the Reserved arrays are the gap in bytes divided by 4: here (0x024 - 0x008) / 4 =
    // 7 words.
    volatile UINT32                          Reserved0[7];        // 0x008-0x020
    volatile JORV_PLL_CTRL_REG_u             SensorCtrl;          // 0x024
    volatile INT32                           SensorFraction;      // 0x028
    volatile UINT32                          Reserved1[1];        // 0x02C
    volatile JORV_JDIV_SCALER_REG_u          SensorPostscaler;    // 0x030
    volatile UINT32                          Reserved2[1];        // 0x034
    volatile JORV_RCT_UART_DIVIDER_REG_u     UartDivider;         // 0x038
    volatile UINT32                          Reserved3[4];        // 0x03C-0x048
    volatile JORV_JDIV_SCALER_REG_u          SensorPrescaler;     // 0x04C
    volatile UINT32                          Reserved4[1];        // 0x050
    volatile JORV_PLL_CTRL_REG_u             AudioCtrl;           // 0x054
    volatile INT32                           AudioFraction;       // 0x058
    // Postscaler before prescaler, the reverse of the LCD PLL; both have the same type, so the
    // compiler would not notice a swap.
    volatile JORV_JDIV_SCALER_REG_u          AudioPostscaler;     // 0x05C
    volatile JORV_JDIV_SCALER_REG_u          AudioPrescaler;      // 0x060
    volatile UINT32                          Reserved5[4];        // 0x064-0x070
    volatile JORV_PLL_SOFT_RESET1_REG_u      SoftReset1;          // 0x074
    volatile UINT32                          Reserved6[11];       // 0x078-0x0A0
    volatile JORV_CLK_REF_EXTERNAL_REG_u     AudioRefClkCtrl0;    // 0x0A4
    volatile JORV_USE_EXTERNAL_CLK_REG_u     AudioExtClkCtrl;     // 0x0A8
    volatile JORV_CLK_REF_EXTERNAL_REG_u     HdmiRefClkCtrl;      // 0x0AC
    volatile UINT32                          Reserved7[1];        // 0x0B0
    volatile JORV_USE_EXTERNAL_VIN_CLK_REG_u AudioRefClkCtrl1;    // 0x0B4
    volatile JORV_USE_EXTERNAL_VIN_CLK_REG_u VoutTvRefClkCtrl1;   // 0x0B8
    volatile UINT32                          Reserved8[1];        // 0x0BC
    volatile JORV_PLL_CTRL_REG_u             VoutLcdCtrl;         // 0x0C0
    volatile INT32                           VoutLcdFraction;     // 0x0C4
    volatile JORV_JDIV_SCALER_REG_u          VoutLcdPrescaler;    // 0x0C8
    volatile JORV_JDIV_SCALER_REG_u          VoutLcdPostscaler;   // 0x0CC
    // For the LCD the source index comes before the reference switch, whereas for audio the switch
    // comes first.
    volatile JORV_USE_EXTERNAL_VIN_CLK_REG_u VoutLcdRefClkCtrl1;  // 0x0D0
    volatile UINT32                          Reserved9[1];        // 0x0D4
    volatile JORV_CLK_REF_EXTERNAL_REG_u     VoutLcdRefClkCtrl0;  // 0x0D8
    volatile JORV_PLL_CTRL_REG_u             DdrCtrl;             // 0x0DC
    volatile INT32                           DdrFraction;         // 0x0E0
    volatile JORV_PLL_CTRL_REG_u             IdspCtrl;            // 0x0E4
    volatile INT32                           IdspFraction;        // 0x0E8
    volatile UINT32                          Reserved10[5];       // 0x0EC-0x0FC
    volatile JORV_PLL_CTRL2_REG_u            CoreCtrl2;           // 0x100
    volatile JORV_PLL_CTRL3_REG_u            CoreCtrl3;           // 0x104
    volatile JORV_PLL_CTRL2_REG_u            IdspCtrl2;           // 0x108
    volatile JORV_PLL_CTRL3_REG_u            IdspCtrl3;           // 0x10C
    volatile JORV_PLL_CTRL2_REG_u            DdrCtrl2;            // 0x110
    volatile JORV_PLL_CTRL3_REG_u            DdrCtrl3;            // 0x114
    volatile UINT32                          Reserved11[1];       // 0x118
    volatile JORV_PLL_CTRL2_REG_u            SensorCtrl2;         // 0x11C
    volatile JORV_PLL_CTRL3_REG_u            SensorCtrl3;         // 0x120
    volatile JORV_PLL_CTRL2_REG_u            AudioCtrl2;          // 0x124
    // Separates the second and third audio control registers, which are adjacent for the other
    // PLLs.
    volatile UINT32                          Reserved12[1];       // 0x128
    volatile JORV_PLL_CTRL3_REG_u            AudioCtrl3;          // 0x12C
    volatile UINT32                          Reserved13[3];       // 0x130-0x138
    volatile JORV_PLL_CTRL2_REG_u            VoutLcdCtrl2;        // 0x13C
    volatile JORV_PLL_CTRL3_REG_u            VoutLcdCtrl3;        // 0x140
    volatile UINT32                          Reserved14[3];       // 0x144-0x14C
    // The HDMI PLL has its second and third control registers below its main one at 0x164.
    volatile JORV_PLL_CTRL2_REG_u            HdmiCtrl2;           // 0x150
    volatile JORV_PLL_CTRL3_REG_u            HdmiCtrl3;           // 0x154
    volatile UINT32                          Reserved15[3];       // 0x158-0x160
    volatile JORV_PLL_CTRL_REG_u             HdmiCtrl;            // 0x164
    volatile INT32                           HdmiFraction;        // 0x168
    volatile UINT32                          Reserved16[1];       // 0x16C
    volatile JORV_JDIV_SCALER_REG_u          HdmiPrescaler;       // 0x170
    volatile UINT32                          Reserved17[24];      // 0x174-0x1D0
    volatile JORV_USE_COMMON_VO_CLOCK_REG_u  VoutLcdUseVoutTvClk; // 0x1D4
    volatile UINT32                          Reserved18[7];       // 0x1D8-0x1F0
    volatile JORV_JDIV_SCALER_REG_u          IdspPostscaler;      // 0x1F4
    volatile UINT32                          Reserved19[27];      // 0x1F8-0x260
    // Clock of the processor itself: the PLL layer leaves out the closing reset pulse when it
    // programs this PLL.
    volatile JORV_PLL_CTRL_REG_u             CortexCtrl;          // 0x264
    volatile INT32                           CortexFraction;      // 0x268
    volatile JORV_PLL_CTRL2_REG_u            CortexCtrl2;         // 0x26C
    volatile JORV_PLL_CTRL3_REG_u            CortexCtrl3;         // 0x270
    volatile UINT32                          Reserved20[40];      // 0x274-0x310
    // Entry i starts at 0x314 + 8 * i, so DS1 of entry 2 is at 0x314 + 16 + 4 = 0x328.
    JORV_GPIO_DS_CTRL_REG_s                  IoCtrlGpioDS[4];     // 0x314-0x330
    volatile UINT32                          Reserved21[94];      // 0x334-0x4A8
    volatile JORV_PLL_CTRL_REG_u             SdCtrl;              // 0x4AC
    volatile INT32                           SdFraction;          // 0x4B0
    volatile JORV_PLL_CTRL2_REG_u            SdCtrl2;             // 0x4B4
    volatile JORV_PLL_CTRL3_REG_u            SdCtrl3;             // 0x4B8
    volatile UINT32                          Reserved22[25];      // 0x4BC-0x51C
    volatile JORV_PLL_CTRL_REG_u             EnetCtrl;            // 0x520
    volatile INT32                           EnetFraction;        // 0x524
    volatile JORV_PLL_CTRL2_REG_u            EnetCtrl2;           // 0x528
    volatile JORV_PLL_CTRL3_REG_u            EnetCtrl3;           // 0x52C
    volatile UINT32                          Reserved23[1];       // 0x530
    volatile JORV_JDIV_SCALER_REG_u          EnetPostscaler;      // 0x534
} JORV_RCT_REG_s;
// One check per named register, so a wrong Reserved length stops the build at the first register
// it displaces. Were Reserved0 six words long, SensorCtrl would land at 0x020 and its check would
// fail. A new register needs its own line here.
static_assert(offsetof(JORV_RCT_REG_s, CoreCtrl) == 0x000, "RCT CoreCtrl");
static_assert(offsetof(JORV_RCT_REG_s, CoreFraction) == 0x004, "RCT CoreFraction");
static_assert(offsetof(JORV_RCT_REG_s, SensorCtrl) == 0x024, "RCT SensorCtrl");
static_assert(offsetof(JORV_RCT_REG_s, SensorFraction) == 0x028, "RCT SensorFraction");
static_assert(offsetof(JORV_RCT_REG_s, SensorPostscaler) == 0x030, "RCT SensorPostscaler");
static_assert(offsetof(JORV_RCT_REG_s, UartDivider) == 0x038, "RCT UartDivider");
static_assert(offsetof(JORV_RCT_REG_s, SensorPrescaler) == 0x04C, "RCT SensorPrescaler");
static_assert(offsetof(JORV_RCT_REG_s, AudioCtrl) == 0x054, "RCT AudioCtrl");
static_assert(offsetof(JORV_RCT_REG_s, AudioFraction) == 0x058, "RCT AudioFraction");
static_assert(offsetof(JORV_RCT_REG_s, AudioPostscaler) == 0x05C, "RCT AudioPostscaler");
static_assert(offsetof(JORV_RCT_REG_s, AudioPrescaler) == 0x060, "RCT AudioPrescaler");
static_assert(offsetof(JORV_RCT_REG_s, SoftReset1) == 0x074, "RCT SoftReset1");
static_assert(offsetof(JORV_RCT_REG_s, AudioRefClkCtrl0) == 0x0A4, "RCT AudioRefClkCtrl0");
static_assert(offsetof(JORV_RCT_REG_s, AudioExtClkCtrl) == 0x0A8, "RCT AudioExtClkCtrl");
static_assert(offsetof(JORV_RCT_REG_s, HdmiRefClkCtrl) == 0x0AC, "RCT HdmiRefClkCtrl");
static_assert(offsetof(JORV_RCT_REG_s, AudioRefClkCtrl1) == 0x0B4, "RCT AudioRefClkCtrl1");
static_assert(offsetof(JORV_RCT_REG_s, VoutTvRefClkCtrl1) == 0x0B8, "RCT VoutTvRefClkCtrl1");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdCtrl) == 0x0C0, "RCT VoutLcdCtrl");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdFraction) == 0x0C4, "RCT VoutLcdFraction");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdPrescaler) == 0x0C8, "RCT VoutLcdPrescaler");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdPostscaler) == 0x0CC, "RCT VoutLcdPostscaler");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdRefClkCtrl1) == 0x0D0, "RCT VoutLcdRefClkCtrl1");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdRefClkCtrl0) == 0x0D8, "RCT VoutLcdRefClkCtrl0");
static_assert(offsetof(JORV_RCT_REG_s, DdrCtrl) == 0x0DC, "RCT DdrCtrl");
static_assert(offsetof(JORV_RCT_REG_s, DdrFraction) == 0x0E0, "RCT DdrFraction");
static_assert(offsetof(JORV_RCT_REG_s, IdspCtrl) == 0x0E4, "RCT IdspCtrl");
static_assert(offsetof(JORV_RCT_REG_s, IdspFraction) == 0x0E8, "RCT IdspFraction");
static_assert(offsetof(JORV_RCT_REG_s, CoreCtrl2) == 0x100, "RCT CoreCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, CoreCtrl3) == 0x104, "RCT CoreCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, IdspCtrl2) == 0x108, "RCT IdspCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, IdspCtrl3) == 0x10C, "RCT IdspCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, DdrCtrl2) == 0x110, "RCT DdrCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, DdrCtrl3) == 0x114, "RCT DdrCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, SensorCtrl2) == 0x11C, "RCT SensorCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, SensorCtrl3) == 0x120, "RCT SensorCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, AudioCtrl2) == 0x124, "RCT AudioCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, AudioCtrl3) == 0x12C, "RCT AudioCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdCtrl2) == 0x13C, "RCT VoutLcdCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdCtrl3) == 0x140, "RCT VoutLcdCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, HdmiCtrl2) == 0x150, "RCT HdmiCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, HdmiCtrl3) == 0x154, "RCT HdmiCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, HdmiCtrl) == 0x164, "RCT HdmiCtrl");
static_assert(offsetof(JORV_RCT_REG_s, HdmiFraction) == 0x168, "RCT HdmiFraction");
static_assert(offsetof(JORV_RCT_REG_s, HdmiPrescaler) == 0x170, "RCT HdmiPrescaler");
static_assert(offsetof(JORV_RCT_REG_s, VoutLcdUseVoutTvClk) == 0x1D4, "RCT VoutLcdUseVoutTvClk");
static_assert(offsetof(JORV_RCT_REG_s, IdspPostscaler) == 0x1F4, "RCT IdspPostscaler");
static_assert(offsetof(JORV_RCT_REG_s, CortexCtrl) == 0x264, "RCT CortexCtrl");
static_assert(offsetof(JORV_RCT_REG_s, CortexFraction) == 0x268, "RCT CortexFraction");
static_assert(offsetof(JORV_RCT_REG_s, CortexCtrl2) == 0x26C, "RCT CortexCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, CortexCtrl3) == 0x270, "RCT CortexCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, IoCtrlGpioDS) == 0x314, "RCT IoCtrlGpioDS");
static_assert(offsetof(JORV_RCT_REG_s, SdCtrl) == 0x4AC, "RCT SdCtrl");
static_assert(offsetof(JORV_RCT_REG_s, SdFraction) == 0x4B0, "RCT SdFraction");
static_assert(offsetof(JORV_RCT_REG_s, SdCtrl2) == 0x4B4, "RCT SdCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, SdCtrl3) == 0x4B8, "RCT SdCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, EnetCtrl) == 0x520, "RCT EnetCtrl");
static_assert(offsetof(JORV_RCT_REG_s, EnetFraction) == 0x524, "RCT EnetFraction");
static_assert(offsetof(JORV_RCT_REG_s, EnetCtrl2) == 0x528, "RCT EnetCtrl2");
static_assert(offsetof(JORV_RCT_REG_s, EnetCtrl3) == 0x52C, "RCT EnetCtrl3");
static_assert(offsetof(JORV_RCT_REG_s, EnetPostscaler) == 0x534, "RCT EnetPostscaler");
// The last register starts at 0x534 and takes 4 bytes: 0x538 = 1336. This also catches members
// added after EnetPostscaler, which the offset checks would miss.
static_assert(sizeof(JORV_RCT_REG_s) == 1336, "RCT register block");

// A plain integer, so the PLL address table and its static_asserts can add offsets to it at
// compile time, for example 0xEC170000 + 0x0CC = 0xEC1700CC.
#define JORV_RCT_BASE 0xEC170000u

// The pointer is constant but the block behind it is writable. Each source file that includes this
// header gets its own copy of the pointer, all leading to the same hardware registers, so changes
// made through one are seen by the others.
static JORV_RCT_REG_s *const pJorvRCT_Reg = (JORV_RCT_REG_s *)JORV_RCT_BASE;

#endif
