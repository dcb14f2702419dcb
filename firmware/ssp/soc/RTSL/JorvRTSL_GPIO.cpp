// GPIO driver. Keeps one configuration record per group and writes the GPIO,
// pull and drive-strength registers; the pin multiplexer goes through the
// register layer.
#include "JorvRTSL_GPIO.h"

#include "JorvCSL_RCT.h"

// The configuration words stand only when bring-up is given no table; the
// line and the handler of each group always stand.
JORV_RTSL_GPIO_CTRL_s JorvRTSL_GpioCtrl[JORV_NUM_GPIO_GROUP] = {
    //  Function[3]                  Dir  Mask        State PullEn PullSel DS[2]
    {{0x00000000, 0x00000000, 0x07FF0000}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0},
     JORV_VIC_INT_ID10_GPIO0, GPIO_Group0Isr, {}},
    {{0x003FC07C, 0x60BFC000, 0x00000000}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0},
     JORV_VIC_INT_ID11_GPIO1, GPIO_Group1Isr, {}},
    {{0x06000000, 0x00000000, 0x00000000}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0},
     JORV_VIC_INT_ID30_GPIO2, GPIO_Group2Isr, {}},
    {{0x00000000, 0x00000000, 0x00000000}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0},
     JORV_VIC_INT_ID29_GPIO3, GPIO_Group3Isr, {}},
};

static constexpr UINT32 kPinsPerGroup = 32;
static constexpr UINT32 kGroup1ReservedValue = 0x00002000;

static void GpioSetEnable(JORV_GPIO_REG_s *pGpio)
{
    JORV_GPIO_ENABLE_REG_u Enable;
    Enable.Data = pGpio->Enable.Data;
    Enable.Bits.Enable = 1;
    pGpio->Enable.Data = Enable.Data;
}

// Programs every group from the board table (or, given none, from the
// driver's initial configuration) and hooks each group's interrupt line.
void JorvRTSL_GpioInit(JORV_GPIO_PIN_GROUP_CONFIG_s *pGpioGroupConfig)
{
    // All four rows are copied before any register is written; the line,
    // handler and pin slots of each record are not part of the copy.
    if (pGpioGroupConfig != nullptr) {
        for (UINT32 g = 0; g < JORV_NUM_GPIO_GROUP; g++) {
            const JORV_GPIO_PIN_CONFIG_s *pRow = &pGpioGroupConfig->PinGroup[g];
            JORV_RTSL_GPIO_CTRL_s *pCtrl = &JorvRTSL_GpioCtrl[g];
            for (UINT32 p = 0; p < 3; p++) {
                pCtrl->Function[p] = pRow->Function[p];
            }
            pCtrl->Direction = pRow->Direction;
            pCtrl->Mask = pRow->Mask;
            pCtrl->State = pRow->State;
            pCtrl->PullEnable = pRow->PullEnable;
            pCtrl->PullSelect = pRow->PullSelect;
            pCtrl->DriveStrength[0] = pRow->DriveStrength[0];
            pCtrl->DriveStrength[1] = pRow->DriveStrength[1];
        }
    }

    for (UINT32 g = 0; g < JORV_NUM_GPIO_GROUP; g++) {
        JORV_RTSL_GPIO_CTRL_s *pCtrl = &JorvRTSL_GpioCtrl[g];
        JORV_GPIO_REG_s *pGpio = pJorvGPIO_Reg[g];

        // The block is enabled before any of its other registers is written.
        GpioSetEnable(pGpio);
        JorvCSL_GpioSetPinGrpFunc(g, pCtrl->Function);
        pGpio->PinDirection = pCtrl->Direction;
        pGpio->PinMask = pCtrl->Mask;
        pGpio->PinLevel = pCtrl->State;
        _pJorvRTC_Reg->GpioPullEn[g] = pCtrl->PullEnable;
        _pJorvRTC_Reg->GpioPullDir[g] = pCtrl->PullSelect;
        pJorvRCT_Reg->IoCtrlGpioDS[g].DS0 = pCtrl->DriveStrength[0];
        pJorvRCT_Reg->IoCtrlGpioDS[g].DS1 = pCtrl->DriveStrength[1];
        pGpio->IntClear = 0xFFFFFFFF;
        for (UINT32 b = 0; b < kPinsPerGroup; b++) {
            pCtrl->GPIO_IsrTable[b] = nullptr;
        }
        JorvRTSL_VicIsrHook((JORV_VIC_INT_ID_e)pCtrl->IntID, pCtrl->IntID,
                            JORV_VIC_INT_HIGH_LEVEL_TRIGGER, pCtrl->pISR);
        JorvRTSL_VicIntEnable((JORV_VIC_INT_ID_e)pCtrl->IntID);
    }

    // Group 1 takes one more word in its reserved register, the chip's own
    // value, and is enabled once more behind it.
    pJorvGPIO_Reg[JORV_GPIO_GROUP1]->Reserved = kGroup1ReservedValue;
    GpioSetEnable(pJorvGPIO_Reg[JORV_GPIO_GROUP1]);
}

// Routes one pin to the alternate function in its id. Returns -1, writing
// nothing, for a pin number of 114 or more.
int JorvRTSL_GpioConfigAltFunc(JORV_GPIO_PIN_ID_e GpioPinID)
{
    UINT32 Pin = (UINT32)GpioPinID & 0xFFFu;
    if (Pin >= JORV_NUM_GPIO_PIN) {
        return -1;
    }
    UINT32 Group = Pin / kPinsPerGroup;
    UINT32 Bit = Pin % kPinsPerGroup;
    UINT32 Function = (UINT32)GpioPinID >> 12;

    JORV_GPIO_REG_s *pGpio = pJorvGPIO_Reg[Group];
    pGpio->PinMask = pGpio->PinMask & ~(1u << Bit);

    JorvCSL_GpioEnableAltFunc(Group, Bit, Function);
    return 0;
}

// Serves the lowest pending pin of a group: calls its handler, if the slot
// has one, with the pin's function-0 id, then adds the pin's bit to
// IntClear. Other pending pins wait for the next entry. Only reached through
// the interrupt controller's table, which is never dispatched in this program.
void GPIO_IntHandler(UINT32 PinGroup)
{
    JORV_GPIO_REG_s *pGpio = pJorvGPIO_Reg[PinGroup];
    UINT32 b = 0;
    while (b < kPinsPerGroup && (pGpio->IntStatus & (1u << b)) == 0) {
        b++;
    }
    if (b == kPinsPerGroup) {
        return;
    }
    JORV_GPIO_ISR_f pIsr = JorvRTSL_GpioCtrl[PinGroup].GPIO_IsrTable[b];
    if (pIsr != nullptr) {
        pIsr((JORV_GPIO_PIN_ID_e)(PinGroup * kPinsPerGroup + b));
    }
    pGpio->IntClear = pGpio->IntClear | (1u << b);
}

// The group handlers stored in the interrupt controller's table.
void GPIO_Group0Isr(int)
{
    GPIO_IntHandler(JORV_GPIO_GROUP0);
}

void GPIO_Group1Isr(int)
{
    GPIO_IntHandler(JORV_GPIO_GROUP1);
}

void GPIO_Group2Isr(int)
{
    GPIO_IntHandler(JORV_GPIO_GROUP2);
}

void GPIO_Group3Isr(int)
{
    GPIO_IntHandler(JORV_GPIO_GROUP3);
}
