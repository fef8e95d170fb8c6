// Experiment control: start-up and experiment selection, the low-power main loop and
// the 10 ms tick handler.
#include "main.h"

#include "clock.h"
#include "gpio.h"
#include "rtc.h"
#include "stm32l4xx.h"
#include "stm32l4xx_ll_cortex.h"
#include "stm32l4xx_ll_pwr.h"
#include "stm32l4xx_ll_rtc.h"
#include "system_stm32l4xx.h"

#if defined(EXPE_RADIO_LINK) || defined(EXPE_RADIO_OFF_IN_SHUTDOWN)
#include "RadioFunctions.h"
#include "nrf24.h"
#include "spi.h"
#endif
#ifdef EXPE_RADIO_LINK
#include "stm32l4xx_ll_usart.h"
#include "usart.h"
#endif

volatile unsigned int ticks = 0;
volatile int blue_mode = 0;
volatile int old_blue = 0;
volatile uint8_t expe = 0;

#ifdef EXPE_FRAME_COUNTER
uint8_t cptr_trame = 1;
#endif

#ifdef EXPE_RADIO_LINK
const char entete_message[19] = {'E', 'm', 'i', 's', 's', 'i', 'o', 'n', ' ', 'p',
                                 'a', 'q', 'u', 'e', 't', '_', 'E', 'X', 'P'};
uint8_t Message[taille_message] = {};
uint8_t channel_nb = 60;
uint8_t adr_data_pipe_used = 1;
#endif

// Experiments, numbered as the user selects them with the button.
static constexpr uint8_t EXPE_FIRST = 1;
static constexpr uint8_t EXPE_LAST = 8;
// Above this number the experiments calibrate the MSI at start-up, keep the
// transceiver powered down between frames and sleep while waiting for the press.
static constexpr uint8_t EXPE_LOW_POWER_FROM = 4;

// Wake-up timer reload for Stop and Shutdown: it fires after reload + 1 = 8 s.
static constexpr int WAKEUP_RELOAD = 7;

// Tick rhythm: a frame and the LED lit every 200 ticks (2 s); the LED goes out after
// expe x 5 ticks (50 ms per experiment number).
static constexpr unsigned int TICKS_PER_FRAME = 200;
static constexpr unsigned int LED_TICKS_PER_EXPE = 5;

#ifdef EXPE_TEMPLATE
#define USER_LED_SET Expe_Indicator
#else
#define USER_LED_SET LED_GREEN
#endif

// Low 8 bits of a backup register.
static uint8_t backup_byte(uint32_t reg) { return static_cast<uint8_t>(LL_RTC_BAK_GetRegister(RTC, reg)); }

#ifndef EXPE_TEMPLATE
// A button held through the reset selects the next experiment (after 8 comes 1); an
// empty register (first start) selects experiment 1.
static void select_experiment(void)
{
    if (BLUE_BUTTON()) {
        uint8_t next = static_cast<uint8_t>(expe + 1u);
        if (next > EXPE_LAST) {
            next = EXPE_FIRST;
        }
        expe = next;
        LL_RTC_BAK_SetRegister(RTC, LL_RTC_BKP_DR0, expe);
        // The tick must not take the still-held button for a new press.
        old_blue = 1;
    }
    if (expe == 0) {
        expe = EXPE_FIRST;
        LL_RTC_BAK_SetRegister(RTC, LL_RTC_BKP_DR0, expe);
#ifdef EXPE_FRAME_COUNTER
        cptr_trame = 1;
        LL_RTC_BAK_SetRegister(RTC, LL_RTC_BKP_DR1, cptr_trame);
#endif
    }
}
#endif

// The experiment's system clock; other numbers keep the 4 MHz reset clock.
static void configure_clock(uint8_t experiment)
{
    switch (experiment) {
    case 1: SystemClock_Config_80M(); break;
    case 2: SystemClock_Config_24M(1); break;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: SystemClock_Config_24M(2); break;
    default: break;
    }
}

#ifdef EXPE_RADIO_LINK
// Primary transmitter on channel 60, 250 kbit/s, -18 dBm, 1-byte CRC, 5-byte default
// addresses on pipe 1, auto-acknowledge, 500 us retransmission delay, 10 retries.
// Experiments 1 to 4 keep it powered up in standby; the others power it up per frame.
static void set_up_transceiver(void)
{
    Init_Transceiver();
    Config_RF_channel(channel_nb, nRF24_DR_250kbps, nRF24_TXPWR_18dBm);
    Config_CRC(CRC_Field_On, CRC_Field_1byte);
    Config_PTX_adress(5, Default_pipe_address, adr_data_pipe_used, nRF24_AA_ON);
    Config_ESB_Protocol(nRF24_ARD_500us, 10);
    if (expe <= EXPE_LOW_POWER_FROM) {
        nRF24_SetPowerMode(nRF24_PWR_UP);
        Delay_ms(1);
    }
    nRF24_SetOperationalMode(nRF24_MODE_TX);
    StopListen();
}
#endif

// Sleep until the next interrupt, at the latest the next tick.
static void sleep_until_interrupt(void)
{
    LL_LPM_EnableSleep();
    __WFI();
}

// Stop 0, 1 or 2 until the RTC wakes the core 8 s later.
static void stop_until_wakeup(uint32_t stop_mode)
{
    RTC_wakeup_init_from_stop(WAKEUP_RELOAD);
    LL_PWR_SetPowerMode(stop_mode);
    LL_LPM_EnableDeepSleep();
    __WFI();
#ifndef EXPE_TEMPLATE
    blue_mode = 0;
#endif
}

