// STM32L476 device header: interrupt numbers, register blocks at their addresses and the
// register fields that the platform layer uses.
//
// Written from the reference-manual facts of this project's register fact sheet. Where
// the sheet is silent, the reference manual's layout is used as known, and marked
// "RM, not on the fact sheet": the full IRQ list beyond the IRQs the sheet names, the
// RCC/PWR/FLASH/SYSCFG registers the firmware does not touch, the RTC rc_w0 flag set of
// ISR bits 14..17, and the USART CR1/CR3 fields not in the sheet (UESM, RTSE, CTSE).
#ifndef STM32L476XX_H
#define STM32L476XX_H

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------
// Interrupt numbers: exception number - 16. 82 device IRQs, 0..81 (FPU last).
// 79 is not wired on the STM32L476 (AES exists only on the crypto parts).
// ---------------------------------------------------------------------------------------
enum IRQn_Type : int32_t {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,

    WWDG_IRQn = 0,
    PVD_PVM_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,               // RTC wake-up timer, through EXTI line 20
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    CAN1_TX_IRQn = 19,
    CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM15_IRQn = 24,
    TIM1_UP_TIM16_IRQn = 25,
    TIM1_TRG_COM_TIM17_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    DFSDM1_FLT3_IRQn = 42,
    TIM8_BRK_IRQn = 43,
    TIM8_UP_IRQn = 44,
    TIM8_TRG_COM_IRQn = 45,
    TIM8_CC_IRQn = 46,
    ADC3_IRQn = 47,
    FMC_IRQn = 48,
    SDMMC1_IRQn = 49,
    TIM5_IRQn = 50,
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_DAC_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Channel1_IRQn = 56,
    DMA2_Channel2_IRQn = 57,
    DMA2_Channel3_IRQn = 58,
    DMA2_Channel4_IRQn = 59,
    DMA2_Channel5_IRQn = 60,
    DFSDM1_FLT0_IRQn = 61,
    DFSDM1_FLT1_IRQn = 62,
    DFSDM1_FLT2_IRQn = 63,
    COMP_IRQn = 64,
    LPTIM1_IRQn = 65,
    LPTIM2_IRQn = 66,
    OTG_FS_IRQn = 67,
    DMA2_Channel6_IRQn = 68,
    DMA2_Channel7_IRQn = 69,
    LPUART1_IRQn = 70,
    QUADSPI_IRQn = 71,
    I2C3_EV_IRQn = 72,
    I2C3_ER_IRQn = 73,
    SAI1_IRQn = 74,
    SAI2_IRQn = 75,
    SWPMI1_IRQn = 76,
    TSC_IRQn = 77,
    LCD_IRQn = 78,
    RNG_IRQn = 80,
    FPU_IRQn = 81,
};

inline constexpr uint32_t DEVICE_IRQ_COUNT = 82;

#define __NVIC_PRIO_BITS 4u // the STM32L476 implements 4 priority bits: levels 0..15

#include "core_cm4.h"

// ---------------------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------------------
inline constexpr uintptr_t FLASH_BASE = 0x08000000u;  // 1 MB, aliased at 0 when booting from it
inline constexpr uintptr_t SRAM1_BASE = 0x20000000u;  // 96 KB
inline constexpr uintptr_t SRAM2_BASE = 0x10000000u;  // 32 KB
inline constexpr uintptr_t RTC_BASE = 0x40002800u;    // APB1
inline constexpr uintptr_t USART2_BASE = 0x40004400u; // APB1
inline constexpr uintptr_t PWR_BASE = 0x40007000u;    // APB1
inline constexpr uintptr_t SYSCFG_BASE = 0x40010000u; // APB2
inline constexpr uintptr_t EXTI_BASE = 0x40010400u;   // APB2
inline constexpr uintptr_t SPI1_BASE = 0x40013000u;   // APB2
inline constexpr uintptr_t RCC_BASE = 0x40021000u;    // AHB1
inline constexpr uintptr_t FLASH_R_BASE = 0x40022000u; // AHB1, flash interface registers
inline constexpr uintptr_t GPIOA_BASE = 0x48000000u;  // AHB2
inline constexpr uintptr_t GPIOB_BASE = 0x48000400u;
inline constexpr uintptr_t GPIOC_BASE = 0x48000800u;

