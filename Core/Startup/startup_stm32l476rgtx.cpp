// Start-up code of the STM32L476: vector table and reset handler.
#include <stdint.h>

#include "system_stm32l4xx.h"

// Takes the chip from reset to main and routes every exception to a function. The core reads its
// stack pointer and the reset address from the first two words of the table; the reset code then
// goes on to start_runtime, which prepares the device, fills RAM and runs the constructors before
// it calls main. That order matters, since constructors and main rely on initialised globals.
// Handlers defined in other files replace the weak names declared here at link time, so the table
// itself needs no change. A restart after Shutdown takes this whole path again, whereas a wake-up
// from Stop does not.
int main();

extern "C" {

// Symbols of the linker script.
extern uint32_t _estack;              // top of the stack: end of SRAM1
// The linker gives these symbols an address but no storage of their own, so the code uses only
// &_sidata and the like and never reads the variable as if it held a value.
extern uint32_t _sidata;              // flash copy of .data
// The start is inclusive and the end exclusive; equal addresses mean an empty section.
extern uint32_t _sdata, _edata;       // .data in RAM
extern uint32_t _sbss, _ebss;         // .bss in RAM
using InitFunction = void (*)();
// Bounds of two tables of function pointers gathered by the linker. Declaring them as arrays makes
// the bare name the address of the first entry, so no & is needed in the loops below.
extern InitFunction __preinit_array_start[], __preinit_array_end[];
extern InitFunction __init_array_start[], __init_array_end[];

// Declared ahead of its definition because the vector table refers to it.
void Reset_Handler(void);
// C linkage matters here: the assembly in Reset_Handler branches to the plain symbol name, which a
// mangled C++ name would not match.
void start_runtime(void);

// Every exception without a handler of its own ends here and stays here.
void Default_Handler(void)
{
    // The processor stays in handler mode, so a debugger can read the number of the active
    // exception from IPSR. Subtract 16 to get the device IRQ: 22 means IRQ 6, EXTI0.
    for (;;) {
    }
}

// Each name below is a second, weak symbol for the address of Default_Handler. An ordinary
// definition with exactly the same name and C linkage wins at link time. A misspelled or
// C++-mangled handler raises no link error: the weak alias stays in the table and the interrupt
// ends in the endless loop. The alias target has to be defined in this same source file.
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
// Replaced by the tick handler in main.cpp. With the alias in force, the first tick after
// mySystick would stop the program.
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void WWDG_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void PVD_PVM_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TAMP_STAMP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
// Replaced in rtc.cpp, which also enables this IRQ for the Stop experiments; otherwise the first
// wake-up from Stop would never get back to the main loop.
void RTC_WKUP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FLASH_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RCC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Channel7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ADC1_2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void CAN1_TX_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void CAN1_RX0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void CAN1_RX1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void CAN1_SCE_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI9_5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_BRK_TIM15_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_UP_TIM16_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_TRG_COM_TIM17_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_CC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C1_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C1_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C2_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C2_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
// USART2_Init enables no interrupt and UART_SendChar polls the TXE flag, so console output does
// not depend on this vector.
void USART2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI15_10_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RTC_Alarm_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DFSDM1_FLT3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM8_BRK_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM8_UP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM8_TRG_COM_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM8_CC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ADC3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FMC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SDMMC1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void UART4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void UART5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM6_DAC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Channel1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Channel2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Channel3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Channel4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Channel5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DFSDM1_FLT0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DFSDM1_FLT1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DFSDM1_FLT2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void COMP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void LPTIM1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void LPTIM2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void OTG_FS_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Channel6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Channel7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void LPUART1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void QUADSPI_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C3_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C3_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SAI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SAI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SWPMI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TSC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void LCD_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RNG_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FPU_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

}

// One word of the vector table: the initial stack pointer, a handler, or 0 for a
// reserved entry.
union VectorEntry {
    // Must stay the first member: rows such as {Reset_Handler} or {nullptr} name no member, and
    // such braces initialise the first one of a union.
    void (*handler)(void);
    // Lets the first row hold a data address without a cast to a function pointer, so the table
    // remains constant data that the linker can fill in.
    uint32_t *stack_top;
};
// The core finds a vector by multiplying its number by 4, so a wider entry would shift every one
// after the first.
static_assert(sizeof(VectorEntry) == 4);

