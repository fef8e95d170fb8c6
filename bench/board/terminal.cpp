/*
 * Turns level changes on a serial line into bytes, and bytes into lines of text. While a character
 * is coming in, line_level() only records edges; two scheduled events, one for the start bit and
 * one for the stop bit, look back through that record to vote on the bits. deliver() then builds
 * the text, and every line leaves through end_line(). The edges must arrive in time order.
 */
#include "board/terminal.h"

namespace bench {

namespace {
constexpr unsigned kOversampling = 16;
constexpr unsigned kSamples[3] = {7, 8, 9};  // of the 16 ticks of a bit
}  // namespace

Terminal::Terminal(Scheduler& scheduler, std::uint32_t baud, Format format)
    : scheduler_(scheduler), baud_(baud), format_(format) {}

Picos Terminal::tick_time(std::uint64_t tick) const {
  // Widened to 128 bits because the product can outgrow 64. This rounds down while
  // first_tick_at_or_after() rounds up, so a start tick is never earlier than its edge.
  return static_cast<Picos>(static_cast<unsigned __int128>(tick) * kSec / (std::uint64_t{kOversampling} * baud_));
}

std::uint64_t Terminal::first_tick_at_or_after(Picos t) const {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(t) * kOversampling * baud_;
  return static_cast<std::uint64_t>((scaled + kSec - 1) / kSec);
}

bool Terminal::level_at(Picos t) const {
  // Searched from the newest edge back; an edge exactly at t already counts.
  for (auto e = edges_.rbegin(); e != edges_.rend(); ++e)
    if (e->t <= t) return e->level;
  return true;  // before the start edge the line was high
}

bool Terminal::sample_bit(unsigned bit) const {
  unsigned high = 0;
  // Bit 1, the first data bit, is read at ticks 23, 24 and 25 after the start tick.
  for (unsigned s : kSamples)
    if (level_at(tick_time(start_tick_ + bit * kOversampling + s))) ++high;
  return high >= 2;
}

void Terminal::line_level(Picos t, bool level) {
  if (level == level_) return;
  level_ = level;
  if (receiving_)
    edges_.push_back({t, level});
  else if (!level)
    begin_character(t);
}

void Terminal::begin_character(Picos edge) {
  receiving_ = true;
  start_tick_ = first_tick_at_or_after(edge);
  // The list starts with the start edge itself, so back() is valid whenever a character ends.
  edges_.assign(1, {edge, false});
  sample_at_ = tick_time(start_tick_ + kSamples[2]);
  event_ = scheduler_.at(sample_at_, [this] { check_start_bit(); });
}

void Terminal::check_start_bit() {
  if (before_sampling) before_sampling(sample_at_);
  if (!sample_bit(0)) {
    const unsigned frame_bits = 1 + format_.data_bits + (format_.parity != Parity::kNone ? 1 : 0);
    // For 8 data bits without parity, frame_bits is 9 and the event comes at tick 9 * 16 + 9 =
    // 153, the stop bit's last sample.
    sample_at_ = tick_time(start_tick_ + frame_bits * kOversampling + kSamples[2]);
    event_ = scheduler_.at(sample_at_, [this] { finish_character(); });
    return;
  }
  // A glitch, not a start bit. If the line has fallen again since, that edge starts one.
  receiving_ = false;
  const Edge last = edges_.back();
  edges_.clear();
  if (!level_)
    begin_character(last.t);
  else if (on_idle)
    on_idle();
}

void Terminal::finish_character() {
  // Late changes must be in edges_ before any bit is voted on.
  if (before_sampling) before_sampling(sample_at_);
  std::uint32_t data = 0;
  unsigned ones = 0;
  for (unsigned i = 0; i < format_.data_bits; ++i)
    if (sample_bit(1 + i)) {
      data |= 1u << i;
      ++ones;
    }
  unsigned bit = 1 + format_.data_bits;
  bool parity_error = false;
  if (format_.parity != Parity::kNone) {
    if (sample_bit(bit++)) ++ones;
    // The count includes the parity bit: three ones are an error under even parity and correct
    // under odd.
    parity_error = (ones % 2 == 1) != (format_.parity == Parity::kOdd);
  }
  const bool framing_error = !sample_bit(bit);
  if (framing_error) ++framing_errors_;
  if (parity_error) ++parity_errors_;
  if (on_receive_error && framing_error)
    on_receive_error("terminal.framing-error",
                     "terminal: framing error (a stop bit read low): the sender's rate or frame format is not the "
                     "terminal's " + std::to_string(baud_) + " baud, " + std::to_string(format_.data_bits) +
                         " data bits");
  if (on_receive_error && parity_error)
    on_receive_error("terminal.parity-error",
                     "terminal: parity error: the sender's parity or word length is not the terminal's");

  receiving_ = false;
  const Edge last = edges_.back();
  edges_.clear();
  // After a good stop bit a line that is already low again carries the next start bit
  // (its edge fell on the last sample); after a framing error the receiver waits for
  // the line to go high first.
  if (!framing_error && !level_)
    begin_character(last.t);
  else if (on_idle)
    on_idle();
  deliver(static_cast<std::uint8_t>(data), framing_error || parity_error);
}

void Terminal::deliver(std::uint8_t byte, bool error) {
  bytes_.push_back(byte);
  if (bytes_.size() > kKeptBytes) bytes_.pop_front();
  if (on_byte) on_byte(byte);

  const bool line_end = !error && byte == '\n';
  // For "a\rb" the mark is added only when "b" arrives, giving "a", U+FFFD, "b".
  if (pending_cr_ && !line_end) text_ += kReplacement;  // a carriage return inside a line
  pending_cr_ = false;
  if (line_end) {
    end_line(false);
  } else if (!error && byte == '\r') {
    pending_cr_ = true;
  } else if (!error && (byte == '\t' || (byte >= 0x20 && byte < 0x7F))) {
    text_ += static_cast<char>(byte);
  } else {
    text_ += kReplacement;
  }
  if (text_.size() >= kLongestLine) end_line(false);
  // Each byte restarts the silence timer, which runs only while there is something to show.
  scheduler_.cancel_and_clear(silence_event_);
  if (!text_.empty() || pending_cr_)
    silence_event_ = scheduler_.after(kSilence, [this] {
      // This event has fired, so its id is cleared before end_line() would cancel it.
      silence_event_ = 0;
      show_unended();
    });
}

void Terminal::show_unended() {
  pending_cr_ = false;
  if (!text_.empty()) end_line(false, true);
}

void Terminal::cut_line() {
  pending_cr_ = false;
  if (!text_.empty()) end_line(true);
}

void Terminal::end_line(bool cut, bool unended) {
  scheduler_.cancel_and_clear(silence_event_);
  lines_.push_back({text_, scheduler_.now(), cut, unended});
  if (lines_.size() > kKeptLines) lines_.pop_front();
  text_.clear();
  // text_ is already empty here, so a listener that asks for the partial line does not see this
  // one twice.
  if (on_line) on_line(lines_.back());
}

}  // namespace bench
