/*
 * Turns register writes into timed level changes on the TX line. A TDR write passes the character
 * to start_next_character(), which works out every edge and the frame's end in advance. Scheduler
 * events then run step(), which sends out due edges and calls end_frame(), and that starts the
 * waiting character or raises TC. A write that stops the transmitter goes through abort_frame(),
 * and a kernel clock change goes through retime(), so `shifter_`, `edges_` and `step_event_` must
 * always be changed together.
 */
#include "mcu/usart.h"

#include <cstdio>
#include <string>

namespace bench {

namespace {

// Bits outside these masks are dropped on a write and so read back as 0: for CR2 bits 0..3 and 7,
// for CR3 bit 16 and everything above bit 24.
constexpr std::uint32_t kCr1Writable = 0x1FFFFFFF;
constexpr std::uint32_t kCr2Writable = 0xFFFFFF70;
constexpr std::uint32_t kCr3Writable = 0x01FEFFFF;
// Frame settings that may only be written with UE = 0.
constexpr std::uint32_t kCr1Frame = Usart::kM0 | Usart::kM1 | Usart::kPce | Usart::kPs | Usart::kOver8;

// These bits are still stored and read back; setting one only makes report_new_unmodelled() say
// that it has no effect here.
constexpr std::uint32_t kCr1Unmodelled = Usart::kUesm | Usart::kIdleIe | Usart::kRxneIe | Usart::kTcIe |
                                         Usart::kTxeIe | Usart::kPeIe | Usart::kMme | Usart::kCmIe |
                                         Usart::kRtoIe | Usart::kEobIe;
// LBDIE, CLKEN, LINEN, SWAP, TXINV, DATAINV, MSBFIRST, ABREN.
constexpr std::uint32_t kCr2Unmodelled = (1u << 6) | (1u << 11) | (1u << 14) | (1u << 15) | (1u << 17) |
                                         (1u << 18) | (1u << 19) | (1u << 20);
// EIE, IREN, HDSEL, SCEN, DMAR, DMAT, RTSE, CTSE, CTSIE, DEM, WUFIE, TCBGTIE.
constexpr std::uint32_t kCr3Unmodelled = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7) |
                                         (1u << 8) | (1u << 9) | (1u << 10) | (1u << 14) | (1u << 22) | (1u << 24);
// RQR: auto baud rate, send break, mute mode, transmit flush (smart card).
constexpr std::uint32_t kRqrUnmodelled = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 4);

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

}  // namespace

// Each boundary is computed from the start of the frame, not by adding up bit times, so the
// rounding down does not build up along a character. With usartdiv 694 and an 80 MHz clock at
// OVER8=0, half_bit_den is 160,000,000 and at(2), one bit, is 8,675,000 ps.
Picos Usart::Timing::at(unsigned half_bits) const {
  return static_cast<Picos>(static_cast<unsigned __int128>(half_bits) * usartdiv * kSec / half_bit_den);
}

Usart::Usart(Scheduler& scheduler, Reporter& reporter, Clocks& clocks)
    : scheduler_(scheduler), reporter_(reporter), clocks_(clocks) {
  reset();
  clocks_.subscribe([this] { kernel_clock_changed(); });
}

// With the shifter idle, start_next_character() itself checks whether a character waits and
// whether the clock runs, so calling it on any clock change does no harm.
void Usart::kernel_clock_changed() {
  // A character that waits for a stopped kernel clock starts when the clock runs again.
  if (shifter_ == Shifter::kIdle) return start_next_character();
  const std::uint64_t hz = clocks_.usart2_kernel_hz();
  // A frozen frame resumes on any non-zero rate, even the one it had before the stop. A running
  // frame is touched only if the rate differs, and a rate of 0 counts as different.
  if (frozen_ ? hz != 0 : hz != frame_hz_) retime(hz);
}

