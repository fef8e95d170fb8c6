// The readable timeline of a run: resets and their cause, clock configurations, LED
// flashes and clock-monitor bursts (grouped as a person reads an oscilloscope), low-power
// mode entries and exits, backup-register writes, console lines, SPI bursts, radio frames
// and anything the bench had to report.
#pragma once
#include <ostream>

#include "trace/event_log.h"

namespace bench {

void print_timeline(const EventLog& log, Picos end, std::ostream& out);

}  // namespace bench
