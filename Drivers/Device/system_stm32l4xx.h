// Device support: start-up set-up of the core and the core-clock frequency.
#ifndef SYSTEM_STM32L4XX_H
#define SYSTEM_STM32L4XX_H

#include <stdint.h>

// Oscillator frequencies in Hz.
inline constexpr uint32_t HSI_VALUE = 16000000u; // HSI16
inline constexpr uint32_t HSE_VALUE = 8000000u;  // no crystal on this board; the usual 8 MHz bypass input
inline constexpr uint32_t MSI_VALUE = 4000000u;  // MSI at its reset range 6
inline constexpr uint32_t LSE_VALUE = 32768u;    // watch crystal
inline constexpr uint32_t LSI_VALUE = 32000u;

extern "C" {

// HCLK in Hz, as last computed by SystemCoreClockUpdate; 4000000 until then.
extern uint32_t SystemCoreClock;

// MSI frequency in Hz for each range code 0..11 (12..15 are not valid codes: 0).
extern const uint32_t MSIRangeTable[16];
// HCLK = SYSCLK >> AHBPrescTable[CFGR.HPRE].
extern const uint8_t AHBPrescTable[16];
// PCLKx = HCLK >> APBPrescTable[CFGR.PPREx].
extern const uint8_t APBPrescTable[8];

// Runs first in the reset handler, before memory is initialised: gives the core full
// access to the FPU.
void SystemInit(void);

// Recomputes SystemCoreClock from the clock registers: the source in use (SWS), the
// MSI range (from CR.MSIRANGE when MSIRGSEL is set, else CSR.MSISRANGE), the PLL, and
// the AHB prescaler.
void SystemCoreClockUpdate(void);

}

#endif
