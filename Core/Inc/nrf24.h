// Register-level driver of the nRF24L01 transceiver: command set, register map,
// field masks and one operation per configuration field. The chip's registers are
// the only state; every setter is a complete read-modify-write on the chip.
#ifndef NRF24_H
#define NRF24_H

#include <stdint.h>

// Commands: the first byte of every chip-select window.
inline constexpr uint8_t nRF24_CMD_R_REGISTER         = 0x00; // read register (OR the register number)
inline constexpr uint8_t nRF24_CMD_W_REGISTER         = 0x20; // write register (OR the register number)
inline constexpr uint8_t nRF24_CMD_ACTIVATE           = 0x50; // activate features
inline constexpr uint8_t nRF24_CMD_R_RX_PL_WID        = 0x60; // width of the top received payload
inline constexpr uint8_t nRF24_CMD_R_RX_PAYLOAD       = 0x61; // read received payload
inline constexpr uint8_t nRF24_CMD_W_TX_PAYLOAD       = 0xA0; // write transmit payload
inline constexpr uint8_t nRF24_CMD_W_ACK_PAYLOAD      = 0xA8; // payload sent with an acknowledgement
inline constexpr uint8_t nRF24_CMD_W_TX_PAYLOAD_NOACK = 0xB0; // transmit payload, no acknowledgement wanted
inline constexpr uint8_t nRF24_CMD_FLUSH_TX           = 0xE1; // empty the transmit FIFO
inline constexpr uint8_t nRF24_CMD_FLUSH_RX           = 0xE2; // empty the receive FIFO
inline constexpr uint8_t nRF24_CMD_REUSE_TX_PL        = 0xE3; // send the last payload again
inline constexpr uint8_t nRF24_CMD_LOCK_UNLOCK        = 0x50; // same byte as ACTIVATE
inline constexpr uint8_t nRF24_CMD_NOP                = 0xFF; // no operation; filler byte while reading

// Register numbers.
inline constexpr uint8_t nRF24_REG_CONFIG      = 0x00;
inline constexpr uint8_t nRF24_REG_EN_AA       = 0x01;
inline constexpr uint8_t nRF24_REG_EN_RXADDR   = 0x02;
inline constexpr uint8_t nRF24_REG_SETUP_AW    = 0x03;
inline constexpr uint8_t nRF24_REG_SETUP_RETR  = 0x04;
inline constexpr uint8_t nRF24_REG_RF_CH       = 0x05;
inline constexpr uint8_t nRF24_REG_RF_SETUP    = 0x06;
inline constexpr uint8_t nRF24_REG_STATUS      = 0x07;
inline constexpr uint8_t nRF24_REG_OBSERVE_TX  = 0x08;
inline constexpr uint8_t nRF24_REG_RPD         = 0x09;
inline constexpr uint8_t nRF24_REG_RX_ADDR_P0  = 0x0A;
inline constexpr uint8_t nRF24_REG_RX_ADDR_P1  = 0x0B;
inline constexpr uint8_t nRF24_REG_RX_ADDR_P2  = 0x0C;
inline constexpr uint8_t nRF24_REG_RX_ADDR_P3  = 0x0D;
inline constexpr uint8_t nRF24_REG_RX_ADDR_P4  = 0x0E;
inline constexpr uint8_t nRF24_REG_RX_ADDR_P5  = 0x0F;
inline constexpr uint8_t nRF24_REG_TX_ADDR     = 0x10;
inline constexpr uint8_t nRF24_REG_RX_PW_P0    = 0x11;
inline constexpr uint8_t nRF24_REG_RX_PW_P1    = 0x12;
inline constexpr uint8_t nRF24_REG_RX_PW_P2    = 0x13;
inline constexpr uint8_t nRF24_REG_RX_PW_P3    = 0x14;
inline constexpr uint8_t nRF24_REG_RX_PW_P4    = 0x15;
inline constexpr uint8_t nRF24_REG_RX_PW_P5    = 0x16;
inline constexpr uint8_t nRF24_REG_FIFO_STATUS = 0x17;
inline constexpr uint8_t nRF24_REG_DYNPD       = 0x1C;
inline constexpr uint8_t nRF24_REG_FEATURE     = 0x1D;

