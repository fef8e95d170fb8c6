/*
 * Models the transmitting side of an nRF24L01+ as driven through CSN, CE and SPI bytes. exchange()
 * gathers a command and its data while CSN is low, and the rising edge in set_csn() runs it
 * through execute(). From standby, settle_in_standby() either waits or calls start_packet(); timed
 * steps then settle, send, listen and retry until packet_delivered() or packet_lost() comes back
 * to settle_in_standby(). All these steps share timer_, so only one may be pending at a time.
 * Mistakes of the firmware go to the reporter and the model carries on.
 */
#include "radio/nrf24.h"
#include "sim/hex.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bench {

namespace {

// What write_single() needs to treat a register: it stores value & writable, and reports bits that
// are in neither writable nor dont_care. A null name also marks the gaps that reads and writes
// must refuse.
struct RegInfo {
  const char* name;         // nullptr: no register at this address
  std::uint8_t reset;       // for the address registers: every byte
  std::uint8_t writable;    // bits a W_REGISTER changes (0: read-only register)
  std::uint8_t dont_care;   // bits a write may carry without effect (read-only fields, obsolete bits)
};

// Indexed by the 5-bit register number of a command, so `& 0x1F` keeps every lookup in range.
// Entries not set here (0x18 to 0x1B, 0x1E, 0x1F) stay zeroed with a null name.
constexpr std::array<RegInfo, 0x20> kRegs = [] {
  std::array<RegInfo, 0x20> t{};
  t[0x00] = {"CONFIG", 0x08, 0x7F, 0x00};
  t[0x01] = {"EN_AA", 0x3F, 0x3F, 0x00};
  t[0x02] = {"EN_RXADDR", 0x03, 0x3F, 0x00};
  t[0x03] = {"SETUP_AW", 0x03, 0x03, 0x00};
  t[0x04] = {"SETUP_RETR", 0x03, 0xFF, 0x00};
  t[0x05] = {"RF_CH", 0x02, 0x7F, 0x00};
  t[0x06] = {"RF_SETUP", 0x0E, 0xBE, 0x01};
  // The writable bits here are flags that a 1 clears; write_single() handles them apart from the
  // plain store.
  t[0x07] = {"STATUS", 0x0E, 0x70, 0x0F};
  t[0x08] = {"OBSERVE_TX", 0x00, 0x00, 0x00};
  t[0x09] = {"RPD", 0x00, 0x00, 0x00};
  t[0x0A] = {"RX_ADDR_P0", 0xE7, 0xFF, 0x00};
  t[0x0B] = {"RX_ADDR_P1", 0xC2, 0xFF, 0x00};
  t[0x0C] = {"RX_ADDR_P2", 0xC3, 0xFF, 0x00};
  t[0x0D] = {"RX_ADDR_P3", 0xC4, 0xFF, 0x00};
  t[0x0E] = {"RX_ADDR_P4", 0xC5, 0xFF, 0x00};
  t[0x0F] = {"RX_ADDR_P5", 0xC6, 0xFF, 0x00};
  t[0x10] = {"TX_ADDR", 0xE7, 0xFF, 0x00};
  t[0x11] = {"RX_PW_P0", 0x00, 0x3F, 0x00};
  t[0x12] = {"RX_PW_P1", 0x00, 0x3F, 0x00};
  t[0x13] = {"RX_PW_P2", 0x00, 0x3F, 0x00};
  t[0x14] = {"RX_PW_P3", 0x00, 0x3F, 0x00};
  t[0x15] = {"RX_PW_P4", 0x00, 0x3F, 0x00};
  t[0x16] = {"RX_PW_P5", 0x00, 0x3F, 0x00};
  t[0x17] = {"FIFO_STATUS", 0x11, 0x00, 0x00};
  t[0x1C] = {"DYNPD", 0x00, 0x3F, 0x00};
  t[0x1D] = {"FEATURE", 0x00, 0x07, 0x00};
  return t;
}();

constexpr std::uint8_t kIrqFlags = 0x70;      // RX_DR, TX_DS, MAX_RT in STATUS; their masks in CONFIG
constexpr std::uint8_t kRxPNoEmpty = 0x0E;    // STATUS RX_P_NO = 111: RX FIFO empty
constexpr std::uint8_t kRfDrLow = 0x20, kRfDrHigh = 0x08, kTestModes = 0x90;  // RF_SETUP

std::string byte_hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

std::string micros(Picos d) { return std::to_string(d / kUs) + " us"; }

const std::string kWho = "nRF24L01+: ";

}  // namespace

