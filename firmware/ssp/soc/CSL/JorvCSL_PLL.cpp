// PLL register layer. Every PLL register is reached through its absolute
// address in PllCtrlRegsAddrTable, so one sequence serves all ten PLLs
// whatever their layout in the block.
#include "JorvCSL_PLL.h"

#include "JorvRTSL_PLL.h"

// Register addresses of one PLL; 0 where the PLL has no such register.
typedef struct {
    UINT32 Ctrl;
    UINT32 Ctrl2;
    UINT32 Ctrl3;
    UINT32 Fraction;
    UINT32 PreScaler;
    UINT32 PostScaler;
} PLL_CTRL_REGS_ADDR_s;

#define RCT_REG(Offset) (JORV_RCT_BASE + (Offset))

// One row per PLL, in PLL index order.
static const PLL_CTRL_REGS_ADDR_s PllCtrlRegsAddrTable[JORV_NUM_PLL] = {
    // Ctrl           Ctrl2          Ctrl3          Fraction       PreScaler      PostScaler
    {RCT_REG(0x0C0), RCT_REG(0x13C), RCT_REG(0x140), RCT_REG(0x0C4), RCT_REG(0x0C8), RCT_REG(0x0CC)},
    {RCT_REG(0x4AC), RCT_REG(0x4B4), RCT_REG(0x4B8), RCT_REG(0x4B0), 0, 0},
    {RCT_REG(0x024), RCT_REG(0x11C), RCT_REG(0x120), RCT_REG(0x028), RCT_REG(0x04C), RCT_REG(0x030)},
    {RCT_REG(0x0E4), RCT_REG(0x108), RCT_REG(0x10C), RCT_REG(0x0E8), 0, RCT_REG(0x1F4)},
    {RCT_REG(0x0DC), RCT_REG(0x110), RCT_REG(0x114), RCT_REG(0x0E0), 0, 0},
    {RCT_REG(0x000), RCT_REG(0x100), RCT_REG(0x104), RCT_REG(0x004), 0, 0},
    {RCT_REG(0x054), RCT_REG(0x124), RCT_REG(0x12C), RCT_REG(0x058), RCT_REG(0x060), RCT_REG(0x05C)},
    {RCT_REG(0x164), RCT_REG(0x150), RCT_REG(0x154), RCT_REG(0x168), RCT_REG(0x170), 0},
    {RCT_REG(0x264), RCT_REG(0x26C), RCT_REG(0x270), RCT_REG(0x268), 0, 0},
    {RCT_REG(0x520), RCT_REG(0x528), RCT_REG(0x52C), RCT_REG(0x524), 0, RCT_REG(0x534)},
};

// The table agrees with the register block.
static_assert(RCT_REG(offsetof(JORV_RCT_REG_s, VoutLcdPostscaler)) == 0xEC1700CCu, "LCD row");
static_assert(RCT_REG(offsetof(JORV_RCT_REG_s, SdCtrl3)) == 0xEC1704B8u, "SD row");
static_assert(RCT_REG(offsetof(JORV_RCT_REG_s, IdspPostscaler)) == 0xEC1701F4u, "IDSP row");
static_assert(RCT_REG(offsetof(JORV_RCT_REG_s, HdmiPrescaler)) == 0xEC170170u, "HDMI row");
static_assert(RCT_REG(offsetof(JORV_RCT_REG_s, CortexCtrl3)) == 0xEC170270u, "Cortex row");
static_assert(RCT_REG(offsetof(JORV_RCT_REG_s, EnetPostscaler)) == 0xEC170534u, "Ethernet row");

// Settling waits: instruction-count delays on a volatile counter (there is
// no lock status to poll). Wait A runs 4096 iterations, wait B 40001.
#define PLL_WAIT_A_COUNT 4095u
#define PLL_WAIT_B_COUNT 40000u

static void PllWait(UINT32 Count)
{
    volatile UINT32 Counter = Count;
    UINT32 Value;
    do {
        Value = Counter;
        Counter = Value - 1;
    } while (Value != 0);
}

int JorvCSL_PllGetRegsVal(int PllIdx, JORV_PLL_REGS_VAL_s *pRegsVal)
{
    const PLL_CTRL_REGS_ADDR_s *pAddr = &PllCtrlRegsAddrTable[PllIdx];

    pRegsVal->Ctrl.Data = JORV_REG32(pAddr->Ctrl);
    pRegsVal->Ctrl2.Data = JORV_REG32(pAddr->Ctrl2);
    pRegsVal->Ctrl3.Data = JORV_REG32(pAddr->Ctrl3);
    pRegsVal->Fraction = (pAddr->Fraction != 0) ? (INT32)JORV_REG32(pAddr->Fraction) : 0;

    if (pAddr->PreScaler != 0) {
        pRegsVal->PreScaler.Data = JORV_REG32(pAddr->PreScaler);
    } else {
        pRegsVal->PreScaler.Bits.IntDivValue = 0;
    }
    if (pAddr->PostScaler != 0) {
        pRegsVal->PostScaler.Data = JORV_REG32(pAddr->PostScaler);
    } else {
        pRegsVal->PostScaler.Bits.IntDivValue = 0;
    }
    pRegsVal->PreScaler.Bits.WriteEnable = 0;
    pRegsVal->PostScaler.Bits.WriteEnable = 0;
    return 0;
}

