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
static_assert(offsetof(JORV_GPIO_PIN_CONFIG_s, Direction) == 12, "pin table Direction");
static_assert(offsetof(JORV_GPIO_PIN_CONFIG_s, PullEnable) == 24, "pin table PullEnable");
static_assert(offsetof(JORV_GPIO_PIN_CONFIG_s, DriveStrength) == 32, "pin table DriveStrength");
static_assert(sizeof(JORV_GPIO_PIN_CONFIG_s) == 40, "one group of the pin table");

typedef struct {
    JORV_GPIO_PIN_CONFIG_s PinGroup[JORV_NUM_GPIO_GROUP];
} JORV_GPIO_PIN_GROUP_CONFIG_s;
static_assert(sizeof(JORV_GPIO_PIN_GROUP_CONFIG_s) == 160, "board pin table");

// Driver state of one group: the configuration in effect at bring-up (same
// layout as a row of the board pin table), the group's interrupt line and
// handler, and one handler slot per pin bit.
typedef struct {
    UINT32 Function[3];                // RegValLow, RegValMid, RegValHi
    UINT32 Direction;                  // PinDirection
    UINT32 Mask;                       // PinMask
    UINT32 State;                      // PinLevel
    UINT32 PullEnable;                 // GpioPullEn[g]
    UINT32 PullSelect;                 // GpioPullDir[g]
    UINT32 DriveStrength[2];           // DS0, DS1
    UINT16 IntID;                      // JORV_VIC_INT_ID_e of the group's line
    JORV_VIC_ISR_f pISR;               // the group's handler for the VIC table
    JORV_GPIO_ISR_f GPIO_IsrTable[32]; // per pin bit; no operation fills them
} JORV_RTSL_GPIO_CTRL_s;
static_assert(offsetof(JORV_RTSL_GPIO_CTRL_s, DriveStrength) == 32, "GPIO ctrl DriveStrength");
static_assert(offsetof(JORV_RTSL_GPIO_CTRL_s, IntID) == 40, "GPIO ctrl IntID");
static_assert(offsetof(JORV_RTSL_GPIO_CTRL_s, pISR) == 44, "GPIO ctrl pISR");
static_assert(offsetof(JORV_RTSL_GPIO_CTRL_s, GPIO_IsrTable) == 48, "GPIO ctrl GPIO_IsrTable");
static_assert(sizeof(JORV_RTSL_GPIO_CTRL_s) == 176, "GPIO ctrl record");

JORV_EXTERN_C JORV_RTSL_GPIO_CTRL_s JorvRTSL_GpioCtrl[JORV_NUM_GPIO_GROUP];

JORV_EXTERN_C void JorvRTSL_GpioInit(JORV_GPIO_PIN_GROUP_CONFIG_s *pGpioGroupConfig);
JORV_EXTERN_C int JorvRTSL_GpioConfigAltFunc(JORV_GPIO_PIN_ID_e GpioPinID);
JORV_EXTERN_C void GPIO_IntHandler(UINT32 PinGroup);
JORV_EXTERN_C void GPIO_Group0Isr(int IntID);
JORV_EXTERN_C void GPIO_Group1Isr(int IntID);
JORV_EXTERN_C void GPIO_Group2Isr(int IntID);
JORV_EXTERN_C void GPIO_Group3Isr(int IntID);

#endif