const char* to_string(Nrf24::State s) {
  switch (s) {
    case Nrf24::State::power_down: return "power_down";
    case Nrf24::State::startup: return "startup";
    case Nrf24::State::standby1: return "standby1";
    case Nrf24::State::standby2: return "standby2";
    case Nrf24::State::tx_settling: return "tx_settling";
    case Nrf24::State::tx: return "tx";
    case Nrf24::State::rx_settling: return "rx_settling";
    case Nrf24::State::rx_ack: return "rx_ack";
  }
  return "?";
}

Nrf24::Nrf24(Scheduler& scheduler, Reporter& reporter) : scheduler_(scheduler), reporter_(reporter) {
  power_on_reset();
}

// The air is borrowed, not owned, and must outlive its use here. Until this is called, packets run
// their full timing but reach no one.
void Nrf24::connect_air(Air& air, std::string name) {
  air_ = &air;
  air_name_ = std::move(name);
}

// Restores registers, FIFO and counters to their power-on values. The CSN and CE levels stay as
// they are, since the board drives them and not the chip.
void Nrf24::power_on_reset() {
  scheduler_.cancel_and_clear(timer_);
  ++attempt_serial_;  // an ACK still on its way is for nobody
  for (std::size_t i = 0; i < regs_.size(); ++i) regs_[i] = kRegs[i].name ? kRegs[i].reset : 0;
  regs_[kStatus] = 0;  // only the interrupt flags are stored; the rest of STATUS is derived
  // The three full-width addresses live in their own arrays, byte 0 least significant; read_byte()
  // and write_register() use these and not regs_.
  rx_addr_p0_.fill(kRegs[kRxAddrP0].reset);
  rx_addr_p1_.fill(kRegs[kRxAddrP1].reset);
  tx_addr_.fill(kRegs[kTxAddr].reset);
  plos_cnt_ = 0;
  arc_cnt_ = 0;
  have_command_ = false;
  data_.clear();
  tx_fifo_.clear();
  last_sent_.clear();
  reuse_ = false;
  head_in_flight_ = false;
  last_pid_ = 0;
  attempt_ = 0;
  refused_writes_ = 0;  // a chip without supply has no exchange to account for
  powered_down_told_ = false;
  // refused_writes_ is already 0 here, so leaving an unfinished exchange this way prints no
  // summary of refused writes.
  set_state(State::power_down);
  update();
}

// ---- Pins and bus ----

void Nrf24::set_csn(bool level) {
  if (level == csn_) return;
  csn_ = level;
  // Decided before have_command_ is cleared below. A window without any byte, a register read and
  // a NOP count as read-only.
  if (level) last_window_read_only_ = !have_command_ || command_ < kWRegister || command_ == kNop;
  // Commands take effect here, at the end of the window and not byte by byte, and must run before
  // data_ is cleared.
  if (level && have_command_) execute();
  have_command_ = false;
  data_.clear();
}

// The byte the chip shifts out next: STATUS during the command byte, then register bytes.
// data_.size() is the number of data bytes already exchanged, so the first one after the command
// reads index 0.
std::uint8_t Nrf24::next_out() const {
  if (csn_) return 0xFF;  // not selected: MISO floats
  if (!have_command_) return status();
  if (command_ < kWRegister) return read_byte(command_ & 0x1F, data_.size());
  return 0x00;
}

std::uint8_t Nrf24::exchange(std::uint8_t mosi) {
  // SPI moves both directions at once, so the answer is fixed before the incoming byte is stored;
  // storing first would shift every read by one byte.
  const std::uint8_t out = next_out();
  if (csn_) return out;
  if (!have_command_) {
    have_command_ = true;
    command_ = mosi;
  } else {
    data_.push_back(mosi);
  }
  return out;
}

// Acts on edges only. A rising edge may start a packet, and a falling one may call off a start
// that is still too short. Once a packet is properly under way, CE going low does not stop it; the
// level is looked at again when the exchange ends.
void Nrf24::set_ce(bool level) {
  if (level == ce_) return;
  ce_ = level;
  const Picos now = scheduler_.now();
  if (level) {
    ce_rise_ = now;
    rx_reported_ = false;
    ce_high_since_load_ = true;
    tell_max_rt_block();
    tell_powered_down();
  } else if (state_ == State::tx_settling && short_pulse_possible_ && now - ce_rise_ < kThce) {
    scheduler_.cancel_and_clear(timer_);
    head_in_flight_ = false;
    reporter_.guest_error("nrf24.ce-pulse-short", kWho + "CE high for " + std::to_string((now - ce_rise_) / kNs) +
                          " ns, less than the 10 us that start a transmission: the packet is not sent");
    set_state(State::standby1);
    return;
  }
  if (in_standby()) settle_in_standby();
}

