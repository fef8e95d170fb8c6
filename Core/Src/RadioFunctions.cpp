// Transceiver set-up as a primary transmitter, transmission of one payload and the
// console log of a message.
#include "RadioFunctions.h"

#include "nrf24.h"
#include "usart.h"

// Poll budget of one transmission: STATUS is read at most nRF24_WAIT_TIMEOUT + 1 times.
static constexpr uint32_t nRF24_WAIT_TIMEOUT = 0x000FFFFF;

uint8_t payload_length = 32;

uint8_t addresses_TX[6][6] = {adr_TX_pipe0, adr_TX_pipe1, adr_TX_pipe2,
                              adr_TX_pipe3, adr_TX_pipe4, adr_TX_pipe5};

nRF24_TXResult tx_result = nRF24_TX_ERROR;

// Least significant byte of the chip's reset address of pipes 0 to 5. Pipe 0's other
// bytes are E7, those of pipes 1 to 5 are C2 (pipes 2 to 5 share pipe 1's upper bytes).
static constexpr uint8_t default_addr_lsb[6] = {0xE7, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};

// Brings the chip to the known register image, leaves it powered down and reports
// whether it answers. The set-up goes on either way.
void Init_Transceiver(void)
{
    nRF24_Init();
    nRF24_ClearIRQFlags();
    nRF24_SetPowerMode(nRF24_PWR_DOWN);
    Delay_ms(1);
    const uint8_t check_OK = nRF24_Check();
    if (check_OK == 1) {
        UART_SendStr("The transceiver nRF24L01 is on-line.\r\n");
    } else {
        UART_SendStr("The transceiver nRF24L01 is not responding.\r\n");
    }
}

void Config_RF_channel(uint8_t channel_nb, uint8_t DataRate, uint8_t TX_Power)
{
    nRF24_SetRFChannel(channel_nb);
    nRF24_SetDataRate(DataRate);
    nRF24_SetTXPower(TX_Power);
}

void Config_CRC(uint8_t CRC_On, uint8_t size_CRC)
{
    uint8_t scheme_CRC = 0x00;
    if (CRC_On == CRC_Field_On) {
        scheme_CRC = (size_CRC == CRC_Field_1byte) ? 0x08 : 0x0C;
    }
    nRF24_SetCRCScheme(scheme_CRC);
}

// Sets the address width, opens receive pipe 0 (where acknowledgements arrive) and
// gives the transmit address, and with auto-ack the same address to pipe 0.
void Config_PTX_adress(uint8_t Address_width, uint8_t Addr_Default, uint8_t num_data_pipe, uint8_t autoAck_on)
{
    if (Address_width >= 3 && Address_width <= 5) {
        nRF24_SetAddrWidth(Address_width);
    } else {
        nRF24_SetAddrWidth(5);
    }

    nRF24_SetRXPipe(nRF24_PIPE0, autoAck_on, payload_length);

    // Both address tables have rows for pipes 0 to 5 only.
    if (num_data_pipe > nRF24_PIPE5) {
        return;
    }

    uint8_t pipeAddrVar[5];
    const uint8_t *address;
    if (Addr_Default == Default_pipe_address) {
        const uint8_t upper = (num_data_pipe == nRF24_PIPE0) ? 0xE7 : 0xC2;
        for (uint8_t i = 0; i < 4; i++) {
            pipeAddrVar[i] = upper;
        }
        pipeAddrVar[4] = default_addr_lsb[num_data_pipe];
        address = pipeAddrVar;
    } else {
        address = addresses_TX[num_data_pipe];
    }

    if (autoAck_on == nRF24_AA_ON) {
        nRF24_SetAddr(nRF24_PIPE0, address); // pipe 0 must listen on the transmit address for the ack
    }
    nRF24_SetAddr(nRF24_PIPETX, address);
}

// Auto-acknowledge on every pipe, then the retransmit delay code and count.
void Config_ESB_Protocol(uint8_t delay_retries, uint8_t count_retries)
{
    for (uint8_t pipe = nRF24_PIPE0; pipe <= nRF24_PIPE5; pipe++) {
        nRF24_EnableAA(pipe);
    }
    nRF24_SetAutoRetr(delay_retries, count_retries);
}

void StopListen(void) { nRF24_CE_L(); }

// Loads the payload and holds CE high while polling STATUS until the chip reports
// the payload sent or the retransmissions exhausted, or the poll budget runs out.
// A timeout prints nothing and leaves the flags as the chip has them. A payload that
// was not delivered (MAX_RT or timeout) is dropped from the transmit FIFO: left there,
// it would go out first at the next transmission, whose poll would then end on the
// older payload's outcome, and three of them would fill the FIFO for good.
nRF24_TXResult nRF24_TransmitPacket(const uint8_t *pBuf, uint8_t length)
{
    volatile uint32_t wait = nRF24_WAIT_TIMEOUT;
    uint8_t status;

    nRF24_CE_L();
    nRF24_WritePayload(pBuf, length);
    nRF24_CE_H();
    for (;;) {
        status = nRF24_GetStatus();
        if ((status & (nRF24_FLAG_TX_DS | nRF24_FLAG_MAX_RT)) || wait == 0) {
            break;
        }
        wait = wait - 1;
    }
    nRF24_CE_L();

    if (!(status & (nRF24_FLAG_TX_DS | nRF24_FLAG_MAX_RT))) {
        nRF24_FlushTX();
        return nRF24_TX_TIMEOUT;
    }
    UART_SendStr("[");
    UART_SendHex8(status);
    UART_SendStr("] ");
    nRF24_ClearIRQFlags();
    if (status & nRF24_FLAG_MAX_RT) {
        nRF24_FlushTX();
        return nRF24_TX_MAXRT; // tested first: a status with both flags counts as a failure
    }
    return nRF24_TX_SUCCESS;
}

// Sends one message and logs it as one console line:
// "Message a transmettre:>" <payload in hex> "<: " ["[" <STATUS> "] "] <outcome> "\r\n".
void Transmit_Message(const uint8_t *Message, uint8_t longueur)
{
    payload_length = longueur;
    UART_SendStr("Message a transmettre:>");
    UART_SendBufHex(reinterpret_cast<const char *>(Message), payload_length);
    UART_SendStr("<: ");
    tx_result = nRF24_TransmitPacket(Message, payload_length);
    switch (tx_result) {
    case nRF24_TX_SUCCESS:
        UART_SendStr("OK");
        break;
    case nRF24_TX_TIMEOUT:
        UART_SendStr("TIMEOUT");
        break;
    case nRF24_TX_MAXRT:
        UART_SendStr("MAX RETRANSMIT");
        break;
    default:
        UART_SendStr("ERROR");
        break;
    }
    UART_SendStr("\r\n");
}
