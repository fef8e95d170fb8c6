// Transceiver functions of the application: set-up as a primary transmitter,
// transmission of one payload, and a logged message. The header also holds the
// lowest layer of the radio link (CE/CSN lines, one SPI byte) and Delay_ms as
// file-local functions, so each including module carries its own copy.
#ifndef RADIOFUNCTIONS_H
#define RADIOFUNCTIONS_H

#include <stdint.h>

#include "gpio.h"
#include "stm32l4xx_ll_gpio.h"
#include "stm32l4xx_ll_spi.h"
#include "stm32l4xx_ll_utils.h"

// The SPI instance wired to the transceiver.
#define NRF_SPI SPI1

// Config_PTX_adress: which address a pipe gets.
inline constexpr uint8_t Default_pipe_address = 0; // the chip's own reset address of the pipe
inline constexpr uint8_t Custom_pipe_address  = 1; // the pipe's row of addresses_TX

// Config_CRC arguments.
inline constexpr uint8_t CRC_Field_Off   = 0;
inline constexpr uint8_t CRC_Field_On    = 1;
inline constexpr uint8_t CRC_Field_1byte = 0;
inline constexpr uint8_t CRC_Field_2byte = 1;

// Custom pipe addresses, most significant character first.
#define adr_TX_pipe0 "PIPE0"
#define adr_TX_pipe1 "PIPE1"
#define adr_TX_pipe2 "PIPE2"
#define adr_TX_pipe3 "PIPE3"
#define adr_TX_pipe4 "PIPE4"
#define adr_TX_pipe5 "PIPE5"

// Outcome of one transmission.
enum nRF24_TXResult : uint8_t {
    nRF24_TX_ERROR   = 0x00, // no outcome yet
    nRF24_TX_SUCCESS = 0x01, // TX_DS: payload sent (and acknowledged)
    nRF24_TX_TIMEOUT = 0x02, // neither flag within the poll budget
    nRF24_TX_MAXRT   = 0x03, // MAX_RT: retransmissions exhausted
};

extern "C" {

extern uint8_t payload_length;        // length of the last payload; pipe 0's width in Config_PTX_adress
extern uint8_t addresses_TX[6][6];    // "PIPE0" to "PIPE5", each zero-terminated
extern nRF24_TXResult tx_result;      // outcome of the last transmission

void Init_Transceiver(void);
void Config_RF_channel(uint8_t channel_nb, uint8_t DataRate, uint8_t TX_Power);
void Config_CRC(uint8_t CRC_On, uint8_t size_CRC);
// Address width 3 to 5 (any other value: 5); num_data_pipe 0 to 5 chooses the address,
// a larger one leaves the addresses as they are.
void Config_PTX_adress(uint8_t Address_width, uint8_t Addr_Default, uint8_t num_data_pipe, uint8_t autoAck_on);
void Config_ESB_Protocol(uint8_t delay_retries, uint8_t count_retries);
void StopListen(void);
nRF24_TXResult nRF24_TransmitPacket(const uint8_t *pBuf, uint8_t length);
void Transmit_Message(const uint8_t *Message, uint8_t longueur);

}

// The lowest layer, file-local in every including module. C linkage gives the copies
// that the compiler keeps out of line their plain names in the symbol table.
extern "C" {

// Transceiver chip enable, PA8.
[[maybe_unused]] static void nRF24_CE_L(void) { LL_GPIO_ResetOutputPin(nRF_CE_GPIO_Port, nRF_CE_Pin); }
[[maybe_unused]] static void nRF24_CE_H(void) { LL_GPIO_SetOutputPin(nRF_CE_GPIO_Port, nRF_CE_Pin); }

// Transceiver chip select, PA4, active low.
[[maybe_unused]] static void nRF24_CSN_L(void) { LL_GPIO_ResetOutputPin(nRF_CSN_GPIO_Port, nRF_CSN_Pin); }
[[maybe_unused]] static void nRF24_CSN_H(void) { LL_GPIO_SetOutputPin(nRF_CSN_GPIO_Port, nRF_CSN_Pin); }

// Sends one byte and returns the byte shifted in during the same eight clocks.
// Returns only once the frame is complete on the bus, so CSN may rise right after.
// Threshold and enable are rewritten on every call: the first call after SPI1_Init
// switches the SPI on, later calls change nothing.
[[maybe_unused]] static uint8_t nRF24_LL_RW(uint8_t data)
{
    LL_SPI_SetRxFIFOThreshold(NRF_SPI, LL_SPI_RX_FIFO_TH_QUARTER); // RXNE on a single byte
    LL_SPI_Enable(NRF_SPI);
    while (LL_SPI_IsActiveFlag_BSY(NRF_SPI)) {
    }
    while (!LL_SPI_IsActiveFlag_TXE(NRF_SPI)) {
    }
    LL_SPI_TransmitData8(NRF_SPI, data);
    while (!LL_SPI_IsActiveFlag_RXNE(NRF_SPI)) {
    }
    return LL_SPI_ReceiveData8(NRF_SPI);
}

// Waits ms + 1 wraps of the tick timer: with the 10 ms tick, Delay_ms(1) lasts
// 10 to 20 ms. Never returns unless the tick timer runs.
[[maybe_unused]] static void Delay_ms(uint32_t ms) { LL_mDelay(ms); }

}

#endif