// Bits and field masks.
inline constexpr uint8_t nRF24_CONFIG_PRIM_RX      = 0x01; // CONFIG: primary receiver (0 = transmitter)
inline constexpr uint8_t nRF24_CONFIG_PWR_UP       = 0x02; // CONFIG: powered up
inline constexpr uint8_t nRF24_FEATURE_EN_DYN_ACK  = 0x01; // FEATURE: payloads without acknowledgement
inline constexpr uint8_t nRF24_FEATURE_EN_ACK_PAY  = 0x02; // FEATURE: payload with acknowledgement
inline constexpr uint8_t nRF24_FEATURE_EN_DPL      = 0x04; // FEATURE: dynamic payload length
inline constexpr uint8_t nRF24_FLAG_RX_DR          = 0x40; // STATUS: data received
inline constexpr uint8_t nRF24_FLAG_TX_DS          = 0x20; // STATUS: data sent (acknowledged with auto-ack)
inline constexpr uint8_t nRF24_FLAG_MAX_RT         = 0x10; // STATUS: retransmissions exhausted
inline constexpr uint8_t nRF24_MASK_REG_MAP        = 0x1F; // register number within a read/write command
inline constexpr uint8_t nRF24_MASK_CRC            = 0x0C; // CONFIG: EN_CRC and CRCO
inline constexpr uint8_t nRF24_MASK_STATUS_IRQ     = 0x70; // STATUS: the three interrupt flags
inline constexpr uint8_t nRF24_MASK_RF_PWR         = 0x06; // RF_SETUP: output power
inline constexpr uint8_t nRF24_MASK_RX_P_NO        = 0x0E; // STATUS: pipe of the top received payload
inline constexpr uint8_t nRF24_MASK_DATARATE       = 0x28; // RF_SETUP: RF_DR_LOW (0x20), RF_DR_HIGH (0x08)
inline constexpr uint8_t nRF24_MASK_EN_RX          = 0x3F; // EN_RXADDR: the six pipes
inline constexpr uint8_t nRF24_MASK_RX_PW          = 0x3F; // RX_PW_Px: payload width
inline constexpr uint8_t nRF24_MASK_RETR_ARD       = 0xF0; // SETUP_RETR: retransmit delay
inline constexpr uint8_t nRF24_MASK_RETR_ARC       = 0x0F; // SETUP_RETR: retransmit count
inline constexpr uint8_t nRF24_MASK_RXFIFO         = 0x03; // FIFO_STATUS: receive FIFO state
inline constexpr uint8_t nRF24_MASK_TXFIFO         = 0x30; // FIFO_STATUS: transmit FIFO state
inline constexpr uint8_t nRF24_MASK_PLOS_CNT       = 0xF0; // OBSERVE_TX: lost-packet count
inline constexpr uint8_t nRF24_MASK_ARC_CNT        = 0x0F; // OBSERVE_TX: retransmission count

// SETUP_AW holds the address width in its two low bits; bits 7:2 are reserved.
inline constexpr uint8_t nRF24_MASK_AW             = 0x03;

// "nRF24": the pattern that the presence check writes to TX_ADDR and reads back.
inline constexpr uint8_t nRF24_TEST_ADDR[5] = {0x6E, 0x52, 0x46, 0x32, 0x34};

// Payload-width register of pipes 0 to 5.
static constexpr uint8_t nRF24_RX_PW_PIPE[6] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
// Address register of pipes 0 to 5, then the transmit address at index nRF24_PIPETX.
static constexpr uint8_t nRF24_ADDR_REGS[7] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// Retransmit delay: code n waits (n + 1) x 250 us.
enum : uint8_t {
    nRF24_ARD_NONE = 0x00, nRF24_ARD_250us = 0x00, nRF24_ARD_500us = 0x01, nRF24_ARD_750us = 0x02,
    nRF24_ARD_1000us = 0x03, nRF24_ARD_1250us = 0x04, nRF24_ARD_1500us = 0x05, nRF24_ARD_1750us = 0x06,
    nRF24_ARD_2000us = 0x07, nRF24_ARD_2250us = 0x08, nRF24_ARD_2500us = 0x09, nRF24_ARD_2750us = 0x0A,
    nRF24_ARD_3000us = 0x0B, nRF24_ARD_3250us = 0x0C, nRF24_ARD_3500us = 0x0D, nRF24_ARD_3750us = 0x0E,
    nRF24_ARD_4000us = 0x0F,
};

