// Cortex-M4 low-power entry: which mode the next WFI enters (SCB_SCR SLEEPDEEP).
#ifndef STM32L4XX_LL_CORTEX_H
#define STM32L4XX_LL_CORTEX_H

#include "stm32l4xx.h"

// The next WFI enters Sleep: core clock stopped, peripherals and SysTick running.
static inline void LL_LPM_EnableSleep(void) { CLEAR_BIT(SCB->SCR, SCB_SCR_SLEEPDEEP_Msk); }

// The next WFI enters the mode selected with LL_PWR_SetPowerMode (Stop 0/1/2,
// Standby or Shutdown).
static inline void LL_LPM_EnableDeepSleep(void) { SET_BIT(SCB->SCR, SCB_SCR_SLEEPDEEP_Msk); }

#endif
