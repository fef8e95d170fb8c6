/*
 * Models a master-only SPI on a simulated clock. Firmware writes to DR fill a transmit FIFO, a
 * scheduled event marks the end of each frame, and what `exchange` returns goes into the receive
 * FIFO, which DR reads drain. SR is not stored but computed from the FIFOs and flags when it is
 * asked for. Every start of a frame goes through start_next_frame(), called after whatever may
 * make one possible: a CR1 write, an accepted DR write, the end of a frame, a clock change. MODF
 * and OVR each need two accesses in order to clear, so reading SR or DR can change state.
 */
#include "mcu/spi.h"

#include <cstdio>
#include <string>

namespace bench {

namespace {

constexpr std::uint32_t kCr1Writable = 0xFFFF;
constexpr std::uint32_t kCr2Writable = 0x7FFF;
// Settings the reference manual forbids changing while the SPI runs.
constexpr std::uint32_t kCr1Frozen = Spi::kBr | Spi::kCpol | Spi::kCpha | Spi::kLsbFirst;
// CRCL and BIDIOE are absent because they only qualify CRCEN and BIDIMODE, which are reported
// themselves.
constexpr std::uint32_t kCr1Unmodelled = Spi::kRxOnly | Spi::kCrcNext | Spi::kCrcEn | Spi::kBidiMode;
constexpr std::uint32_t kCr2Unmodelled = Spi::kRxDmaEn | Spi::kTxDmaEn | Spi::kNssp | Spi::kFrf | Spi::kErrIe |
                                         Spi::kRxneIe | Spi::kTxeIe | Spi::kLdmaRx | Spi::kLdmaTx;
constexpr std::uint32_t kCr2Reset = 0x0700;
constexpr std::uint32_t kCrcprReset = 0x0007;

// Pads to four digits for the 16-bit registers; a wider value prints in full and still fits the
// buffer.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// FIFO level coding of SR.FRLVL/FTLVL from the bytes held.
std::uint32_t fifo_level(unsigned bytes) { return bytes >= 3 ? 3u : bytes; }

}  // namespace

Spi::Spi(Scheduler& scheduler, Reporter& reporter, Clocks& clocks)
    : scheduler_(scheduler), reporter_(reporter), clocks_(clocks) {
  // The member initialisers leave CR2 and CRCPR at 0; this gives them their reset values.
  reset();
  // A frame that waits for a stopped PCLK2 starts when the clock runs again.
  clocks_.subscribe([this] { start_next_frame(); });
}

void Spi::reset() {
  // Without the cancel, end_frame() would still run after the reset and put a frame into the
  // emptied receive FIFO.
  scheduler_.cancel_and_clear(frame_end_event_);
  cr1_ = 0;
  cr2_ = kCr2Reset;
  crcpr_ = kCrcprReset;
  modf_ = ovr_ = modf_sr_accessed_ = ovr_dr_read_ = false;
  tx_fifo_.clear();
  rx_fifo_.clear();
  shifting_ = false;
}

// Space is counted in bytes, not entries, because a frame wider than 8 bits takes two of the four
// bytes.
unsigned Spi::bytes_in(const std::deque<Entry>& fifo) {
  unsigned n = 0;
  for (const Entry& e : fifo) n += e.bytes;
  return n;
}

// Example: one 8-bit frame received with FRXTH=0 gives rx = 1 against a threshold of 2, so RXNE
// stays low while FRLVL already reads 1.
std::uint32_t Spi::status() const {
  const unsigned rx_threshold = (cr2_ & kFrxth) ? 1 : 2;  // bytes
  const unsigned rx = bytes_in(rx_fifo_), tx = bytes_in(tx_fifo_);
  std::uint32_t sr = 0;
  if (rx >= rx_threshold) sr |= kRxne;
  if (tx <= kFifoBytes / 2) sr |= kTxe;
  if (modf_) sr |= kModf;
  if (ovr_) sr |= kOvr;
  // Queued frames count as busy too, so BSY stays high while a frame waits for a stopped PCLK2.
  if (shifting_ || !tx_fifo_.empty()) sr |= kBsy;
  sr |= fifo_level(rx) << kFrlvlShift;
  sr |= fifo_level(tx) << kFtlvlShift;
  return sr;
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  switch (reg) {
    case kCr1:
      return narrow_read(cr1_, offset, size);
    case kCr2:
      return narrow_read(cr2_, offset, size);
    case kSr: {
      // Taken before the flags change below, so the read that completes the OVR sequence still
      // returns OVR=1 and the next one returns 0.
      const std::uint32_t sr = status();
      if (modf_) modf_sr_accessed_ = true;
      if (ovr_ && ovr_dr_read_) ovr_ = ovr_dr_read_ = false;
      return narrow_read(sr, offset, size);
    }
    case kDr:
      if (offset != kDr) {
        reporter_.guest_error("spi.dr-offset", "SPI1 DR read at offset " + hex(offset) + ": data is read at DR's own address");
        return 0;
      }
      return read_dr(size);
    case kCrcpr:
      return narrow_read(crcpr_, offset, size);
    case kRxcrcr:
    case kTxcrcr:
      return 0;
    default:
      reporter_.guest_error("spi.reserved-address", "SPI1 read of reserved offset " + hex(offset));
      return 0;
  }
}

bool Spi::stable(std::uint32_t offset, unsigned) const {
  switch (offset & ~3u) {
    case kCr1: case kCr2: case kCrcpr: case kRxcrcr: case kTxcrcr: return true;
    // Mirrors the two state changes of an SR read in read(); the conditions must be kept in step.
    case kSr: return !(modf_ && !modf_sr_accessed_) && !(ovr_ && ovr_dr_read_);
    default: return false;
  }
}

bool Spi::repeats_unchanged(std::uint32_t offset) const {
  const std::uint32_t reg = offset & ~3u;
  const bool at_rest = !shifting_ && tx_fifo_.empty() && rx_fifo_.empty() && !modf_ && !ovr_ && !modf_sr_accessed_ &&
                       !ovr_dr_read_;
  return at_rest && (reg == kCr1 || reg == kCr2 || reg == kSr || reg == kDr || reg == kCrcpr);
}

void Spi::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  switch (reg) {
    case kCr1:
      write_cr1(merge_write(cr1_, offset, value, size));
      return;
    case kCr2:
      write_cr2(merge_write(cr2_, offset, value, size));
      return;
    case kSr:
      // Only CRCERR is writable (write 0 to clear) and the CRC is not modelled; the
      // access still counts as the first half of the MODF clearing sequence.
      if (modf_) modf_sr_accessed_ = true;
      return;
    case kDr:
      if (offset != kDr) {
        reporter_.guest_error("spi.dr-offset", "SPI1 DR write at offset " + hex(offset) + ": frames are written at DR's own address");
        return;
      }
      write_dr(value, size);
      return;
    case kCrcpr:
      crcpr_ = merge_write(crcpr_, offset, value, size) & 0xFFFF;
      return;
    case kRxcrcr:
    case kTxcrcr:
      reporter_.guest_error("spi.read-only", "SPI1 write to read-only CRC register at " + hex(offset));
      return;
    default:
      reporter_.guest_error("spi.reserved-address", "SPI1 write of " + hex(value) + " to reserved offset " + hex(offset));
  }
}