// ---------------------------------------------------------------------------------------
// RCC, reset and clock control
// ---------------------------------------------------------------------------------------
struct RCC_TypeDef {
    volatile uint32_t CR;            // 0x00 clock control
    volatile uint32_t ICSCR;         // 0x04 internal clock sources calibration
    volatile uint32_t CFGR;          // 0x08 clock configuration
    volatile uint32_t PLLCFGR;       // 0x0C main PLL configuration
    volatile uint32_t PLLSAI1CFGR;   // 0x10
    volatile uint32_t PLLSAI2CFGR;   // 0x14
    volatile uint32_t CIER;          // 0x18 clock interrupt enable
    volatile uint32_t CIFR;          // 0x1C clock interrupt flags
    volatile uint32_t CICR;          // 0x20 clock interrupt clear
    uint32_t RESERVED0;
    volatile uint32_t AHB1RSTR;      // 0x28
    volatile uint32_t AHB2RSTR;      // 0x2C
    volatile uint32_t AHB3RSTR;      // 0x30
    uint32_t RESERVED1;
    volatile uint32_t APB1RSTR1;     // 0x38
    volatile uint32_t APB1RSTR2;     // 0x3C
    volatile uint32_t APB2RSTR;      // 0x40
    uint32_t RESERVED2;
    volatile uint32_t AHB1ENR;       // 0x48
    volatile uint32_t AHB2ENR;       // 0x4C GPIO port clocks
    volatile uint32_t AHB3ENR;       // 0x50
    uint32_t RESERVED3;
    volatile uint32_t APB1ENR1;      // 0x58 PWR, USART2 clocks
    volatile uint32_t APB1ENR2;      // 0x5C
    volatile uint32_t APB2ENR;       // 0x60 SYSCFG, SPI1 clocks
    uint32_t RESERVED4;
    volatile uint32_t AHB1SMENR;     // 0x68
    volatile uint32_t AHB2SMENR;     // 0x6C
    volatile uint32_t AHB3SMENR;     // 0x70
    uint32_t RESERVED5;
    volatile uint32_t APB1SMENR1;    // 0x78
    volatile uint32_t APB1SMENR2;    // 0x7C
    volatile uint32_t APB2SMENR;     // 0x80
    uint32_t RESERVED6;
    volatile uint32_t CCIPR;         // 0x88 peripheral kernel clock selection
    uint32_t RESERVED7;
    volatile uint32_t BDCR;          // 0x90 backup-domain control (writes need PWR_CR1.DBP)
    volatile uint32_t CSR;           // 0x94 control/status
};
static_assert(offsetof(RCC_TypeDef, AHB2ENR) == 0x4C);
static_assert(offsetof(RCC_TypeDef, APB1ENR1) == 0x58);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x60);
static_assert(offsetof(RCC_TypeDef, CCIPR) == 0x88);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x94);

inline constexpr uint32_t RCC_CR_MSION = 1u << 0;
inline constexpr uint32_t RCC_CR_MSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_MSIPLLEN = 1u << 2;     // MSI trimmed continuously against the LSE
inline constexpr uint32_t RCC_CR_MSIRGSEL = 1u << 3;     // 1: range from CR.MSIRANGE, 0: from CSR.MSISRANGE
inline constexpr uint32_t RCC_CR_MSIRANGE_Pos = 4;
inline constexpr uint32_t RCC_CR_MSIRANGE = 0xFu << RCC_CR_MSIRANGE_Pos; // 0..11
inline constexpr uint32_t RCC_CR_HSION = 1u << 8;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 10;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