// The initial stack pointer plus exceptions 1 to 15.
inline constexpr unsigned SYSTEM_VECTORS = 16;
// IRQ n sits at byte offset (16 + n) * 4 in the table: EXTI0, IRQ 6, is at 22 * 4 = 88.
inline constexpr unsigned DEVICE_VECTORS = 82;

// The vector table: 16 system entries, then device IRQs 0..81. The linker script puts
// it first in flash, at 0x08000000.
extern "C" const VectorEntry vector_table[SYSTEM_VECTORS + DEVICE_VECTORS]
    __attribute__((section(".isr_vector"), used)) = {
    {.stack_top = &_estack},            // initial SP
    {Reset_Handler},
    {NMI_Handler},
    {HardFault_Handler},
    {MemManage_Handler},
    {BusFault_Handler},
    {UsageFault_Handler},
    {nullptr},
    {nullptr},
    {nullptr},
    {nullptr},
    {SVC_Handler},
    {DebugMon_Handler},
    {nullptr},
    {PendSV_Handler},
    {SysTick_Handler},
    {WWDG_IRQHandler},                     //  0
    {PVD_PVM_IRQHandler},                  //  1
    {TAMP_STAMP_IRQHandler},               //  2
    {RTC_WKUP_IRQHandler},                 //  3
    {FLASH_IRQHandler},                    //  4
    {RCC_IRQHandler},                      //  5
    {EXTI0_IRQHandler},                    //  6
    {EXTI1_IRQHandler},                    //  7
    {EXTI2_IRQHandler},                    //  8
    {EXTI3_IRQHandler},                    //  9
    {EXTI4_IRQHandler},                    // 10
    {DMA1_Channel1_IRQHandler},            // 11
    {DMA1_Channel2_IRQHandler},            // 12
    {DMA1_Channel3_IRQHandler},            // 13
    {DMA1_Channel4_IRQHandler},            // 14
    {DMA1_Channel5_IRQHandler},            // 15
    {DMA1_Channel6_IRQHandler},            // 16
    {DMA1_Channel7_IRQHandler},            // 17
    {ADC1_2_IRQHandler},                   // 18
    {CAN1_TX_IRQHandler},                  // 19
    {CAN1_RX0_IRQHandler},                 // 20
    {CAN1_RX1_IRQHandler},                 // 21
    {CAN1_SCE_IRQHandler},                 // 22
    {EXTI9_5_IRQHandler},                  // 23
    {TIM1_BRK_TIM15_IRQHandler},           // 24
    {TIM1_UP_TIM16_IRQHandler},            // 25
    {TIM1_TRG_COM_TIM17_IRQHandler},       // 26
    {TIM1_CC_IRQHandler},                  // 27
    {TIM2_IRQHandler},                     // 28
    {TIM3_IRQHandler},                     // 29
    {TIM4_IRQHandler},                     // 30
    {I2C1_EV_IRQHandler},                  // 31
    {I2C1_ER_IRQHandler},                  // 32
    {I2C2_EV_IRQHandler},                  // 33
    {I2C2_ER_IRQHandler},                  // 34
    {SPI1_IRQHandler},                     // 35
    {SPI2_IRQHandler},                     // 36
    {USART1_IRQHandler},                   // 37
    {USART2_IRQHandler},                   // 38
    {USART3_IRQHandler},                   // 39
    {EXTI15_10_IRQHandler},                // 40
    {RTC_Alarm_IRQHandler},                // 41
    {DFSDM1_FLT3_IRQHandler},              // 42
    {TIM8_BRK_IRQHandler},                 // 43
    {TIM8_UP_IRQHandler},                  // 44
    {TIM8_TRG_COM_IRQHandler},             // 45
    {TIM8_CC_IRQHandler},                  // 46
    {ADC3_IRQHandler},                     // 47
    {FMC_IRQHandler},                      // 48
    {SDMMC1_IRQHandler},                   // 49
    {TIM5_IRQHandler},                     // 50
    {SPI3_IRQHandler},                     // 51
    {UART4_IRQHandler},                    // 52
    {UART5_IRQHandler},                    // 53
    {TIM6_DAC_IRQHandler},                 // 54
    {TIM7_IRQHandler},                     // 55
    {DMA2_Channel1_IRQHandler},            // 56
    {DMA2_Channel2_IRQHandler},            // 57
    {DMA2_Channel3_IRQHandler},            // 58
    {DMA2_Channel4_IRQHandler},            // 59
    {DMA2_Channel5_IRQHandler},            // 60
    {DFSDM1_FLT0_IRQHandler},              // 61
    {DFSDM1_FLT1_IRQHandler},              // 62
    {DFSDM1_FLT2_IRQHandler},              // 63
    {COMP_IRQHandler},                     // 64
    {LPTIM1_IRQHandler},                   // 65
    {LPTIM2_IRQHandler},                   // 66
    {OTG_FS_IRQHandler},                   // 67
    {DMA2_Channel6_IRQHandler},            // 68
    {DMA2_Channel7_IRQHandler},            // 69
    {LPUART1_IRQHandler},                  // 70
    {QUADSPI_IRQHandler},                  // 71
    {I2C3_EV_IRQHandler},                  // 72
    {I2C3_ER_IRQHandler},                  // 73
    {SAI1_IRQHandler},                     // 74
    {SAI2_IRQHandler},                     // 75
    {SWPMI1_IRQHandler},                   // 76
    {TSC_IRQHandler},                      // 77
    {LCD_IRQHandler},                      // 78
    {nullptr},                                 // 79: not wired on the STM32L476 (AES)
    {RNG_IRQHandler},                      // 80
    {FPU_IRQHandler},                      // 81
};
// 98 entries of 4 bytes give 392 bytes. The length is fixed in the declaration, so a surplus row
// does not compile, but a dropped row leaves a zero at the end and moves all later handlers to the
// wrong IRQ. Check the row numbers after an edit.
static_assert(sizeof(vector_table) == (SYSTEM_VECTORS + DEVICE_VECTORS) * 4);

