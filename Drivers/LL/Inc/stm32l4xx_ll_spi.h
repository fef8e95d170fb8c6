// SPI low-layer operations (the FIFO SPI of the STM32L4, master use, polled).
// Register facts: CR1 at 0x00, CR2 at 0x04, SR at 0x08, DR at 0x0C. Data frames of
// 8 bits or fewer must be moved with byte accesses to DR: a halfword access packs two
// frames.
#ifndef STM32L4XX_LL_SPI_H
#define STM32L4XX_LL_SPI_H

#include <stdint.h>

#include "stm32l4xx.h"

// Set-up record of LL_SPI_Init. Every field takes one of the constants below.
struct LL_SPI_InitTypeDef {
    uint32_t TransferDirection; // LL_SPI_FULL_DUPLEX, LL_SPI_SIMPLEX_RX, LL_SPI_HALF_DUPLEX_RX/TX
    uint32_t Mode;              // LL_SPI_MODE_MASTER or LL_SPI_MODE_SLAVE
    uint32_t DataWidth;         // LL_SPI_DATAWIDTH_4BIT .. LL_SPI_DATAWIDTH_16BIT
    uint32_t ClockPolarity;     // LL_SPI_POLARITY_LOW/HIGH: SCK level when idle
    uint32_t ClockPhase;        // LL_SPI_PHASE_1EDGE/2EDGE: edge on which data is captured
    uint32_t NSS;               // LL_SPI_NSS_SOFT, LL_SPI_NSS_HARD_INPUT, LL_SPI_NSS_HARD_OUTPUT
    uint32_t BaudRate;          // LL_SPI_BAUDRATEPRESCALER_DIV2 .. DIV256: SCK = PCLK / n
    uint32_t BitOrder;          // LL_SPI_MSB_FIRST or LL_SPI_LSB_FIRST
    uint32_t CRCCalculation;    // LL_SPI_CRCCALCULATION_DISABLE/ENABLE
    uint32_t CRCPoly;           // CRC polynomial, 1 to 65535; written only with the CRC enabled
};

// Transfer direction (CR1 RXONLY, BIDIMODE, BIDIOE).
inline constexpr uint32_t LL_SPI_FULL_DUPLEX    = 0;
inline constexpr uint32_t LL_SPI_SIMPLEX_RX     = SPI_CR1_RXONLY;
inline constexpr uint32_t LL_SPI_HALF_DUPLEX_RX = SPI_CR1_BIDIMODE;
inline constexpr uint32_t LL_SPI_HALF_DUPLEX_TX = SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE;

// Mode (CR1 MSTR, SSI). A master with software slave select needs SSI high, or the
// peripheral sees its own slave select low and drops out of master mode (mode fault).
inline constexpr uint32_t LL_SPI_MODE_MASTER = SPI_CR1_MSTR | SPI_CR1_SSI;
inline constexpr uint32_t LL_SPI_MODE_SLAVE  = 0;

// Data width (CR2 DS = bits - 1).
inline constexpr uint32_t LL_SPI_DATAWIDTH_4BIT  = 3u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_5BIT  = 4u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_6BIT  = 5u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_7BIT  = 6u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_8BIT  = 7u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_9BIT  = 8u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_10BIT = 9u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_11BIT = 10u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_12BIT = 11u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_13BIT = 12u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_14BIT = 13u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_15BIT = 14u << SPI_CR2_DS_Pos;
inline constexpr uint32_t LL_SPI_DATAWIDTH_16BIT = 15u << SPI_CR2_DS_Pos;

// Clock polarity and phase (CR1 CPOL, CPHA).
inline constexpr uint32_t LL_SPI_POLARITY_LOW  = 0;
inline constexpr uint32_t LL_SPI_POLARITY_HIGH = SPI_CR1_CPOL;
inline constexpr uint32_t LL_SPI_PHASE_1EDGE   = 0;
inline constexpr uint32_t LL_SPI_PHASE_2EDGE   = SPI_CR1_CPHA;

// Slave select. The low half goes to CR1 (SSM), the high half to CR2 (SSOE).
inline constexpr uint32_t LL_SPI_NSS_SOFT        = SPI_CR1_SSM;
inline constexpr uint32_t LL_SPI_NSS_HARD_INPUT  = 0;
inline constexpr uint32_t LL_SPI_NSS_HARD_OUTPUT = SPI_CR2_SSOE << 16;

