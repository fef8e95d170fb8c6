// Reset and clock control: oscillators, main PLL, system clock switch, bus prescalers,
// backup-domain reset, RTC clock, and the frequency queries of the bus and kernel
// clocks (out of line, in stm32l4xx_ll_rcc.cpp).
#ifndef STM32L4XX_LL_RCC_H
#define STM32L4XX_LL_RCC_H

#include "stm32l4xx.h"
#include "system_stm32l4xx.h"

// MSI range (CR MSIRANGE), used once range selection is enabled.
inline constexpr uint32_t LL_RCC_MSIRANGE_0 = 0u << RCC_CR_MSIRANGE_Pos;   // 100 kHz
inline constexpr uint32_t LL_RCC_MSIRANGE_1 = 1u << RCC_CR_MSIRANGE_Pos;   // 200 kHz
inline constexpr uint32_t LL_RCC_MSIRANGE_2 = 2u << RCC_CR_MSIRANGE_Pos;   // 400 kHz
inline constexpr uint32_t LL_RCC_MSIRANGE_3 = 3u << RCC_CR_MSIRANGE_Pos;   // 800 kHz
inline constexpr uint32_t LL_RCC_MSIRANGE_4 = 4u << RCC_CR_MSIRANGE_Pos;   // 1 MHz
inline constexpr uint32_t LL_RCC_MSIRANGE_5 = 5u << RCC_CR_MSIRANGE_Pos;   // 2 MHz
inline constexpr uint32_t LL_RCC_MSIRANGE_6 = 6u << RCC_CR_MSIRANGE_Pos;   // 4 MHz, reset
inline constexpr uint32_t LL_RCC_MSIRANGE_7 = 7u << RCC_CR_MSIRANGE_Pos;   // 8 MHz
inline constexpr uint32_t LL_RCC_MSIRANGE_8 = 8u << RCC_CR_MSIRANGE_Pos;   // 16 MHz
inline constexpr uint32_t LL_RCC_MSIRANGE_9 = 9u << RCC_CR_MSIRANGE_Pos;   // 24 MHz
inline constexpr uint32_t LL_RCC_MSIRANGE_10 = 10u << RCC_CR_MSIRANGE_Pos; // 32 MHz
inline constexpr uint32_t LL_RCC_MSIRANGE_11 = 11u << RCC_CR_MSIRANGE_Pos; // 48 MHz

// System clock source request (CFGR SW) and status (CFGR SWS).
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_MSI = 0u << RCC_CFGR_SW_Pos;
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_HSI = 1u << RCC_CFGR_SW_Pos;
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_HSE = 2u << RCC_CFGR_SW_Pos;
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_PLL = 3u << RCC_CFGR_SW_Pos;
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_STATUS_MSI = 0u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_STATUS_HSI = 1u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_STATUS_HSE = 2u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t LL_RCC_SYS_CLKSOURCE_STATUS_PLL = 3u << RCC_CFGR_SWS_Pos;

// AHB prescaler (CFGR HPRE): HCLK = SYSCLK / n.
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_1 = 0u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_2 = 8u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_4 = 9u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_8 = 10u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_16 = 11u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_64 = 12u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_128 = 13u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_256 = 14u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t LL_RCC_SYSCLK_DIV_512 = 15u << RCC_CFGR_HPRE_Pos;

// APB1 and APB2 prescalers (CFGR PPRE1, PPRE2): PCLKx = HCLK / n.
inline constexpr uint32_t LL_RCC_APB1_DIV_1 = 0u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t LL_RCC_APB1_DIV_2 = 4u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t LL_RCC_APB1_DIV_4 = 5u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t LL_RCC_APB1_DIV_8 = 6u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t LL_RCC_APB1_DIV_16 = 7u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t LL_RCC_APB2_DIV_1 = 0u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t LL_RCC_APB2_DIV_2 = 4u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t LL_RCC_APB2_DIV_4 = 5u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t LL_RCC_APB2_DIV_8 = 6u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t LL_RCC_APB2_DIV_16 = 7u << RCC_CFGR_PPRE2_Pos;

// Main PLL (PLLCFGR): source, input divider M, system output divider R.
inline constexpr uint32_t LL_RCC_PLLSOURCE_NONE = 0u << RCC_PLLCFGR_PLLSRC_Pos;
inline constexpr uint32_t LL_RCC_PLLSOURCE_MSI = 1u << RCC_PLLCFGR_PLLSRC_Pos;
inline constexpr uint32_t LL_RCC_PLLSOURCE_HSI = 2u << RCC_PLLCFGR_PLLSRC_Pos;
inline constexpr uint32_t LL_RCC_PLLSOURCE_HSE = 3u << RCC_PLLCFGR_PLLSRC_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_1 = 0u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_2 = 1u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_3 = 2u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_4 = 3u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_5 = 4u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_6 = 5u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_7 = 6u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLM_DIV_8 = 7u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t LL_RCC_PLLR_DIV_2 = 0u << RCC_PLLCFGR_PLLR_Pos;
inline constexpr uint32_t LL_RCC_PLLR_DIV_4 = 1u << RCC_PLLCFGR_PLLR_Pos;
inline constexpr uint32_t LL_RCC_PLLR_DIV_6 = 2u << RCC_PLLCFGR_PLLR_Pos;
inline constexpr uint32_t LL_RCC_PLLR_DIV_8 = 3u << RCC_PLLCFGR_PLLR_Pos;