void Spi::report_new_unmodelled(const char* reg, std::uint32_t old_value, std::uint32_t new_value,
                                std::uint32_t mask) {
  // Only bits going from 0 to 1 count, so rewriting an unchanged setting is not reported again.
  const std::uint32_t newly_set = new_value & ~old_value & mask;
  if (newly_set)
    reporter_.unmodelled(std::string("SPI1 ") + reg + " bits " + hex(newly_set) + " (written " + hex(new_value) +
                         "): only polled full-duplex Motorola transfers without CRC are modelled");
}

void Spi::write_cr1(std::uint32_t value) {
  value &= kCr1Writable;
  const std::uint32_t old = cr1_;
  if ((old & kSpe) && ((old ^ value) & kCr1Frozen))
    reporter_.guest_error("spi.config-while-enabled", "SPI1 CR1 written " + hex(value) + " (was " + hex(old) +
                          "): BR, CPOL, CPHA and LSBFIRST must not change while SPE=1");
  // A CR1 write after an SR access ends a mode fault; until then SPE and MSTR stay clear.
  if (modf_ && modf_sr_accessed_) modf_ = modf_sr_accessed_ = false;
  // The fault is dropped before this mask, so the write that ends it keeps its own SPE and MSTR
  // bits. If SSI is still low, the check below raises a new fault at once.
  if (modf_) value &= ~(kSpe | kMstr);
  report_new_unmodelled("CR1", old, value, kCr1Unmodelled);
  // The frame is not aborted: its end event stays scheduled and end_frame() still delivers it.
  // Queued frames wait until SPE is set again.
  if ((old & kSpe) && !(value & kSpe) && shifting_)
    reporter_.guest_error("spi.disabled-while-busy", "SPI1 disabled (SPE=0) while a frame is shifting: wait until BSY=0");
  cr1_ = value;

  // Checked on every CR1 write, not just the enabling one, so clearing SSI while the master runs
  // also faults.
  if ((cr1_ & kSpe) && (cr1_ & kMstr)) {
    if ((cr1_ & kSsm) && !(cr1_ & kSsi)) {
      // The master sees its own slave select low: mode fault.
      modf_ = true;
      modf_sr_accessed_ = false;
      cr1_ &= ~(kSpe | kMstr);
      reporter_.guest_error("spi.mode-fault", "SPI1 mode fault: master enabled with SSM=1 and SSI=0; SPE and MSTR cleared");
    } else if (!(cr1_ & kSsm) && !(cr2_ & kSsoe) && !(old & kSpe)) {
      // Limited to a write that turns SPE on, so later CR1 writes do not repeat it.
      reporter_.unmodelled("SPI1 master with the NSS pin as input (SSM=0, SSOE=0): NSS is taken as high");
    }
  }
  start_next_frame();
}

