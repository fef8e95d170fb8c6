# Firmware images with radio code, included by CMakeLists.txt after add_expe_image.

set(EXPE_TXRX_OPTIONS EXPE_RADIO_LINK EXPE_FRAME_COUNTER EXPE_RADIO_OFF_IN_SHUTDOWN)
set(EXPE_TXRX_SOURCES
    Core/Src/spi.cpp Core/Src/nrf24.cpp Core/Src/RadioFunctions.cpp Core/Src/usart.cpp
    Drivers/LL/Src/stm32l4xx_ll_spi.cpp Drivers/LL/Src/stm32l4xx_ll_usart.cpp
    Drivers/LL/Src/stm32l4xx_ll_rcc.cpp)

# The full build: a radio frame every 2 s and its serial log.
add_expe_image(expe_txrx OPTIONS ${EXPE_TXRX_OPTIONS} SOURCES ${EXPE_TXRX_SOURCES})

# No frames and no serial log; the transceiver is only powered down before Shutdown.
# Of the driver only the path of nRF24_SetPowerMode is reached; the rest is dropped
# with the unreferenced sections.
add_expe_image(expe_2024
  OPTIONS EXPE_FRAME_COUNTER EXPE_RADIO_OFF_IN_SHUTDOWN
  SOURCES Core/Src/spi.cpp Core/Src/nrf24.cpp Drivers/LL/Src/stm32l4xx_ll_spi.cpp)

# TEST ONLY, not a deliverable: expe_txrx with every routine of nrf24, RadioFunctions
# and usart kept, so that bench tests can call single routines on the emulated board.
# The modules are linked as whole objects without --gc-sections, and the file-local
# routines (raw register access, CE/CSN, nRF24_LL_RW, Delay_ms) are kept out of line
# as well, under their plain names (one copy per module for those of RadioFunctions.h).
# Every routine behaves as in expe_txrx; as the file-local ones must exist anyway, the
# compiler inlines a few of them less (nRF24_WriteMBReg into its callers, for one).
add_expe_image(expe_txrx_all OUT_DIR ${FW_TEST_OUT_DIR} OPTIONS ${EXPE_TXRX_OPTIONS} SOURCES ${EXPE_TXRX_SOURCES})
target_compile_options(expe_txrx_all PRIVATE -fkeep-static-functions)
target_link_options(expe_txrx_all PRIVATE -Wl,--no-gc-sections)
