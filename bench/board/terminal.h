// The serial terminal at the far end of the board's TX line, as a PC with a USB-serial
// adapter sees it: a UART receiver at its own nominal baud rate with 16x oversampling.
// It knows nothing of the transmitter's divider, so a transmitter at the wrong rate
// gives the same garbage and framing errors a real terminal shows.
//
// Receiver: its sampling clock ticks 16 times per nominal bit from time 0. In idle a
// falling edge starts a character at the next tick; each bit is the majority of the
// samples 7, 8 and 9 of its 16. A start bit read high is noise and is dropped. The
// (first) stop bit read low is a framing error; after one the receiver waits for the
// line to go high again before it looks for a start bit.
//
// Text: lines end on "\n"; a "\r" just before it is dropped. Printable ASCII and tab
// are kept; any other byte, and every character received with a framing or parity
// error, shows as U+FFFD, so line text is always valid UTF-8. When the transmitter goes
// away mid-line (its chip is reset or loses its supply), cut_line() ends the text
// received so far as a line of its own, marked cut, so that it is not joined to what the
// restarted firmware prints first. Text that gets no line end is shown as a line of its
// own, marked unended, after kSilence without a character and at the end of the run
// (show_unended()): a prompt or a line whose "\n" was forgotten is seen, not lost.
//
// Errors: every character received with a framing or parity error is told through
// on_receive_error (the same text each time, so that the board's log folds them into one
// note with their count).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/scheduler.h"

namespace bench {

class Terminal {
 public:
  enum class Parity { kNone, kEven, kOdd };
  struct Format {
    unsigned data_bits = 8;  // 5 to 8
    Parity parity = Parity::kNone;
  };
  struct Line {
    std::string text;
    Picos t;           // end of the "\n" character (its stop bit's middle), or the cut
    bool cut = false;  // ended by cut_line(), not by "\n"
    bool unended = false;  // shown at a silence or at the end of the run, no "\n" came
  };
  static constexpr Picos kSilence = 5 * kSec;
  // U+FFFD in UTF-8.
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";

  Terminal(Scheduler& scheduler, std::uint32_t baud, Format format);
  explicit Terminal(Scheduler& scheduler, std::uint32_t baud = 115200) : Terminal(scheduler, baud, Format{}) {}
  ~Terminal() {
    scheduler_.cancel(event_);
    scheduler_.cancel(silence_event_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The receive line: call on every level change (wire it to the USART's TX output).
  void line_level(Picos t, bool level);
  // The transmitter stopped mid-line: text received since the last line end becomes a
  // cut line (nothing happens at a line boundary).
  void cut_line();
  // Text received since the last line end, if any, becomes an unended line.
  void show_unended();

  // The last kKeptBytes characters, as sampled, and the last kKeptLines lines: what
  // came before is only with the listeners, so a run of any length costs bounded memory.
  static constexpr std::size_t kKeptBytes = 1 << 20, kKeptLines = 1 << 14;
  // A line this long is ended there, as if a "\n" had come.
  static constexpr std::size_t kLongestLine = 1 << 16;
  const std::deque<std::uint8_t>& bytes() const { return bytes_; }
  unsigned framing_errors() const { return framing_errors_; }
  unsigned parity_errors() const { return parity_errors_; }
  const std::deque<Line>& lines() const { return lines_; }
  // Text received since the last line end.
  const std::string& partial_line() const { return text_; }

  // Asked before each sampling with its time: a source that sends its changes late
  // hands over those due by then.
  std::function<void(Picos t)> before_sampling;
  // The receiver waits for a start bit again, in the middle of a frame it did not follow
  // to its end or just after one: the next falling edge starts a character at its time.
  std::function<void()> on_idle;

  std::function<void(const Line& line)> on_line;
  std::function<void(std::uint8_t byte)> on_byte;
  std::function<void(const char* id, const std::string& what)> on_receive_error;

 private:
  struct Edge {
    Picos t;
    bool level;
  };

  Picos tick_time(std::uint64_t tick) const;
  std::uint64_t first_tick_at_or_after(Picos t) const;
  bool level_at(Picos t) const;
  bool sample_bit(unsigned bit) const;  // bit 0 is the start bit

  void begin_character(Picos edge);
  void check_start_bit();
  void finish_character();
  void deliver(std::uint8_t byte, bool error);
  void end_line(bool cut, bool unended = false);

  Scheduler& scheduler_;
  const std::uint32_t baud_;
  const Format format_;

  bool level_ = true;
  bool receiving_ = false;
  std::uint64_t start_tick_ = 0;
  Picos sample_at_ = 0;  // time of the pending sampling event
  std::vector<Edge> edges_;  // changes of the line since the current start edge
  Scheduler::EventId event_ = 0;
  Scheduler::EventId silence_event_ = 0;

  std::deque<std::uint8_t> bytes_;
  unsigned framing_errors_ = 0, parity_errors_ = 0;
  std::deque<Line> lines_;
  std::string text_;
  bool pending_cr_ = false;  // a "\r" not yet shown: it ends a line if "\n" follows
};

}  // namespace bench