// ---- Commands ----

void Nrf24::execute() {
  const std::uint8_t c = command_;
  if (c < kWRegister) return check_read(c & 0x1F);
  if (c < 0x40) return write_register(c & 0x1F);
  switch (c) {
    case kRRxPayload:
      if (!data_.empty()) reporter_.guest_error("nrf24.rx-empty", kWho + "R_RX_PAYLOAD with the RX FIFO empty (read as 0x00)");
      return;
    case kWTxPayload: return load_payload();
    case kFlushTx: return flush_tx();
    case kFlushRx: return;  // nothing is ever received here, so the RX FIFO is already empty
    case kReuseTxPl: return reuse_tx();
    case kNop: return;
    case 0x50: return reporter_.unmodelled(kWho + "ACTIVATE command (0x50)");
    case 0x60: return reporter_.unmodelled(kWho + "R_RX_PL_WID command (0x60)");
    case 0xB0: return reporter_.unmodelled(kWho + "W_TX_PAYLOAD_NOACK command (0xB0)");
    default: break;
  }
  // 0xA8 to 0xAD name pipes 0 to 5; 0xAE and 0xAF fall through to the unknown-command report.
  if ((c & 0xF8) == 0xA8 && (c & 0x07) <= 5) return reporter_.unmodelled(kWho + "W_ACK_PAYLOAD command (" + byte_hex(c) + ")");
  reporter_.guest_error("nrf24.no-such-command", kWho + "no command " + byte_hex(c) + "; ignored");
}

std::string Nrf24::reg_name(std::uint8_t reg) const {
  return kRegs[reg].name ? kRegs[reg].name : "register " + byte_hex(reg);
}

std::array<std::uint8_t, 5>* Nrf24::wide_address(std::uint8_t reg) {
  return const_cast<std::array<std::uint8_t, 5>*>(static_cast<const Nrf24*>(this)->wide_address(reg));
}

// Returns null for RX_ADDR_P2 to P5 as well: they hold a single byte in regs_ and are read and
// written like ordinary registers.
const std::array<std::uint8_t, 5>* Nrf24::wide_address(std::uint8_t reg) const {
  switch (reg) {
    case kRxAddrP0: return &rx_addr_p0_;
    case kRxAddrP1: return &rx_addr_p1_;
    case kTxAddr: return &tx_addr_;
    default: return nullptr;
  }
}

// Built afresh on each read from the stored flags and the FIFO level. It is 0x0E after reset, and
// 0x1E once MAX_RT is set.
std::uint8_t Nrf24::status() const {
  return static_cast<std::uint8_t>((regs_[kStatus] & kIrqFlags) | kRxPNoEmpty |
                                   (tx_fifo_.size() >= kTxFifoDepth ? kTxFull : 0));
}

// With an empty FIFO and no reuse this gives 0x10 | 0x01 = 0x11, the reset value in kRegs.
std::uint8_t Nrf24::fifo_status() const {
  return static_cast<std::uint8_t>((reuse_ ? 0x40 : 0) | (tx_fifo_.size() >= kTxFifoDepth ? 0x20 : 0) |
                                   (tx_fifo_.empty() ? 0x10 : 0) | 0x01 /* RX_EMPTY */);
}

std::uint8_t Nrf24::read_byte(std::uint8_t reg, std::size_t index) const {
  if (auto* a = wide_address(reg)) return index < address_width() ? (*a)[index] : 0x00;
  if (index > 0) return 0x00;
  switch (reg) {
    case kStatus: return status();
    // Two 4-bit counts in one byte: 2 lost packets and 3 retransmissions read as 0x23.
    // packet_lost() stops its count at 15 so that it fits.
    case kObserveTx: return static_cast<std::uint8_t>(plos_cnt_ << 4 | arc_cnt_);
    case kFifoStatus: return fifo_status();
    default: return regs_[reg];
  }
}

// Runs after the window has closed, when data_ holds one entry for each byte the firmware clocked
// out.
void Nrf24::check_read(std::uint8_t reg) const {
  if (!kRegs[reg].name) {
    reporter_.guest_error("nrf24.no-such-register", kWho + "R_REGISTER " + byte_hex(reg) + ": no such register (read as 0x00)");
    return;
  }
  const std::size_t width = wide_address(reg) ? address_width() : 1;
  if (data_.size() > width)
    reporter_.notice("nrf24.register-length", kWho + "R_REGISTER " + reg_name(reg) + " read " + std::to_string(data_.size()) +
                     " bytes of a " + std::to_string(width) + "-byte register; the extra bytes read 0x00");
}