// Data rate: RF_SETUP bit patterns within nRF24_MASK_DATARATE.
enum : uint8_t { nRF24_DR_250kbps = 0x20, nRF24_DR_1Mbps = 0x00, nRF24_DR_2Mbps = 0x08 };

// Output power: RF_SETUP bit patterns within nRF24_MASK_RF_PWR.
enum : uint8_t { nRF24_TXPWR_18dBm = 0x00, nRF24_TXPWR_12dBm = 0x02, nRF24_TXPWR_6dBm = 0x04, nRF24_TXPWR_0dBm = 0x06 };

// Power: only nRF24_PWR_UP powers the chip up.
enum : uint8_t { nRF24_PWR_UP = 0x02, nRF24_PWR_DOWN = 0x00 };

// Operational mode: the PRIM_RX bit.
enum : uint8_t { nRF24_MODE_RX = 0x01, nRF24_MODE_TX = 0x00 };

// Pipes, and the transmit address as pseudo-pipe 6.
enum : uint8_t {
    nRF24_PIPE0 = 0x00, nRF24_PIPE1 = 0x01, nRF24_PIPE2 = 0x02, nRF24_PIPE3 = 0x03,
    nRF24_PIPE4 = 0x04, nRF24_PIPE5 = 0x05, nRF24_PIPETX = 0x06,
};

// Auto-acknowledge of a receive pipe.
enum : uint8_t { nRF24_AA_OFF = 0x00, nRF24_AA_ON = 0x01 };

// Receive FIFO state (receive side; nothing in this firmware returns it).
enum : uint8_t {
    nRF24_STATUS_RXFIFO_DATA = 0x00, nRF24_STATUS_RXFIFO_EMPTY = 0x01,
    nRF24_STATUS_RXFIFO_FULL = 0x02, nRF24_STATUS_RXFIFO_ERROR = 0x03,
};

// Pipe of a received payload (receive side; nothing in this firmware returns it).
enum nRF24_RXResult : uint8_t {
    nRF24_RX_PIPE0 = 0x00, nRF24_RX_PIPE1 = 0x01, nRF24_RX_PIPE2 = 0x02, nRF24_RX_PIPE3 = 0x03,
    nRF24_RX_PIPE4 = 0x04, nRF24_RX_PIPE5 = 0x05, nRF24_RX_EMPTY = 0xFF,
};

// CE as the receiver's listen switch.
#define nRF24_RX_ON()  nRF24_CE_H();
#define nRF24_RX_OFF() nRF24_CE_L();

extern "C" {

// Exported forms of the raw register reads, for other modules.
uint8_t ReadReg(uint8_t reg);
void ReadMBReg(uint8_t reg, uint8_t *pBuf, uint8_t count);

void nRF24_Init(void);
uint8_t nRF24_Check(void); // 1 when the chip echoes the test address, else 0

void nRF24_SetPowerMode(uint8_t mode);          // nRF24_PWR_UP or nRF24_PWR_DOWN
void nRF24_SetOperationalMode(uint8_t mode);    // nRF24_MODE_RX or nRF24_MODE_TX (bit 0 counts)
void nRF24_SetCRCScheme(uint8_t scheme);        // CONFIG pattern: 0x00 none, 0x08 1 byte, 0x0C 2 bytes
void nRF24_SetRFChannel(uint8_t channel);       // written unchanged; the chip uses 0 to 125
void nRF24_SetAutoRetr(uint8_t ard, uint8_t arc); // delay code 0-15, count 0-15
void nRF24_SetAddrWidth(uint8_t addr_width);    // 3 to 5 bytes, unchecked
void nRF24_SetAddr(uint8_t pipe, const uint8_t *addr); // pipe 0-5 or nRF24_PIPETX (others ignored); MSB first
void nRF24_SetTXPower(uint8_t tx_pwr);          // an nRF24_TXPWR_ name only
void nRF24_SetDataRate(uint8_t data_rate);      // an nRF24_DR_ name only
void nRF24_SetRXPipe(uint8_t pipe, uint8_t aa_state, uint8_t payload_len); // pipe 0-5, others ignored
void nRF24_EnableAA(uint8_t pipe);              // pipe 0-5, others ignored
uint8_t nRF24_GetStatus(void);
void nRF24_FlushTX(void);
void nRF24_FlushRX(void);
void nRF24_ClearIRQFlags(void);
void nRF24_WritePayload(const uint8_t *pBuf, uint8_t length); // 1 to 32 bytes

}

#endif
