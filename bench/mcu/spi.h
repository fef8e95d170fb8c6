// SPI1 of the STM32L476 (the FIFO SPI), as a master in full duplex talking to one
// slave byte by byte. Clocked from PCLK2.
//
// Register map (offsets from 0x4001_3000; registers are 16 bits wide):
//   0x00 CR1    reset 0x0000
//        0      CPHA      clock phase: 0 = capture on the first edge
//        1      CPOL      clock polarity: 0 = SCK idles low
//        2      MSTR      master selection
//        5:3    BR        SCK = PCLK2 / 2^(BR+1)
//        6      SPE       SPI enable
//        7      LSBFIRST  0 = MSB first on the wire
//        8      SSI       internal slave select level (used when SSM = 1)
//        9      SSM       software slave management
//        10     RXONLY    receive only (not modelled)
//        11     CRCL      CRC length
//        12     CRCNEXT   send the CRC next (not modelled)
//        13     CRCEN     hardware CRC (not modelled)
//        14     BIDIOE    output enable in bidirectional mode
//        15     BIDIMODE  one-line bidirectional mode (not modelled)
//   0x04 CR2    reset 0x0700
//        0/1    RXDMAEN/TXDMAEN  DMA requests (not modelled)
//        2      SSOE      NSS output enable
//        3      NSSP      NSS pulse between frames (not modelled)
//        4      FRF       frame format: 0 Motorola, 1 TI (not modelled)
//        5/6/7  ERRIE/RXNEIE/TXEIE  interrupt enables (not modelled)
//        11:8   DS        data size = DS + 1 bits; 0000..0010 are not used and
//                         read back as 0111 (8 bits)
//        12     FRXTH     RXNE threshold: 0 = 16 bits (2 frames), 1 = 8 bits (1 frame)
//        13/14  LDMA_RX/LDMA_TX  DMA odd-count handling (not modelled)
//   0x08 SR     reset 0x0002
//        0      RXNE      receive FIFO at or above the FRXTH threshold
//        1      TXE       transmit FIFO at most half full (16 bits)
//        4      CRCERR    CRC error (never set: CRC not modelled; write 0 to clear)
//        5      MODF      mode fault: master whose slave select went low; clears SPE
//                         and MSTR. Cleared by an SR access followed by a CR1 write.
//        6      OVR       overrun: a frame arrived with the receive FIFO full and was
//                         lost. Cleared by a DR read followed by an SR read.
//        7      BSY       a frame is shifting or the transmit FIFO is not empty
//        8      FRE       TI frame format error (never set)
//        10:9   FRLVL     receive FIFO level: 00 empty, 01 1/4, 10 1/2, 11 3/4 or full
//        12:11  FTLVL     transmit FIFO level, same coding
//   0x0C DR     data: a byte access moves one 8-bit frame, a halfword (or word)
//               access two frames, low byte first (data sizes of 8 bits or less)
//   0x10 CRCPR  reset 0x0007  CRC polynomial (stored only)
//   0x14 RXCRCR / 0x18 TXCRCR  CRC results (read 0: CRC not modelled)
//
// Behaviour. Both FIFOs hold 32 bits: four frames of 8 bits or fewer, two wider ones. A
// frame leaves the transmit FIFO for the shift register as soon as the shifter is free
// and lasts DS bit times, one bit time being 2^(BR+1) PCLK2 cycles (PCLK2 read as the
// frame starts); frames follow each other without a gap. At the end of a frame the wires
// are given the frame with the clock polarity, phase, bit order and size it went out with
// (`exchange`); what they return, as the master sampled it, enters the receive FIFO. RXNE
// follows the FRXTH threshold: with FRXTH = 0 and 8-bit frames it needs two frames, as on
// the chip; SR read with nothing being sent cannot change any more (unchanging()), so a
// wait for RXNE one frame short of the threshold never ends, and the board says so. The model is a master only: a DR write with SPE = 0 or MSTR = 0 is reported
// and never reaches the wires.
//
// Stability (reads that a skipped idle loop may make): CR1, CR2, CRCPR, RXCRCR, TXCRCR;
// SR once its read no longer takes part in clearing MODF or OVR; never DR (a read pops
// the receive FIFO, or is reported when it is empty).
//
// Repeats: at rest (nothing shifting, both FIFOs empty, no MODF or OVR and no clearing
// sequence under way), a pass that wrote frames and read them all back finds the SPI as
// it left it: its repeat makes the same exchange.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/clocks.h"
#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Spi : public Peripheral {
 public:
  // Register offsets.
  static constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10, kRxcrcr = 0x14,
                                 kTxcrcr = 0x18;
  // CR1 fields.
  static constexpr std::uint32_t kCpha = 1u << 0, kCpol = 1u << 1, kMstr = 1u << 2, kBrShift = 3, kBr = 7u << 3,
                                 kSpe = 1u << 6, kLsbFirst = 1u << 7, kSsi = 1u << 8, kSsm = 1u << 9,
                                 kRxOnly = 1u << 10, kCrcl = 1u << 11, kCrcNext = 1u << 12, kCrcEn = 1u << 13,
                                 kBidiOe = 1u << 14, kBidiMode = 1u << 15;
  // CR2 fields.
  static constexpr std::uint32_t kRxDmaEn = 1u << 0, kTxDmaEn = 1u << 1, kSsoe = 1u << 2, kNssp = 1u << 3,
                                 kFrf = 1u << 4, kErrIe = 1u << 5, kRxneIe = 1u << 6, kTxeIe = 1u << 7,
                                 kDsShift = 8, kDs = 0xFu << 8, kFrxth = 1u << 12, kLdmaRx = 1u << 13,
                                 kLdmaTx = 1u << 14;
  // SR fields.
  static constexpr std::uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kCrcErr = 1u << 4, kModf = 1u << 5,
                                 kOvr = 1u << 6, kBsy = 1u << 7, kFre = 1u << 8, kFrlvlShift = 9,
                                 kFtlvlShift = 11;

  Spi(Scheduler& scheduler, Reporter& reporter, Clocks& clocks);
  ~Spi() override { scheduler_.cancel(frame_end_event_); }
  Spi(const Spi&) = delete;
  Spi& operator=(const Spi&) = delete;

  const char* name() const override { return "SPI1"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool read_has_side_effects(std::uint32_t offset) const override { return (offset & ~3u) == kSr || (offset & ~3u) == kDr; }
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  std::string unchanging(std::uint32_t offset) const override;
  bool repeats_unchanged(std::uint32_t offset) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // SPI mode on the wire: CPOL * 2 + CPHA (the transceiver speaks mode 0).
  int mode() const { return static_cast<int>(cr1_ & (kCpol | kCpha)); }

  // One frame as the master shifted it.
  struct Frame {
    unsigned bits;   // 4..16
    bool cpol, cpha, lsb_first;
    std::uint16_t out;  // as written to DR (its low `bits` bits)
    Picos start, bit_time;  // first SCK half period, length of one bit
  };
  // The frame in the shift register now, or null.
  const Frame* shifting_frame() const { return shifting_ ? &frame_ : nullptr; }

  // The wires: take a frame at its end and return what the master sampled on MISO
  // during it, coded as DR reads it. Unset: MISO reads 0.
  std::function<std::uint16_t(const Frame&)> exchange;

 private:
  static constexpr unsigned kFifoBytes = 4;
  struct Entry {
    std::uint16_t value;
    unsigned bytes;  // FIFO space: 1 for frames of 8 bits or fewer, 2 above
  };

  unsigned data_bits() const { return ((cr2_ & kDs) >> kDsShift) + 1; }
  bool master_running() const { return (cr1_ & kSpe) && (cr1_ & kMstr); }
  std::uint32_t status() const;

  void write_cr1(std::uint32_t value);
  void write_cr2(std::uint32_t value);
  void write_dr(std::uint32_t value, unsigned size);
  std::uint32_t read_dr(unsigned size);
  void report_new_unmodelled(const char* reg, std::uint32_t old_value, std::uint32_t new_value,
                             std::uint32_t mask);

  // Starts the next frame when the shifter is free and a frame waits.
  void start_next_frame();
  void end_frame();

  Scheduler& scheduler_;
  Reporter& reporter_;
  Clocks& clocks_;

  std::uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 0;
  bool modf_ = false, ovr_ = false;
  bool modf_sr_accessed_ = false;  // first half of the MODF clearing sequence seen
  bool ovr_dr_read_ = false;       // first half of the OVR clearing sequence seen
  std::deque<Entry> tx_fifo_, rx_fifo_;
  static unsigned bytes_in(const std::deque<Entry>& fifo);
  unsigned frame_bytes() const { return data_bits() > 8 ? 2 : 1; }

  // The frame in the shift register.
  bool shifting_ = false;
  Frame frame_{};
  Scheduler::EventId frame_end_event_ = 0;
};

}  // namespace bench