inline constexpr uint32_t RCC_CFGR_SW_Pos = 0;
inline constexpr uint32_t RCC_CFGR_SW = 3u << RCC_CFGR_SW_Pos;       // 00 MSI, 01 HSI16, 10 HSE, 11 PLL
inline constexpr uint32_t RCC_CFGR_SWS_Pos = 2;
inline constexpr uint32_t RCC_CFGR_SWS = 3u << RCC_CFGR_SWS_Pos;     // source in use, same coding
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr uint32_t RCC_CFGR_HPRE = 0xFu << RCC_CFGR_HPRE_Pos; // 0xxx /1, 1000../2 .. 1111 /512, no /32
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8;
inline constexpr uint32_t RCC_CFGR_PPRE1 = 7u << RCC_CFGR_PPRE1_Pos; // 0xx /1, 100 /2 .. 111 /16
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11;
inline constexpr uint32_t RCC_CFGR_PPRE2 = 7u << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t RCC_CFGR_STOPWUCK = 1u << 15;

inline constexpr uint32_t RCC_PLLCFGR_PLLSRC_Pos = 0;
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC = 3u << RCC_PLLCFGR_PLLSRC_Pos; // 00 none, 01 MSI, 10 HSI16, 11 HSE
inline constexpr uint32_t RCC_PLLCFGR_PLLM_Pos = 4;
inline constexpr uint32_t RCC_PLLCFGR_PLLM = 7u << RCC_PLLCFGR_PLLM_Pos;     // input divider PLLM + 1
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Pos = 8;
inline constexpr uint32_t RCC_PLLCFGR_PLLN = 0x7Fu << RCC_PLLCFGR_PLLN_Pos;  // VCO multiplier 8..86
inline constexpr uint32_t RCC_PLLCFGR_PLLREN = 1u << 24;                     // PLLCLK (system) output enable
inline constexpr uint32_t RCC_PLLCFGR_PLLR_Pos = 25;
inline constexpr uint32_t RCC_PLLCFGR_PLLR = 3u << RCC_PLLCFGR_PLLR_Pos;     // divider 2 (PLLR + 1)

inline constexpr uint32_t RCC_AHB2ENR_GPIOAEN = 1u << 0;
inline constexpr uint32_t RCC_AHB2ENR_GPIOBEN = 1u << 1;
inline constexpr uint32_t RCC_AHB2ENR_GPIOCEN = 1u << 2;
inline constexpr uint32_t RCC_AHB2ENR_GPIODEN = 1u << 3;
inline constexpr uint32_t RCC_AHB2ENR_GPIOEEN = 1u << 4;
inline constexpr uint32_t RCC_AHB2ENR_GPIOFEN = 1u << 5;
inline constexpr uint32_t RCC_AHB2ENR_GPIOGEN = 1u << 6;
inline constexpr uint32_t RCC_AHB2ENR_GPIOHEN = 1u << 7;
inline constexpr uint32_t RCC_APB1ENR1_USART2EN = 1u << 17;
inline constexpr uint32_t RCC_APB1ENR1_PWREN = 1u << 28;
inline constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 0;
inline constexpr uint32_t RCC_APB2ENR_SPI1EN = 1u << 12;
inline constexpr uint32_t RCC_APB2ENR_USART1EN = 1u << 14;

inline constexpr uint32_t RCC_CCIPR_USART2SEL_Pos = 2;
inline constexpr uint32_t RCC_CCIPR_USART2SEL = 3u << RCC_CCIPR_USART2SEL_Pos; // 00 PCLK1, 01 SYSCLK, 10 HSI16, 11 LSE

inline constexpr uint32_t RCC_BDCR_LSEON = 1u << 0;
inline constexpr uint32_t RCC_BDCR_LSERDY = 1u << 1;
inline constexpr uint32_t RCC_BDCR_LSEBYP = 1u << 2;
inline constexpr uint32_t RCC_BDCR_RTCSEL_Pos = 8;
inline constexpr uint32_t RCC_BDCR_RTCSEL = 3u << RCC_BDCR_RTCSEL_Pos;         // 00 none, 01 LSE, 10 LSI, 11 HSE/32
inline constexpr uint32_t RCC_BDCR_RTCEN = 1u << 15;
inline constexpr uint32_t RCC_BDCR_BDRST = 1u << 16;                           // backup-domain software reset

inline constexpr uint32_t RCC_CSR_MSISRANGE_Pos = 8;
inline constexpr uint32_t RCC_CSR_MSISRANGE = 0xFu << RCC_CSR_MSISRANGE_Pos;   // 4..7 (1, 2, 4, 8 MHz)