// RTC clock source (BDCR RTCSEL); can be set once after a backup-domain reset.
inline constexpr uint32_t LL_RCC_RTC_CLKSOURCE_NONE = 0u << RCC_BDCR_RTCSEL_Pos;
inline constexpr uint32_t LL_RCC_RTC_CLKSOURCE_LSE = 1u << RCC_BDCR_RTCSEL_Pos;
inline constexpr uint32_t LL_RCC_RTC_CLKSOURCE_LSI = 2u << RCC_BDCR_RTCSEL_Pos;
inline constexpr uint32_t LL_RCC_RTC_CLKSOURCE_HSE_DIV32 = 3u << RCC_BDCR_RTCSEL_Pos;

// USART2 kernel clock (CCIPR USART2SEL): the selector names the field, the values its
// settings.
inline constexpr uint32_t LL_RCC_USART2_CLKSOURCE = RCC_CCIPR_USART2SEL;
inline constexpr uint32_t LL_RCC_USART2_CLKSOURCE_PCLK1 = 0u << RCC_CCIPR_USART2SEL_Pos;
inline constexpr uint32_t LL_RCC_USART2_CLKSOURCE_SYSCLK = 1u << RCC_CCIPR_USART2SEL_Pos;
inline constexpr uint32_t LL_RCC_USART2_CLKSOURCE_HSI = 2u << RCC_CCIPR_USART2SEL_Pos;
inline constexpr uint32_t LL_RCC_USART2_CLKSOURCE_LSE = 3u << RCC_CCIPR_USART2SEL_Pos;

// Result of a kernel-clock query when the clock is not running.
inline constexpr uint32_t LL_RCC_PERIPH_FREQUENCY_NO = 0;

// Bus clock frequencies in Hz.
struct LL_RCC_ClocksTypeDef {
    uint32_t SYSCLK_Frequency;
    uint32_t HCLK_Frequency;
    uint32_t PCLK1_Frequency;
    uint32_t PCLK2_Frequency;
};

// ---- MSI ----
static inline void LL_RCC_MSI_Enable(void) { SET_BIT(RCC->CR, RCC_CR_MSION); }
static inline uint32_t LL_RCC_MSI_IsReady(void) { return READ_BIT(RCC->CR, RCC_CR_MSIRDY) ? 1u : 0u; }
// From now on the MSI runs at the range of LL_RCC_MSI_SetRange, not the Standby range.
static inline void LL_RCC_MSI_EnableRangeSelection(void) { SET_BIT(RCC->CR, RCC_CR_MSIRGSEL); }
static inline uint32_t LL_RCC_MSI_IsEnabledRangeSelect(void) { return READ_BIT(RCC->CR, RCC_CR_MSIRGSEL) ? 1u : 0u; }
// LL_RCC_MSIRANGE_0..11; change it only while the MSI is off or ready.
static inline void LL_RCC_MSI_SetRange(uint32_t Range) { MODIFY_REG(RCC->CR, RCC_CR_MSIRANGE, Range); }
static inline uint32_t LL_RCC_MSI_GetRange(void) { return READ_BIT(RCC->CR, RCC_CR_MSIRANGE); }
// Range code 0..15 used after Standby and while range selection is off (CSR MSISRANGE).
static inline uint32_t LL_RCC_MSI_GetRangeAfterStandby(void)
{
    return READ_BIT(RCC->CSR, RCC_CSR_MSISRANGE) >> RCC_CSR_MSISRANGE_Pos;
}
// Hardware trims the MSI continuously against the LSE, which must be ready.
static inline void LL_RCC_MSI_EnablePLLMode(void) { SET_BIT(RCC->CR, RCC_CR_MSIPLLEN); }

// ---- LSE (backup domain: writes need backup access) ----
static inline void LL_RCC_LSE_Enable(void) { SET_BIT(RCC->BDCR, RCC_BDCR_LSEON); }
static inline uint32_t LL_RCC_LSE_IsReady(void) { return READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY) ? 1u : 0u; }

