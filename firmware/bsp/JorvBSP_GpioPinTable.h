// Board pin table: the configuration bring-up gives every pin group.
#ifndef JORV_BSP_GPIO_PIN_TABLE_H
#define JORV_BSP_GPIO_PIN_TABLE_H

#include "JorvRTSL_GPIO.h"

JORV_EXTERN_C JORV_GPIO_PIN_GROUP_CONFIG_s GpioPinGrpConfig;

#endif
