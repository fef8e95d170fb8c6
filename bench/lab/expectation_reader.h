// The [[expect]] entries of a scenario file. Each names one thing to check by its key:
//
//   [[expect]]                              # a console line (regular expression in RE2's
//   console = 'Message a transmettre:.*OK'  # syntax, searched in each line); at least once unless
//   count = 4                               # count, at_least or at_most say otherwise
//   window = "0s..10s"                      # any entry: only this part of the run (TO may be
//                                           # "end"); the whole run by default
//   name = "four frames acknowledged"       # any entry: its name in the results and JUnit
//
//   [[expect]]                              # every period (rising edge to rising edge) of a
//   pin = "PC10"                            # traced pin: PC13, PB13, PC10, PB0, PA8
//   period = "20ms"                         # or pulse = "250ms" (level = "low" for low pulses)
//   tolerance = "1%"                        # or a duration ("2ms"); 1 % by default
//
//   [[expect]]
//   mode = "stop1"                          # run, sleep, stop0, stop1, stop2, shutdown, ...
//   for_at_least = "7.9s"                   # the longest stay in the window, at a stretch
//
//   [[expect]]
//   average_below = "1.1mA"                 # and/or average_above; units A, mA, uA, nA
//   part = "chip"                           # total (default), chip, transceiver or led
//   window = "0.5s..5s"
//
//   [[expect]]
//   backup = 0                              # register 0..31, or variable = "expe" (a
//   value = 6                               # firmware global by symbol): value at the end
//
//   [[expect]]
//   spi = "W_TX_PAYLOAD"                    # nRF24L01+ command name or command byte (0xA0);
//   register = 5                            # R_REGISTER and W_REGISTER only; count as console
//
//   [[expect]]
//   guest_errors = 0                        # the number of misuses of the hardware reported
#pragma once
#include <toml++/toml.h>

#include "lab/expectations.h"
#include "lab/toml_reader.h"

namespace bench {

// Reads one [[expect]] table of a scenario that lasts `duration`; throws ScenarioError
// with the file and line of what is wrong.
Expectation read_expectation(const toml::table& t, const TomlReader& r, Picos duration);

// "1.1mA", "5uA", "900nA", "0.002A" in amps; throws std::invalid_argument naming the text.
double parse_current(const std::string& text);

}  // namespace bench
