// USART2 of the STM32L476, transmit side, in asynchronous mode. The TX line (PA2) is
// produced bit by bit on virtual time; reception is not modelled (the RX line stays
// idle, so RXNE never rises and RDR reads 0). No interrupt or DMA requests.
//
// Register map (offsets from 0x4000_4400):
//   0x00 CR1   reset 0x0000_0000
//        0      UE       USART enable; clearing it cuts a character and resets ISR
//        1      UESM     enable in Stop mode (not modelled)
//        2/3    RE/TE    receiver / transmitter enable; TE rising sends an idle frame
//        4..8   IDLEIE/RXNEIE/TCIE/TXEIE/PEIE  interrupt enables (not modelled)
//        9      PS       parity selection: 0 even, 1 odd
//        10     PCE      parity control enable (the parity bit is the word's last bit)
//        11     WAKE     receiver wake-up method
//        12     M0       word length, with M1: M1:M0 = 00 8 bits, 01 9 bits, 10 7 bits
//        13/14  MME/CMIE mute mode, character-match interrupt (not modelled)
//        15     OVER8    oversampling: 0 by 16, 1 by 8
//        20:16  DEDT     driver-enable de-assertion time
//        25:21  DEAT     driver-enable assertion time
//        26/27  RTOIE/EOBIE  interrupt enables (not modelled)
//        28     M1       word length, see M0
//   0x04 CR2   reset 0x0000_0000
//        13:12  STOP     stop bits: 00 1, 01 0.5, 10 2, 11 1.5
//        6/11/14/15/17/18/19/20  LBDIE/CLKEN/LINEN/SWAP/TXINV/DATAINV/MSBFIRST/ABREN
//                        (not modelled); the other fields concern reception only
//   0x08 CR3   reset 0x0000_0000
//        0/1/3/5/6/7/8/9/10/14/22/24  EIE/IREN/HDSEL/SCEN/DMAR/DMAT/RTSE/CTSE/CTSIE/DEM/
//                        WUFIE/TCBGTIE (not modelled); the others concern reception
//   0x0C BRR   reset 0x0000  15:0 USARTDIV; with OVER8 = 1, BRR[2:0] = USARTDIV[3:1]
//                        and BRR[3] must be 0. USARTDIV >= 16.
//   0x10 GTPR  reset 0x0000  guard time and prescaler (smart card, IrDA; stored only)
//   0x14 RTOR  reset 0x0000_0000  receiver time-out (stored only)
//   0x18 RQR   write-only  0 ABRRQ, 1 SBKRQ, 2 MMRQ (not modelled), 3 RXFRQ, 4 TXFRQ
//   0x1C ISR   reset 0x0200_00C0, read-only
//        6      TC       transmission complete: last frame's stop bit ended, TDR empty
//        7      TXE      TDR empty (its content moved to the shift register)
//        16     BUSY     receiver busy (always 0: no reception)
//        21/22  TEACK/REACK  transmit / receive enable acknowledge (TE, RE with UE)
//        25     TCBGT    transmission complete before guard time (smart card; kept)
//   0x20 ICR   write 1 to clear: 6 TCCF clears TC, 7 TCBGTCF clears TCBGT; the others
//              clear receive flags, which never rise
//   0x24 RDR   received data (always 0)
//   0x28 TDR   8:0 data to transmit
//
// Character level. With `character_level` on, a character whose line no one watches bit
// by bit (`edges_unwatched`) takes one event, at its end: its level changes are known as
// it starts and go out when someone looks (catch_up(), with their own times) or at its
// end. What the firmware sees is the same: TXE and TC move at the same instants, and
// whoever watches the line asks for the changes due by then first. watch_edges() turns
// the rest of the character back to one event per level change, for an observer that
// must see each change at its time (the firmware reading the pin, a receiver waiting
// for a start bit).
//
// Timing. One bit lasts USARTDIV / fCK (OVER8 = 0) or USARTDIV / (2 fCK) (OVER8 = 1),
// fCK being the USART2 kernel clock read as each character starts. A character is a
// start bit, the data bits LSB first, the parity bit if any and the stop bits; the
// level changes are sent to `on_tx_level` at their times. TDR moves to the shift
// register as soon as it is free; TC rises at the end of the stop bits of a character
// with TDR empty. The baud generator counts kernel clock periods: when the kernel clock
// changes under a frame, the rest of the frame goes at the new rate; when it stops (PCLK1
// in Stop 0/1/2), the frame freezes with the line at its level, and the rest follows when
// the clock runs again. A character waiting for a stopped kernel clock starts then.
//
// Stability (reads that a skipped idle loop may make): every register. Reads change
// nothing; TXE and TC move with writes, the scheduled bit times and clock changes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/clocks.h"
#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Usart : public Peripheral {
 public:
  // Register offsets.
  static constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10, kRtor = 0x14,
                                 kRqr = 0x18, kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28;
  // CR1 fields.
  static constexpr std::uint32_t kUe = 1u << 0, kUesm = 1u << 1, kRe = 1u << 2, kTe = 1u << 3, kIdleIe = 1u << 4,
                                 kRxneIe = 1u << 5, kTcIe = 1u << 6, kTxeIe = 1u << 7, kPeIe = 1u << 8,
                                 kPs = 1u << 9, kPce = 1u << 10, kM0 = 1u << 12, kMme = 1u << 13,
                                 kCmIe = 1u << 14, kOver8 = 1u << 15, kRtoIe = 1u << 26, kEobIe = 1u << 27,
                                 kM1 = 1u << 28;
  // CR2 fields.
  static constexpr std::uint32_t kStopShift = 12, kStop = 3u << 12;
  // ISR fields.
  static constexpr std::uint32_t kTc = 1u << 6, kTxe = 1u << 7, kBusy = 1u << 16, kTeack = 1u << 21,
                                 kReack = 1u << 22, kTcbgt = 1u << 25;
  // ICR fields.
  static constexpr std::uint32_t kTccf = 1u << 6, kTcbgtcf = 1u << 7;

  Usart(Scheduler& scheduler, Reporter& reporter, Clocks& clocks);
  ~Usart() override { scheduler_.cancel(step_event_); }
  Usart(const Usart&) = delete;
  Usart& operator=(const Usart&) = delete;

  const char* name() const override { return "USART2"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  std::string unchanging(std::uint32_t offset) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Level of the TX output as last sent out (idle high); a held-back character's changes
  // go out with catch_up().
  bool tx_level() const { return line_; }

  // Every change of the TX line (PA2 in its USART function), with its time: the time it
  // happened, which may lie before now when a change goes out late (see catch_up()).
  std::function<void(Picos t, bool level)> on_tx_level;

  // One event per character where no one watches the line (see the header comment).
  bool character_level = false;
  std::function<bool()> edges_unwatched;
  // How far the line's changes must have gone out when a write ends the character (the
  // block boundary the core last crossed; now by default).
  std::function<Picos()> horizon;
  // Sends out the level changes due at or before `t` that are still held back.
  void catch_up(Picos t) { apply_edges(t); }
  // The same up to the horizon, then the rest of the character change by change.
  void watch_edges();
  // Level changes of the current character are held back for a late catch_up().
  bool deferring() const { return deferred_ && next_edge_ < edges_.size(); }
  // Each character as its start bit begins: the data bits (the low 8 of a 9-bit
  // word), the start time and the length of one bit.
  std::function<void(std::uint8_t data, Picos start, Picos bit_time)> on_tx_char;

 private:
  enum class Shifter { kIdle, kIdleFrame, kCharacter };
  struct Edge {
    Picos t;
    bool level;
  };
  // A character's line timing at the current settings and kernel clock.
  struct Timing {
    std::uint64_t usartdiv;
    std::uint64_t half_bit_den;  // a half bit lasts usartdiv / half_bit_den seconds
    unsigned word_bits;          // data bits plus the parity bit
    unsigned stop_halves;        // stop bits in half bits
    Picos at(unsigned half_bits) const;  // offset of a half-bit boundary from the start
  };

  bool transmitter_on() const { return (cr1_ & kUe) && (cr1_ & kTe); }
  std::uint32_t status() const;
  // Line timing of a frame at the current settings; returns why there is none, or an
  // empty string. `kernel_hz` must be non-zero.
  std::string frame_timing(std::uint64_t kernel_hz, Timing& out) const;

  void write_cr1(std::uint32_t value);
  void write_tdr(std::uint32_t value);
  void report_new_unmodelled(const char* reg, std::uint32_t old_value, std::uint32_t new_value,
                             std::uint32_t mask);

  void kernel_clock_changed();
  // The rest of the frame on the line at `hz` (0: frozen until the clock runs again).
  void retime(std::uint64_t hz);
  void start_idle_frame();
  void start_next_character();
  void schedule_next_step();
  void step();
  void apply_edges(Picos upto);
  Picos horizon_now() const { return horizon ? horizon() : scheduler_.now(); }
  void end_frame();
  // Stops the frame on the line (transmitter or USART disabled); the line returns high.
  void abort_frame();
  void set_line(bool level, Picos t);

  Scheduler& scheduler_;
  Reporter& reporter_;
  Clocks& clocks_;

  std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0;
  std::uint32_t tdr_ = 0;
  bool tdr_full_ = false;
  bool tc_ = true, tcbgt_ = true;

  Shifter shifter_ = Shifter::kIdle;
  std::vector<Edge> edges_;  // level changes still to come in the current frame
  std::size_t next_edge_ = 0;
  Picos frame_end_ = 0;
  std::uint64_t frame_hz_ = 0;  // kernel clock the frame's remaining edges are timed at
  bool frozen_ = false;         // the kernel clock stopped under the frame at `frozen_at_`
  Picos frozen_at_ = 0;
  Scheduler::EventId step_event_ = 0;
  bool deferred_ = false;  // the current character's changes go out late, its one event at its end
  bool line_ = true;
};

}  // namespace bench