// ---------------------------------------------------------------------------------------
// PWR, power control
// ---------------------------------------------------------------------------------------
struct PWR_TypeDef {
    volatile uint32_t CR1;           // 0x00 LPMS, DBP, VOS, LPR
    volatile uint32_t CR2;           // 0x04
    volatile uint32_t CR3;           // 0x08 wake-up enables, EIWUL
    volatile uint32_t CR4;           // 0x0C
    volatile uint32_t SR1;           // 0x10 wake-up flags
    volatile uint32_t SR2;           // 0x14 VOSF, REGLPF
    volatile uint32_t SCR;           // 0x18 flag clear
    uint32_t RESERVED;
    volatile uint32_t PUCRA;         // 0x20 Standby/Shutdown pull-ups and pull-downs, ports A..H
    volatile uint32_t PDCRA;
    volatile uint32_t PUCRB;
    volatile uint32_t PDCRB;
    volatile uint32_t PUCRC;
    volatile uint32_t PDCRC;
    volatile uint32_t PUCRD;
    volatile uint32_t PDCRD;
    volatile uint32_t PUCRE;
    volatile uint32_t PDCRE;
    volatile uint32_t PUCRF;
    volatile uint32_t PDCRF;
    volatile uint32_t PUCRG;
    volatile uint32_t PDCRG;
    volatile uint32_t PUCRH;
    volatile uint32_t PDCRH;         // 0x5C
};
static_assert(offsetof(PWR_TypeDef, SCR) == 0x18);
static_assert(offsetof(PWR_TypeDef, PDCRH) == 0x5C);

inline constexpr uint32_t PWR_CR1_LPMS_Pos = 0;
inline constexpr uint32_t PWR_CR1_LPMS = 7u << PWR_CR1_LPMS_Pos; // 000 Stop 0, 001 Stop 1, 010 Stop 2, 011 Standby, 1xx Shutdown
inline constexpr uint32_t PWR_CR1_DBP = 1u << 8;                 // backup-domain write access
inline constexpr uint32_t PWR_CR1_VOS_Pos = 9;
inline constexpr uint32_t PWR_CR1_VOS = 3u << PWR_CR1_VOS_Pos;   // 01 range 1, 10 range 2
inline constexpr uint32_t PWR_CR1_LPR = 1u << 14;
inline constexpr uint32_t PWR_CR3_EIWUL = 1u << 15;              // internal wake-up line (RTC) ends Standby/Shutdown
inline constexpr uint32_t PWR_SR2_VOSF = 1u << 10;               // 1 while a range change is in progress

// ---------------------------------------------------------------------------------------
// FLASH interface
// ---------------------------------------------------------------------------------------
struct FLASH_TypeDef {
    volatile uint32_t ACR;           // 0x00 access control: LATENCY, caches, prefetch
    volatile uint32_t PDKEYR;        // 0x04
    volatile uint32_t KEYR;          // 0x08
    volatile uint32_t OPTKEYR;       // 0x0C
    volatile uint32_t SR;            // 0x10
    volatile uint32_t CR;            // 0x14
    volatile uint32_t ECCR;          // 0x18
    uint32_t RESERVED0;
    volatile uint32_t OPTR;          // 0x20
    volatile uint32_t PCROP1SR;      // 0x24
    volatile uint32_t PCROP1ER;      // 0x28
    volatile uint32_t WRP1AR;        // 0x2C
    volatile uint32_t WRP1BR;        // 0x30
    uint32_t RESERVED1[4];
    volatile uint32_t PCROP2SR;      // 0x44
    volatile uint32_t PCROP2ER;      // 0x48
    volatile uint32_t WRP2AR;        // 0x4C
    volatile uint32_t WRP2BR;        // 0x50
};
static_assert(offsetof(FLASH_TypeDef, WRP2BR) == 0x50);

inline constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0;
inline constexpr uint32_t FLASH_ACR_LATENCY = 7u << FLASH_ACR_LATENCY_Pos; // wait states 0..4

