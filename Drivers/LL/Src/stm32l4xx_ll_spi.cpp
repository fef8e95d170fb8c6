// SPI initialisation from a set-up record.
#include "stm32l4xx_ll_spi.h"

// CR1 fields that the record sets; SPE and CRCNEXT are left alone.
static constexpr uint32_t CR1_CONFIG = SPI_CR1_CPHA | SPI_CR1_CPOL | SPI_CR1_MSTR | SPI_CR1_BR | SPI_CR1_LSBFIRST |
                                       SPI_CR1_SSI | SPI_CR1_SSM | SPI_CR1_RXONLY | SPI_CR1_CRCL | SPI_CR1_CRCEN |
                                       SPI_CR1_BIDIOE | SPI_CR1_BIDIMODE;
// CR2 fields that the record sets; interrupt, DMA, frame-format and FIFO settings
// are left alone.
static constexpr uint32_t CR2_CONFIG = SPI_CR2_DS | SPI_CR2_SSOE;

ErrorStatus LL_SPI_Init(SPI_TypeDef *SPIx, const LL_SPI_InitTypeDef *SPI_InitStruct)
{
    // The configuration bits may only change while the SPI is off.
    if (LL_SPI_IsEnabled(SPIx)) {
        return ERROR;
    }

    const bool crc_on = SPI_InitStruct->CRCCalculation == LL_SPI_CRCCALCULATION_ENABLE;
    uint32_t cr1 = SPI_InitStruct->TransferDirection | SPI_InitStruct->Mode | SPI_InitStruct->ClockPolarity |
                   SPI_InitStruct->ClockPhase | (SPI_InitStruct->NSS & 0xFFFFu) | SPI_InitStruct->BaudRate |
                   SPI_InitStruct->BitOrder | SPI_InitStruct->CRCCalculation;
    // A CRC over frames wider than 8 bits is 16 bits long.
    if (crc_on && SPI_InitStruct->DataWidth > LL_SPI_DATAWIDTH_8BIT) {
        cr1 |= SPI_CR1_CRCL;
    }
    MODIFY_REG(SPIx->CR1, CR1_CONFIG, cr1 & CR1_CONFIG);

    const uint32_t cr2 = SPI_InitStruct->DataWidth | (SPI_InitStruct->NSS >> 16);
    MODIFY_REG(SPIx->CR2, CR2_CONFIG, cr2 & CR2_CONFIG);

    if (crc_on) {
        WRITE_REG(SPIx->CRCPR, SPI_InitStruct->CRCPoly & 0xFFFFu);
    }
    return SUCCESS;
}