// A scaler takes a new divider on a write-enable pulse 0, 1, 0, each level
// held for wait A.
static void PllPulseScaler(UINT32 Addr, JORV_JDIV_SCALER_REG_u *pScaler)
{
    pScaler->Bits.WriteEnable = 0;
    JORV_REG32(Addr) = pScaler->Data;
    PllWait(PLL_WAIT_A_COUNT);
    pScaler->Bits.WriteEnable = 1;
    JORV_REG32(Addr) = pScaler->Data;
    PllWait(PLL_WAIT_A_COUNT);
    pScaler->Bits.WriteEnable = 0;
    JORV_REG32(Addr) = pScaler->Data;
}

int JorvCSL_PllSetRegsVal(int PllIdx, const JORV_PLL_REGS_VAL_s *pCur, JORV_PLL_REGS_VAL_s *pNew)
{
    const PLL_CTRL_REGS_ADDR_s *pAddr = &PllCtrlRegsAddrTable[PllIdx];
    const UINT32 WasPoweredDown = pCur->Ctrl.Bits.PowerDown;
    int Pulse;

    // Clamp the VCO and bypass the dividers while the PLL is changed.
    pNew->Ctrl3.Bits.VcoClamp = 1;
    pNew->Ctrl3.Bits.BypassJDiv = 1;
    JORV_REG32(pAddr->Ctrl3) = pNew->Ctrl3.Data;
    pNew->Ctrl2.Bits.CtrlAbility = 0x0010;
    JORV_REG32(pAddr->Ctrl2) = pNew->Ctrl2.Data;

    // A PLL coming back from power-down gets a reset pulse first.
    if (WasPoweredDown != 0) {
        pNew->Ctrl.Bits.PowerDown = 0;
        pNew->Ctrl.Bits.ForcePllReset = 0;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
        PllWait(PLL_WAIT_A_COUNT);
        pNew->Ctrl.Bits.ForcePllReset = 1;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
        PllWait(PLL_WAIT_A_COUNT);
        pNew->Ctrl.Bits.ForcePllReset = 0;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
    }

    if (pAddr->Fraction != 0) {
        JORV_REG32(pAddr->Fraction) = (UINT32)pNew->Fraction;
    }
    // A fractional-mode PLL whose request the integer multiplier meets
    // exactly runs in integer mode; the next control write carries it.
    if (pNew->Ctrl.Bits.FractionalMode == 1 && pNew->Fraction == 0) {
        pNew->Ctrl.Bits.FractionalMode = 0;
    }

    if (pAddr->PreScaler != 0) {
        PllPulseScaler(pAddr->PreScaler, &pNew->PreScaler);
    }
    if (pAddr->PostScaler != 0) {
        PllPulseScaler(pAddr->PostScaler, &pNew->PostScaler);
    }

    // The new multiplier and dividers take effect on the write-enable pulse.
    pNew->Ctrl.Bits.WriteEnable = 0;
    JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
    if (WasPoweredDown != 0) {
        PllWait(PLL_WAIT_A_COUNT);
    }
    pNew->Ctrl.Bits.WriteEnable = 1;
    JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
    if (WasPoweredDown != 0) {
        PllWait(PLL_WAIT_A_COUNT);
    }
    pNew->Ctrl.Bits.WriteEnable = 0;
    JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;

    pNew->Ctrl3.Bits.BypassJDiv = 0;
    JORV_REG32(pAddr->Ctrl3) = pNew->Ctrl3.Data;
    pNew->Ctrl2.Bits.CtrlAbility = 0;
    JORV_REG32(pAddr->Ctrl2) = pNew->Ctrl2.Data;

    // The processor's own PLL is not reset under it.
    if (PllIdx != JORV_PLL_CORTEX) {
        pNew->Ctrl.Bits.ForcePllReset = 0;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
        pNew->Ctrl.Bits.ForcePllReset = 1;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
        pNew->Ctrl.Bits.ForcePllReset = 0;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
    }

    pNew->Ctrl3.Bits.VcoClamp = 0;
    JORV_REG32(pAddr->Ctrl3) = pNew->Ctrl3.Data;

    for (Pulse = 0; Pulse < 8; Pulse++) {
        pNew->Ctrl.Bits.WriteEnable = 0;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
        pNew->Ctrl.Bits.WriteEnable = 1;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
        pNew->Ctrl.Bits.WriteEnable = 0;
        JORV_REG32(pAddr->Ctrl) = pNew->Ctrl.Data;
    }

    // The final second and third control words.
    JORV_REG32(pAddr->Ctrl2) = pNew->Ctrl2.Data;
    JORV_REG32(pAddr->Ctrl3) = pNew->Ctrl3.Data;

    if (PllIdx != JORV_PLL_HDMI) {
        PllWait(PLL_WAIT_B_COUNT);
    }
    return 0;
}

int JorvCSL_PllPowerDown(int PllIdx)
{
    const PLL_CTRL_REGS_ADDR_s *pAddr = &PllCtrlRegsAddrTable[PllIdx];
    JORV_PLL_CTRL_REG_u Ctrl;

    Ctrl.Data = JORV_REG32(pAddr->Ctrl);
    Ctrl.Bits.PowerDown = 1;
    JORV_REG32(pAddr->Ctrl) = Ctrl.Data;
    return 0;
}