// Handles three cases: a running frame gets a new rate, a running frame freezes, or a frozen frame
// resumes. While frozen, `frame_hz_` and `frozen_at_` keep the old rate and the instant of the
// stop, because the stretch on resuming needs both.
void Usart::retime(std::uint64_t hz) {
  const Picos now = scheduler_.now();
  if (!frozen_) {
    scheduler_.cancel_and_clear(step_event_);
    // Must come before `frozen_` is set, as apply_edges() does nothing for a frozen frame.
    apply_edges(now);  // edges due at this very instant go out at the old rate
    deferred_ = false;  // the rest goes change by change at the new rate
    // A frame that ends at this very instant is complete and is not stretched. end_frame() may
    // start the next character, which reads the new clock itself.
    if (next_edge_ == edges_.size() && frame_end_ <= now) return end_frame();
    frozen_at_ = now;
  }
  if (hz == 0) {
    frozen_ = true;
    return;
  }
  // What was left of the frame at `frozen_at_` takes frame_hz_ / hz as long from now.
  const auto stretch = [&](Picos t) {
    // With 1000 ps left at 80 MHz and a new clock of 40 MHz, the remainder becomes 2000 ps counted
    // from now.
    return now + static_cast<Picos>(static_cast<unsigned __int128>(t - frozen_at_) * frame_hz_ / hz);
  };
  // Edges before `next_edge_` have already gone out and keep their times.
  for (std::size_t i = next_edge_; i < edges_.size(); ++i) edges_[i].t = stretch(edges_[i].t);
  frame_end_ = stretch(frame_end_);
  frame_hz_ = hz;
  frozen_ = false;
  schedule_next_step();
}

void Usart::reset() {
  // Ends the frame while the deferral state is still intact, so that held-back changes already due
  // are sent before the line returns high.
  abort_frame();
  cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = tdr_ = 0;
  tdr_full_ = false;
  tc_ = tcbgt_ = true;
}

// Built afresh on each call from the few flags kept. TXE is simply the inverse of `tdr_full_`, and
// the two acknowledge bits follow the enables without delay. After reset() this gives 0x020000C0.
std::uint32_t Usart::status() const {
  std::uint32_t isr = 0;
  if (tc_) isr |= kTc;
  if (!tdr_full_) isr |= kTxe;
  if ((cr1_ & kUe) && (cr1_ & kTe)) isr |= kTeack;
  if ((cr1_ & kUe) && (cr1_ & kRe)) isr |= kReack;
  if (tcbgt_) isr |= kTcbgt;
  return isr;
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
  std::uint32_t value = 0;
  switch (offset & ~3u) {
    case kCr1: value = cr1_; break;
    case kCr2: value = cr2_; break;
    case kCr3: value = cr3_; break;
    case kBrr: value = brr_; break;
    case kGtpr: value = gtpr_; break;
    case kRtor: value = rtor_; break;
    case kRqr:
    case kIcr:
    case kRdr: value = 0; break;
    case kIsr: value = status(); break;
    // The last character accepted stays readable after it has moved to the shifter, since only
    // `tdr_full_` is cleared then.
    case kTdr: value = tdr_; break;
    default:
      reporter_.guest_error("usart.reserved-address", "USART2 read of reserved offset " + hex(offset));
      return 0;
  }
  return narrow_read(value, offset, size);
}

std::string Usart::unchanging(std::uint32_t offset) const {
  // An empty string makes no claim. While a step is scheduled, TXE or TC may still move without
  // any action by the firmware.
  if ((offset & ~3u) != kIsr || step_event_) return {};
  return "USART2 ISR = " + hex(status()) + ": nothing is being sent" +
         (transmitter_on() ? std::string() : " (the transmitter is off: UE=0 or TE=0)") +
         ", so TXE and TC keep their values";
}

