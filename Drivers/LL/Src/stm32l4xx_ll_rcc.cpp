// Clock frequency queries: the bus clocks and the USART2 kernel clock, computed from
// the clock registers at the time of the call.
#include "stm32l4xx_ll_rcc.h"

// MSI frequency in Hz: range from CR.MSIRANGE once range selection is on, else from
// CSR.MSISRANGE (the range after reset and Standby).
static uint32_t msi_frequency(void)
{
    const uint32_t range = LL_RCC_MSI_IsEnabledRangeSelect() ? LL_RCC_MSI_GetRange() >> RCC_CR_MSIRANGE_Pos
                                                             : LL_RCC_MSI_GetRangeAfterStandby();
    return MSIRangeTable[range];
}

// PLLCLK (the R output) in Hz: input / (PLLM + 1) x PLLN / (2 (PLLR + 1)); 0 without
// a source.
static uint32_t pll_frequency(void)
{
    uint32_t input = 0;
    switch (LL_RCC_PLL_GetMainSource()) {
    case LL_RCC_PLLSOURCE_MSI: input = msi_frequency(); break;
    case LL_RCC_PLLSOURCE_HSI: input = HSI_VALUE; break;
    case LL_RCC_PLLSOURCE_HSE: input = HSE_VALUE; break;
    default: break;
    }
    const uint32_t m = (LL_RCC_PLL_GetDivider() >> RCC_PLLCFGR_PLLM_Pos) + 1u;
    const uint32_t r = 2u * ((LL_RCC_PLL_GetR() >> RCC_PLLCFGR_PLLR_Pos) + 1u);
    // input / m is at most 48 MHz and PLLN at most 127: the product fits in 32 bits.
    return (input / m) * LL_RCC_PLL_GetN() / r;
}

static uint32_t sysclk_frequency(void)
{
    switch (LL_RCC_GetSysClkSource()) {
    case LL_RCC_SYS_CLKSOURCE_STATUS_HSI: return HSI_VALUE;
    case LL_RCC_SYS_CLKSOURCE_STATUS_HSE: return HSE_VALUE;
    case LL_RCC_SYS_CLKSOURCE_STATUS_PLL: return pll_frequency();
    default: return msi_frequency();
    }
}

static uint32_t hclk_frequency(uint32_t sysclk)
{
    return sysclk >> AHBPrescTable[LL_RCC_GetAHBPrescaler() >> RCC_CFGR_HPRE_Pos];
}

static uint32_t pclk1_frequency(uint32_t hclk)
{
    return hclk >> APBPrescTable[LL_RCC_GetAPB1Prescaler() >> RCC_CFGR_PPRE1_Pos];
}

static uint32_t pclk2_frequency(uint32_t hclk)
{
    return hclk >> APBPrescTable[LL_RCC_GetAPB2Prescaler() >> RCC_CFGR_PPRE2_Pos];
}

void LL_RCC_GetSystemClocksFreq(LL_RCC_ClocksTypeDef *RCC_Clocks)
{
    RCC_Clocks->SYSCLK_Frequency = sysclk_frequency();
    RCC_Clocks->HCLK_Frequency = hclk_frequency(RCC_Clocks->SYSCLK_Frequency);
    RCC_Clocks->PCLK1_Frequency = pclk1_frequency(RCC_Clocks->HCLK_Frequency);
    RCC_Clocks->PCLK2_Frequency = pclk2_frequency(RCC_Clocks->HCLK_Frequency);
}

uint32_t LL_RCC_GetUSARTClockFreq(uint32_t USARTxSource)
{
    if (USARTxSource != LL_RCC_USART2_CLKSOURCE) {
        return LL_RCC_PERIPH_FREQUENCY_NO;
    }
    switch (LL_RCC_GetUSARTClockSource(USARTxSource)) {
    case LL_RCC_USART2_CLKSOURCE_SYSCLK:
        return sysclk_frequency();
    case LL_RCC_USART2_CLKSOURCE_HSI:
        return READ_BIT(RCC->CR, RCC_CR_HSIRDY) ? HSI_VALUE : LL_RCC_PERIPH_FREQUENCY_NO;
    case LL_RCC_USART2_CLKSOURCE_LSE:
        return LL_RCC_LSE_IsReady() ? LSE_VALUE : LL_RCC_PERIPH_FREQUENCY_NO;
    default: // LL_RCC_USART2_CLKSOURCE_PCLK1, the reset selection
        return pclk1_frequency(hclk_frequency(sysclk_frequency()));
    }
}
