// System clock configurations, MSI auto-calibration on the LSE, and the tick timer.
#ifndef CLOCK_H
#define CLOCK_H

extern "C" {

// 80 MHz from the main PLL fed by the MSI at 4 MHz (/1 x40 /2), regulator range 1,
// 4 flash wait states, all buses at 80 MHz.
void SystemClock_Config_80M(void);

// 24 MHz straight from the MSI (range 9), all buses at 24 MHz. voltrange 2 selects
// regulator range 2 (3 wait states); any other value range 1 (1 wait state).
// Needs the PWR interface clock on.
void SystemClock_Config_24M(int voltrange);

// Makes sure the LSE runs (resetting the backup domain if it has to start it), then
// lets the hardware trim the MSI continuously against it.
void MSICalibration_start(void);

// Tick interrupt every periode_en_ticks core-clock cycles (2 to 16,777,216), at
// priority 7.
void mySystick(unsigned int periode_en_ticks);

}

#endif
