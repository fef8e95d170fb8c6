// GPIO initialisation from a set-up record.
#include "stm32l4xx_ll_gpio.h"

ErrorStatus LL_GPIO_Init(GPIO_TypeDef *GPIOx, const LL_GPIO_InitTypeDef *GPIO_InitStruct)
{
    const LL_GPIO_InitTypeDef &init = *GPIO_InitStruct;
    const uint32_t pins = init.Pin;
    // Every field is checked before any write, even those the mode does not use: an input pin with
    // an out-of-range Speed still gives ERROR.
    if (pins == 0 || pins > LL_GPIO_PIN_ALL || init.Mode > LL_GPIO_MODE_ANALOG ||
        init.Speed > LL_GPIO_SPEED_FREQ_VERY_HIGH || init.OutputType > LL_GPIO_OUTPUT_OPENDRAIN ||
        init.Pull > LL_GPIO_PULL_DOWN || init.Alternate > LL_GPIO_AF_15) {
        return ERROR;
    }

    if (init.Mode == LL_GPIO_MODE_OUTPUT || init.Mode == LL_GPIO_MODE_ALTERNATE) {
        LL_GPIO_SetPinSpeed(GPIOx, pins, init.Speed);
        LL_GPIO_SetPinOutputType(GPIOx, pins, init.OutputType);
    }
    LL_GPIO_SetPinPull(GPIOx, pins, init.Pull);
    if (init.Mode == LL_GPIO_MODE_ALTERNATE) {
        // Pins 0 to 7 and 8 to 15 are set separately; a mask of 0x0180 (pins 7 and 8) takes both
        // calls.
        if (pins & 0x00FFu) {
            LL_GPIO_SetAFPin_0_7(GPIOx, pins, init.Alternate);
        }
        if (pins & 0xFF00u) {
            LL_GPIO_SetAFPin_8_15(GPIOx, pins, init.Alternate);
        }
    }
    // Set last, so a pin starts driving only once its speed, output type, pull and alternate
    // function are in place.
    LL_GPIO_SetPinMode(GPIOx, pins, init.Mode);
    return SUCCESS;
}
