// Pin set-up, the user LED and the user button.
#include "gpio.h"

#include <string.h>

#include "stm32l4xx_ll_bus.h"
#include "stm32l4xx_ll_exti.h"
#include "stm32l4xx_ll_system.h"

void GPIO_init(void)
{
    LL_EXTI_InitTypeDef EXTI_InitStruct;
    LL_GPIO_InitTypeDef GPIO_InitStruct;
    memset(&EXTI_InitStruct, 0, sizeof EXTI_InitStruct);
    memset(&GPIO_InitStruct, 0, sizeof GPIO_InitStruct);

    LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOC);
    LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOA);
    LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOB);

    // Outputs are driven low while still inputs, so each starts low.
    LL_GPIO_ResetOutputPin(GPIOA, nRF_CSN_Pin | nRF_CE_Pin);
    LL_GPIO_ResetOutputPin(GPIOB, User_LED_Pin);
    LL_GPIO_ResetOutputPin(GPIOC, Clock_Monitor_Pin);

    // One record serves the four groups; each use rewrites only the fields it needs.
    GPIO_InitStruct.Pin = User_Button_Pin;
    GPIO_InitStruct.Mode = LL_GPIO_MODE_INPUT;
    GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
    LL_GPIO_Init(GPIOC, &GPIO_InitStruct);

    GPIO_InitStruct.Pin = nRF_CSN_Pin | nRF_CE_Pin;
    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT;
    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW;
    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL;
    GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
    LL_GPIO_Init(GPIOA, &GPIO_InitStruct);

    GPIO_InitStruct.Pin = User_LED_Pin;
    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT;
    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW;
    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL;
    GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
    LL_GPIO_Init(GPIOB, &GPIO_InitStruct);

    GPIO_InitStruct.Pin = Clock_Monitor_Pin;
    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT;
    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW;
    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL;
    GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
    LL_GPIO_Init(GPIOC, &GPIO_InitStruct);

    // The transceiver's interrupt on PB0 reaches EXTI line 0 only through SYSCFG, and
    // SYSCFG ignores writes while its clock is off.
    LL_APB2_GRP1_EnableClock(LL_APB2_GRP1_PERIPH_SYSCFG);
    LL_SYSCFG_SetEXTISource(LL_SYSCFG_EXTI_PORTB, LL_SYSCFG_EXTI_LINE0);

    EXTI_InitStruct.Line_0_31 = LL_EXTI_LINE_0;
    EXTI_InitStruct.Line_32_63 = LL_EXTI_LINE_NONE;
    EXTI_InitStruct.LineCommand = ENABLE;
    EXTI_InitStruct.Mode = LL_EXTI_MODE_IT;
    EXTI_InitStruct.Trigger = LL_EXTI_TRIGGER_FALLING;
    LL_EXTI_Init(&EXTI_InitStruct);

    LL_GPIO_SetPinPull(nRF_IRQ_GPIO_Port, nRF_IRQ_Pin, LL_GPIO_PULL_UP);
    LL_GPIO_SetPinMode(nRF_IRQ_GPIO_Port, nRF_IRQ_Pin, LL_GPIO_MODE_INPUT);

    // Most urgent level, whatever the priority grouping.
    NVIC_SetPriority(nRF_IRQ_EXTI_IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), 0, 0));
    NVIC_EnableIRQ(nRF_IRQ_EXTI_IRQn);
}

#ifdef EXPE_TEMPLATE
void Expe_Indicator(int val)
#else
void LED_GREEN(int val)
#endif
{
    if (val != 0) {
        LL_GPIO_SetOutputPin(User_LED_GPIO_Port, User_LED_Pin);
    } else {
        LL_GPIO_ResetOutputPin(User_LED_GPIO_Port, User_LED_Pin);
    }
}

int BLUE_BUTTON(void)
{
    return LL_GPIO_IsInputPinSet(User_Button_GPIO_Port, User_Button_Pin) ? 0 : 1;
}
