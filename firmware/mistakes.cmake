# TEST ONLY, not deliverables: the gallery of mistakes. Each image is expe_txrx (or
# another image) built from the real sources with one deliberate, plausible mistake: a
# source file copied into the build directory with one piece of text replaced, so that
# the bench tests can check that the bench shows what the real board would. A
# replacement whose text is no longer in the source stops the configuration, so a
# change of the sources cannot silently turn a mistake into a correct image.

set(FW_MISTAKE_DIR ${CMAKE_CURRENT_BINARY_DIR}/mistakes)

# fw_patched_copy(<out-var> <name> <file> <old> <new> [<old> <new>]...)
# Writes <file> (relative to the repository root) with each <old> replaced by its <new>
# into the mistake's own folder and returns the copy's path; the configuration reruns
# when the source changes.
function(fw_patched_copy out name file)
  set(src ${FW_ROOT}/${file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} text)
  set(pairs ${ARGN})
  list(LENGTH pairs n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} old)
    list(GET pairs ${j} new)
    string(REPLACE "@SC@" ";" old "${old}")
    string(REPLACE "@SC@" ";" new "${new}")
    string(FIND "${text}" "${old}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "mistake ${name}: '${old}' is not in ${file}")
    endif()
    string(REPLACE "${old}" "${new}" text "${text}")
  endforeach()
  get_filename_component(file_name ${file} NAME)
  set(copy ${FW_MISTAKE_DIR}/${name}/${file_name})
  file(WRITE ${copy}.new "${text}")
  file(COPY_FILE ${copy}.new ${copy} ONLY_IF_DIFFERENT)
  set(${out} ${copy} PARENT_SCOPE)
endfunction()

# add_mistake(<name> <file> <old> <new> [<old> <new>]...)
# expe_txrx with one file patched, as build/fw-test/mistake_<name>.elf. A patched header
# is found before the real one by every module of the image.
function(add_mistake name file)
  fw_patched_copy(copy ${name} ${file} ${ARGN})
  if(file MATCHES "\\.h$")
    list(PREPEND FW_INCLUDE_DIRS ${FW_MISTAKE_DIR}/${name})
  else()
    list(TRANSFORM FW_CORE_SOURCES REPLACE "^${file}$" ${copy})
    list(TRANSFORM FW_PLATFORM_SOURCES REPLACE "^${file}$" ${copy})
  endif()
  set(sources ${EXPE_TXRX_SOURCES})
  list(TRANSFORM sources REPLACE "^${file}$" ${copy})
  add_expe_image(mistake_${name} OUT_DIR ${FW_TEST_OUT_DIR} OPTIONS ${EXPE_TXRX_OPTIONS} SOURCES ${sources})
endfunction()

# A ';' in a pattern is written @SC@ (';' separates CMake list items); a statement is
# removed by turning it into (void)0 or a line end (an empty replacement is no argument).
# Pin multiplexing: SPI1 or USART2 on another alternate function, a port clock forgotten.
add_mistake(spi_af6 Core/Src/spi.cpp "LL_GPIO_AF_5" "LL_GPIO_AF_6")
add_mistake(usart_af4 Core/Src/usart.cpp "LL_GPIO_AF_7" "LL_GPIO_AF_4")
add_mistake(no_gpiob_clock Core/Src/gpio.cpp "LL_AHB2_GRP1_EnableClock(LL_AHB2_GRP1_PERIPH_GPIOB)" "(void)0")
# SPI settings the transceiver does not speak.
add_mistake(spi_mode3 Core/Src/spi.cpp
  "LL_SPI_POLARITY_LOW" "LL_SPI_POLARITY_HIGH" "LL_SPI_PHASE_1EDGE" "LL_SPI_PHASE_2EDGE")
add_mistake(spi_lsb_first Core/Src/spi.cpp "LL_SPI_MSB_FIRST" "LL_SPI_LSB_FIRST")
add_mistake(spi_16bit Core/Src/spi.cpp "LL_SPI_DATAWIDTH_8BIT" "LL_SPI_DATAWIDTH_16BIT")
add_mistake(spi_too_fast Core/Src/spi.cpp "LL_SPI_BAUDRATEPRESCALER_DIV16" "LL_SPI_BAUDRATEPRESCALER_DIV2")
add_mistake(spi_rx_threshold_half Core/Inc/RadioFunctions.h "LL_SPI_RX_FIFO_TH_QUARTER" "LL_SPI_RX_FIFO_TH_HALF")
# The console's divider computed for the 4 MHz reset clock, before the clock is set.
add_mistake(usart_before_clock Core/Src/main.cpp
  "    configure_clock(expe)" "    USART2_Init(), configure_clock(expe)"
  "follows the clock in force now.\n    USART2_Init()" "follows the clock in force now.\n    (void)0")
# Mistakes the bench caught before this gallery: two flash wait states at 80 MHz.
add_mistake(flash_2ws_at_80mhz Core/Src/clock.cpp
  "before the frequency.\n    LL_FLASH_SetLatency(LL_FLASH_LATENCY_4)" "before the frequency.\n    LL_FLASH_SetLatency(LL_FLASH_LATENCY_2)")
# A pull-down on the button's pin, which has an external pull-up.
add_mistake(button_pull_down Core/Src/gpio.cpp
  "LL_GPIO_MODE_INPUT@SC@\n    GPIO_InitStruct.Pull = LL_GPIO_PULL_NO" "LL_GPIO_MODE_INPUT@SC@\n    GPIO_InitStruct.Pull = LL_GPIO_PULL_DOWN")
# A tick of a quarter second: at 80 MHz the reload does not fit SysTick's 24 bits.
add_mistake(systick_reload_overflow Core/Src/main.cpp "mySystick(SystemCoreClock / 100u)" "mySystick(SystemCoreClock / 4u)")
# Mistakes the bench caught before this gallery, each as a person would make it.
# The wake-up timer set up without lifting the RTC's write protection first.
add_mistake(rtc_write_protected Core/Src/rtc.cpp
  "static void RTC_wakeup_init(int delay)\n{\n    LL_RTC_DisableWriteProtection(RTC)"
  "static void RTC_wakeup_init(int delay)\n{\n    (void)0")
# The backup domain (LSE, RTC) set up without PWR's backup-domain access.
add_mistake(no_backup_access Core/Src/rtc.cpp "    LL_PWR_EnableBkUpAccess()" "    (void)0")
# Characters written to the console without waiting for TXE: the ones in between are lost.
add_mistake(usart_no_txe_wait Core/Src/usart.cpp
  "    while (!LL_USART_IsActiveFlag_TXE(USART2)) {\n    }\n    LL_USART_TransmitData8" "    LL_USART_TransmitData8")
# CE pulsed instead of held: shorter than the 10 us that start a transmission.
add_mistake(ce_pulse_short Core/Src/RadioFunctions.cpp
  "    nRF24_CE_H()@SC@\n    for (@SC@@SC@) {" "    nRF24_CE_H()@SC@\n    nRF24_CE_L()@SC@\n    for (@SC@@SC@) {")
# The wake-up timer on RTCCLK/16 (2048 Hz) instead of the 1 Hz ck_spre: 3.9 ms, not 8 s.
add_mistake(rtc_wakeup_clock_div16 Core/Src/rtc.cpp "LL_RTC_WAKEUPCLOCK_CKSPRE" "LL_RTC_WAKEUPCLOCK_DIV_16")
# The radio on another channel than the station listens on.
add_mistake(radio_channel_96 Core/Src/main.cpp "uint8_t channel_nb = 60@SC@" "uint8_t channel_nb = 96@SC@")
# Why the board stops making progress.
# The wake-up interrupt left disabled in the NVIC: Stop 2 after the press never ends.
add_mistake(stop_wakeup_irq_disabled Core/Src/rtc.cpp "NVIC_EnableIRQ(RTC_WKUP_IRQn)" "(void)0")
# The RTC's EXTI line on the falling edge: the wake-up signal only rises.
add_mistake(stop_wakeup_falling_edge Core/Src/rtc.cpp
  "LL_EXTI_EnableRisingTrig_0_31(LL_EXTI_LINE_20)" "LL_EXTI_EnableFallingTrig_0_31(LL_EXTI_LINE_20)")
# The wake-up timer's interrupt left off: in Shutdown, nothing restarts the chip.
add_mistake(wakeup_interrupt_off Core/Src/rtc.cpp "    LL_RTC_EnableIT_WUT(RTC)" "    (void)0")
# The wake-up handler does not acknowledge its EXTI line: it runs again and again.
add_mistake(wakeup_irq_not_acknowledged Core/Src/rtc.cpp "    LL_EXTI_ClearFlag_0_31(LL_EXTI_LINE_20)" "    (void)0")
# The transceiver's interrupt handler misspelt: the vector keeps the default handler.
add_mistake(exti0_handler_misspelt Core/Src/stm32l4xx_it.cpp
  "void EXTI0_IRQHandler(void)\n{" "extern \"C\" void EXTI0_IRQHandlr(void)@SC@\nvoid EXTI0_IRQHandlr(void)\n{")
# A semihosting breakpoint left in: no debugger on the bench board.
add_mistake(semihosting_left_in Core/Src/main.cpp
  "    configure_clock(expe)@SC@" "    __asm volatile(\"bkpt 0xAB\")@SC@\n    configure_clock(expe)@SC@")
# The PLL configured but never switched on: the wait for PLLRDY never ends.
add_mistake(pll_never_enabled Core/Src/clock.cpp "    LL_RCC_PLL_Enable()@SC@\n" "\n")
# The transceiver: MAX_RT never cleared after a lost frame, so no frame is sent again.
add_mistake(max_rt_not_cleared Core/Src/RadioFunctions.cpp
  "    nRF24_ClearIRQFlags()@SC@\n    if (status & nRF24_FLAG_MAX_RT)" "    if (status & nRF24_FLAG_MAX_RT)")
# Pipe 0 left on its reset address: the station's ACKs go to the transmit address.
add_mistake(pipe0_not_tx_address Core/Src/RadioFunctions.cpp "        nRF24_SetAddr(nRF24_PIPE0, address)@SC@" "        (void)0@SC@")
# The data rate OR-ed into RF_SETUP without clearing the old rate: both rate bits set.
add_mistake(data_rate_not_cleared Core/Src/nrf24.cpp
  "    reg &= static_cast<uint8_t>(~nRF24_MASK_DATARATE)@SC@\n" "\n")
# A byte exchange that does not wait for the frame to end: CSN rises while it shifts.
add_mistake(spi_no_rxne_wait Core/Inc/RadioFunctions.h
  "    while (!LL_SPI_IsActiveFlag_RXNE(NRF_SPI)) {\n    }\n    return" "    return")
# The wires: SCK, MISO and MOSI as open-drain outputs with no pull-up.
add_mistake(spi_open_drain Core/Src/spi.cpp "LL_GPIO_OUTPUT_PUSHPULL" "LL_GPIO_OUTPUT_OPENDRAIN")
# The LED's pin left an input while the firmware drives it.
add_mistake(led_pin_input Core/Src/gpio.cpp
  "    GPIO_InitStruct.Pin = User_LED_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT"
  "    GPIO_InitStruct.Pin = User_LED_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_INPUT")
# The console: frame lines without their line end; and 8E1 where the terminal takes 8N1.
add_mistake(console_no_line_end Core/Src/RadioFunctions.cpp "    UART_SendStr(\"\\r\\n\")@SC@" "    (void)0@SC@")
add_mistake(console_parity_even Core/Src/usart.cpp
  "LL_USART_DATAWIDTH_8B" "LL_USART_DATAWIDTH_9B" "LL_USART_PARITY_NONE" "LL_USART_PARITY_EVEN")
# The transceiver left powered down: the per-frame power-up of the low-power experiments
# forgotten, so CE is pulsed with the payload loaded and PWR_UP=0.
add_mistake(frame_power_up_forgotten Core/Src/main.cpp
  "    if (expe > EXPE_LOW_POWER_FROM) {\n        nRF24_SetPowerMode(nRF24_PWR_UP)@SC@\n    }\n    for" "    for")
# The MSI range written without selecting it (MSIRGSEL left 0): the 24 MHz experiments
# run on CSR's 4 MHz standby range.
add_mistake(msi_range_without_select Core/Src/clock.cpp "    LL_RCC_MSI_EnableRangeSelection()@SC@\n" "\n")
# The clock monitor's pin an open-drain output with no pull-up: its high half floats.
add_mistake(monitor_open_drain Core/Src/gpio.cpp
  "    GPIO_InitStruct.Pin = Clock_Monitor_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT@SC@\n    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW@SC@\n    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL@SC@"
  "    GPIO_InitStruct.Pin = Clock_Monitor_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT@SC@\n    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW@SC@\n    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_OPENDRAIN@SC@")
# BASEPRI raised before the main loop and never lowered: the tick (priority 7) and the
# transceiver's IRQ are masked from then on.
add_mistake(basepri_left_raised Core/Src/main.cpp
  "    for (@SC@@SC@) {\n        run_loop_pass()@SC@" "    __asm volatile(\"msr basepri, %0\" : : \"r\"(0x10u))@SC@\n    for (@SC@@SC@) {\n        run_loop_pass()@SC@")
# SPI1's clock never enabled: the byte exchange polls a status register that reads 0.
add_mistake(spi_no_clock Core/Src/spi.cpp "    LL_APB2_GRP1_EnableClock(LL_APB2_GRP1_PERIPH_SPI1)@SC@\n" "\n")
# SLEEPONEXIT set before the main loop, meant as a low-power idle: the loop never runs
# again, so a press latched by the tick starts nothing.
add_mistake(sleep_on_exit_before_loop Core/Src/main.cpp
  "    for (@SC@@SC@) {\n        run_loop_pass()@SC@" "    SCB->SCR |= SCB_SCR_SLEEPONEXIT_Msk@SC@\n    for (@SC@@SC@) {\n        run_loop_pass()@SC@")

# The held-out set: plausible mistakes of other kinds than the gallery's, which the bench
# was not built against, to measure how many of those that matter it tells with their
# cause (tests/scenario/mistakes_heldout_test.cpp). Built as mistake_heldout_<name>.
add_mistake(heldout_wakeup_flag_not_cleared Core/Src/rtc.cpp "    LL_RTC_ClearFlag_WUT(RTC)@SC@" "    (void)0@SC@")
add_mistake(heldout_wakeup_line_masked Core/Src/rtc.cpp "    LL_EXTI_EnableIT_0_31(LL_EXTI_LINE_20)@SC@" "    (void)0@SC@")
add_mistake(heldout_wakeup_timer_not_started Core/Src/rtc.cpp "    LL_RTC_WAKEUP_Enable(RTC)@SC@" "    (void)0@SC@")
add_mistake(heldout_no_deep_sleep Core/Src/main.cpp
  "    LL_PWR_SetPowerMode(stop_mode)@SC@\n    LL_LPM_EnableDeepSleep()@SC@" "    LL_PWR_SetPowerMode(stop_mode)@SC@")
add_mistake(heldout_stop1_for_stop2 Core/Src/main.cpp
  "case 7: stop_until_wakeup(LL_PWR_MODE_STOP2)" "case 7: stop_until_wakeup(LL_PWR_MODE_STOP1)")
add_mistake(heldout_radio_line_not_cleared Core/Src/stm32l4xx_it.cpp
  "        LL_EXTI_ClearFlag_0_31(LL_EXTI_LINE_0)@SC@" "        (void)0@SC@")
add_mistake(heldout_tick_handler_misnamed Core/Src/main.cpp
  "void SysTick_Handler(void)\n{" "extern \"C\" void SysTick_Handlr(void)@SC@\nvoid SysTick_Handlr(void)\n{")
add_mistake(heldout_pll_from_hse Core/Src/clock.cpp "LL_RCC_PLLSOURCE_MSI" "LL_RCC_PLLSOURCE_HSE")
add_mistake(heldout_wait_for_wrong_flag Core/Src/clock.cpp
  "    LL_RCC_MSI_Enable()@SC@\n    while (LL_RCC_MSI_IsReady() != 1) {" "    LL_RCC_MSI_Enable()@SC@\n    while (LL_RCC_PLL_IsReady() != 1) {")
add_mistake(heldout_usart_receive_only Core/Src/usart.cpp "LL_USART_DIRECTION_TX_RX" "LL_USART_DIRECTION_RX")
add_mistake(heldout_spi_never_enabled Core/Inc/RadioFunctions.h "    LL_SPI_Enable(NRF_SPI)@SC@" "    (void)0@SC@")
add_mistake(heldout_ce_never_raised Core/Src/RadioFunctions.cpp
  "    nRF24_CE_H()@SC@\n    for (@SC@@SC@) {" "    (void)0@SC@\n    for (@SC@@SC@) {")
add_mistake(heldout_led_alternate Core/Src/gpio.cpp
  "    GPIO_InitStruct.Pin = User_LED_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT"
  "    GPIO_InitStruct.Pin = User_LED_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_ALTERNATE")
add_mistake(heldout_address_width_4 Core/Src/main.cpp "Config_PTX_adress(5," "Config_PTX_adress(4,")

# A second held-out set, made apart from the first and from the notes: slips of other
# kinds (clock bits, the tick's clock, GPIO and SYSCFG set-up, the console's format, the
# transceiver's CRC, delay and power, an interrupt mask, the sleep's exit, the backup
# domain's access), some of which a real board does not show at all
# (tests/scenario/mistakes_heldout2_test.cpp). Built as mistake_heldout2_<name>.
add_mistake(heldout2_sysclk_switch_to_msi Core/Src/clock.cpp
  "LL_RCC_SetSysClkSource(LL_RCC_SYS_CLKSOURCE_PLL)" "LL_RCC_SetSysClkSource(LL_RCC_SYS_CLKSOURCE_MSI)")
add_mistake(heldout2_pll_r_div4 Core/Src/clock.cpp "LL_RCC_PLLR_DIV_2" "LL_RCC_PLLR_DIV_4")
add_mistake(heldout2_msi_range_not_selected Core/Src/clock.cpp "    LL_RCC_MSI_EnableRangeSelection()@SC@\n" "\n")
add_mistake(heldout2_tick_on_external_clock Core/Src/clock.cpp
  "    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk@SC@" "    SysTick->CTRL = 0@SC@")
add_mistake(heldout2_tick_reload_off_by_one Core/Src/clock.cpp
  "    SysTick->LOAD = periode_en_ticks - 1u@SC@" "    SysTick->LOAD = periode_en_ticks@SC@")
add_mistake(heldout2_tick_started_after_transceiver Core/Src/main.cpp
  "    mySystick(SystemCoreClock / 100u)@SC@\n" "\n"
  "    set_up_transceiver()@SC@\n#endif\n" "    set_up_transceiver()@SC@\n#endif\n    mySystick(SystemCoreClock / 100u)@SC@\n")
add_mistake(heldout2_interrupts_left_masked Core/Src/main.cpp
  "    // 10 ms tick at whichever clock" "    __asm volatile(\"cpsid i\")@SC@\n    // 10 ms tick at whichever clock")
add_mistake(heldout2_sleep_on_exit Core/Src/main.cpp
  "    LL_LPM_EnableSleep()@SC@\n    __WFI()@SC@" "    SCB->SCR |= SCB_SCR_SLEEPONEXIT_Msk@SC@\n    __WFI()@SC@")
add_mistake(heldout2_backup_access_on_cold_start_only Core/Src/rtc.cpp
  "    LL_PWR_EnableBkUpAccess()@SC@\n\n    // A running LSE means the backup domain survived: keep it, registers included.\n    if (LL_RCC_LSE_IsReady() != 0) {\n        return@SC@\n    }\n"
  "\n    // A running LSE means the backup domain survived: keep it, registers included.\n    if (LL_RCC_LSE_IsReady() != 0) {\n        return@SC@\n    }\n    LL_PWR_EnableBkUpAccess()@SC@\n")
add_mistake(heldout2_csn_not_an_output Core/Src/gpio.cpp
  "    GPIO_InitStruct.Pin = nRF_CSN_Pin | nRF_CE_Pin@SC@" "    GPIO_InitStruct.Pin = nRF_CE_Pin@SC@")
add_mistake(heldout2_led_open_drain Core/Src/gpio.cpp
  "    GPIO_InitStruct.Pin = User_LED_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT@SC@\n    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW@SC@\n    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL@SC@"
  "    GPIO_InitStruct.Pin = User_LED_Pin@SC@\n    GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT@SC@\n    GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW@SC@\n    GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_OPENDRAIN@SC@")
add_mistake(heldout2_exti0_on_port_a Core/Src/gpio.cpp "LL_SYSCFG_EXTI_PORTB" "LL_SYSCFG_EXTI_PORTA")
add_mistake(heldout2_no_usart2_clock Core/Src/usart.cpp "    LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_USART2)@SC@\n" "\n")
add_mistake(heldout2_usart_9600 Core/Src/usart.cpp "BaudRate = 115200" "BaudRate = 9600")
add_mistake(heldout2_usart_two_stop_bits Core/Src/usart.cpp "LL_USART_STOPBITS_1" "LL_USART_STOPBITS_2")
add_mistake(heldout2_spi_slave Core/Src/spi.cpp "LL_SPI_MODE_MASTER" "LL_SPI_MODE_SLAVE")
add_mistake(heldout2_crc_two_bytes Core/Src/main.cpp "Config_CRC(CRC_Field_On, CRC_Field_1byte)" "Config_CRC(CRC_Field_On, CRC_Field_2byte)")
add_mistake(heldout2_crc_off Core/Src/main.cpp "Config_CRC(CRC_Field_On, CRC_Field_1byte)" "Config_CRC(CRC_Field_Off, CRC_Field_1byte)")
add_mistake(heldout2_ard_250us Core/Src/main.cpp "Config_ESB_Protocol(nRF24_ARD_500us, 10)" "Config_ESB_Protocol(nRF24_ARD_250us, 10)")
add_mistake(heldout2_never_powered_up Core/Src/main.cpp
  "        nRF24_SetPowerMode(nRF24_PWR_UP)@SC@\n        Delay_ms(1)@SC@" "        Delay_ms(1)@SC@")
# The lab's intent: a legal setting that is not the one the experiment means.
# Shutdown chosen and its wake-up armed, but SLEEPDEEP left 0: the WFI only sleeps.
add_mistake(shutdown_no_deep_sleep Core/Src/main.cpp
  "    LL_PWR_SetPowerMode(LL_PWR_MODE_SHUTDOWN)@SC@\n    LL_LPM_EnableDeepSleep()@SC@"
  "    LL_PWR_SetPowerMode(LL_PWR_MODE_SHUTDOWN)@SC@")
# Experiment 6 (Stop 1) entering Stop 2.
add_mistake(exp6_stop2 Core/Src/main.cpp
  "case 6: stop_until_wakeup(LL_PWR_MODE_STOP1)" "case 6: stop_until_wakeup(LL_PWR_MODE_STOP2)")
# Experiments 2 to 4 sleeping while they wait for the press, where they should run.
add_mistake(waiting_sleeps_from_exp2 Core/Src/main.cpp
  "    } else if (experiment > EXPE_LOW_POWER_FROM) {" "    } else if (experiment > 1) {")
# Experiment 3 on the clock of experiment 2: voltage range 1 instead of 2.
add_mistake(exp3_range1 Core/Src/main.cpp
  "    case 2: SystemClock_Config_24M(1)@SC@ break@SC@\n    case 3:\n"
  "    case 2:\n    case 3: SystemClock_Config_24M(1)@SC@ break@SC@\n")

# A third held-out set, made apart from the other two and from the notes: slips in the
# order of set-up steps, a bit or a wait left out, a wrong register, constant or access
# width, a stale clock variable, a test turned round, some of which a real board does not
# show at all (tests/scenario/mistakes_heldout3_test.cpp). Built as mistake_heldout3_<name>.
# Low power and clocks.
add_mistake(heldout3_sleepdeep_left_set Core/Src/main.cpp
  "static void sleep_until_interrupt(void)\n{\n    LL_LPM_EnableSleep()@SC@\n" "static void sleep_until_interrupt(void)\n{\n")
add_mistake(heldout3_core_clock_not_updated Core/Src/main.cpp "    SystemCoreClockUpdate()@SC@\n" "\n")
add_mistake(heldout3_pll_lock_wait_removed Core/Src/clock.cpp
  "    LL_RCC_PLL_EnableDomain_SYS()@SC@\n    while (LL_RCC_PLL_IsReady() != 1) {\n    }\n" "    LL_RCC_PLL_EnableDomain_SYS()@SC@\n")
add_mistake(heldout3_tick_interrupt_not_enabled Core/Src/clock.cpp
  "SET_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk)" "SET_BIT(SysTick->CTRL, SysTick_CTRL_ENABLE_Msk)")
# The backup domain and the RTC.
add_mistake(heldout3_pwr_clock_after_backup_access Core/Src/rtc.cpp
  "    LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_PWR)@SC@\n    LL_PWR_EnableBkUpAccess()@SC@"
  "    LL_PWR_EnableBkUpAccess()@SC@\n    LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_PWR)@SC@")
add_mistake(heldout3_rtc_locked_before_timer_start Core/Src/rtc.cpp
  "    LL_RTC_WAKEUP_Enable(RTC)@SC@\n    LL_RTC_EnableWriteProtection(RTC)@SC@"
  "    LL_RTC_EnableWriteProtection(RTC)@SC@\n    LL_RTC_WAKEUP_Enable(RTC)@SC@")
add_mistake(heldout3_wakeup_reload_off_by_one Core/Src/main.cpp "WAKEUP_RELOAD = 7@SC@" "WAKEUP_RELOAD = 8@SC@")
add_mistake(heldout3_lse_wait_removed Core/Src/rtc.cpp
  "    LL_RCC_LSE_Enable()@SC@\n    while (LL_RCC_LSE_IsReady() == 0) {\n    }\n    LL_RCC_SetRTCClockSource"
  "    LL_RCC_LSE_Enable()@SC@\n    LL_RCC_SetRTCClockSource")
add_mistake(heldout3_rtc_clock_lsi Core/Src/rtc.cpp "LL_RCC_RTC_CLKSOURCE_LSE" "LL_RCC_RTC_CLKSOURCE_LSI")
add_mistake(heldout3_lse_test_inverted Core/Src/clock.cpp
  "    if (LL_RCC_LSE_IsReady() == 0) {\n        // The LSE can only" "    if (LL_RCC_LSE_IsReady() != 0) {\n        // The LSE can only")
# Interrupts and pins.
add_mistake(heldout3_radio_irq_wrong_nvic_line Core/Inc/gpio.h
  "nRF_IRQ_EXTI_IRQn = EXTI0_IRQn" "nRF_IRQ_EXTI_IRQn = EXTI1_IRQn")
add_mistake(heldout3_select_before_gpio_clock Core/Src/main.cpp
  "    GPIO_init()@SC@\n" "    select_experiment()@SC@\n    GPIO_init()@SC@\n"
  "#ifndef EXPE_TEMPLATE\n    select_experiment()@SC@\n#endif\n" "\n")
# The console.
add_mistake(heldout3_usart_oversampling_8 Core/Src/usart.cpp "LL_USART_OVERSAMPLING_16" "LL_USART_OVERSAMPLING_8")
add_mistake(heldout3_usart_waits_for_tc Core/Src/usart.cpp
  "    while (!LL_USART_IsActiveFlag_TXE(USART2)) {\n    }\n    LL_USART_TransmitData8"
  "    while (!LL_USART_IsActiveFlag_TC(USART2)) {\n    }\n    LL_USART_TransmitData8")
# The SPI link and the transceiver driver.
add_mistake(heldout3_spi_dr_word_write Core/Inc/RadioFunctions.h
  "    LL_SPI_TransmitData8(NRF_SPI, data)@SC@" "    NRF_SPI->DR = data@SC@")
add_mistake(heldout3_status_flags_written_zero Core/Src/nrf24.cpp
  "nRF24_WriteReg(nRF24_REG_STATUS, reg | nRF24_MASK_STATUS_IRQ)"
  "nRF24_WriteReg(nRF24_REG_STATUS, reg & static_cast<uint8_t>(~nRF24_MASK_STATUS_IRQ))")
add_mistake(heldout3_status_from_fifo_register Core/Src/nrf24.cpp
  "return nRF24_ReadReg(nRF24_REG_STATUS)@SC@ }" "return nRF24_ReadReg(nRF24_REG_FIFO_STATUS)@SC@ }")
add_mistake(heldout3_power_up_delay_removed Core/Src/main.cpp
  "        nRF24_SetPowerMode(nRF24_PWR_UP)@SC@\n        Delay_ms(1)@SC@" "        nRF24_SetPowerMode(nRF24_PWR_UP)@SC@")
add_mistake(heldout3_payload_22_bytes Core/Src/main.cpp
  "    Transmit_Message(Message, taille_message)@SC@" "    Transmit_Message(Message, 22)@SC@")
add_mistake(heldout3_data_pipe_2 Core/Src/main.cpp "uint8_t adr_data_pipe_used = 1@SC@" "uint8_t adr_data_pipe_used = 2@SC@")