// Baud rate (CR1 BR): SCK = PCLK / 2^(BR + 1).
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV2   = 0u << SPI_CR1_BR_Pos;
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV4   = 1u << SPI_CR1_BR_Pos;
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV8   = 2u << SPI_CR1_BR_Pos;
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV16  = 3u << SPI_CR1_BR_Pos;
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV32  = 4u << SPI_CR1_BR_Pos;
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV64  = 5u << SPI_CR1_BR_Pos;
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV128 = 6u << SPI_CR1_BR_Pos;
inline constexpr uint32_t LL_SPI_BAUDRATEPRESCALER_DIV256 = 7u << SPI_CR1_BR_Pos;

// Bit order (CR1 LSBFIRST).
inline constexpr uint32_t LL_SPI_MSB_FIRST = 0;
inline constexpr uint32_t LL_SPI_LSB_FIRST = SPI_CR1_LSBFIRST;

// Hardware CRC (CR1 CRCEN).
inline constexpr uint32_t LL_SPI_CRCCALCULATION_DISABLE = 0;
inline constexpr uint32_t LL_SPI_CRCCALCULATION_ENABLE  = SPI_CR1_CRCEN;

// Frame format (CR2 FRF).
inline constexpr uint32_t LL_SPI_PROTOCOL_MOTOROLA = 0;
inline constexpr uint32_t LL_SPI_PROTOCOL_TI       = SPI_CR2_FRF;

// Receive FIFO threshold (CR2 FRXTH): RXNE at 16 bits (half) or 8 bits (quarter).
inline constexpr uint32_t LL_SPI_RX_FIFO_TH_HALF    = 0;
inline constexpr uint32_t LL_SPI_RX_FIFO_TH_QUARTER = SPI_CR2_FRXTH;

extern "C" {

// Writes CR1, CR2 (and CRCPR when the CRC is on) from the record. Only while the SPI
// is disabled: on an enabled SPI nothing is written and ERROR is returned. Never
// enables the SPI.
ErrorStatus LL_SPI_Init(SPI_TypeDef *SPIx, const LL_SPI_InitTypeDef *SPI_InitStruct);

}

// Switches the SPI on (CR1 SPE); setting it again while running changes nothing.
static inline void LL_SPI_Enable(SPI_TypeDef *SPIx) { SET_BIT(SPIx->CR1, SPI_CR1_SPE); }

// 1 while the SPI is enabled.
static inline uint32_t LL_SPI_IsEnabled(const SPI_TypeDef *SPIx) { return READ_BIT(SPIx->CR1, SPI_CR1_SPE) ? 1u : 0u; }

// Frame format: LL_SPI_PROTOCOL_MOTOROLA or LL_SPI_PROTOCOL_TI.
static inline void LL_SPI_SetStandard(SPI_TypeDef *SPIx, uint32_t Standard)
{
    MODIFY_REG(SPIx->CR2, SPI_CR2_FRF, Standard);
}

// No NSS pulse between consecutive frames (CR2 NSSP = 0).
static inline void LL_SPI_DisableNSSPulseMgt(SPI_TypeDef *SPIx) { CLEAR_BIT(SPIx->CR2, SPI_CR2_NSSP); }

// Level of the receive FIFO that raises RXNE: LL_SPI_RX_FIFO_TH_HALF or _QUARTER.
static inline void LL_SPI_SetRxFIFOThreshold(SPI_TypeDef *SPIx, uint32_t Threshold)
{
    MODIFY_REG(SPIx->CR2, SPI_CR2_FRXTH, Threshold);
}

// 1 while a frame is being shifted or the transmit FIFO is not empty.
static inline uint32_t LL_SPI_IsActiveFlag_BSY(const SPI_TypeDef *SPIx) { return READ_BIT(SPIx->SR, SPI_SR_BSY) ? 1u : 0u; }

// 1 while the transmit FIFO has room for a frame.
static inline uint32_t LL_SPI_IsActiveFlag_TXE(const SPI_TypeDef *SPIx) { return READ_BIT(SPIx->SR, SPI_SR_TXE) ? 1u : 0u; }

// 1 while the receive FIFO holds at least the threshold's worth of data.
static inline uint32_t LL_SPI_IsActiveFlag_RXNE(const SPI_TypeDef *SPIx)
{
    return READ_BIT(SPIx->SR, SPI_SR_RXNE) ? 1u : 0u;
}

// Queues one 8-bit frame: a byte-wide store to DR (a wider store would queue two).
static inline void LL_SPI_TransmitData8(SPI_TypeDef *SPIx, uint8_t TxData) { SPIx->DR8 = TxData; }

// Takes the oldest received frame: a byte-wide load from DR.
static inline uint8_t LL_SPI_ReceiveData8(SPI_TypeDef *SPIx) { return SPIx->DR8; }

#endif
