// Device support: FPU access at start-up and the core-clock frequency.
#include "system_stm32l4xx.h"

#include "stm32l4xx.h"

uint32_t SystemCoreClock = MSI_VALUE; // the reset clock: MSI range 6

const uint32_t MSIRangeTable[16] = {100000u,  200000u,  400000u,   800000u,   1000000u,  2000000u,
                                    4000000u, 8000000u, 16000000u, 24000000u, 32000000u, 48000000u,
                                    0u,       0u,       0u,        0u};
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

void SystemInit(void)
{
    // The code is built for the hardware FPU: open CP10/CP11 before any FP instruction.
    SET_BIT(SCB->CPACR, SCB_CPACR_CP10_CP11_Msk);
    __DSB();
    __ISB();
}

// MSI frequency in Hz from the range selected by hardware or software.
static uint32_t msi_frequency(void)
{
    const uint32_t range = READ_BIT(RCC->CR, RCC_CR_MSIRGSEL)
                               ? READ_BIT(RCC->CR, RCC_CR_MSIRANGE) >> RCC_CR_MSIRANGE_Pos
                               : READ_BIT(RCC->CSR, RCC_CSR_MSISRANGE) >> RCC_CSR_MSISRANGE_Pos;
    return MSIRangeTable[range];
}

// PLLCLK in Hz: source / (PLLM + 1) x PLLN / (2 (PLLR + 1)).
static uint32_t pll_frequency(void)
{
    const uint32_t cfgr = RCC->PLLCFGR;
    uint32_t input = 0;
    switch ((cfgr & RCC_PLLCFGR_PLLSRC) >> RCC_PLLCFGR_PLLSRC_Pos) {
    case 1: input = msi_frequency(); break;
    case 2: input = HSI_VALUE; break;
    case 3: input = HSE_VALUE; break;
    default: break; // no source: the PLL does not run
    }
    const uint32_t m = ((cfgr & RCC_PLLCFGR_PLLM) >> RCC_PLLCFGR_PLLM_Pos) + 1u;
    const uint32_t n = (cfgr & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
    const uint32_t r = 2u * (((cfgr & RCC_PLLCFGR_PLLR) >> RCC_PLLCFGR_PLLR_Pos) + 1u);
    // input / m is at most 16 MHz and n at most 127: the product fits in 32 bits.
    return (input / m) * n / r;
}

void SystemCoreClockUpdate(void)
{
    uint32_t sysclk = 0;
    switch (READ_BIT(RCC->CFGR, RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
    case 0: sysclk = msi_frequency(); break;
    case 1: sysclk = HSI_VALUE; break;
    case 2: sysclk = HSE_VALUE; break;
    default: sysclk = pll_frequency(); break;
    }
    SystemCoreClock = sysclk >> AHBPrescTable[READ_BIT(RCC->CFGR, RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
}