// ---------------------------------------------------------------------------------------
// RTC (backup domain: every write needs PWR_CR1.DBP; most also the WPR key)
// ---------------------------------------------------------------------------------------
struct RTC_TypeDef {
    volatile uint32_t TR;            // 0x00 time
    volatile uint32_t DR;            // 0x04 date
    volatile uint32_t CR;            // 0x08 control: WUCKSEL, WUTE, WUTIE
    volatile uint32_t ISR;           // 0x0C init and status; flags 8..17 are rc_w0
    volatile uint32_t PRER;          // 0x10 prescalers
    volatile uint32_t WUTR;          // 0x14 wake-up timer reload
    uint32_t RESERVED;
    volatile uint32_t ALRMAR;        // 0x1C
    volatile uint32_t ALRMBR;        // 0x20
    volatile uint32_t WPR;           // 0x24 write protection key
    volatile uint32_t SSR;           // 0x28
    volatile uint32_t SHIFTR;        // 0x2C
    volatile uint32_t TSTR;          // 0x30
    volatile uint32_t TSDR;          // 0x34
    volatile uint32_t TSSSR;         // 0x38
    volatile uint32_t CALR;          // 0x3C
    volatile uint32_t TAMPCR;        // 0x40
    volatile uint32_t ALRMASSR;      // 0x44
    volatile uint32_t ALRMBSSR;      // 0x48
    volatile uint32_t OR;            // 0x4C
    volatile uint32_t BKPR[32];      // 0x50 backup registers BKP0R..BKP31R, kept through Standby/Shutdown
};
static_assert(offsetof(RTC_TypeDef, WPR) == 0x24);
static_assert(offsetof(RTC_TypeDef, BKPR) == 0x50);
static_assert(sizeof(RTC_TypeDef) == 0xD0);

inline constexpr uint32_t RTC_CR_WUCKSEL_Pos = 0;
inline constexpr uint32_t RTC_CR_WUCKSEL = 7u << RTC_CR_WUCKSEL_Pos; // 0xx RTCCLK/16../2, 10x ck_spre, 11x ck_spre + 2^16
inline constexpr uint32_t RTC_CR_WUTE = 1u << 10;
inline constexpr uint32_t RTC_CR_WUTIE = 1u << 14;

inline constexpr uint32_t RTC_ISR_WUTWF = 1u << 2;  // wake-up timer settings may be written
inline constexpr uint32_t RTC_ISR_RSF = 1u << 5;    // rc_w0
inline constexpr uint32_t RTC_ISR_INITF = 1u << 6;  // initialisation mode entered
inline constexpr uint32_t RTC_ISR_INIT = 1u << 7;   // initialisation mode request
inline constexpr uint32_t RTC_ISR_ALRAF = 1u << 8;  // rc_w0 flags from here
inline constexpr uint32_t RTC_ISR_ALRBF = 1u << 9;
inline constexpr uint32_t RTC_ISR_WUTF = 1u << 10;  // wake-up timer flag
inline constexpr uint32_t RTC_ISR_TSF = 1u << 11;
inline constexpr uint32_t RTC_ISR_TSOVF = 1u << 12;
inline constexpr uint32_t RTC_ISR_TAMP1F = 1u << 13;
inline constexpr uint32_t RTC_ISR_TAMP2F = 1u << 14; // RM, not on the fact sheet
inline constexpr uint32_t RTC_ISR_TAMP3F = 1u << 15; // RM, not on the fact sheet
inline constexpr uint32_t RTC_ISR_ITSF = 1u << 17;   // RM, not on the fact sheet
// Every rc_w0 bit of ISR: a write that keeps these at 1 leaves the flags alone.
inline constexpr uint32_t RTC_ISR_RC_W0 = RTC_ISR_RSF | RTC_ISR_ALRAF | RTC_ISR_ALRBF | RTC_ISR_WUTF | RTC_ISR_TSF |
                                          RTC_ISR_TSOVF | RTC_ISR_TAMP1F | RTC_ISR_TAMP2F | RTC_ISR_TAMP3F |
                                          RTC_ISR_ITSF;

