/*
 * Writes a value change dump of one-bit and real signals to a stream, and the text of a GTKWave
 * save file to go with it. Changes wait in pending_, sorted by time, until the newest is more than
 * the reorder window ahead; flush_before() then gathers them by nanosecond and write_tick() prints
 * the levels that differ from written_. The constructor writes the header, which fixes the signal
 * list, and finish() empties the queue and ends the dump. The last two functions draw SPI bytes
 * and UART characters as such changes.
 */
#include "trace/vcd.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>

namespace bench {

namespace {

// Identifier codes: printable ASCII from '!' to '~', in base 94 beyond the 94th signal.
std::string code_of(std::size_t i) {
  std::string s;
  do {
    s.push_back(static_cast<char>('!' + i % 94));
    // The decrement that follows this division keeps codes of different lengths distinct: index 93
    // gives "~", and 94 gives "!!", where plain base 94 would have no use for a leading "!".
    i /= 94;
  } while (i-- > 0);
  return s;
}

// White space separates the fields of a $var line, so a name containing it would break the header.
bool valid_name(const std::string& n) {
  return !n.empty() && std::none_of(n.begin(), n.end(), [](char c) { return c <= ' ' || c == 127; });
}

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, std::vector<VcdSignal> signals, Picos reorder_window)
    : out_(out), signals_(std::move(signals)), window_(reorder_window) {
  if (signals_.empty()) throw std::invalid_argument("VCD: no signals to dump");
  if (window_ < 0) throw std::invalid_argument("VCD: negative reorder window");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const std::string& n = signals_[i].name;
    if (!valid_name(n)) throw std::invalid_argument("VCD: bad signal name \"" + n + "\"");
    if (!seen.insert(n).second) throw std::invalid_argument("VCD: signal \"" + n + "\" listed twice");
    codes_.push_back(code_of(i));
    written_.push_back(signals_[i].initial && !signals_[i].real ? 1.0 : 0.0);
  }
  write_header();
}

// Pending changes are still written here, so the stream must outlive the writer.
VcdWriter::~VcdWriter() {
  if (!finished_) finish(latest_);
}

void VcdWriter::write_header() {
  out_ << "$version expe-bench $end\n"
       << "$timescale 1 ns $end\n"
       << "$scope module board $end\n";
  for (std::size_t i = 0; i < signals_.size(); ++i)
    out_ << (signals_[i].real ? "$var real 64 " : "$var wire 1 ") << codes_[i] << ' ' << signals_[i].name << " $end\n";
  out_ << "$upscope $end\n"
       << "$enddefinitions $end\n";
}

std::size_t VcdWriter::signal(std::string_view name) const {
  for (std::size_t i = 0; i < signals_.size(); ++i)
    if (signals_[i].name == name) return i;
  throw std::invalid_argument("VCD: no signal \"" + std::string(name) + "\" in the dump");
}

void VcdWriter::change(Picos t, std::size_t signal, bool level) {
  if (signal < signals_.size() && signals_[signal].real)
    throw std::invalid_argument("VCD: a level for the real-valued signal " + signals_[signal].name);
  add(t, signal, level ? 1.0 : 0.0);
}

void VcdWriter::change_real(Picos t, std::size_t signal, double value) {
  if (signal < signals_.size() && !signals_[signal].real)
    throw std::invalid_argument("VCD: a real value for the one-bit signal " + signals_[signal].name);
  add(t, signal, value);
}

void VcdWriter::add(Picos t, std::size_t signal, double value) {
  if (finished_) throw std::logic_error("VCD: change after the dump was finished");
  if (signal >= signals_.size()) throw std::invalid_argument("VCD: signal index out of range");
  if (t < 0) throw std::invalid_argument("VCD: change at a negative time");
  if (tick(t) < open_tick_) {  // came later than the reorder window allows
    ++late_;
    // Time stamps in a dump cannot go back, so the change moves to the first tick still open. With
    // a 10 ns window, a change at 50 ns closes the ticks below 40; one for 35 ns that arrives
    // afterwards is shown at 40 and counted in late_.
    t = open_tick_ * kTimescale;
  }
  pending_.emplace(t, std::make_pair(signal, value));
  latest_ = std::max(latest_, t);
  if (latest_ - window_ > 0) flush_before(latest_ - window_);
}

void VcdWriter::flush_before(Picos t) {
  const std::int64_t limit = tick(t);
  std::vector<std::pair<std::size_t, double>> changes;
  while (!pending_.empty() && tick(pending_.begin()->first) < limit) {
    const std::int64_t k = tick(pending_.begin()->first);
    changes.clear();
    while (!pending_.empty() && tick(pending_.begin()->first) == k) {
      changes.push_back(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    write_tick(k, changes);
  }
  // Once tick 0 is closed the initial values are settled, so they are written even if no change
  // has come.
  if (!dumpvars_written_ && limit > 0) write_tick(0, {});
  open_tick_ = std::max(open_tick_, limit);
}

// One time stamp: the last level of each signal within the nanosecond, written only where
// it differs from what the dump already shows. Changes at time 0 become initial values.
void VcdWriter::write_value(std::size_t i) {
  if (signals_[i].real) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "r%.9g ", written_[i]);
    out_ << buf << codes_[i] << '\n';
  } else {
    out_ << (written_[i] != 0 ? '1' : '0') << codes_[i] << '\n';
  }
}