void Spi::write_cr2(std::uint32_t value) {
  value &= kCr2Writable;
  // Data sizes below 4 bits do not exist; the hardware stores 8 bits instead.
  if (((value & kDs) >> kDsShift) < 3) value = (value & ~kDs) | (7u << kDsShift);
  const std::uint32_t old = cr2_;
  // Compared after the substitution above, so writing DS=0 while DS is already 7 is no change.
  if ((cr1_ & kSpe) && ((old ^ value) & kDs))
    reporter_.guest_error("spi.config-while-enabled", "SPI1 CR2 written " + hex(value) + " (was " + hex(old) +
                          "): DS must not change while SPE=1");
  report_new_unmodelled("CR2", old, value, kCr2Unmodelled);
  cr2_ = value;
}

std::string Spi::unchanging(std::uint32_t offset) const {
  // No promise is made while a frame is shifting or queued, or while an SR read would itself alter
  // the flag state.
  if ((offset & ~3u) != kSr || shifting_ || !tx_fifo_.empty() || !stable(kSr, 4)) return {};
  const std::uint32_t sr = status();
  // One frame short of the 16-bit threshold with nothing more on its way: RXNE cannot
  // rise until the firmware sends again.
  if (!(sr & kRxne) && !rx_fifo_.empty())
    return "SPI1 SR with RXNE low: " + std::to_string(bytes_in(rx_fifo_)) +
           " byte in the receive FIFO, FRXTH=0 (RXNE at 16 bits) and nothing more being sent; a wait for RXNE here "
           "never ends";
  return "SPI1 SR = " + hex(sr) + ": nothing is being sent (transmit FIFO empty" +
         std::string(master_running() ? "" : ", and SPE=0 or MSTR=0") + "), so RXNE, TXE and BSY keep their values";
}

void Spi::write_dr(std::uint32_t value, unsigned size) {
  // A halfword or word access packs two frames of 8 bits or fewer, low byte first.
  const unsigned frames = (size >= 2 && data_bits() <= 8) ? 2 : 1;
  const std::string what = "SPI1 DR written " + hex(value & 0xFFFF) + " (" + std::to_string(frames) + " frame" +
                           (frames > 1 ? "s" : "") + ")";
  if (!(cr1_ & kSpe)) {
    reporter_.guest_error("spi.not-enabled", what + " with SPE=0: not sent");
    return;
  }
  if (!(cr1_ & kMstr)) {
    reporter_.guest_error("spi.not-master", what + " in slave mode (MSTR=0): nothing drives SCK, not sent");
    return;
  }
  const unsigned width = frames == 2 ? 8 : 16;
  for (unsigned i = 0; i < frames; ++i) {
    // Checked for each frame: with three bytes queued, a halfword of two 8-bit frames stores the
    // first and loses the second.
    if (bytes_in(tx_fifo_) + frame_bytes() > kFifoBytes) {
      reporter_.guest_error("spi.tx-overrun", what + " with the transmit FIFO full: frame lost");
      break;
    }
    // With 8-bit data, 0xB2A1 queues 0xA1 and then 0xB2; with 5-bit data the mask 0x1F leaves 0x01
    // and 0x12.
    const std::uint32_t frame = (value >> (width * i)) & ((1u << data_bits()) - 1);
    tx_fifo_.push_back({static_cast<std::uint16_t>(frame), frame_bytes()});
  }
  // An idle shifter takes the first frame at once, so five 8-bit frames can be under way: one
  // shifting and four queued.
  start_next_frame();
}