// Sets the stack pointer again (the core already loaded it from the table; a debugger
// or a boot loader that jumps here may not have) and goes on in C++.
extern "C" __attribute__((naked)) void Reset_Handler(void)
{
    // The naked attribute suppresses the prologue, so nothing is pushed before the stack pointer
    // is valid. A plain branch is enough because start_runtime does not return.
    __asm volatile("ldr sp, =_estack\n\t"
                   "b start_runtime");
}

// Device set-up, memory initialisation, constructors, then the application.
extern "C" __attribute__((used, noreturn)) void start_runtime(void)
{
    // Runs before RAM is filled: it cannot rely on initialised globals, and whatever it stores in
    // .data or .bss is overwritten by the loops below.
    SystemInit();

    // Source pointer in flash; it advances in step with the destination.
    const uint32_t *from = &_sidata;
    // Copies whole words, so the linker script has to align both ends to 4 bytes. With _sdata at
    // 0x20000000 and _edata at 0x2000000C it copies three words; with equal bounds, none. Starting
    // values such as 60 in channel_nb reach RAM here.
    for (uint32_t *to = &_sdata; to < &_edata;) {
        *to++ = *from++;
    }
    // Gives ticks, blue_mode, old_blue and expe in main.cpp their zero start. This also happens on
    // the restart after Shutdown, which is why main reloads expe from a backup register.
    for (uint32_t *to = &_sbss; to < &_ebss;) {
        *to++ = 0;
    }

    // Pre-initialisers come before all constructors, as the ELF start-up convention requires.
    for (InitFunction *f = __preinit_array_start; f < __preinit_array_end; ++f) {
        (*f)();
    }
    // Constructors of global objects run in table order, with .data and .bss ready. The 10 ms tick
    // is started only later, in main, so a constructor cannot wait on it.
    for (InitFunction *f = __init_array_start; f < __init_array_end; ++f) {
        (*f)();
    }

    // Interrupts are not masked at this point: the core leaves reset with PRIMASK clear and
    // nothing here sets it, so a source can fire as soon as main enables it.
    main();

    // main never returns; should it, stay here.
    for (;;) {
    }
}