// Shutdown; the RTC restarts the chip through a reset 8 s later. Should an interrupt
// already be pending, the WFI returns and the next pass tries again.
static void shut_down_until_wakeup(void)
{
    RTC_wakeup_init_from_standby_or_shutdown(WAKEUP_RELOAD);
    LL_PWR_SetPowerMode(LL_PWR_MODE_SHUTDOWN);
    LL_LPM_EnableDeepSleep();
#ifdef EXPE_RADIO_OFF_IN_SHUTDOWN
    // No lock against the tick's frame on the same SPI link: both end with a CONFIG
    // write with PWR_UP clear. A frame tick during Delay_ms powers the chip up and down
    // again before the WFI. This command follows the tick that latched the press by
    // microseconds, far from the next tick; should a tick cut into it, the handler (which
    // the loop cannot pre-empt) runs to its end first, that frame possibly lost, and the
    // receive FIFO stays balanced (each side reads one byte per byte sent), so neither
    // side hangs; the rest of this command clears PWR_UP again or goes out with CSN high.
    // The chip is down at Shutdown either way, and the restart sets the link up afresh.
    nRF24_SetPowerMode(nRF24_PWR_DOWN);
    Delay_ms(1);
#endif
#ifdef EXPE_RADIO_LINK
    // A frame tick inside Delay_ms returns with the end of its log line still in the
    // transmitter; Shutdown would cut it off. Let the line finish first.
    while (!LL_USART_IsActiveFlag_TC(USART2)) {
    }
#endif
    __WFI();
}

// One pass of the main loop: the experiment's action once a press is latched,
// otherwise waiting.
static void run_loop_pass(void)
{
    const uint8_t experiment = expe;
    if (blue_mode != 0) {
        switch (experiment) {
        case 1:
        case 3: sleep_until_interrupt(); break;
        case 2:
        case 4:
            MSICalibration_start();
            blue_mode = 0;
            break;
        case 5: stop_until_wakeup(LL_PWR_MODE_STOP0); break;
        case 6: stop_until_wakeup(LL_PWR_MODE_STOP1); break;
        case 7: stop_until_wakeup(LL_PWR_MODE_STOP2); break;
        case 8: shut_down_until_wakeup(); break;
        default: break;
        }
    } else if (experiment > EXPE_LOW_POWER_FROM) {
        sleep_until_interrupt();
    }
}

int main(void)
{
    // First: it opens the power controller and the backup domain that all else needs.
    RTC_init();
    expe = backup_byte(LL_RTC_BKP_DR0);
#ifdef EXPE_FRAME_COUNTER
    cptr_trame = backup_byte(LL_RTC_BKP_DR1);
#endif
    GPIO_init();
#if defined(EXPE_RADIO_LINK) || defined(EXPE_RADIO_OFF_IN_SHUTDOWN)
    SPI1_Init();
#endif
#ifndef EXPE_TEMPLATE
    select_experiment();
#endif
    configure_clock(expe);

    // 10 ms tick at whichever clock was chosen. Delay_ms needs it from here on.
    SystemCoreClockUpdate();
    mySystick(SystemCoreClock / 100u);

#ifdef EXPE_RADIO_LINK
    // The baud-rate divider follows the clock in force now.
    USART2_Init();
#endif
    if (expe > EXPE_LOW_POWER_FROM) {
        MSICalibration_start();
    }
#ifdef EXPE_RADIO_LINK
    set_up_transceiver();
#endif

    for (;;) {
        run_loop_pass();
    }
}

#ifdef EXPE_RADIO_LINK
// Builds the frame (header, experiment, '_', counter, ten zero bytes that nothing
// writes), sends it and advances the counter, whatever the outcome.
static void send_frame(void)
{
    if (expe > EXPE_LOW_POWER_FROM) {
        nRF24_SetPowerMode(nRF24_PWR_UP);
    }
    for (uint8_t i = 0; i < sizeof entete_message; i++) {
        Message[i] = static_cast<uint8_t>(entete_message[i]);
    }
    Message[19] = expe;
    Message[20] = '_';
    Message[21] = cptr_trame;
    Transmit_Message(Message, taille_message);
    cptr_trame = static_cast<uint8_t>(cptr_trame + 1u);
    LL_RTC_BAK_SetRegister(RTC, LL_RTC_BKP_DR1, cptr_trame);
    if (expe > EXPE_LOW_POWER_FROM) {
        nRF24_SetPowerMode(nRF24_PWR_DOWN);
    }
}
#endif

void SysTick_Handler(void)
{
    const unsigned int now = ticks + 1u;
    ticks = now;

    // A press is the change from released to pressed between two ticks.
    if (BLUE_BUTTON()) {
        if (old_blue == 0) {
            blue_mode = 1;
        }
        old_blue = 1;
    } else {
        old_blue = 0;
    }

    // 50 Hz on the clock monitor while the loop waits for a press, low afterwards.
    if ((now & 1u) != 0 && blue_mode == 0) {
        LL_GPIO_SetOutputPin(Clock_Monitor_GPIO_Port, Clock_Monitor_Pin);
    } else {
        LL_GPIO_ResetOutputPin(Clock_Monitor_GPIO_Port, Clock_Monitor_Pin);
    }

    const unsigned int subticks = now % TICKS_PER_FRAME;
    if (subticks == 0) {
        USER_LED_SET(1);
#ifdef EXPE_RADIO_LINK
        send_frame();
#endif
    } else if (subticks == static_cast<unsigned int>(expe) * LED_TICKS_PER_EXPE) {
        USER_LED_SET(0);
    }
}

void Error_Handler(void) {}