// SR without taking part in a flag's clearing sequence; DR as the receive FIFO's next
// frames without popping them (a byte read sees the first).
bool Spi::peek(std::uint32_t offset, std::uint32_t& value) const {
  if ((offset & ~3u) == kSr) {
    value = status();
    return true;
  }
  if ((offset & ~3u) != kDr) return false;
  // Packs up to 32 bits, more than one DR read pops: 8-bit frames 0x11, 0x22, 0x33 show as
  // 0x332211.
  const unsigned width = data_bits() <= 8 ? 8 : 16;
  value = 0;
  for (std::size_t i = 0; i < rx_fifo_.size() && width * i < 32; ++i)
    value |= static_cast<std::uint32_t>(rx_fifo_[i].value) << (width * i);
  return true;
}

std::uint32_t Spi::read_dr(unsigned size) {
  const unsigned frames = (size >= 2 && data_bits() <= 8) ? 2 : 1;
  if (rx_fifo_.empty()) {
    reporter_.notice("spi.rx-empty", "SPI1 DR read with the receive FIFO empty (reads 0)");
    return 0;
  }
  // One DR read is enough to arm the clearing; the FIFO need not be drained before the SR read
  // that follows.
  if (ovr_) ovr_dr_read_ = true;
  if (frames == 2 && rx_fifo_.size() < 2)
    reporter_.guest_error("spi.access-width", "SPI1 DR read as a halfword with one frame in the receive FIFO: "
                          "read a single frame with a byte access");
  const unsigned width = frames == 2 ? 8 : 16;
  std::uint32_t value = 0;
  // Stops early when only one frame is held, which leaves the upper byte 0.
  for (unsigned i = 0; i < frames && !rx_fifo_.empty(); ++i) {
    value |= static_cast<std::uint32_t>(rx_fifo_.front().value) << (width * i);
    rx_fifo_.pop_front();
  }
  return value;
}

void Spi::start_next_frame() {
  if (shifting_ || tx_fifo_.empty() || !master_running()) return;
  const std::uint64_t pclk2 = clocks_.pclk2_hz();
  if (pclk2 == 0) return;  // waits for the clock to run again
  // BR=2 gives 2 << 2 = 8 PCLK2 cycles per bit, so 8 bits take 64 cycles, or 4 µs at 16 MHz.
  const std::uint64_t prescaler = 2u << ((cr1_ & kBr) >> kBrShift);
  // Settings and bit time are copied here, so a CR1 write or clock change during the frame does
  // not alter what `exchange` is given.
  frame_ = {data_bits(), (cr1_ & kCpol) != 0, (cr1_ & kCpha) != 0, (cr1_ & kLsbFirst) != 0,
            tx_fifo_.front().value, scheduler_.now(), cycles_to_picos(prescaler, pclk2)};
  // Popping at the start, once the value is copied, frees FIFO room while the frame is on the
  // wire, so TXE can rise before it ends.
  tx_fifo_.pop_front();
  shifting_ = true;
  frame_end_event_ = scheduler_.after(cycles_to_picos(prescaler * data_bits(), pclk2), [this] { end_frame(); });
}

void Spi::end_frame() {
  // The event has fired, so its id is dropped and a later reset() has nothing stale to cancel.
  frame_end_event_ = 0;
  // Must be cleared before start_next_frame() below, which returns at once while the shifter is
  // busy.
  shifting_ = false;
  const std::uint16_t in = exchange ? exchange(frame_) : 0;
  if (bytes_in(rx_fifo_) + frame_bytes() > kFifoBytes) {
    ovr_ = true;  // the new frame is lost, the FIFO keeps the older ones
    // A new overrun restarts the clearing sequence: a DR read made before it no longer counts.
    ovr_dr_read_ = false;
  } else {
    rx_fifo_.push_back({static_cast<std::uint16_t>(in & ((1u << frame_.bits) - 1)), frame_bytes()});
  }
  // Runs in the same event, so the next frame starts at the very time this one ended.
  start_next_frame();
}

}  // namespace bench