// The checks go from the register to the data and then to the chip's state, so a write to a
// missing or read-only register is reported as such even during a transmission, and is not counted
// as refused.
void Nrf24::write_register(std::uint8_t reg) {
  const std::string name = reg_name(reg);
  if (!kRegs[reg].name) return reporter_.guest_error("nrf24.no-such-register", kWho + "W_REGISTER " + name + ": no such register; ignored");
  if (kRegs[reg].writable == 0) return reporter_.guest_error("nrf24.read-only", kWho + "W_REGISTER " + name + ": read-only register; ignored");
  if (data_.empty()) return reporter_.notice("nrf24.register-length", kWho + "W_REGISTER " + name + " without a data byte: nothing written");
  // The interrupt flags clear in every mode; the configuration only changes in power-down
  // or standby (and during the crystal start-up, which leads to standby).
  if (transmitting() && reg != kStatus) {
    // Only the first refusal is reported at once; set_state() gives the total when the exchange
    // ends, which keeps a polling loop from flooding the report.
    if (refused_writes_++ == 0)
      reporter_.guest_error("nrf24.write-while-transmitting", kWho + "W_REGISTER " + name + " = " + byte_hex(data_[0]) + " refused in " +
                            to_string(state_) + ": registers are written only in power-down or standby; ignored");
    return;
  }
  if (auto* a = wide_address(reg)) {
    const std::size_t width = address_width();
    const std::size_t n = std::min(width, data_.size());
    // A short write replaces only the low bytes: 3 bytes for a 5-byte address set bytes 0 to 2 and
    // leave 3 and 4 as they were.
    std::copy_n(data_.begin(), n, a->begin());
    if (data_.size() != width)
      reporter_.notice("nrf24.register-length", kWho + name + " written with " + std::to_string(data_.size()) + " bytes for a " +
                       std::to_string(width) + "-byte address; " + std::to_string(n) + " taken, least significant first");
    ard_reported_ = false;
    return;
  }
  if (data_.size() > 1)
    reporter_.notice("nrf24.register-length", kWho + "W_REGISTER " + name + " with " + std::to_string(data_.size()) +
                     " data bytes for a 1-byte register; the first is written");
  write_single(reg, data_[0]);
}

void Nrf24::write_single(std::uint8_t reg, std::uint8_t value) {
  const RegInfo& info = kRegs[reg];
  const std::string name = reg_name(reg);
  // Reserved bits are reported but do not block the write. RF_SETUP = 0x4F reports 0x40 and stores
  // 0x4F & 0xBE = 0x0E.
  if (const auto reserved = static_cast<std::uint8_t>(value & ~(info.writable | info.dont_care)))
    reporter_.guest_error("nrf24.reserved-bits", kWho + "W_REGISTER " + name + " = " + byte_hex(value) + ": reserved bits " + byte_hex(reserved) +
                          " must be 0");
  if (reg == kStatus) {
    // Writing 1 clears a flag and writing 0 leaves it: with 0x30 set, a write of 0x10 leaves 0x20.
    const auto cleared = static_cast<std::uint8_t>(regs_[kStatus] & value & kIrqFlags);
    regs_[kStatus] = static_cast<std::uint8_t>(regs_[kStatus] & ~cleared);
    // With CE still high and a payload waiting, the next attempt starts right here, without a new
    // CE edge. Clearing a flag that was not set starts nothing.
    if ((cleared & kMaxRt) && in_standby()) settle_in_standby();  // TX may go on
    update();
    return;
  }
  // A reserved combination is stored as written, as the chip stores it; what the chip
  // then does is not specified, and the bench says what it takes.
  if (reg == kSetupAw && (value & 0x03) == 0)
    reporter_.notice("nrf24.reserved-value", kWho + "W_REGISTER SETUP_AW = " + byte_hex(value) +
                                                 ": address width 00 is illegal; stored, and taken as 2 bytes, which "
                                                 "no receiver of 3 to 5 bytes takes");
  if (reg == kRfSetup && (value & (kRfDrLow | kRfDrHigh)) == (kRfDrLow | kRfDrHigh))
    reporter_.notice("nrf24.reserved-value", kWho + "W_REGISTER RF_SETUP = " + byte_hex(value) +
                                                 ": RF_DR_LOW with RF_DR_HIGH is a reserved data rate; stored, and "
                                                 "taken as 250 kbit/s (RF_DR_LOW)");
  const std::uint8_t old = regs_[reg];
  regs_[reg] = value & info.writable;
  after_write(reg, old);
}