inline constexpr uint32_t RTC_PRER_PREDIV_S_Pos = 0;
inline constexpr uint32_t RTC_PRER_PREDIV_S = 0x7FFFu << RTC_PRER_PREDIV_S_Pos; // synchronous, divisor - 1
inline constexpr uint32_t RTC_PRER_PREDIV_A_Pos = 16;
inline constexpr uint32_t RTC_PRER_PREDIV_A = 0x7Fu << RTC_PRER_PREDIV_A_Pos;   // asynchronous, divisor - 1
inline constexpr uint32_t RTC_WUTR_WUT = 0xFFFFu;                               // period = WUT + 1 clock cycles
inline constexpr uint32_t RTC_WPR_KEY1 = 0xCAu;   // unlock: KEY1 then KEY2
inline constexpr uint32_t RTC_WPR_KEY2 = 0x53u;
inline constexpr uint32_t RTC_WPR_LOCK = 0xFFu;   // any other value locks again

// ---------------------------------------------------------------------------------------
// GPIO
// ---------------------------------------------------------------------------------------
struct GPIO_TypeDef {
    volatile uint32_t MODER;         // 0x00 2 bits/pin: 00 input, 01 output, 10 AF, 11 analog
    volatile uint32_t OTYPER;        // 0x04 1 bit/pin: 0 push-pull, 1 open-drain
    volatile uint32_t OSPEEDR;       // 0x08 2 bits/pin
    volatile uint32_t PUPDR;         // 0x0C 2 bits/pin: 00 none, 01 up, 10 down
    volatile uint32_t IDR;           // 0x10 input levels
    volatile uint32_t ODR;           // 0x14 output latch
    volatile uint32_t BSRR;          // 0x18 write only: 15:0 set, 31:16 reset
    volatile uint32_t LCKR;          // 0x1C
    volatile uint32_t AFR[2];        // 0x20 4 bits/pin: AFRL pins 0..7, AFRH pins 8..15
    volatile uint32_t BRR;           // 0x28 write only: 15:0 reset
    volatile uint32_t ASCR;          // 0x2C
};
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);

// ---------------------------------------------------------------------------------------
// EXTI
// ---------------------------------------------------------------------------------------
struct EXTI_TypeDef {
    volatile uint32_t IMR1;          // 0x00 interrupt mask, 1 = unmasked
    volatile uint32_t EMR1;          // 0x04 event mask
    volatile uint32_t RTSR1;         // 0x08 rising trigger
    volatile uint32_t FTSR1;         // 0x0C falling trigger
    volatile uint32_t SWIER1;        // 0x10 software trigger
    volatile uint32_t PR1;           // 0x14 pending, write 1 to clear
    uint32_t RESERVED0[2];
    volatile uint32_t IMR2;          // 0x20 lines 32..39
    volatile uint32_t EMR2;          // 0x24
    volatile uint32_t RTSR2;         // 0x28
    volatile uint32_t FTSR2;         // 0x2C
    volatile uint32_t SWIER2;        // 0x30
    volatile uint32_t PR2;           // 0x34
};
static_assert(offsetof(EXTI_TypeDef, IMR2) == 0x20);
static_assert(offsetof(EXTI_TypeDef, PR2) == 0x34);

// ---------------------------------------------------------------------------------------
// SYSCFG (clock SYSCFGEN in RCC_APB2ENR)
// ---------------------------------------------------------------------------------------
struct SYSCFG_TypeDef {
    volatile uint32_t MEMRMP;        // 0x00
    volatile uint32_t CFGR1;         // 0x04
    volatile uint32_t EXTICR[4];     // 0x08 EXTI line port selection, 4 bits per line (3 used)
    volatile uint32_t SCSR;          // 0x18
    volatile uint32_t CFGR2;         // 0x1C
    volatile uint32_t SWPR;          // 0x20
    volatile uint32_t SKR;           // 0x24
};
static_assert(offsetof(SYSCFG_TypeDef, EXTICR) == 0x08);

inline constexpr uint32_t SYSCFG_EXTICR_FIELD_WIDTH = 4; // bits between two lines' fields
inline constexpr uint32_t SYSCFG_EXTICR_FIELD = 0x7u;    // 000 PA .. 111 PH