void VcdWriter::write_tick(std::int64_t k, const std::vector<std::pair<std::size_t, double>>& changes) {
  // A later change in the same tick replaces an earlier one. If the dump shows 0, a pulse up at
  // 5.2 ns and down at 5.7 ns ends at 0 again and leaves neither a value nor a time stamp.
  std::vector<std::optional<double>> final(signals_.size());
  for (auto [sig, value] : changes) final[sig] = value;
  if (!dumpvars_written_ && k == 0) {
    for (std::size_t i = 0; i < signals_.size(); ++i)
      if (final[i]) written_[i] = *final[i];
    out_ << "#0\n$dumpvars\n";
    for (std::size_t i = 0; i < signals_.size(); ++i) write_value(i);
    out_ << "$end\n";
    dumpvars_written_ = true;
    return;
  }
  if (!dumpvars_written_) write_tick(0, {});
  bool stamped = false;
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    if (!final[i] || *final[i] == written_[i]) continue;
    if (!stamped) out_ << '#' << k << '\n';
    stamped = true;
    last_stamp_ = k;
    written_[i] = *final[i];
    write_value(i);
  }
}

void VcdWriter::finish(Picos end) {
  if (finished_) return;
  Picos last = end;
  if (!pending_.empty()) last = std::max(last, std::prev(pending_.end())->first);
  // flush_before() leaves the tick of its limit open, so it takes one tick more to write the last
  // changes, including those later than end.
  flush_before(last + kTimescale);
  // A closing time stamp, so that viewers show the levels up to the end of the run.
  if (tick(end) > last_stamp_) out_ << '#' << tick(end) << '\n';
  out_.flush();
  finished_ = true;
}

// Trace flags of GTKWave's save files: a group opens and closes with a blank row; one-bit
// signals are shown in binary, right-justified; real values as an analogue step trace,
// made taller by blank rows that stretch it.
namespace gtkw {
constexpr unsigned kRightJustify = 1u << 5, kBinary = 1u << 3, kBlank = 1u << 9, kAnalogStep = 1u << 15,
                   kAnalogStretch = 1u << 17, kReal = 1u << 18, kGroupBegin = 1u << 23, kGroupEnd = 1u << 24;
constexpr int kAnalogRows = 4;  // rows of stretch under an analogue trace
}  // namespace gtkw

// Signals of one group must be neighbours in the list, as a group that returns after another is
// opened a second time. The "board." prefix has to match the scope in write_header(). A one-bit
// signal gets the flags 0x20 | 0x8, printed as "@28".
std::string gtkwave_save(const std::string& dump_path, const std::vector<VcdSignal>& signals) {
  auto flags = [](unsigned f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "@%x\n", f);
    return std::string(buf);
  };
  std::string s = "[dumpfile] \"" + dump_path + "\"\n";
  std::string open;
  auto close_group = [&] {
    if (open.empty()) return;
    s += flags(gtkw::kGroupEnd | gtkw::kBlank) + "-" + open + "\n";
    open.clear();
  };
  for (const VcdSignal& sig : signals) {
    if (sig.group != open) {
      close_group();
      if (!sig.group.empty()) s += flags(gtkw::kGroupBegin | gtkw::kBlank) + "-" + sig.group + "\n";
      open = sig.group;
    }
    if (sig.real) {
      s += flags(gtkw::kAnalogStep | gtkw::kReal | gtkw::kRightJustify) + "board." + sig.name + "\n";
      for (int i = 0; i < gtkw::kAnalogRows; ++i) s += flags(gtkw::kAnalogStretch) + "-\n";
    } else {
      s += flags(gtkw::kBinary | gtkw::kRightJustify) + "board." + sig.name + "\n";
    }
  }
  close_group();
  return s;
}

// Data is set while the clock is low and holds at the rising edge half a bit later, highest bit
// first. The clock must be low at start. The final falling edge moves latest_ to start + 8 *
// bit_time, so changes on other lines added afterwards may come too late for the reorder window.
Picos vcd_spi_mode0_byte(VcdWriter& vcd, const SpiLines& lines, Picos start, Picos bit_time, std::uint8_t mosi,
                         std::uint8_t miso) {
  for (int i = 0; i < 8; ++i) {
    const Picos t = start + i * bit_time;
    vcd.change(t, lines.mosi, (mosi >> (7 - i)) & 1);
    vcd.change(t, lines.miso, (miso >> (7 - i)) & 1);
    vcd.change(t + bit_time / 2, lines.sck, true);
    vcd.change(t + bit_time, lines.sck, false);
  }
  return start + 8 * bit_time;
}

// The line must be high before start, or the start bit shows no falling edge. Data goes lowest bit
// first, so 0x41 is drawn as 1 0 0 0 0 0 1 0. With start 0 and 100 ns bits the stop bit begins at
// 900 ns and the next character can start at the returned 1000 ns.
Picos vcd_uart_char(VcdWriter& vcd, std::size_t tx, Picos start, Picos bit_time, std::uint8_t c) {
  vcd.change(start, tx, false);  // start bit
  for (int i = 0; i < 8; ++i) vcd.change(start + (1 + i) * bit_time, tx, (c >> i) & 1);
  vcd.change(start + 9 * bit_time, tx, true);  // stop bit
  return start + 10 * bit_time;
}

}  // namespace bench
