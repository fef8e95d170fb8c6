// Experiment control: the application's shared variables, start-up and experiment
// selection, the low-power main loop and the 10 ms tick handler.
//
// Build options (compile definitions): EXPE_RADIO_LINK (radio frame and serial log),
// EXPE_FRAME_COUNTER (frame counter in backup register 1), EXPE_RADIO_OFF_IN_SHUTDOWN
// (transceiver powered down before Shutdown), EXPE_TEMPLATE (exercise version).
#ifndef MAIN_H
#define MAIN_H

#include <stdint.h>

// Length of the radio frame in bytes.
inline constexpr uint8_t taille_message = 32;

extern "C" {

// 10 ms ticks since the tick started, modulo 2^32. Written by the tick handler only.
extern volatile unsigned int ticks;
// Latch of a button press: set to 1 by the tick handler, cleared by the main loop.
extern volatile int blue_mode;
// Button state seen at the previous tick (1 pressed).
extern volatile int old_blue;
// Experiment number, 1 to 8 in normal use; final before the tick starts.
extern volatile uint8_t expe;

#ifdef EXPE_FRAME_COUNTER
// Number that the next radio frame carries; kept in backup register 1.
extern uint8_t cptr_trame;
#endif

#ifdef EXPE_RADIO_LINK
// The 19 header characters of every frame, without a terminating zero.
extern const char entete_message[19];
// The radio frame.
extern uint8_t Message[taille_message];
// RF channel of the transceiver.
extern uint8_t channel_nb;
// Data pipe whose address the transmitter uses.
extern uint8_t adr_data_pipe_used;
#endif

// Tick interrupt, every 10 ms.
void SysTick_Handler(void);

// Does nothing; nothing calls it.
void Error_Handler(void);

}

int main(void);

#endif
