// Value-change dump of the board's one-bit signals (BUTTON_PC13, LED_PB13, the SPI and
// USART lines, ...) and real-valued ones (the supply current), for GTKWave, PulseView and
// sigrok's protocol decoders (which read the one-bit signals and pass over the real ones),
// and the GTKWave save file that opens a dump with its signals grouped.
//
// The dump has a 1 ns time scale (a 5 MHz SCK has a 100 ns half period; the
// transceiver's fastest 8 MHz clock a 62.5 ns one, written 62 and 63 ns) and writes a
// time stamp only when a level changes, so idle hours cost nothing. Changes may arrive
// slightly out of time order (models report at their own pace): they are held until the
// latest time seen has moved a reorder window past them, then written in time order.
// Within one nanosecond the last change of a signal wins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/time.h"

namespace bench {

struct VcdSignal {
  VcdSignal(std::string n, bool init = false, std::string grp = {}, bool is_real = false)
      : name(std::move(n)), initial(init), group(std::move(grp)), real(is_real) {}
  std::string name;   // "SCK_PA5"; no white space
  bool initial;       // level at the start
  std::string group;  // the heading it comes under in a GTKWave save file
  bool real;          // a real-valued variable (its initial value is 0)
};

class VcdWriter {
 public:
  static constexpr Picos kTimescale = kNs;

  // Writes the header; throws std::invalid_argument for an empty list, an empty or
  // duplicate name, or a name with white space. `out` must outlive the writer.
  VcdWriter(std::ostream& out, std::vector<VcdSignal> signals, Picos reorder_window = 100 * kUs);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Index of a signal by name; throws std::invalid_argument for an unknown name.
  std::size_t signal(std::string_view name) const;

  // The signal takes `level` at time `t` (>= 0). A change older than what is already
  // written is moved to the first time still open and counted in late_changes().
  void change(Picos t, std::size_t signal, bool level);
  void change(Picos t, std::string_view name, bool level) { change(t, signal(name), level); }
  // The real-valued signal takes `value` at time `t`.
  void change_real(Picos t, std::size_t signal, double value);

  // No change before `t` will come any more: write everything before it.
  void flush_before(Picos t);
  // Writes everything and a last time stamp at `end`, so viewers show the trace to the
  // end of the run. Later changes throw std::logic_error.
  void finish(Picos end);

  std::size_t late_changes() const { return late_; }
  const std::vector<VcdSignal>& signals() const { return signals_; }

 private:
  static std::int64_t tick(Picos t) { return t / kTimescale; }
  void write_header();
  void add(Picos t, std::size_t signal, double value);
  void write_value(std::size_t signal);
  void write_tick(std::int64_t tick, const std::vector<std::pair<std::size_t, double>>& changes);

  std::ostream& out_;
  std::vector<VcdSignal> signals_;
  std::vector<std::string> codes_;  // short identifier of each signal in the dump
  std::vector<double> written_;     // value of each signal as last written (levels 0 or 1)
  Picos window_;
  std::multimap<Picos, std::pair<std::size_t, double>> pending_;  // equal times keep arrival order
  Picos latest_ = 0;                // latest change time seen
  std::int64_t open_tick_ = 0;      // first tick not yet written
  std::int64_t last_stamp_ = 0;     // last time stamp in the dump
  bool dumpvars_written_ = false;
  bool finished_ = false;
  std::size_t late_ = 0;
};

// A GTKWave save file for the dump at `dump_path`: the signals under their groups, in
// order, one-bit signals as waveforms and real-valued ones as analogue step traces a few
// rows high.
std::string gtkwave_save(const std::string& dump_path, const std::vector<VcdSignal>& signals);

// The signals of an SPI bus in a dump.
struct SpiLines {
  std::size_t sck, mosi, miso;
};

// One byte exchanged on SPI mode 0 (SCK idle low, data sampled on the rising edge, MSB
// first): MOSI and MISO take each bit at the start of its bit time, SCK rises half a bit
// later and falls at the end. Returns the end of the byte (start + 8 bit times).
Picos vcd_spi_mode0_byte(VcdWriter& vcd, const SpiLines& lines, Picos start, Picos bit_time, std::uint8_t mosi,
                         std::uint8_t miso);

// One 8N1 character on a UART line (idle high): start bit, eight data bits LSB first,
// stop bit. Returns the end of the stop bit (start + 10 bit times).
Picos vcd_uart_char(VcdWriter& vcd, std::size_t tx, Picos start, Picos bit_time, std::uint8_t c);

}  // namespace bench