bool Usart::stable(std::uint32_t offset, unsigned) const {
  switch (offset & ~3u) {
    case kCr1: case kCr2: case kCr3: case kBrr: case kGtpr: case kRtor: case kRqr: case kIcr: case kRdr:
    case kIsr: case kTdr: return true;
    default: return false;
  }
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  switch (offset & ~3u) {
    case kCr1:
      write_cr1(merge_write(cr1_, offset, value, size) & kCr1Writable);
      return;
    case kCr2: {
      const std::uint32_t v = merge_write(cr2_, offset, value, size) & kCr2Writable;
      // The new value is reported but still stored. A character on the line keeps the edges worked
      // out at its start, so changed stop bits apply from the next one; the same holds for BRR
      // below.
      if ((cr1_ & kUe) && ((v ^ cr2_) & kStop))
        reporter_.guest_error("usart.config-while-enabled", "USART2 CR2 STOP changed (" + hex(v) + ") while UE=1: frame settings are written with UE=0");
      report_new_unmodelled("CR2", cr2_, v, kCr2Unmodelled);
      cr2_ = v;
      return;
    }
    case kCr3: {
      const std::uint32_t v = merge_write(cr3_, offset, value, size) & kCr3Writable;
      report_new_unmodelled("CR3", cr3_, v, kCr3Unmodelled);
      cr3_ = v;
      return;
    }
    case kBrr:
      if (cr1_ & kUe)
        reporter_.guest_error("usart.config-while-enabled", "USART2 BRR written (" + hex(value) + ") while UE=1: the divider is written with UE=0");
      brr_ = merge_write(brr_, offset, value, size) & 0xFFFF;
      return;
    case kGtpr:
      gtpr_ = merge_write(gtpr_, offset, value, size) & 0xFFFF;
      return;
    case kRtor:
      rtor_ = merge_write(rtor_, offset, value, size);
      return;
    case kRqr: {
      // Merged into 0, not into a stored value: this register holds only requests, as do ICR and
      // TDR below, and nothing from an earlier write may come back.
      const std::uint32_t v = merge_write(0, offset, value, size);
      if (v & kRqrUnmodelled)
        reporter_.unmodelled("USART2 RQR request " + hex(v & kRqrUnmodelled) +
                             " (auto baud rate, break, mute or transmit flush) not modelled");
      return;  // RXFRQ: nothing is ever received, so there is nothing to flush
    }
    case kIcr: {
      const std::uint32_t v = merge_write(0, offset, value, size);
      if (v & kTccf) tc_ = false;
      if (v & kTcbgtcf) tcbgt_ = false;
      return;
    }
    case kTdr:
      write_tdr(merge_write(0, offset, value, size) & 0x1FF);
      return;
    case kIsr:
    case kRdr:
      reporter_.guest_error("usart.read-only", "USART2 write of " + hex(value) + " to read-only register at " + hex(offset));
      return;
    default:
      reporter_.guest_error("usart.reserved-address", "USART2 write of " + hex(value) + " to reserved offset " + hex(offset));
  }
}

void Usart::report_new_unmodelled(const char* reg, std::uint32_t old_value, std::uint32_t new_value,
                                  std::uint32_t mask) {
  // Only bits going from 0 to 1 count, so firmware that rewrites a register with the same value is
  // not reported again.
  const std::uint32_t newly_set = new_value & ~old_value & mask;
  if (newly_set)
    reporter_.unmodelled(std::string("USART2 ") + reg + " bits " + hex(newly_set) + " (written " + hex(new_value) +
                         "): only polled asynchronous transmission is modelled");
}

void Usart::write_cr1(std::uint32_t value) {
  const std::uint32_t old = cr1_;
  if ((old & kUe) && ((old ^ value) & kCr1Frame))
    reporter_.guest_error("usart.config-while-enabled", "USART2 CR1 word length, parity or oversampling changed (" + hex(old) + " -> " +
                          hex(value) + ") while UE=1: frame settings are written with UE=0");
  report_new_unmodelled("CR1", old, value, kCr1Unmodelled);
  // Taken before `cr1_` changes, because transmitter_on() reads it. UE and TE are both needed, so
  // whichever is set second starts the idle frame.
  const bool was_on = transmitter_on();
  cr1_ = value;

  // Tested before the TE case, since clearing UE also turns the transmitter off but must set TCBGT
  // again as well. In both cases an idle frame may be cut without an error, because it carries no
  // character.
  if ((old & kUe) && !(value & kUe)) {
    // Disabling the USART stops it at once and resets the status flags.
    if (shifter_ == Shifter::kCharacter || tdr_full_)
      reporter_.guest_error("usart.disabled-while-sending", "USART2 disabled (UE=0) with a character not yet sent: wait for TC first");
    abort_frame();
    tdr_full_ = false;
    tc_ = tcbgt_ = true;
  } else if (was_on && !transmitter_on()) {
    if (shifter_ == Shifter::kCharacter || tdr_full_)
      reporter_.guest_error("usart.disabled-while-sending", "USART2 transmitter disabled (TE=0) with a character not yet sent: wait for TC first");
    abort_frame();
    tdr_full_ = false;
    tc_ = true;
  } else if (!was_on && transmitter_on()) {
    start_idle_frame();
  }
}