// ---------------------------------------------------------------------------------------
// SPI (FIFO SPI): frames of 8 bits or fewer must be moved with byte accesses to DR,
// a halfword access packs two frames.
// ---------------------------------------------------------------------------------------
struct SPI_TypeDef {
    volatile uint32_t CR1;           // 0x00
    volatile uint32_t CR2;           // 0x04
    volatile uint32_t SR;            // 0x08
    union {
        volatile uint32_t DR;        // 0x0C data
        volatile uint8_t DR8;        // byte access: exactly one 8-bit frame
    };
    volatile uint32_t CRCPR;         // 0x10
    volatile uint32_t RXCRCR;        // 0x14
    volatile uint32_t TXCRCR;        // 0x18
};
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, TXCRCR) == 0x18);

inline constexpr uint32_t SPI_CR1_CPHA = 1u << 0;
inline constexpr uint32_t SPI_CR1_CPOL = 1u << 1;
inline constexpr uint32_t SPI_CR1_MSTR = 1u << 2;
inline constexpr uint32_t SPI_CR1_BR_Pos = 3;
inline constexpr uint32_t SPI_CR1_BR = 7u << SPI_CR1_BR_Pos; // fPCLK / 2^(BR + 1)
inline constexpr uint32_t SPI_CR1_SPE = 1u << 6;
inline constexpr uint32_t SPI_CR1_LSBFIRST = 1u << 7;
inline constexpr uint32_t SPI_CR1_SSI = 1u << 8;
inline constexpr uint32_t SPI_CR1_SSM = 1u << 9;
inline constexpr uint32_t SPI_CR1_RXONLY = 1u << 10;
inline constexpr uint32_t SPI_CR1_CRCL = 1u << 11;
inline constexpr uint32_t SPI_CR1_CRCNEXT = 1u << 12;
inline constexpr uint32_t SPI_CR1_CRCEN = 1u << 13;
inline constexpr uint32_t SPI_CR1_BIDIOE = 1u << 14;
inline constexpr uint32_t SPI_CR1_BIDIMODE = 1u << 15;

inline constexpr uint32_t SPI_CR2_RXDMAEN = 1u << 0;
inline constexpr uint32_t SPI_CR2_TXDMAEN = 1u << 1;
inline constexpr uint32_t SPI_CR2_SSOE = 1u << 2;
inline constexpr uint32_t SPI_CR2_NSSP = 1u << 3;
inline constexpr uint32_t SPI_CR2_FRF = 1u << 4;
inline constexpr uint32_t SPI_CR2_ERRIE = 1u << 5;
inline constexpr uint32_t SPI_CR2_RXNEIE = 1u << 6;
inline constexpr uint32_t SPI_CR2_TXEIE = 1u << 7;
inline constexpr uint32_t SPI_CR2_DS_Pos = 8;
inline constexpr uint32_t SPI_CR2_DS = 0xFu << SPI_CR2_DS_Pos; // data size - 1, 3..15
inline constexpr uint32_t SPI_CR2_FRXTH = 1u << 12;            // 1: RXNE at 8 bits, 0: at 16 bits
inline constexpr uint32_t SPI_CR2_LDMARX = 1u << 13;
inline constexpr uint32_t SPI_CR2_LDMATX = 1u << 14;

inline constexpr uint32_t SPI_SR_RXNE = 1u << 0;
inline constexpr uint32_t SPI_SR_TXE = 1u << 1;
inline constexpr uint32_t SPI_SR_CRCERR = 1u << 4;
inline constexpr uint32_t SPI_SR_MODF = 1u << 5;
inline constexpr uint32_t SPI_SR_OVR = 1u << 6;
inline constexpr uint32_t SPI_SR_BSY = 1u << 7;
inline constexpr uint32_t SPI_SR_FRE = 1u << 8;
inline constexpr uint32_t SPI_SR_FRLVL_Pos = 9;
inline constexpr uint32_t SPI_SR_FRLVL = 3u << SPI_SR_FRLVL_Pos;
inline constexpr uint32_t SPI_SR_FTLVL_Pos = 11;
inline constexpr uint32_t SPI_SR_FTLVL = 3u << SPI_SR_FTLVL_Pos;

