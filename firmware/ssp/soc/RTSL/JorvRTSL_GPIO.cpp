// GPIO driver. Keeps one configuration record per group and writes the GPIO,
// pull and drive-strength registers; the pin multiplexer goes through the
// register layer.
#include "JorvRTSL_GPIO.h"

#include "JorvCSL_RCT.h"

JORV_RTSL_GPIO_CTRL_s JorvRTSL_GpioCtrl[JORV_NUM_GPIO_GROUP] = {
    {{{0, 0, 0x07FF0000}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
     JORV_VIC_INT_ID10_GPIO0, GPIO_Group0Isr, {}},
    {{{0x003FC07C, 0x60BFC000, 0}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
     JORV_VIC_INT_ID11_GPIO1, GPIO_Group1Isr, {}},
    {{{0x06000000, 0, 0}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
     JORV_VIC_INT_ID30_GPIO2, GPIO_Group2Isr, {}},
    {{{0, 0, 0}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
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
    if (pGpioGroupConfig != nullptr) {
        for (UINT32 g = 0; g < JORV_NUM_GPIO_GROUP; g++) {
            JorvRTSL_GpioCtrl[g].Config = pGpioGroupConfig->PinGroup[g];
        }
    }

    for (UINT32 g = 0; g < JORV_NUM_GPIO_GROUP; g++) {
        JORV_RTSL_GPIO_CTRL_s *pCtrl = &JorvRTSL_GpioCtrl[g];
        JORV_GPIO_PIN_CONFIG_s *pConfig = &pCtrl->Config;
        JORV_GPIO_REG_s *pGpio = pJorvGPIO_Reg[g];

        GpioSetEnable(pGpio);
        JorvCSL_GpioSetPinGrpFunc(g, pConfig->Function);
        pGpio->PinDirection = pConfig->Direction;
        pGpio->PinMask = pConfig->Mask;
        pGpio->PinLevel = pConfig->State;
        _pJorvRTC_Reg->GpioPullEn[g] = pConfig->PullEnable;
        _pJorvRTC_Reg->GpioPullDir[g] = pConfig->PullSelect;
        pJorvRCT_Reg->IoCtrlGpioDS[g].DS0 = pConfig->DriveStrength[0];
        pJorvRCT_Reg->IoCtrlGpioDS[g].DS1 = pConfig->DriveStrength[1];
        pGpio->IntClear = 0xFFFFFFFF;
        for (UINT32 b = 0; b < kPinsPerGroup; b++) {
            pCtrl->GPIO_IsrTable[b] = nullptr;
        }
        JorvRTSL_VicIsrHook((JORV_VIC_INT_ID_e)pCtrl->IntID, pCtrl->IntID,
                            JORV_VIC_INT_HIGH_LEVEL_TRIGGER, pCtrl->pISR);
        JorvRTSL_VicIntEnable((JORV_VIC_INT_ID_e)pCtrl->IntID);
    }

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

// Serves the lowest pending pin of a group, then clears it.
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
