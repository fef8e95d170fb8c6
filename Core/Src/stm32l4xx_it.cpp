// Exception handlers. Faults stop the firmware where it is: nothing is reported and no
// reset is requested, so only a debugger or a reset ends them.
#include "stm32l4xx_it.h"

#include "stm32l4xx_ll_exti.h"

void NMI_Handler(void) {}

void HardFault_Handler(void)
{
    for (;;) {
    }
}

void MemManage_Handler(void)
{
    for (;;) {
    }
}

void BusFault_Handler(void)
{
    for (;;) {
    }
}

void UsageFault_Handler(void)
{
    for (;;) {
    }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

// Transceiver interrupt line (PB0, EXTI line 0). Acknowledging the line is all it does:
// its effect is to end a wait-for-interrupt of the main loop.
void EXTI0_IRQHandler(void)
{
    if (LL_EXTI_IsActiveFlag_0_31(LL_EXTI_LINE_0)) {
        LL_EXTI_ClearFlag_0_31(LL_EXTI_LINE_0);
    }
}
