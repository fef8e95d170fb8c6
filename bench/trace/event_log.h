// Everything a person could see on the bench, as time-stamped events: plain records of
// one kind each. Models and the board emit; the outputs (JSON, VCD, CSV, timeline)
// subscribe and write each event as it happens. The log keeps the events in memory only
// when asked to (tests and the lab tour, whose length is fixed): a run of any length
// otherwise costs what its summaries need.
//
// Identical events in a row (a status poll's SPI windows, a diagnostic repeated by a
// firmware stuck in a loop) are one event with their count and the time of the last.
// Such an event stays open until a different one arrives or the log is flushed; its
// subscribers hear of it once, when it is closed.
//
// A diagnostic that comes back later, with other events between (a note each tick), is
// told once: its repeats are counted, and the flush at the end of the run hands over one
// summary per such report with the count, the first and the last time. The kept events
// hold the first telling with the whole count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "power/power_model.h"
#include "sim/time.h"

namespace bench {

// The low-power state of the chip, as the trace names it.
enum class ChipMode : std::uint8_t { Run, Sleep, Stop0, Stop1, Stop2, Shutdown, Off, Lockup };
const char* mode_name(ChipMode m);  // "run", "sleep", "stop0", ...

enum class DiagLevel : std::uint8_t { GuestError, Unmodelled, Notice };
const char* diag_level_name(DiagLevel l);  // "guest-error", "unmodelled", "notice"

struct ResetEvent {
  std::string cause;  // "power-on" | "pin" | "software" | "shutdown-wakeup"
};
struct PinEvent {
  std::string pin;  // "PB13"
  bool level;
};
struct ModeEvent {
  ChipMode mode;
};
struct ClockEvent {
  std::uint64_t sysclk_hz, hclk_hz;
  int vos_range, flash_ws;
  std::string source;  // "MSI" | "HSI16" | "HSE" | "PLL"
  bool msi_pll_mode;   // MSI locked to the LSE
};
struct BackupEvent {
  int reg;
  std::uint32_t value;
};
struct UartEvent {
  std::string text;  // one console line, without its line ending
  bool cut = false;  // the board stopped sending mid-line (a reset or power cut)
  bool unended = false;  // no line end came: shown at a long silence or at the end of the run
};
// One CSN window; the event's time is CSN's rise.
struct SpiEvent {
  std::vector<std::uint8_t> mosi, miso;
  Picos start;  // CSN's fall
};
struct RadioEvent {
  std::string payload;  // hex
  int attempt;
  bool acked;
  int channel;
};
struct CurrentEvent {
  Currents amps;
  Sureness sureness;
};
struct DiagEvent {
  DiagLevel level;
  std::string text;
  std::uint32_t pc;
  std::string symbol;
  std::string source = {};  // "file:line" of the instruction at pc; "" without a line table
  std::string id = {};      // stable identifier ("stop.no-wakeup-source")
  // The closing count of a report that came back later in the run, away from its first
  // telling: the event's time is the first one's, `repeat` counts them all.
  bool summary = false;
};

// In the order of the alternatives of Event::what.
enum class EventKind : std::uint8_t { reset, pin, mode, clock, backup, uart, spi, radio, current, diag };
const char* kind_name(EventKind k);  // "reset", "pin", ...

struct Event {
  using What = std::variant<ResetEvent, PinEvent, ModeEvent, ClockEvent, BackupEvent, UartEvent, SpiEvent,
                            RadioEvent, CurrentEvent, DiagEvent>;
  Picos t;
  What what;
  std::uint64_t repeat = 1;  // identical events in a row folded into this one
  Picos last_t = t;          // time of the last of them

  EventKind kind() const { return static_cast<EventKind>(what.index()); }
  const ResetEvent& reset() const { return std::get<ResetEvent>(what); }
  const PinEvent& pin() const { return std::get<PinEvent>(what); }
  const ModeEvent& mode() const { return std::get<ModeEvent>(what); }
  const ClockEvent& clock() const { return std::get<ClockEvent>(what); }
  const BackupEvent& backup() const { return std::get<BackupEvent>(what); }
  const UartEvent& uart() const { return std::get<UartEvent>(what); }
  const SpiEvent& spi() const { return std::get<SpiEvent>(what); }
  const RadioEvent& radio() const { return std::get<RadioEvent>(what); }
  const CurrentEvent& current() const { return std::get<CurrentEvent>(what); }
  const DiagEvent& diag() const { return std::get<DiagEvent>(what); }
};

// True when `b` repeats `a` (SPI windows with the same bytes, the same diagnostic at the
// same place): `b` is then folded into `a`.
bool repeats(const Event& a, const Event& b);

class EventLog {
 public:
  using Listener = std::function<void(const Event&)>;

  void emit(Picos t, Event::What what);
  // Hands the open event (if any) to the subscribers; call at the end of a run.
  void flush();
  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }

  // Events emitted so far, and those of them folded into the event before them: a loop
  // whose passes only repeat the open event can have passes counted rather than run.
  std::uint64_t emitted() const { return emitted_; }
  std::uint64_t folded() const { return folded_; }
  // The open event repeated `n` more times, the last at `last_t` (passes counted as run).
  void repeat_open(std::uint64_t n, Picos last_t);
  bool open_is(EventKind kind) const { return has_open_ && open_.kind() == kind; }
  Picos open_last_t() const { return open_.last_t; }

  // Keep every event from now on in memory for events() (off by default).
  void retain(bool on) { retain_ = on; }
  bool retains() const { return retain_; }
  // The kept events, the open one included, in time order. Throws std::logic_error when
  // the log keeps none, so that a check of "no such event" cannot pass on an empty log.
  const std::vector<Event>& events() const;
  std::vector<Event> of_kind(EventKind kind) const;

 private:
  void deliver(const Event& e);
  // A diagnostic told before: counted into its first telling. False for a new one.
  bool fold_diag(const Event& e);

  // Reports told in this run, for folding the ones that come back; bounded: past
  // kMaxTold distinct reports, new ones are told each time.
  struct Told {
    Event first;                     // the first telling
    std::uint64_t total = 1;         // every telling, the first included
    std::uint64_t summarized = 0;    // `total` when the last summary was handed over
    Picos last_t = 0;
    std::size_t kept = SIZE_MAX;     // its index in events_, if kept
  };
  void close_open();
  static constexpr std::size_t kMaxTold = 512;
  std::vector<Told> told_;

  std::vector<Event> events_;
  std::vector<Listener> listeners_;
  Event open_{0, ResetEvent{}};
  bool has_open_ = false;
  bool open_kept_ = false;  // the open event is events_.back()
  std::size_t open_told_ = SIZE_MAX;  // the open event's entry in told_, if a diagnostic
  bool retain_ = false;
  std::uint64_t emitted_ = 0, folded_ = 0;
};

}  // namespace bench
