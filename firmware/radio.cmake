# Firmware images with radio code, included by CMakeLists.txt after add_expe_image.

# The full build: radio frame every 2 s and its serial log.
add_expe_image(expe_txrx
  OPTIONS EXPE_RADIO_LINK EXPE_FRAME_COUNTER EXPE_RADIO_OFF_IN_SHUTDOWN
  SOURCES Core/Src/spi.cpp Core/Src/nrf24.cpp Core/Src/RadioFunctions.cpp Core/Src/usart.cpp
          Drivers/LL/Src/stm32l4xx_ll_spi.cpp Drivers/LL/Src/stm32l4xx_ll_usart.cpp
          Drivers/LL/Src/stm32l4xx_ll_rcc.cpp)

# No frames and no serial log; the transceiver is only powered down before Shutdown.
add_expe_image(expe_2024
  OPTIONS EXPE_FRAME_COUNTER EXPE_RADIO_OFF_IN_SHUTDOWN
  SOURCES Core/Src/spi.cpp Core/Src/nrf24.cpp Drivers/LL/Src/stm32l4xx_ll_spi.cpp)