void Nrf24::after_write(std::uint8_t reg, std::uint8_t old) {
  const std::uint8_t now = regs_[reg];
  // The write may have changed the retry delay, data rate, address width or CRC, so
  // end_of_packet() may judge the delay again.
  ard_reported_ = false;
  switch (reg) {
    case kConfig:
      if ((old ^ now) & kPrimRx) rx_reported_ = false;
      // A PWR_UP change takes precedence over PRIM_RX: power-down ends whatever was waiting, and
      // after power-up the start-up timer calls settle_in_standby(), which reads PRIM_RX then.
      if ((old ^ now) & kPwrUp)
        power_up_changed(now & kPwrUp);
      else if (((old ^ now) & kPrimRx) && in_standby())
        settle_in_standby();
      update();  // the interrupt masks
      break;
    case kRfCh:
      // Any accepted RF_CH write restarts the lost-packet count, even one that sets the same
      // channel.
      plos_cnt_ = 0;
      if (now > 125) reporter_.notice("nrf24.channel-out-of-band", kWho + "RF_CH = " + std::to_string(now) + ": above channel 125, outside the band");
      break;
    case kRfSetup:
      if (now & kTestModes) reporter_.unmodelled(kWho + "RF_SETUP test modes CONT_WAVE / PLL_LOCK (" + byte_hex(now) + ")");
      break;
    case kDynpd:
    case kFeature:
      if (now) reporter_.unmodelled(kWho + reg_name(reg) + " = " + byte_hex(now) + ": dynamic payloads, ACK payloads, NO_ACK");
      break;
    default:
      if (reg >= kRxPwP0 && reg <= kRxPwP5 && now > kMaxPayload)
        reporter_.guest_error("nrf24.payload-width", kWho + "W_REGISTER " + reg_name(reg) + " = " + std::to_string(now) +
                              ": a payload is 32 bytes at most");
      break;
  }
}

void Nrf24::load_payload() {
  if (data_.empty()) return reporter_.guest_error("nrf24.payload-width", kWho + "W_TX_PAYLOAD without payload bytes: nothing loaded");
  if (reuse_) {  // a new payload ends the reuse; the reused one gives way once it is sent
    reuse_ = false;
    // Dropping the reused payload before the check below frees its slot. If it is in flight it
    // stays at the front, and packet_delivered() removes it now that reuse_ is false.
    if (!head_in_flight_ && !tx_fifo_.empty()) tx_fifo_.pop_front();
  }
  if (tx_fifo_.size() >= kTxFifoDepth)
    return reporter_.guest_error("nrf24.tx-fifo-full", kWho + "W_TX_PAYLOAD with the TX FIFO full: the payload is lost");
  if (data_.size() > kMaxPayload) {
    reporter_.guest_error("nrf24.payload-width", kWho + "W_TX_PAYLOAD with " + std::to_string(data_.size()) +
                          " bytes: the chip takes 32, the rest is lost");
    data_.resize(kMaxPayload);
  }
  // Tracks whether CE was high at any time since the oldest waiting payload was loaded. A rising
  // edge in set_ce() sets it, and flush_tx() reads it; later loads into a non-empty FIFO leave it
  // alone.
  if (tx_fifo_.empty()) ce_high_since_load_ = ce_;
  // A pid of -1 marks a payload without a packet identity yet; start_packet() gives it one.
  tx_fifo_.push_back({data_, -1});
  if (ce_) {
    tell_max_rt_block();
    tell_powered_down();
  }
  if (in_standby()) settle_in_standby();
}

// MAX_RT set blocks every transmission until it is cleared: a CE pulse (or a payload
// loaded with CE high) then starts nothing. Told at the first one after MAX_RT rose.
void Nrf24::tell_max_rt_block() {
  if (!(regs_[kStatus] & kMaxRt) || max_rt_block_told_ || prim_rx() || state_ == State::power_down) return;
  max_rt_block_told_ = true;
  reporter_.notice("nrf24.max-rt-blocks",
                   kWho + "CE raised with MAX_RT still set in STATUS (" + byte_hex(status()) +
                       "): the chip starts no transmission until MAX_RT is cleared (write 1 to STATUS bit 4); " +
                       std::to_string(tx_fifo_.size()) + " payload(s) wait in the TX FIFO");
}

// A transmission asked of a powered-down chip (CE high with a payload waiting, PWR_UP=0)
// starts nothing: the chip leaves Power Down only through PWR_UP and its start-up time.
// Told once per power-on of the chip.
void Nrf24::tell_powered_down() {
  if (state_ != State::power_down || powered_down_told_ || prim_rx() || tx_fifo_.empty() || !ce_) return;
  powered_down_told_ = true;
  reporter_.notice("nrf24.powered-down",
                   kWho + "CE high with " + std::to_string(tx_fifo_.size()) +
                       " payload(s) in the TX FIFO while the chip is powered down (CONFIG = " + byte_hex(regs_[kConfig]) +
                       ", PWR_UP=0): nothing goes on the air; set PWR_UP and wait the 1.5 ms start-up before CE");
}

