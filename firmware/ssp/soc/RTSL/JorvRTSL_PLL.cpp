// Clock tree record. Placeholder until the clock services are built.
#include "JorvRTSL_PLL.h"

JORV_CLK_DOMAIN_CTRL_s JorvClkDomainCtrl = {
    24000000,
    {24000000, 24000000, 24000000, 24000000, 24000000, 24000000, 24000000, 24000000, 24000000,
     24000000},
    {},
    {},
    {},
};
