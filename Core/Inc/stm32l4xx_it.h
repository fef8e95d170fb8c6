// Handlers of the Cortex-M4 system exceptions and of the transceiver's interrupt line.
// The tick (SysTick_Handler) and the RTC wake-up (RTC_WKUP_IRQHandler) have their own
// modules, main and rtc.
#ifndef STM32L4XX_IT_H
#define STM32L4XX_IT_H

extern "C" {

void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void EXTI0_IRQHandler(void);

}

#endif
