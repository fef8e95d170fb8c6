// SPI1 link to the nRF24L01 transceiver (PA5 SCK, PA6 MISO, PA7 MOSI).
#ifndef SPI_H
#define SPI_H

extern "C" {

// Configures SPI1 as 8-bit mode-0 master, MSB first, SCK = APB2 clock / 16, software
// chip select, and leaves it disabled: the first nRF24_LL_RW switches it on.
void SPI1_Init(void);

}

#endif
