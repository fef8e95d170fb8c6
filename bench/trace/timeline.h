// The readable timeline of a run: resets and their cause, the button pressed and
// released, clock configurations, LED flashes and clock-monitor bursts (grouped as a
// person reads an oscilloscope, each ending at a reset or power cut), low-power
// mode entries and exits, backup-register writes, console lines (a line cut off by a
// reset shown as such), SPI bursts, radio frames
// and anything the bench had to report.
//
// It is written as the run goes: each line once what it sums up is over, in time order
// (a line waits only for the groups still open that began before it). A group still open
// after a minute of board time (the LED flashing through a long wait, Sleep between
// ticks, the chip in Stop for an hour) is written as it stands and goes on in a new line,
// so that no line waits longer than that and memory stays flat whatever the run's length.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "trace/event_log.h"

namespace bench {

class TimelinePrinter {
 public:
  explicit TimelinePrinter(std::ostream& out) : out_(out) {}
  // Events in time order, as the log hands them over.
  void event(const Event& e);
  // Closes what is still open at `end` and writes every line left.
  void finish(Picos end);

 private:
  // Lines of one time: single events first, then the groups in this order.
  enum Order { kSingle, kLed, kMonitor, kMode, kSpi, kRadio };
  void add(Picos t, Order order, std::string text);
  void release(Picos before);
  Picos open_since() const;  // earliest start of a group still open
  void close_gaps(Picos t);
  void split_long_groups();

  void pin(Picos t, const PinEvent& p);
  void led_pulse(Picos start, Picos length);
  void close_flashes(bool going_on = false);
  void monitor_edge(Picos t, bool level);
  void close_burst(bool running);
  void chip_stopped();
  void button(Picos t, bool level);
  void mode_change(Picos t, std::optional<ChipMode> next);
  void close_sleep(bool going_on = false);
  void spi(const Event& e);
  void close_spi();
  void radio(const Event& e);
  void close_radio();

  std::ostream& out_;
  std::map<std::tuple<Picos, int, std::uint64_t>, std::string> lines_;
  std::uint64_t seq_ = 0;
  Picos latest_ = 0;

  std::optional<Picos> pressed_at_;  // the button is down since

  // LED flashes: a run of pulses of one length at one period.
  std::optional<Picos> led_rise_;
  std::optional<Picos> led_lit_since_;  // a long lighting whose start is already written
  struct Flashes {
    Picos first, length, period, last;
    int count;
  };
  std::optional<Flashes> flashes_;

  // Clock monitor: edges no more than 30 ms apart.
  struct Burst {
    Picos first, last, first_rise, last_rise;
    int edges, rises;
  };
  std::optional<Burst> burst_;

  // Low-power state: the one in force, and Sleep intervals close together.
  struct State {
    ChipMode mode;
    Picos start;
    bool told = false;  // its entry is already written (a long stay)
  };
  std::optional<State> low_;
  struct Sleeps {
    Picos first, last_end;
    int count;
  };
  std::optional<Sleeps> sleeps_;

  // SPI windows close together, and the attempts of one radio payload.
  struct SpiBurst {
    Picos first, last_t, last_end;
    std::uint64_t count;
  };
  std::optional<SpiBurst> spi_;
  struct Frame {
    Picos first;
    std::string payload;
    int attempts, last_attempt;
    bool acked;
    Picos last;
  };
  std::optional<Frame> frame_;
};

// The whole timeline of a kept log.
void print_timeline(const EventLog& log, Picos end, std::ostream& out);

}  // namespace bench
