// USART initialisation from a set-up record.
#include "stm32l4xx_ll_usart.h"

#include "stm32l4xx_ll_rcc.h"

// Fields that the record sets in CR1, CR2 and CR3.
static constexpr uint32_t CR1_CONFIG = USART_CR1_M0 | USART_CR1_M1 | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE |
                                       USART_CR1_RE | USART_CR1_OVER8;
static constexpr uint32_t CR2_CONFIG = USART_CR2_STOP;
static constexpr uint32_t CR3_CONFIG = USART_CR3_RTSE | USART_CR3_CTSE;

// Smallest and largest USARTDIV the baud-rate generator accepts.
static constexpr uint32_t USARTDIV_MIN = 16;
static constexpr uint32_t USARTDIV_MAX = 0xFFFF;

// BRR for a kernel clock and baud rate, 0 when no valid divider exists. With 16-fold
// oversampling BRR is USARTDIV = fck / baud rounded to the nearest integer; with
// 8-fold, USARTDIV = 2 fck / baud and BRR holds it with bits 3:0 shifted right by one.
static uint32_t brr_for(uint32_t fck, uint32_t baud, bool over8)
{
    if (fck == 0 || baud == 0) {
        return 0;
    }
    // Kernel clocks stay below 2^31 Hz, so 2 fck + baud / 2 fits in 32 bits.
    const uint32_t num = over8 ? 2u * fck : fck;
    const uint32_t div = (num + baud / 2) / baud;
    if (div < USARTDIV_MIN || div > USARTDIV_MAX) {
        return 0;
    }
    return over8 ? ((div & 0xFFF0u) | ((div & 0x000Fu) >> 1)) : div;
}

ErrorStatus LL_USART_Init(USART_TypeDef *USARTx, const LL_USART_InitTypeDef *USART_InitStruct)
{
    // The frame format and the divider may only change while the USART is off.
    if (LL_USART_IsEnabled(USARTx) || USARTx != USART2) {
        return ERROR;
    }
    const uint32_t fck = LL_RCC_GetUSARTClockFreq(LL_RCC_USART2_CLKSOURCE);
    const bool over8 = USART_InitStruct->OverSampling == LL_USART_OVERSAMPLING_8;
    const uint32_t brr = brr_for(fck, USART_InitStruct->BaudRate, over8);
    if (brr == 0) {
        return ERROR;
    }

    const uint32_t cr1 = USART_InitStruct->DataWidth | USART_InitStruct->Parity |
                         USART_InitStruct->TransferDirection | USART_InitStruct->OverSampling;
    MODIFY_REG(USARTx->CR1, CR1_CONFIG, cr1 & CR1_CONFIG);
    MODIFY_REG(USARTx->CR2, CR2_CONFIG, USART_InitStruct->StopBits & CR2_CONFIG);
    MODIFY_REG(USARTx->CR3, CR3_CONFIG, USART_InitStruct->HardwareFlowControl & CR3_CONFIG);
    WRITE_REG(USARTx->BRR, brr);
    return SUCCESS;
}
