// Pin multiplexer register layer: composes and writes the three bit planes
// of a group, then pulses the control bit so the new functions take effect.
#include "JorvCSL_GPIO.h"

JORV_GPIO_REG_s *const pJorvGPIO_Reg[JORV_NUM_GPIO_GROUP] = {
    (JORV_GPIO_REG_s *)0xE8009000u,
    (JORV_GPIO_REG_s *)0xE800A000u,
    (JORV_GPIO_REG_s *)0xE800E000u,
    (JORV_GPIO_REG_s *)0xE8010000u,
};

static void IomuxPulseCtrl(void)
{
    JORV_IOMUX_CTRL_REG_u Ctrl;
    Ctrl.Data = pJorvIOMUX_Reg->RegCtrl.Data;
    Ctrl.Bits.Enable = 1;
    pJorvIOMUX_Reg->RegCtrl.Data = Ctrl.Data;
    Ctrl.Data = pJorvIOMUX_Reg->RegCtrl.Data;
    Ctrl.Bits.Enable = 0;
    pJorvIOMUX_Reg->RegCtrl.Data = Ctrl.Data;
}

int JorvCSL_GpioSetPinGrpFunc(UINT32 PinGroup, UINT32 *pPinFuncs)
{
    JORV_IOMUX_PIN_CONFIG_REG_s *pSet = &pJorvIOMUX_Reg->RegSet[PinGroup];
    pSet->RegValLow = pPinFuncs[0];
    pSet->RegValMid = pPinFuncs[1];
    pSet->RegValHi = pPinFuncs[2];
    IomuxPulseCtrl();
    return 0;
}

static UINT32 ReplaceBit(UINT32 Word, UINT32 BitPos, UINT32 Bit)
{
    return (Word & ~(1u << BitPos)) | ((Bit & 1u) << BitPos);
}

// Changes one pin's bit in each plane. The hardware sees: Low read and
// written, Hi and Mid read, Hi written with the bit cleared, Mid written, Hi
// read again and written with bit 2 of the function, then the control pulse.
int JorvCSL_GpioEnableAltFunc(UINT32 PinGroup, UINT32 BitPos, UINT32 AltFunc)
{
    JORV_IOMUX_PIN_CONFIG_REG_s *pSet = &pJorvIOMUX_Reg->RegSet[PinGroup];

    UINT32 Low = pSet->RegValLow;
    pSet->RegValLow = ReplaceBit(Low, BitPos, AltFunc);

    UINT32 Hi = pSet->RegValHi;
    UINT32 Mid = pSet->RegValMid;
    pSet->RegValHi = Hi & ~(1u << BitPos);
    pSet->RegValMid = ReplaceBit(Mid, BitPos, AltFunc >> 1);

    Hi = pSet->RegValHi;
    if ((AltFunc & 4u) != 0) {
        Hi |= 1u << BitPos;
    }
    pSet->RegValHi = Hi;

    IomuxPulseCtrl();
    return 0;
}