void Nrf24::flush_tx() {
  // Payloads loaded and dropped with CE low all along: the firmware never started them.
  if (!tx_fifo_.empty() && !ce_high_since_load_ && !prim_rx() && !payload_not_sent_told_) {
    payload_not_sent_told_ = true;
    reporter_.notice("nrf24.payload-not-sent",
                     kWho + "FLUSH_TX drops " + std::to_string(tx_fifo_.size()) +
                         " payload(s) that were never sent: CE stayed low since they were loaded (a transmission "
                         "starts when CE is held high for 10 us or more)");
  }
  // A packet already on its way finishes its exchange; there is nothing left to remove after it.
  tx_fifo_.clear();
  reuse_ = false;
  // Without this, packet_delivered() would pop a payload loaded after the flush in place of the
  // one that was sent. The packet on the air lives on in packet_, so its retries need no FIFO
  // entry.
  head_in_flight_ = false;
}

// Arms the repeat: while reuse_ is set, packet_delivered() keeps the head in the FIFO, and with CE
// high it is sent again and again until a new payload or a flush.
void Nrf24::reuse_tx() {
  if (transmitting()) return reporter_.guest_error("nrf24.reuse", kWho + "REUSE_TX_PL during a transmission; ignored");
  if (last_sent_.empty()) return reporter_.guest_error("nrf24.reuse", kWho + "REUSE_TX_PL before any payload was sent; ignored");
  if (reuse_) return;
  // The last payload sent goes back to the head of the FIFO (it is still there after MAX_RT).
  const bool at_head = !tx_fifo_.empty() && tx_fifo_.front().pid >= 0;
  if (!at_head) {
    if (tx_fifo_.size() >= kTxFifoDepth)
      return reporter_.unmodelled(kWho + "REUSE_TX_PL with three newer payloads in the TX FIFO");
    tx_fifo_.push_front({last_sent_, -1});
  }
  reuse_ = true;
  if (in_standby()) settle_in_standby();
}

// ---- Radio ----

int Nrf24::tx_power_dbm() const {
  static constexpr int kDbm[] = {-18, -12, -6, 0};
  // The reset value 0x0E gives (0x0E >> 1) & 3 = 3, so 0 dBm.
  return kDbm[(regs_[kRfSetup] >> 1) & 0x03];
}

std::uint32_t Nrf24::data_rate_bps() const {
  // Tested first, so the reserved combination of both rate bits also yields 250 kbit/s, as the
  // notice in write_single() says.
  if (regs_[kRfSetup] & kRfDrLow) return 250'000;
  return (regs_[kRfSetup] & kRfDrHigh) ? 2'000'000 : 1'000'000;
}

int Nrf24::crc_bytes() const {
  const bool on = (regs_[kConfig] & kEnCrc) || regs_[kEnAa] != 0;  // auto-acknowledge forces the CRC on
  return on ? ((regs_[kConfig] & kCrco) ? 2 : 1) : 0;
}

std::uint8_t Nrf24::reg(std::uint8_t n) const { return read_byte(n & 0x1F, 0); }

// Returns the address as the registers hold it, least significant byte first. Pipes 2 to 5 have
// only their own lowest byte and share the others with pipe 1: after reset, pipe 2 is C3 C2 C2 C2
// C2.
std::vector<std::uint8_t> Nrf24::address(std::uint8_t reg) const {
  const std::size_t width = address_width();
  if (auto* a = wide_address(reg)) return {a->begin(), a->begin() + static_cast<std::ptrdiff_t>(width)};
  if (reg >= kRxAddrP2 && reg <= kRxAddrP5) {
    std::vector<std::uint8_t> out{rx_addr_p1_.begin(), rx_addr_p1_.begin() + static_cast<std::ptrdiff_t>(width)};
    out[0] = regs_[reg];
    return out;
  }
  throw std::invalid_argument("nRF24L01+: register " + byte_hex(reg) + " holds no address");
}

void Nrf24::set_state(State s) {
  if (s == state_) return;
  if (exchanging(state_) && !exchanging(s)) {
    // A single refusal was already reported in full by write_register(), so a summary comes only
    // from the second on.
    if (refused_writes_ > 1)
      reporter_.notice("nrf24.write-while-transmitting", kWho + std::to_string(refused_writes_) +
                       " register writes refused in all during the exchange that has just ended (the first reported "
                       "when it came); from " + to_string(s) + " on, writes are taken");
    refused_writes_ = 0;
  }
  // Stored before the callback, so a listener that queries the chip sees the new state.
  state_ = s;
  if (on_state_change) on_state_change(s);
}

