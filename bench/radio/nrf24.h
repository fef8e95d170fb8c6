// nRF24L01+ 2.4 GHz transceiver, as a primary transmitter (PTX) with Enhanced ShockBurst
// auto-acknowledge and auto-retransmit. Facts from the chip's product specification.
//
// Register map (R_REGISTER / W_REGISTER address, reset value, fields):
//  0x00 CONFIG      0x08  b6 MASK_RX_DR, b5 MASK_TX_DS, b4 MASK_MAX_RT (1: flag not on IRQ)
//                         b3 EN_CRC (forced on while any EN_AA bit is set), b2 CRCO (0: 1 byte,
//                         1: 2 bytes), b1 PWR_UP, b0 PRIM_RX (1: primary receiver); b7 reserved 0
//  0x01 EN_AA       0x3F  b5:0 ENAA_P5..P0 auto-acknowledge per pipe (P0: the PTX waits for ACKs)
//  0x02 EN_RXADDR   0x03  b5:0 ERX_P5..P0 receive pipe enabled (P0: where the PTX takes ACKs)
//  0x03 SETUP_AW    0x03  b1:0 AW address width: 01 3 bytes, 10 4 bytes, 11 5 bytes (00 illegal)
//  0x04 SETUP_RETR  0x03  b7:4 ARD retransmit delay (code + 1) x 250 us, b3:0 ARC retransmits 0-15
//  0x05 RF_CH       0x02  b6:0 channel, 2400 + RF_CH MHz (0-125)
//  0x06 RF_SETUP    0x0E  b7 CONT_WAVE, b5 RF_DR_LOW, b4 PLL_LOCK, b3 RF_DR_HIGH, b2:1 RF_PWR
//                         [RF_DR_LOW, RF_DR_HIGH]: 00 1 Mbit/s, 01 2 Mbit/s, 10 250 kbit/s, 11 reserved
//                         RF_PWR: 00 -18 dBm, 01 -12, 10 -6, 11 0 dBm; b0 obsolete (don't care)
//  0x07 STATUS      0x0E  b6 RX_DR, b5 TX_DS, b4 MAX_RT (write 1 to clear); b3:1 RX_P_NO (111: RX
//                         FIFO empty), b0 TX_FULL, read-only; b7 reserved. Also shifted out on MISO
//                         while the command byte of every window is shifted in
//  0x08 OBSERVE_TX  0x00  b7:4 PLOS_CNT lost packets (stops at 15, reset by writing RF_CH),
//                         b3:0 ARC_CNT retransmissions of the current packet (reset per new packet); RO
//  0x09 RPD         0x00  b0 received power detector (receive side, reads 0 here); RO
//  0x0A RX_ADDR_P0  E7 E7 E7 E7 E7   AW bytes, least significant byte first on SPI
//  0x0B RX_ADDR_P1  C2 C2 C2 C2 C2
//  0x0C-0x0F RX_ADDR_P2..P5  0xC3, 0xC4, 0xC5, 0xC6: least significant byte; upper bytes from P1
//  0x10 TX_ADDR     E7 E7 E7 E7 E7
//  0x11-0x16 RX_PW_P0..P5  0x00  b5:0 static payload width 1-32 (0: pipe unused)
//  0x17 FIFO_STATUS 0x11  b6 TX_REUSE, b5 TX_FULL, b4 TX_EMPTY, b1 RX_FULL, b0 RX_EMPTY; RO
//  0x1C DYNPD       0x00  b5:0 DPL_P5..P0 dynamic payload length per pipe (not modelled)
//  0x1D FEATURE     0x00  b2 EN_DPL, b1 EN_ACK_PAY, b0 EN_DYN_ACK (not modelled)
//  0x18-0x1B, 0x1E, 0x1F: no register.
//
// Commands (first byte after CSN falls; a window's effect takes place when CSN rises):
//  000A AAAA R_REGISTER    1-5 data bytes out         0xE1 FLUSH_TX     empty the TX FIFO
//  001A AAAA W_REGISTER    1-5 data bytes in; only    0xE2 FLUSH_RX     empty the RX FIFO
//                          in power-down or standby   0xE3 REUSE_TX_PL  send the last payload again
//  0x61 R_RX_PAYLOAD       1-32 bytes out                                until W_TX_PAYLOAD/FLUSH_TX
//  0xA0 W_TX_PAYLOAD       1-32 bytes into the 3-level TX FIFO
//  0xFF NOP                STATUS only
//  Known but not modelled: 0x50 ACTIVATE, 0x60 R_RX_PL_WID, 0xA8-0xAD W_ACK_PAYLOAD,
//  0xB0 W_TX_PAYLOAD_NOACK. With CSN high the chip ignores the bus and MISO floats (0xFF).
//
// Timing:
//  Tpd2stby  1.5 ms   power-down to standby-I (crystal start-up)
//  Tstby2a   130 us   standby to TX (TX settling); also the receiver's turnaround for the ACK
//  Thce      10 us    minimum CE high pulse to start a transmission
//  air time           (8 x (1 + AW + payload + CRC) + 9) bits / data rate (see radio/air.h)
//  ARD                the PTX listens for the ACK from the end of its packet for ARD; without an
//                     ACK by then it starts the retransmission (TX settling, then the packet).
//                     The first Tstby2a of it is the TX to RX turnaround (RX settling)
//
// States: power-down (PWR_UP 0) -> start-up (1.5 ms) -> standby-I (CE low) or standby-II
// (CE high, TX FIFO empty or MAX_RT pending) -> TX settling -> TX -> RX settling -> waiting
// for the ACK (RX on pipe 0) -> next attempt, next packet, or standby. Once started, a packet's whole
// exchange (retransmissions included) completes whatever CE does; CE and the TX FIFO then
// decide between the next packet and standby. After MAX_RT the payload stays at the head
// of the TX FIFO and nothing is sent until MAX_RT is cleared. Register writes refused
// during an exchange (a reset microcontroller setting the chip up again while it still
// retransmits) are reported at the first, and counted once the exchange is over. Primary-receiver mode
// (PRIM_RX with CE high) is reported as not modelled and the chip stays in standby-I.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "radio/air.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Nrf24 {
 public:
  enum class State { power_down, startup, standby1, standby2, tx_settling, tx, rx_settling, rx_ack };

  // Register numbers.
  static constexpr std::uint8_t kConfig = 0x00, kEnAa = 0x01, kEnRxAddr = 0x02, kSetupAw = 0x03,
                                kSetupRetr = 0x04, kRfCh = 0x05, kRfSetup = 0x06, kStatus = 0x07,
                                kObserveTx = 0x08, kRpd = 0x09, kRxAddrP0 = 0x0A, kRxAddrP1 = 0x0B,
                                kRxAddrP2 = 0x0C, kRxAddrP5 = 0x0F, kTxAddr = 0x10, kRxPwP0 = 0x11,
                                kRxPwP5 = 0x16, kFifoStatus = 0x17, kDynpd = 0x1C, kFeature = 0x1D;
  // Commands.
  static constexpr std::uint8_t kRRegister = 0x00, kWRegister = 0x20, kRRxPayload = 0x61, kWTxPayload = 0xA0,
                                kFlushTx = 0xE1, kFlushRx = 0xE2, kReuseTxPl = 0xE3, kNop = 0xFF;
  // STATUS and CONFIG bits.
  static constexpr std::uint8_t kRxDr = 0x40, kTxDs = 0x20, kMaxRt = 0x10, kTxFull = 0x01;
  static constexpr std::uint8_t kEnCrc = 0x08, kCrco = 0x04, kPwrUp = 0x02, kPrimRx = 0x01;

  static constexpr Picos kTpd2stby = 1500 * kUs;
  static constexpr Picos kTstby2a = 130 * kUs;
  static constexpr Picos kThce = 10 * kUs;
  static constexpr Picos kArdStep = 250 * kUs;
  static constexpr std::size_t kTxFifoDepth = 3;
  static constexpr std::size_t kMaxPayload = 32;

  Nrf24(Scheduler& scheduler, Reporter& reporter);
  Nrf24(const Nrf24&) = delete;
  Nrf24& operator=(const Nrf24&) = delete;

  // Pins and bus, driven by the board and the SPI model.
  void set_csn(bool level);
  void set_ce(bool level);
  std::uint8_t exchange(std::uint8_t mosi);  // one SPI frame while CSN is low
  // The byte the chip shifts out during the next frame: it depends only on what came
  // before (STATUS with the command byte, then the register read).
  std::uint8_t next_out() const;
  // Deselected, and the last window was a register read, a NOP or empty: a window that
  // repeats it leaves the chip as it is (a poll of STATUS may be counted rather than run).
  bool repeats_unchanged() const { return csn_ && !have_command_ && last_window_read_only_; }
  std::function<void(bool level)> on_irq;    // IRQ pin, active low; called on each change
  bool irq_level() const { return irq_level_; }

  // The air this chip sends on, and its name there.
  void connect_air(Air& air, std::string name = "nRF24L01+");

  // Supply switched on: every register, FIFO and counter at its reset value, powered down.
  void power_on_reset();

  State state() const { return state_; }
  std::function<void(State)> on_state_change;
  int tx_power_dbm() const;
  std::uint32_t data_rate_bps() const;

  // For tests and the trace: the first byte R_REGISTER would give, and a pipe's (or the
  // transmitter's) address, AW bytes, least significant first; P2-P5 borrow P1's upper bytes.
  std::uint8_t reg(std::uint8_t n) const;
  std::vector<std::uint8_t> address(std::uint8_t reg) const;

 private:
  struct Payload {
    std::vector<std::uint8_t> bytes;
    int pid = -1;  // assigned when first sent
  };

  // SPI windows.
  void execute();
  std::uint8_t read_byte(std::uint8_t reg, std::size_t index) const;
  void check_read(std::uint8_t reg) const;
  void write_register(std::uint8_t reg);
  void write_single(std::uint8_t reg, std::uint8_t value);
  void after_write(std::uint8_t reg, std::uint8_t old);
  void load_payload();
  void tell_max_rt_block();
  void tell_powered_down();
  void flush_tx();
  void reuse_tx();

  // Radio.
  void set_state(State s);
  bool in_standby() const { return state_ == State::standby1 || state_ == State::standby2; }
  static bool exchanging(State s) {
    return s == State::tx_settling || s == State::tx || s == State::rx_settling || s == State::rx_ack;
  }
  bool transmitting() const { return exchanging(state_); }
  void power_up_changed(bool up);
  void settle_in_standby();
  void start_packet();
  void begin_settling();
  void send_attempt();
  void end_of_packet();
  void listen_for_ack();
  bool hear_ack(const AirPacket& ack, std::uint64_t serial);
  void ack_timeout();
  void packet_delivered();
  void packet_lost();
  void update();

  // Derived settings.
  std::uint8_t status() const;
  std::uint8_t fifo_status() const;
  std::size_t address_width() const { return regs_[kSetupAw] + 2u; }
  int crc_bytes() const;
  Picos ard() const { return ((regs_[kSetupRetr] >> 4) + 1) * kArdStep; }
  int arc() const { return regs_[kSetupRetr] & 0x0F; }
  bool prim_rx() const { return regs_[kConfig] & kPrimRx; }
  std::array<std::uint8_t, 5>* wide_address(std::uint8_t reg);
  const std::array<std::uint8_t, 5>* wide_address(std::uint8_t reg) const;
  std::string reg_name(std::uint8_t reg) const;

  Scheduler& scheduler_;
  Reporter& reporter_;
  Air* air_ = nullptr;
  std::string air_name_;

  // Registers.
  std::array<std::uint8_t, 0x20> regs_{};
  std::array<std::uint8_t, 5> rx_addr_p0_{}, rx_addr_p1_{}, tx_addr_{};
  int plos_cnt_ = 0;
  int arc_cnt_ = 0;

  // Pins and the current window.
  bool csn_ = true;
  bool ce_ = false;
  Picos ce_rise_ = 0;
  bool have_command_ = false;
  bool last_window_read_only_ = false;
  std::uint8_t command_ = 0;
  std::vector<std::uint8_t> data_;

  // TX FIFO and the packet in flight.
  std::deque<Payload> tx_fifo_;
  std::vector<std::uint8_t> last_sent_;  // for REUSE_TX_PL
  bool reuse_ = false;
  bool head_in_flight_ = false;  // the FIFO head is the packet being sent
  bool short_pulse_possible_ = false;
  int last_pid_ = 0;
  int attempt_ = 0;
  std::uint64_t attempt_serial_ = 0;
  AirPacket packet_;

  State state_ = State::power_down;
  Scheduler::EventId timer_ = 0;
  bool irq_level_ = true;
  bool rx_reported_ = false;
  int refused_writes_ = 0;  // in the exchange under way
  bool ard_reported_ = false;
  bool max_rt_block_told_ = false;  // since MAX_RT was last set
  bool ack_address_told_ = false;
  bool ce_high_since_load_ = false;  // CE rose since the TX FIFO's oldest payload was loaded
  bool payload_not_sent_told_ = false;
  bool powered_down_told_ = false;  // since the chip's supply came up
};

const char* to_string(Nrf24::State s);

}  // namespace bench