void Usart::write_tdr(std::uint32_t value) {
  // The character is discarded before any state changes, so TXE and TC keep their values.
  if (!transmitter_on()) {
    reporter_.guest_error("usart.not-enabled", "USART2 TDR written (" + hex(value) + ") with " + ((cr1_ & kUe) ? "TE=0" : "UE=0") +
                          ": nothing sent");
    return;
  }
  if (tdr_full_)
    reporter_.guest_error("usart.tx-overrun", "USART2 TDR written (" + hex(value) + ") while TXE=0: character " + hex(tdr_) + " lost");
  tdr_ = value;
  tdr_full_ = true;
  // Must come before start_next_character(), which sets TC again if it has to drop the character.
  // In the other order TC would stay low with nothing left to raise it.
  tc_ = false;
  start_next_character();
}

std::string Usart::frame_timing(std::uint64_t kernel_hz, Timing& out) const {
  const bool over8 = cr1_ & kOver8;
  // M1 is the high bit of the index though it lies far from M0 in the register: 0 gives 8 bits, 1
  // gives 9 and 2 gives 7.
  const unsigned m = ((cr1_ & kM1) ? 2u : 0u) | ((cr1_ & kM0) ? 1u : 0u);
  if (m == 3) return "USART2 CR1 M1:M0 = 11 is not a word length";
  if (over8 && (brr_ & 0x8)) return "USART2 BRR " + hex(brr_) + " with OVER8=1: BRR[3] must be 0";
  // With OVER8=1 the low three bits move up by one: BRR 0x343 gives 0x340 | 0x6 = 0x346, a
  // USARTDIV of 838.
  out.usartdiv = over8 ? ((brr_ & 0xFFF0u) | ((brr_ & 0x7u) << 1)) : brr_;
  if (out.usartdiv < 16)
    return "USART2 BRR " + hex(brr_) + " gives USARTDIV " + std::to_string(out.usartdiv) + ", below the minimum of 16";
  // A bit lasts USARTDIV / fCK, or half that with OVER8=1, so half a bit has 2 or 4 times the
  // clock as its divisor.
  out.half_bit_den = kernel_hz * (over8 ? 4 : 2);
  out.word_bits = m == 0 ? 8 : m == 1 ? 9 : 7;
  static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
  out.stop_halves = kStopHalves[(cr2_ & kStop) >> kStopShift];
  return {};
}

void Usart::start_idle_frame() {
  // Setting TE sends a frame of idle level first; a character written meanwhile waits.
  // Without a valid timing there is no idle frame; the error shows with the first character.
  const std::uint64_t hz = clocks_.usart2_kernel_hz();
  Timing t{};
  if (hz == 0 || !frame_timing(hz, t).empty()) return;
  shifter_ = Shifter::kIdleFrame;
  edges_.clear();
  next_edge_ = 0;
  frame_hz_ = hz;
  // The frame has no edges, so its only event is at its end. With 8 data bits and 1 stop bit that
  // is at(20), ten bit times.
  frame_end_ = scheduler_.now() + t.at(2 * (1 + t.word_bits) + t.stop_halves);
  schedule_next_step();
}

