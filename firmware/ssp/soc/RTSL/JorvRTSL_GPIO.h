// GPIO driver: board configuration at bring-up and single-pin switches.
#ifndef JORV_RTSL_GPIO_H
#define JORV_RTSL_GPIO_H

#include "JorvCSL_GPIO.h"
#include "JorvRTSL_VIC.h"

typedef void (*JORV_GPIO_ISR_f)(JORV_GPIO_PIN_ID_e GpioPinID);

// One group's configuration; each word goes to one register unchanged.
typedef struct {
    UINT32 Function[3];       // RegValLow, RegValMid, RegValHi
    UINT32 Direction;         // PinDirection
    UINT32 Mask;              // PinMask
    UINT32 State;             // PinLevel
    UINT32 PullEnable;        // GpioPullEn[g]
    UINT32 PullSelect;        // GpioPullDir[g]
    UINT32 DriveStrength[2];  // DS0, DS1
} JORV_GPIO_PIN_CONFIG_s;
static_assert(sizeof(JORV_GPIO_PIN_CONFIG_s) == 40, "one group of the pin table");

typedef struct {
    JORV_GPIO_PIN_CONFIG_s PinGroup[JORV_NUM_GPIO_GROUP];
} JORV_GPIO_PIN_GROUP_CONFIG_s;
static_assert(sizeof(JORV_GPIO_PIN_GROUP_CONFIG_s) == 160, "board pin table");

typedef struct {
    JORV_GPIO_PIN_CONFIG_s Config;
    UINT16 IntID;
    JORV_VIC_ISR_f pISR;
    JORV_GPIO_ISR_f GPIO_IsrTable[32];
} JORV_RTSL_GPIO_CTRL_s;

JORV_EXTERN_C JORV_RTSL_GPIO_CTRL_s JorvRTSL_GpioCtrl[JORV_NUM_GPIO_GROUP];

JORV_EXTERN_C void JorvRTSL_GpioInit(JORV_GPIO_PIN_GROUP_CONFIG_s *pGpioGroupConfig);
JORV_EXTERN_C int JorvRTSL_GpioConfigAltFunc(JORV_GPIO_PIN_ID_e GpioPinID);
JORV_EXTERN_C void GPIO_IntHandler(UINT32 PinGroup);
JORV_EXTERN_C void GPIO_Group0Isr(int IntID);
JORV_EXTERN_C void GPIO_Group1Isr(int IntID);
JORV_EXTERN_C void GPIO_Group2Isr(int IntID);
JORV_EXTERN_C void GPIO_Group3Isr(int IntID);

#endif