void Nrf24::power_up_changed(bool up) {
  if (!up) {  // only from start-up or standby: the write is refused while transmitting
    scheduler_.cancel_and_clear(timer_);
    set_state(State::power_down);
    return;
  }
  // Repeating the start-up would put a second event in timer_ while the first is pending.
  if (state_ != State::power_down) return;
  set_state(State::startup);
  // CE raised during the start-up is not lost: when the timer fires, settle_in_standby() sees the
  // level and starts a waiting payload.
  timer_ = scheduler_.after(kTpd2stby, [this] {
    timer_ = 0;
    settle_in_standby();
  });
}

// Where the chip goes when it has nothing under way: the next packet, or a standby mode.
void Nrf24::settle_in_standby() {
  if (ce_ && prim_rx()) {
    if (!rx_reported_) {
      rx_reported_ = true;
      reporter_.unmodelled(kWho + "primary-receiver mode (PRIM_RX with CE high); the chip stays in standby-I");
    }
    set_state(State::standby1);
    return;
  }
  // A high level of CE is enough, so queued payloads follow each other without new edges. MAX_RT
  // holds the queue until it is cleared. With CE high and nothing to send the chip waits in
  // standby-II, with CE low in standby-I.
  if (ce_ && !tx_fifo_.empty() && !(regs_[kStatus] & kMaxRt)) return start_packet();
  set_state(ce_ ? State::standby2 : State::standby1);
}

// Needs a non-empty FIFO. Takes a snapshot of payload and settings into packet_, which all
// retransmissions then send unchanged, even if the FIFO is flushed meanwhile.
void Nrf24::start_packet() {
  Payload& head = tx_fifo_.front();
  if (head.pid < 0) {  // a new packet; a payload retried after MAX_RT keeps its PID
    // Cycles through 0 to 3; after reset the first packet gets 1, then 2, 3, 0.
    last_pid_ = (last_pid_ + 1) & 3;
    head.pid = last_pid_;
  }
  const std::size_t width = address_width();
  packet_ = AirPacket{};
  packet_.sender = air_name_;
  packet_.channel = regs_[kRfCh];
  packet_.data_rate_bps = data_rate_bps();
  packet_.crc_bytes = crc_bytes();
  // Takes the lowest `width` bytes in reverse: a width of 3 sends bytes 2, 1, 0.
  packet_.address.assign(tx_addr_.rend() - static_cast<std::ptrdiff_t>(width), tx_addr_.rend());  // MSB first on air
  packet_.payload = head.bytes;
  packet_.pid = head.pid;
  last_sent_ = head.bytes;
  head_in_flight_ = true;
  arc_cnt_ = 0;
  attempt_ = 1;
  // False when CE has already been high for 10 us, as for a payload loaded later or one that
  // follows another; CE may then drop at once. With CE up at 0 and the payload loaded at 15 us, CE
  // low at 18 us cancels nothing.
  short_pulse_possible_ = scheduler_.now() - ce_rise_ < kThce;
  begin_settling();
}

void Nrf24::begin_settling() {
  set_state(State::tx_settling);
  timer_ = scheduler_.after(kTstby2a, [this] {
    // The event has fired, so its handle is dropped before the next step stores a new one.
    timer_ = 0;
    send_attempt();
  });
}

void Nrf24::send_attempt() {
  // From here on the packet is committed: a CE drop while a retransmission settles must not cancel
  // it.
  short_pulse_possible_ = false;
  packet_.start = scheduler_.now();
  packet_.end = packet_.start + air_time(packet_);
  set_state(State::tx);
  timer_ = scheduler_.at(packet_.end, [this] {
    timer_ = 0;
    end_of_packet();
  });
}

