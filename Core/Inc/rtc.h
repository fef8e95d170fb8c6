// Backup domain: LSE and RTC set-up at start, the RTC wake-up timer for Stop and
// Shutdown, and its interrupt handler.
#ifndef RTC_H
#define RTC_H

extern "C" {

// Opens the power controller and backup-domain write access. On a cold start (LSE
// stopped) also resets the backup domain, starts the LSE and sets the RTC to count
// seconds; on a warm start leaves the backup domain as it is.
void RTC_init(void);

// Arms the wake-up timer to fire every delay + 1 seconds (delay 0..65535) and routes
// it through EXTI line 20 to RTC_WKUP_IRQHandler (priority 1), to end a Stop mode.
void RTC_wakeup_init_from_stop(int delay);

// Arms the wake-up timer likewise and routes it to the internal wake-up line, so that
// it ends Shutdown (or Standby) with a reset.
void RTC_wakeup_init_from_standby_or_shutdown(int delay);

// Acknowledges EXTI line 20 after a wake-up from Stop.
void RTC_WKUP_IRQHandler(void);

}

#endif
