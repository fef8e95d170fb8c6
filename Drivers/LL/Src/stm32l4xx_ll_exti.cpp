// EXTI initialisation from a set-up record.
#include "stm32l4xx_ll_exti.h"

// Interrupt and event masks of one register group, per mode.
static void set_mode(volatile uint32_t &imr, volatile uint32_t &emr, uint32_t lines, uint8_t mode)
{
    const bool it = mode == LL_EXTI_MODE_IT || mode == LL_EXTI_MODE_IT_EVENT;
    const bool event = mode == LL_EXTI_MODE_EVENT || mode == LL_EXTI_MODE_IT_EVENT;
    // Read-modify-write: only the bits in lines change. Both masks are rewritten, so going from
    // LL_EXTI_MODE_IT to LL_EXTI_MODE_EVENT clears the interrupt bits as well as setting the event
    // bits.
    imr = it ? (imr | lines) : (imr & ~lines);
    emr = event ? (emr | lines) : (emr & ~lines);
}

// Edge selection of one register group; TRIGGER_NONE leaves it alone.
static void set_trigger(volatile uint32_t &rtsr, volatile uint32_t &ftsr, uint32_t lines, uint8_t trigger)
{
    if (trigger == LL_EXTI_TRIGGER_NONE) {
        return;
    }
    const bool rising = trigger == LL_EXTI_TRIGGER_RISING || trigger == LL_EXTI_TRIGGER_RISING_FALLING;
    const bool falling = trigger == LL_EXTI_TRIGGER_FALLING || trigger == LL_EXTI_TRIGGER_RISING_FALLING;
    // An edge that was not asked for is cleared: a line set up for both edges and then given
    // LL_EXTI_TRIGGER_RISING loses its falling edge.
    rtsr = rising ? (rtsr | lines) : (rtsr & ~lines);
    ftsr = falling ? (ftsr | lines) : (ftsr & ~lines);
}

ErrorStatus LL_EXTI_Init(const LL_EXTI_InitTypeDef *EXTI_InitStruct)
{
    const LL_EXTI_InitTypeDef &init = *EXTI_InitStruct;
    // Handled before the range checks, so Mode and Trigger are ignored when lines are being
    // disabled.
    if (init.LineCommand == DISABLE) {
        LL_EXTI_DisableIT_0_31(init.Line_0_31);
        LL_EXTI_DisableEvent_0_31(init.Line_0_31);
        LL_EXTI_DisableIT_32_63(init.Line_32_63);
        LL_EXTI_DisableEvent_32_63(init.Line_32_63);
        return SUCCESS;
    }
    // Checked before the first register write, so ERROR leaves the EXTI as it was.
    if (init.Mode > LL_EXTI_MODE_IT_EVENT || init.Trigger > LL_EXTI_TRIGGER_RISING_FALLING) {
        return ERROR;
    }
    // The two line groups have separate registers but share one Mode and Trigger; a group with no
    // lines is skipped.
    if (init.Line_0_31 != LL_EXTI_LINE_NONE) {
        set_mode(EXTI->IMR1, EXTI->EMR1, init.Line_0_31, init.Mode);
        set_trigger(EXTI->RTSR1, EXTI->FTSR1, init.Line_0_31, init.Trigger);
    }
    if (init.Line_32_63 != LL_EXTI_LINE_NONE) {
        set_mode(EXTI->IMR2, EXTI->EMR2, init.Line_32_63, init.Mode);
        set_trigger(EXTI->RTSR2, EXTI->FTSR2, init.Line_32_63, init.Trigger);
    }
    return SUCCESS;
}