// Runs at packet_.end, the moment Air::transmit() expects. Without auto-acknowledge on pipe 0 the
// packet counts as delivered at once; otherwise the chip turns round to listen.
void Nrf24::end_of_packet() {
  const bool wants_ack = regs_[kEnAa] & 0x01;
  // Each attempt gets its own number, so hear_ack() can turn away an ACK that arrives after its
  // attempt is over.
  const std::uint64_t serial = ++attempt_serial_;
  Air::AckHandler on_ack;
  if (wants_ack) on_ack = [this, serial](const AirPacket& ack) { return hear_ack(ack, serial); };
  if (air_) air_->transmit(packet_, attempt_, std::move(on_ack));
  if (!wants_ack) return packet_delivered();

  // At 250 kbit/s with a 5-byte address and 1-byte CRC an ACK needs 130 + 260 = 390 us, so a delay
  // of 250 us is too short and 500 us is enough.
  const Picos ack_needs = kAckTurnaround + air_time(packet_.data_rate_bps, packet_.address.size(), 0, packet_.crc_bytes);
  if (ard() < ack_needs && !ard_reported_) {
    ard_reported_ = true;
    reporter_.notice("nrf24.ard-too-short", kWho + "ARD " + micros(ard()) + " is shorter than the ACK's turnaround and air time (" +
                     micros(ack_needs) + "): no ACK can arrive in time");
  }
  // The turnaround to RX takes Tstby2a of the ARD (at least 250 us) before the chip listens.
  set_state(State::rx_settling);
  timer_ = scheduler_.after(kTstby2a, [this] {
    timer_ = 0;
    listen_for_ack();
  });
}

void Nrf24::listen_for_ack() {
  set_state(State::rx_ack);
  // The turnaround has already used part of the delay, so the timeout falls exactly ARD after the
  // end of the packet: 130 + 120 = 250 us.
  timer_ = scheduler_.after(ard() - kTstby2a, [this] {
    timer_ = 0;
    ack_timeout();
  });
}

// Returns true only if the ACK ends this attempt; on false the air reports it as unheard and the
// timeout keeps running. Comparing with the current registers is sound because writes to them are
// refused during the exchange.
bool Nrf24::hear_ack(const AirPacket& ack, std::uint64_t serial) {
  if (serial != attempt_serial_ || state_ != State::rx_ack) return false;
  if (!(regs_[kEnRxAddr] & 0x01)) return false;  // pipe 0 closed
  const std::size_t width = address_width();
  const std::vector<std::uint8_t> pipe0(rx_addr_p0_.rend() - static_cast<std::ptrdiff_t>(width), rx_addr_p0_.rend());
  if (ack.channel != regs_[kRfCh] || ack.data_rate_bps != data_rate_bps() || ack.crc_bytes != crc_bytes())
    return false;
  if (ack.address != pipe0) {
    if (!ack_address_told_) {
      ack_address_told_ = true;
      const std::vector<std::uint8_t> tx(tx_addr_.rend() - static_cast<std::ptrdiff_t>(width), tx_addr_.rend());
      reporter_.notice("nrf24.ack-address",
                       kWho + "an ACK to address " + hex_bytes(ack.address) + " came, but pipe 0 listens on RX_ADDR_P0 " +
                           hex_bytes(pipe0) + (pipe0 != tx ? ", not on TX_ADDR " + hex_bytes(tx) : std::string()) +
                           ": with auto-acknowledge, RX_ADDR_P0 must hold the transmit address; the ACK is not heard");
    }
    return false;
  }
  // Must come before packet_delivered(), which may start the next packet and put a new event in
  // timer_.
  scheduler_.cancel_and_clear(timer_);
  packet_delivered();
  return true;
}

void Nrf24::ack_timeout() {
  // ARC counts retransmissions, not attempts: with the reset value 3 a packet goes out up to 4
  // times, with the same PID each time.
  if (arc_cnt_ < arc()) {
    ++arc_cnt_;
    ++attempt_;
    begin_settling();
    return;
  }
  packet_lost();
}

void Nrf24::packet_delivered() {
  regs_[kStatus] |= kTxDs;
  if (head_in_flight_) {
    if (reuse_)
      tx_fifo_.front().pid = -1;  // sent again, as a new packet, at the next start
    else
      tx_fifo_.pop_front();
  }
  head_in_flight_ = false;
  settle_in_standby();
  update();
}

void Nrf24::packet_lost() {
  // Set before settle_in_standby(), which would otherwise start the same payload again at once
  // while CE is high.
  regs_[kStatus] |= kMaxRt;
  max_rt_block_told_ = false;
  if (plos_cnt_ < 15) ++plos_cnt_;
  head_in_flight_ = false;  // the payload stays at the head of the FIFO
  settle_in_standby();
  update();
}

// The IRQ pin: low while any interrupt flag is set whose mask bit in CONFIG is clear.
void Nrf24::update() {
  // A set mask bit in CONFIG hides its flag from the pin but not from STATUS. The pin changes only
  // when the first visible flag rises or the last one clears, so a second packet sent with TX_DS
  // still set gives no new edge.
  const auto active = static_cast<std::uint8_t>(regs_[kStatus] & ~regs_[kConfig] & kIrqFlags);
  const bool level = active == 0;
  if (level == irq_level_) return;
  irq_level_ = level;
  if (on_irq) on_irq(level);
}

}  // namespace bench
