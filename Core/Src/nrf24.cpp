// nRF24L01 register driver. Each command to the chip is one chip-select window:
// CSN low, the command byte, its data bytes, CSN high. The status byte that the chip
// shifts out with the command byte is discarded.
#include "nrf24.h"

#include "RadioFunctions.h"

// Raw register access, file-local; C linkage keeps their plain names in the symbol table.
extern "C" {

// Reads one register: the command, then a NOP during which the chip answers.
static uint8_t nRF24_ReadReg(uint8_t reg)
{
    nRF24_CSN_L();
    nRF24_LL_RW(nRF24_CMD_R_REGISTER | (reg & nRF24_MASK_REG_MAP));
    const uint8_t value = nRF24_LL_RW(nRF24_CMD_NOP);
    nRF24_CSN_H();
    return value;
}

// Writes one register (reg below 0x20) or sends a command byte (reg from 0x20 on).
// The flush, reuse and NOP commands take no data byte, so value is not sent with them.
static void nRF24_WriteReg(uint8_t reg, uint8_t value)
{
    nRF24_CSN_L();
    if (reg < nRF24_CMD_W_REGISTER) {
        nRF24_LL_RW(nRF24_CMD_W_REGISTER | (reg & nRF24_MASK_REG_MAP));
        nRF24_LL_RW(value);
    } else {
        nRF24_LL_RW(reg);
        if (reg != nRF24_CMD_FLUSH_TX && reg != nRF24_CMD_FLUSH_RX && reg != nRF24_CMD_REUSE_TX_PL &&
            reg != nRF24_CMD_NOP) {
            nRF24_LL_RW(value);
        }
    }
    nRF24_CSN_H();
}

// Sends the command byte reg unchanged, then reads count bytes into pBuf.
static void nRF24_ReadMBReg(uint8_t reg, uint8_t *pBuf, uint8_t count)
{
    nRF24_CSN_L();
    nRF24_LL_RW(reg);
    for (uint8_t k = 0; k < count; k++) {
        pBuf[k] = nRF24_LL_RW(nRF24_CMD_NOP);
    }
    nRF24_CSN_H();
}

// Sends the command byte reg unchanged, then count bytes from pBuf in buffer order.
static void nRF24_WriteMBReg(uint8_t reg, const uint8_t *pBuf, uint8_t count)
{
    nRF24_CSN_L();
    nRF24_LL_RW(reg);
    for (uint8_t k = 0; k < count; k++) {
        nRF24_LL_RW(pBuf[k]);
    }
    nRF24_CSN_H();
}

}

uint8_t ReadReg(uint8_t reg) { return nRF24_ReadReg(reg); }

void ReadMBReg(uint8_t reg, uint8_t *pBuf, uint8_t count) { nRF24_ReadMBReg(reg, pBuf, count); }

// Known register image: CRC 1 byte, powered down, primary transmitter, auto-ack on
// all pipes, pipes 0 and 1 open, 5-byte addresses, 3 retries at 250 us, channel 2,
// 2 Mbit/s at 0 dBm, no static or dynamic payload width, no feature. Addresses keep
// whatever the chip holds.
void nRF24_Init(void)
{
    nRF24_WriteReg(nRF24_REG_CONFIG, 0x08);
    nRF24_WriteReg(nRF24_REG_EN_AA, 0x3F);
    nRF24_WriteReg(nRF24_REG_EN_RXADDR, 0x03);
    nRF24_WriteReg(nRF24_REG_SETUP_AW, 0x03);
    nRF24_WriteReg(nRF24_REG_SETUP_RETR, 0x03);
    nRF24_WriteReg(nRF24_REG_RF_CH, 0x02);
    nRF24_WriteReg(nRF24_REG_RF_SETUP, 0x0E); // nRF24_DR_2Mbps | nRF24_TXPWR_0dBm
    nRF24_WriteReg(nRF24_REG_STATUS, 0x00);
    for (uint8_t pipe = nRF24_PIPE0; pipe <= nRF24_PIPE5; pipe++) {
        nRF24_WriteReg(nRF24_RX_PW_PIPE[pipe], 0x00);
    }
    nRF24_WriteReg(nRF24_REG_DYNPD, 0x00);
    nRF24_WriteReg(nRF24_REG_FEATURE, 0x00);
    nRF24_FlushRX();
    nRF24_FlushTX();
    nRF24_ClearIRQFlags();
    nRF24_CSN_H();
}

// Writes the test pattern to TX_ADDR and reads it back. Holds only with a 5-byte
// address width, as nRF24_Init leaves it.
uint8_t nRF24_Check(void)
{
    uint8_t rxbuf[sizeof nRF24_TEST_ADDR];

    nRF24_WriteMBReg(nRF24_CMD_W_REGISTER | nRF24_REG_TX_ADDR, nRF24_TEST_ADDR, sizeof nRF24_TEST_ADDR);
    nRF24_ReadMBReg(nRF24_CMD_R_REGISTER | nRF24_REG_TX_ADDR, rxbuf, sizeof rxbuf);
    for (uint8_t i = 0; i < sizeof rxbuf; i++) {
        if (rxbuf[i] != nRF24_TEST_ADDR[i]) {
            return 0;
        }
    }
    return 1;
}

void nRF24_SetPowerMode(uint8_t mode)
{
    uint8_t reg = nRF24_ReadReg(nRF24_REG_CONFIG);
    if (mode == nRF24_PWR_UP) {
        reg |= nRF24_CONFIG_PWR_UP;
    } else {
        reg &= static_cast<uint8_t>(~nRF24_CONFIG_PWR_UP);
    }
    nRF24_WriteReg(nRF24_REG_CONFIG, reg);
}