// ---- Main PLL ----
// Source LL_RCC_PLLSOURCE_x, input divider LL_RCC_PLLM_DIV_1..8, multiplier PLLN 8..86,
// system output divider LL_RCC_PLLR_DIV_2..8. Only while the PLL is off.
static inline void LL_RCC_PLL_ConfigDomain_SYS(uint32_t Source, uint32_t PLLM, uint32_t PLLN, uint32_t PLLR)
{
    MODIFY_REG(RCC->PLLCFGR, RCC_PLLCFGR_PLLSRC | RCC_PLLCFGR_PLLM | RCC_PLLCFGR_PLLN | RCC_PLLCFGR_PLLR,
               Source | PLLM | ((PLLN << RCC_PLLCFGR_PLLN_Pos) & RCC_PLLCFGR_PLLN) | PLLR);
}
static inline void LL_RCC_PLL_Enable(void) { SET_BIT(RCC->CR, RCC_CR_PLLON); }
static inline uint32_t LL_RCC_PLL_IsReady(void) { return READ_BIT(RCC->CR, RCC_CR_PLLRDY) ? 1u : 0u; }
// Enables the PLL's system-clock (R) output.
static inline void LL_RCC_PLL_EnableDomain_SYS(void) { SET_BIT(RCC->PLLCFGR, RCC_PLLCFGR_PLLREN); }
static inline uint32_t LL_RCC_PLL_GetMainSource(void) { return READ_BIT(RCC->PLLCFGR, RCC_PLLCFGR_PLLSRC); }
static inline uint32_t LL_RCC_PLL_GetDivider(void) { return READ_BIT(RCC->PLLCFGR, RCC_PLLCFGR_PLLM); }
static inline uint32_t LL_RCC_PLL_GetN(void) { return READ_BIT(RCC->PLLCFGR, RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos; }
static inline uint32_t LL_RCC_PLL_GetR(void) { return READ_BIT(RCC->PLLCFGR, RCC_PLLCFGR_PLLR); }

// ---- System clock and bus prescalers ----
// Requests a switch to LL_RCC_SYS_CLKSOURCE_x; LL_RCC_GetSysClkSource tells when done.
static inline void LL_RCC_SetSysClkSource(uint32_t Source) { MODIFY_REG(RCC->CFGR, RCC_CFGR_SW, Source); }
// The source in use: LL_RCC_SYS_CLKSOURCE_STATUS_x.
static inline uint32_t LL_RCC_GetSysClkSource(void) { return READ_BIT(RCC->CFGR, RCC_CFGR_SWS); }
static inline void LL_RCC_SetAHBPrescaler(uint32_t Prescaler) { MODIFY_REG(RCC->CFGR, RCC_CFGR_HPRE, Prescaler); }
static inline void LL_RCC_SetAPB1Prescaler(uint32_t Prescaler) { MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1, Prescaler); }
static inline void LL_RCC_SetAPB2Prescaler(uint32_t Prescaler) { MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2, Prescaler); }
static inline uint32_t LL_RCC_GetAHBPrescaler(void) { return READ_BIT(RCC->CFGR, RCC_CFGR_HPRE); }
static inline uint32_t LL_RCC_GetAPB1Prescaler(void) { return READ_BIT(RCC->CFGR, RCC_CFGR_PPRE1); }
static inline uint32_t LL_RCC_GetAPB2Prescaler(void) { return READ_BIT(RCC->CFGR, RCC_CFGR_PPRE2); }

// ---- Kernel clocks ----
// Setting of the kernel-clock field named by the selector, e.g. LL_RCC_USART2_CLKSOURCE
// gives LL_RCC_USART2_CLKSOURCE_PCLK1 .. _LSE.
static inline uint32_t LL_RCC_GetUSARTClockSource(uint32_t USARTx) { return READ_BIT(RCC->CCIPR, USARTx); }

// ---- Backup domain (writes need backup access) ----
// The pair resets the whole backup domain: LSE off, RTC off and unconfigured, backup
// registers 0.
static inline void LL_RCC_ForceBackupDomainReset(void) { SET_BIT(RCC->BDCR, RCC_BDCR_BDRST); }
static inline void LL_RCC_ReleaseBackupDomainReset(void) { CLEAR_BIT(RCC->BDCR, RCC_BDCR_BDRST); }
// LL_RCC_RTC_CLKSOURCE_x.
static inline void LL_RCC_SetRTCClockSource(uint32_t Source) { MODIFY_REG(RCC->BDCR, RCC_BDCR_RTCSEL, Source); }
static inline void LL_RCC_EnableRTC(void) { SET_BIT(RCC->BDCR, RCC_BDCR_RTCEN); }

extern "C" {

// Frequencies of SYSCLK, HCLK, PCLK1 and PCLK2 as the clock registers set them now.
void LL_RCC_GetSystemClocksFreq(LL_RCC_ClocksTypeDef *RCC_Clocks);

// Frequency in Hz of the USART kernel clock named by the selector
// (LL_RCC_USART2_CLKSOURCE), or LL_RCC_PERIPH_FREQUENCY_NO when it is not running.
uint32_t LL_RCC_GetUSARTClockFreq(uint32_t USARTxSource);

}

#endif
