// Clock tree set-up. Every wait is a busy-wait on a ready or status flag.
#include "clock.h"

#include "stm32l4xx.h"
#include "stm32l4xx_ll_bus.h"
#include "stm32l4xx_ll_pwr.h"
#include "stm32l4xx_ll_rcc.h"
#include "stm32l4xx_ll_system.h"

// Tick priority: the lowest level in use, below the RTC wake-up (1) and the
// transceiver line (0).
static constexpr uint32_t TICK_PRIORITY = 7;

// PLL multiplier: 4 MHz x 40 = 160 MHz VCO, / 2 = 80 MHz.
static constexpr uint32_t PLLN_80MHZ = 40;

void SystemClock_Config_80M(void)
{
    LL_RCC_MSI_Enable();
    while (LL_RCC_MSI_IsReady() != 1) {
    }

    // Raise the latency before the frequency.
    LL_FLASH_SetLatency(LL_FLASH_LATENCY_4);

    LL_RCC_PLL_ConfigDomain_SYS(LL_RCC_PLLSOURCE_MSI, LL_RCC_PLLM_DIV_1, PLLN_80MHZ, LL_RCC_PLLR_DIV_2);
    LL_RCC_PLL_Enable();
    LL_RCC_PLL_EnableDomain_SYS();
    while (LL_RCC_PLL_IsReady() != 1) {
    }

    LL_RCC_SetAHBPrescaler(LL_RCC_SYSCLK_DIV_1);
    LL_RCC_SetSysClkSource(LL_RCC_SYS_CLKSOURCE_PLL);
    while (LL_RCC_GetSysClkSource() != LL_RCC_SYS_CLKSOURCE_STATUS_PLL) {
    }

    LL_RCC_SetAPB1Prescaler(LL_RCC_APB1_DIV_1);
    LL_RCC_SetAPB2Prescaler(LL_RCC_APB2_DIV_1);
}

void SystemClock_Config_24M(int voltrange)
{
    LL_RCC_MSI_Enable();
    while (LL_RCC_MSI_IsReady() != 1) {
    }

    // Enough wait states for any frequency before the MSI range changes.
    LL_FLASH_SetLatency(LL_FLASH_LATENCY_4);
    // The MSI is already the system clock after reset: no wait for the switch.
    LL_RCC_SetSysClkSource(LL_RCC_SYS_CLKSOURCE_MSI);

    LL_RCC_MSI_EnableRangeSelection();
    LL_RCC_MSI_SetRange(LL_RCC_MSIRANGE_9);
    while (LL_RCC_MSI_IsReady() != 1) {
    }

    // 24 MHz: 3 wait states are enough in either range.
    LL_FLASH_SetLatency(LL_FLASH_LATENCY_3);
    if (voltrange == 2) {
        LL_PWR_SetRegulVoltageScaling(LL_PWR_REGU_VOLTAGE_SCALE2);
    } else {
        // Lower the latency only once range 1 is reached.
        LL_PWR_SetRegulVoltageScaling(LL_PWR_REGU_VOLTAGE_SCALE1);
        while (LL_PWR_IsActiveFlag_VOS() != 0) {
        }
        LL_FLASH_SetLatency(LL_FLASH_LATENCY_1);
    }

    LL_RCC_SetAHBPrescaler(LL_RCC_SYSCLK_DIV_1);
    LL_RCC_SetAPB1Prescaler(LL_RCC_APB1_DIV_1);
    LL_RCC_SetAPB2Prescaler(LL_RCC_APB2_DIV_1);
}

void MSICalibration_start(void)
{
    LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_PWR);
    LL_PWR_EnableBkUpAccess();
    if (LL_RCC_LSE_IsReady() == 0) {
        // The LSE can only be started afresh from a clean backup domain.
        LL_RCC_ForceBackupDomainReset();
        LL_RCC_ReleaseBackupDomainReset();
        LL_RCC_LSE_Enable();
        while (LL_RCC_LSE_IsReady() == 0) {
        }
    }
    LL_RCC_MSI_EnablePLLMode();
}

void mySystick(unsigned int periode_en_ticks)
{
    SysTick->LOAD = periode_en_ticks - 1u;
    NVIC_SetPriority(SysTick_IRQn, TICK_PRIORITY);
    SysTick->VAL = 0;
    // Processor clock, counter and exception still off...
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk;
    // ...then both on: the first tick comes periode_en_ticks cycles from here.
    SET_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk);
}