void nRF24_SetOperationalMode(uint8_t mode)
{
    uint8_t reg = nRF24_ReadReg(nRF24_REG_CONFIG);
    reg &= static_cast<uint8_t>(~nRF24_CONFIG_PRIM_RX);
    reg |= mode & nRF24_CONFIG_PRIM_RX;
    nRF24_WriteReg(nRF24_REG_CONFIG, reg);
}

void nRF24_SetCRCScheme(uint8_t scheme)
{
    uint8_t reg = nRF24_ReadReg(nRF24_REG_CONFIG);
    reg &= static_cast<uint8_t>(~nRF24_MASK_CRC);
    reg |= scheme & nRF24_MASK_CRC;
    nRF24_WriteReg(nRF24_REG_CONFIG, reg);
}

void nRF24_SetRFChannel(uint8_t channel) { nRF24_WriteReg(nRF24_REG_RF_CH, channel); }

void nRF24_SetAutoRetr(uint8_t ard, uint8_t arc)
{
    nRF24_WriteReg(nRF24_REG_SETUP_RETR, static_cast<uint8_t>(ard << 4) | (arc & nRF24_MASK_RETR_ARC));
}

void nRF24_SetAddrWidth(uint8_t addr_width) { nRF24_WriteReg(nRF24_REG_SETUP_AW, addr_width - 2); }

// The chip takes the first data byte as the address's least significant byte, so the
// buffer (most significant byte first) goes out backwards. Pipes 2 to 5 hold only
// their least significant byte, the rest comes from pipe 1.
void nRF24_SetAddr(uint8_t pipe, const uint8_t *addr)
{
    switch (pipe) {
    case nRF24_PIPE0:
    case nRF24_PIPE1:
    case nRF24_PIPETX: {
        // Only the AW field counts: a chip that does not answer reads 0xFF, and the
        // width must never exceed the 5 bytes that a caller's address holds.
        uint8_t width = (nRF24_ReadReg(nRF24_REG_SETUP_AW) & nRF24_MASK_AW) + 2;
        nRF24_CSN_L();
        nRF24_LL_RW(nRF24_CMD_W_REGISTER | nRF24_ADDR_REGS[pipe]);
        while (width > 0) {
            width--;
            nRF24_LL_RW(addr[width]);
        }
        nRF24_CSN_H();
        break;
    }
    case nRF24_PIPE2:
    case nRF24_PIPE3:
    case nRF24_PIPE4:
    case nRF24_PIPE5:
        nRF24_WriteReg(nRF24_ADDR_REGS[pipe], addr[0]);
        break;
    default:
        break;
    }
}

void nRF24_SetTXPower(uint8_t tx_pwr)
{
    uint8_t reg = nRF24_ReadReg(nRF24_REG_RF_SETUP);
    reg &= static_cast<uint8_t>(~nRF24_MASK_RF_PWR);
    reg |= tx_pwr;
    nRF24_WriteReg(nRF24_REG_RF_SETUP, reg);
}

void nRF24_SetDataRate(uint8_t data_rate)
{
    uint8_t reg = nRF24_ReadReg(nRF24_REG_RF_SETUP);
    reg &= static_cast<uint8_t>(~nRF24_MASK_DATARATE);
    reg |= data_rate;
    nRF24_WriteReg(nRF24_REG_RF_SETUP, reg);
}

// Opens a receive pipe: its bit in EN_RXADDR, its payload width, its auto-ack bit.
// A pipe outside 0 to 5 is ignored: it has no width register and no enable bit.
void nRF24_SetRXPipe(uint8_t pipe, uint8_t aa_state, uint8_t payload_len)
{
    if (pipe > nRF24_PIPE5) {
        return;
    }
    const uint8_t bit = static_cast<uint8_t>(1u << pipe);

    uint8_t reg = nRF24_ReadReg(nRF24_REG_EN_RXADDR);
    nRF24_WriteReg(nRF24_REG_EN_RXADDR, (reg | bit) & nRF24_MASK_EN_RX);

    nRF24_WriteReg(nRF24_RX_PW_PIPE[pipe], payload_len & nRF24_MASK_RX_PW);

    reg = nRF24_ReadReg(nRF24_REG_EN_AA);
    if (aa_state == nRF24_AA_ON) {
        reg |= bit;
    } else {
        reg &= static_cast<uint8_t>(~bit);
    }
    nRF24_WriteReg(nRF24_REG_EN_AA, reg);
}

// A pipe outside 0 to 5 is ignored: EN_AA has no bit for it.
void nRF24_EnableAA(uint8_t pipe)
{
    if (pipe > nRF24_PIPE5) {
        return;
    }
    const uint8_t reg = nRF24_ReadReg(nRF24_REG_EN_AA);
    nRF24_WriteReg(nRF24_REG_EN_AA, reg | static_cast<uint8_t>(1u << pipe));
}

uint8_t nRF24_GetStatus(void) { return nRF24_ReadReg(nRF24_REG_STATUS); }

void nRF24_FlushTX(void) { nRF24_WriteReg(nRF24_CMD_FLUSH_TX, nRF24_CMD_NOP); }

void nRF24_FlushRX(void) { nRF24_WriteReg(nRF24_CMD_FLUSH_RX, nRF24_CMD_NOP); }

// The interrupt flags clear when written with 1; the other STATUS bits are read-only.
void nRF24_ClearIRQFlags(void)
{
    const uint8_t reg = nRF24_ReadReg(nRF24_REG_STATUS);
    nRF24_WriteReg(nRF24_REG_STATUS, reg | nRF24_MASK_STATUS_IRQ);
}

void nRF24_WritePayload(const uint8_t *pBuf, uint8_t length)
{
    nRF24_WriteMBReg(nRF24_CMD_W_TX_PAYLOAD, pBuf, length);
}