void Usart::start_next_character() {
  // Called after a TDR write, at the end of a frame and on a clock change; these checks make it
  // harmless when there is nothing to start.
  if (shifter_ != Shifter::kIdle || !tdr_full_ || !transmitter_on()) return;
  const std::uint64_t hz = clocks_.usart2_kernel_hz();
  if (hz == 0) return;  // waits for the kernel clock to run again
  Timing t{};
  tdr_full_ = false;  // TDR moves to the shift register (or is dropped)
  if (const std::string error = frame_timing(hz, t); !error.empty()) {
    reporter_.guest_error("usart.frame-timing", error + ": character " + hex(tdr_) + " dropped");
    // A dropped character leaves nothing to send, so TC rises again and firmware polling it does
    // not hang.
    tc_ = true;
    return;
  }
  const bool parity = cr1_ & kPce;
  // The parity bit takes the place of the top data bit: an 8-bit word with parity carries 7 data
  // bits, and bit 7 of TDR is masked off.
  const unsigned data_bits = t.word_bits - (parity ? 1 : 0);
  const std::uint32_t data = tdr_ & ((1u << data_bits) - 1);
  // Line levels bit by bit: start, data LSB first, parity, then stop (high).
  std::uint32_t word = data;
  if (parity) {
    const bool odd_ones = __builtin_popcount(data) & 1;
    const bool odd_parity = cr1_ & kPs;
    // 0x41 has two ones, so even parity sends 0 and odd parity sends 1, for three ones in all.
    if (odd_ones != odd_parity) word |= 1u << data_bits;
  }
  const Picos start = scheduler_.now();
  edges_.clear();
  next_edge_ = 0;
  // The line idles high, so the low start bit is always the first edge. Only changes are stored:
  // with 8 bits and no parity, 0xFF gives two edges and 0x55 gives ten.
  bool level = true;
  for (unsigned bit = 0; bit <= t.word_bits; ++bit) {
    const bool b = bit == 0 ? false : ((word >> (bit - 1)) & 1u) != 0;
    if (b != level) edges_.push_back({start + t.at(2 * bit), b});
    level = b;
  }
  // If the last bit was low, the stop bit needs its own rising edge; otherwise the line is high
  // already.
  if (!level) edges_.push_back({start + t.at(2 * (1 + t.word_bits)), true});
  frame_end_ = start + t.at(2 * (1 + t.word_bits) + t.stop_halves);
  frame_hz_ = hz;
  shifter_ = Shifter::kCharacter;
  if (on_tx_char) on_tx_char(static_cast<std::uint8_t>(data), start, t.at(2));
  // Decided once, as the character starts; only watch_edges(), a clock change or an abort ends the
  // deferral later.
  deferred_ = character_level && edges_unwatched && edges_unwatched();
  // Run directly, not through an event, so the start bit's edge goes out now, even for a deferred
  // character.
  step();
}

void Usart::schedule_next_step() {
  const Picos next = !deferred_ && next_edge_ < edges_.size() ? edges_[next_edge_].t : frame_end_;
  step_event_ = scheduler_.at(next, [this] {
    // Cleared before step(), which may schedule the next event and store its id here.
    step_event_ = 0;
    step();
  });
}

void Usart::watch_edges() {
  if (!deferring()) return;
  apply_edges(horizon_now());
  deferred_ = false;
  // A frozen frame is timed again by retime(); with no change left, the end stays as it is.
  if (!step_event_ || next_edge_ == edges_.size()) return;
  scheduler_.cancel(step_event_);
  schedule_next_step();
}

void Usart::apply_edges(Picos upto) {
  if (frozen_) return;  // the rest of a frozen frame has no times until the clock runs again
  while (next_edge_ < edges_.size() && edges_[next_edge_].t <= upto) {
    // The edge is copied and stepped past before the callback runs, so a call back into this class
    // neither sends it twice nor reads a cleared list.
    const Edge e = edges_[next_edge_++];
    set_line(e.level, e.t);
  }
}

void Usart::step() {
  const Picos now = scheduler_.now();
  apply_edges(now);  // a held-back character's one event runs at its end: all its changes
  // Both conditions are needed: the last edge comes before the stop bits are over.
  if (next_edge_ == edges_.size() && frame_end_ <= now)
    end_frame();
  else
    schedule_next_step();
}

void Usart::end_frame() {
  const bool was_character = shifter_ == Shifter::kCharacter;
  // The shifter must be idle before start_next_character() is called, or it would refuse to start.
  // TC rises only after a character with none waiting; the end of an idle frame leaves it alone.
  shifter_ = Shifter::kIdle;
  edges_.clear();
  next_edge_ = 0;
  if (tdr_full_)
    start_next_character();
  else if (was_character)
    tc_ = true;
}

void Usart::abort_frame() {
  // Changes held back that were due by the last block boundary went out on the pin.
  if (deferring()) apply_edges(horizon_now());
  deferred_ = false;
  scheduler_.cancel_and_clear(step_event_);
  frozen_ = false;
  shifter_ = Shifter::kIdle;
  edges_.clear();
  next_edge_ = 0;
  // A character cut while low gets its rising edge now; if the line is already high, no change is
  // sent.
  set_line(true, scheduler_.now());
}

void Usart::set_line(bool level, Picos t) {
  if (level == line_) return;
  // Stored before the callback, so an observer calling tx_level() from it sees the new level.
  line_ = level;
  if (on_tx_level) on_tx_level(t, level);
}

}  // namespace bench
