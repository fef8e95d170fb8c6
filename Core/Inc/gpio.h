// Board signals on the GPIO ports: pin names, their set-up, the user LED and button.
#ifndef GPIO_H
#define GPIO_H

#include "stm32l4xx.h"
#include "stm32l4xx_ll_gpio.h"

// User push-button, PC13: reads low while pressed (external pull-up on the board).
inline constexpr uint32_t User_Button_Pin = LL_GPIO_PIN_13;
inline constexpr auto User_Button_GPIO_Port = GPIOC;
// Transceiver chip select, PA4, active low.
inline constexpr uint32_t nRF_CSN_Pin = LL_GPIO_PIN_4;
inline constexpr auto nRF_CSN_GPIO_Port = GPIOA;
// Transceiver SPI1 clock, data in and data out: PA5, PA6, PA7.
inline constexpr uint32_t SPI1_SCK_Pin = LL_GPIO_PIN_5;
inline constexpr auto SPI1_SCK_GPIO_Port = GPIOA;
inline constexpr uint32_t SPI1_MISO_Pin = LL_GPIO_PIN_6;
inline constexpr auto SPI1_MISO_GPIO_Port = GPIOA;
inline constexpr uint32_t SPI1_MOSI_Pin = LL_GPIO_PIN_7;
inline constexpr auto SPI1_MOSI_GPIO_Port = GPIOA;
// Transceiver chip enable, PA8.
inline constexpr uint32_t nRF_CE_Pin = LL_GPIO_PIN_8;
inline constexpr auto nRF_CE_GPIO_Port = GPIOA;
// User LED, PB13: lit while high.
inline constexpr uint32_t User_LED_Pin = LL_GPIO_PIN_13;
inline constexpr auto User_LED_GPIO_Port = GPIOB;
// Clock-monitor output, PC10: toggled by the tick while the loop waits.
inline constexpr uint32_t Clock_Monitor_Pin = LL_GPIO_PIN_10;
inline constexpr auto Clock_Monitor_GPIO_Port = GPIOC;
// Transceiver interrupt request, PB0, active low: EXTI line 0.
inline constexpr uint32_t nRF_IRQ_Pin = LL_GPIO_PIN_0;
inline constexpr auto nRF_IRQ_GPIO_Port = GPIOB;
inline constexpr IRQn_Type nRF_IRQ_EXTI_IRQn = EXTI0_IRQn;

extern "C" {

// Sets up the button, LED, clock-monitor and transceiver control pins (outputs start
// low) and the transceiver's interrupt line (EXTI line 0, falling edge, priority 0).
void GPIO_init(void);

#ifdef EXPE_TEMPLATE
// Non-zero lights the user LED, zero puts it out.
void Expe_Indicator(int val);
#else
// Non-zero lights the user LED, zero puts it out.
void LED_GREEN(int val);
#endif

// 1 while the user button is pressed, else 0.
int BLUE_BUTTON(void);

}

#endif