// ---------------------------------------------------------------------------------------
// USART
// ---------------------------------------------------------------------------------------
struct USART_TypeDef {
    volatile uint32_t CR1;           // 0x00
    volatile uint32_t CR2;           // 0x04
    volatile uint32_t CR3;           // 0x08
    volatile uint32_t BRR;           // 0x0C baud-rate divider
    volatile uint32_t GTPR;          // 0x10
    volatile uint32_t RTOR;          // 0x14
    volatile uint32_t RQR;           // 0x18
    volatile uint32_t ISR;           // 0x1C
    volatile uint32_t ICR;           // 0x20 write 1 to clear ISR flags
    volatile uint32_t RDR;           // 0x24
    volatile uint32_t TDR;           // 0x28
};
static_assert(offsetof(USART_TypeDef, TDR) == 0x28);

inline constexpr uint32_t USART_CR1_UE = 1u << 0;
inline constexpr uint32_t USART_CR1_UESM = 1u << 1; // RM, not on the fact sheet
inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
inline constexpr uint32_t USART_CR1_IDLEIE = 1u << 4;
inline constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr uint32_t USART_CR1_TCIE = 1u << 6;
inline constexpr uint32_t USART_CR1_TXEIE = 1u << 7;
inline constexpr uint32_t USART_CR1_PEIE = 1u << 8;
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t USART_CR1_M0 = 1u << 12;
inline constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr uint32_t USART_CR1_M1 = 1u << 28;

inline constexpr uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr uint32_t USART_CR2_STOP_Pos = 12;
inline constexpr uint32_t USART_CR2_STOP = 3u << USART_CR2_STOP_Pos; // 00 1, 01 0.5, 10 2, 11 1.5 stop bits
inline constexpr uint32_t USART_CR2_LINEN = 1u << 14;

inline constexpr uint32_t USART_CR3_EIE = 1u << 0;
inline constexpr uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr uint32_t USART_CR3_IRLP = 1u << 2;
inline constexpr uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr uint32_t USART_CR3_NACK = 1u << 4;
inline constexpr uint32_t USART_CR3_SCEN = 1u << 5;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8; // RM, not on the fact sheet
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9; // RM, not on the fact sheet

inline constexpr uint32_t USART_ISR_RXNE = 1u << 5;
inline constexpr uint32_t USART_ISR_TC = 1u << 6;
inline constexpr uint32_t USART_ISR_TXE = 1u << 7;
inline constexpr uint32_t USART_ISR_BUSY = 1u << 16;
inline constexpr uint32_t USART_ISR_TEACK = 1u << 21;
inline constexpr uint32_t USART_ISR_REACK = 1u << 22;
inline constexpr uint32_t USART_ICR_ORECF = 1u << 3;
inline constexpr uint32_t USART_ICR_TCCF = 1u << 6;

// ---------------------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------------------
inline constexpr MmioBlock<RCC_TypeDef, RCC_BASE> RCC{};
inline constexpr MmioBlock<PWR_TypeDef, PWR_BASE> PWR{};
inline constexpr MmioBlock<FLASH_TypeDef, FLASH_R_BASE> FLASH{};
inline constexpr MmioBlock<RTC_TypeDef, RTC_BASE> RTC{};
inline constexpr MmioBlock<GPIO_TypeDef, GPIOA_BASE> GPIOA{};
inline constexpr MmioBlock<GPIO_TypeDef, GPIOB_BASE> GPIOB{};
inline constexpr MmioBlock<GPIO_TypeDef, GPIOC_BASE> GPIOC{};
inline constexpr MmioBlock<EXTI_TypeDef, EXTI_BASE> EXTI{};
inline constexpr MmioBlock<SYSCFG_TypeDef, SYSCFG_BASE> SYSCFG{};
inline constexpr MmioBlock<SPI_TypeDef, SPI1_BASE> SPI1{};
inline constexpr MmioBlock<USART_TypeDef, USART2_BASE> USART2{};

#endif
