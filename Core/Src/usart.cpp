// Serial console output on USART2.
#include "usart.h"

#include "stm32l4xx_ll_bus.h"
#include "stm32l4xx_ll_gpio.h"
#include "stm32l4xx_ll_usart.h"

// The baud-rate divider is derived from the USART2 kernel clock (PCLK1, the reset
// selection) as it runs now, so this must come after the system clock configuration.
void USART2_Init(void)
{
    LL_USART_InitTypeDef USART_InitStruct = {};
    LL_GPIO_InitTypeDef GPIO_InitStruct = {};

    LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_USART2);
    LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOA);

    GPIO_InitStruct.Pin = LL_GPIO_PIN_2 | LL_GPIO_PIN_3; // TX, RX
    GPIO_InitStruct.Mode = LL_GPIO_MODE_ALTERNATE;
    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_VERY_HIGH;
    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL;
    GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
    GPIO_InitStruct.Alternate = LL_GPIO_AF_7; // USART2 on PA2/PA3
    LL_GPIO_Init(GPIOA, &GPIO_InitStruct);

    USART_InitStruct.BaudRate = 115200;
    USART_InitStruct.DataWidth = LL_USART_DATAWIDTH_8B;
    USART_InitStruct.StopBits = LL_USART_STOPBITS_1;
    USART_InitStruct.Parity = LL_USART_PARITY_NONE;
    USART_InitStruct.TransferDirection = LL_USART_DIRECTION_TX_RX;
    USART_InitStruct.HardwareFlowControl = LL_USART_HWCONTROL_NONE;
    USART_InitStruct.OverSampling = LL_USART_OVERSAMPLING_16;
    LL_USART_Init(USART2, &USART_InitStruct);

    LL_USART_ConfigAsyncMode(USART2);
    LL_USART_Enable(USART2);
}

// Does not wait for the byte to leave the line.
void UART_SendChar(char b)
{
    while (!LL_USART_IsActiveFlag_TXE(USART2)) {
    }
    LL_USART_TransmitData8(USART2, static_cast<uint8_t>(b));
}

void UART_SendStr(const char *string)
{
    while (*string != '\0') {
        UART_SendChar(*string);
        string++;
    }
}

void UART_SendBufHex(const char *buf, uint16_t bufsize)
{
    for (uint16_t i = 0; i < bufsize; i++) {
        const uint8_t ch = static_cast<uint8_t>(buf[i]);
        UART_SendChar(HEX_CHARS[ch >> 4]);
        UART_SendChar(HEX_CHARS[ch & 0x0F]);
    }
}

void UART_SendHex8(uint8_t num)
{
    UART_SendChar(HEX_CHARS[num >> 4]);
    UART_SendChar(HEX_CHARS[num & 0x0F]);
}
