/*
 * Puts a running board under a GDB debugger. debug_board wraps the machine in a BoardTarget and
 * hands it to a GdbServer, which reaches the core, board time and the monitor commands through
 * that target. Here board time moves on in run(), a slice at a time, and in go_through(), which
 * takes a reset or power cut up to the chip's start; the other commands act at the present
 * instant.
 */
#include "cli/debugging.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "board/live_view.h"
#include "board/machine.h"
#include "cpu/cpu.h"
#include "debug/gdb_server.h"

namespace bench {

namespace {

constexpr Picos kHeldReset = 1 * kSec;  // as --reset-held: the button is released 1 s later

const char* kMonitorHelp =
    "monitor commands:\n"
    "  time                 board time\n"
    "  status               board time, chip mode and supply current\n"
    "  press | release      the user button down or up\n"
    "  reset [halt|init|run] a reset pulse now; the core is left halted at its reset vector\n"
    "  reset held           the same with the button down (released 1 s later)\n"
    "  power-cut            supply off and on again (cold start); the core halted at its reset vector\n"
    "  halt                 the core is halted (it is whenever the debugger is stopped)\n"
    "  resume               the core runs on until the debugger's next request\n"
    "After a reset or power-cut gdb still shows the registers it read before:\n"
    "`maintenance flush register-cache` (or `flushregs`) shows the new ones.\n";

class BoardTarget : public DebugTarget {
 public:
  BoardTarget(Machine& m, Picos end) : m_(m), end_(end) {}

  DebugPort& core() override { return m_.cpu(); }
  // The slice is cut at end_, so the board cannot be asked to run past it: with the end at 10 s, a
  // 2 ms slice begun at 9.999 s stops at 10 s, and finished() then holds. The result of run_until
  // is dropped because failure() reports a stop.
  void run(Picos slice) override { m_.run_until(std::min(end_, m_.now() + slice)); }
  bool finished() const override { return m_.now() >= end_; }
  std::string failure() const override { return m_.failure(); }
  std::string fault() const override { return m_.firmware_fault(); }
  // As the bench's exit status: 3 when the run stopped or the firmware faulted.
  int exit_status() const override { return m_.failure().empty() && m_.firmware_fault().empty() ? 0 : 3; }

  std::string reset() override {
    return go_through([&] { m_.reset_at(m_.now()); }, "reset");
  }

  std::string monitor(const std::string& command) override {
    std::istringstream in(command);
    // Words that are missing stay empty, which the tests below rely on; the third is read only to
    // reject surplus input such as "reset halt now".
    std::string word, arg, more;
    in >> word >> arg >> more;
    if (!more.empty()) throw std::invalid_argument("monitor " + command + ": too many words\n" + kMonitorHelp);
    if ((word == "help" || word.empty()) && arg.empty()) return kMonitorHelp;
    if (word == "time" && arg.empty()) return "board time " + seconds() + "\n";
    if (word == "status" && arg.empty()) {
      const Currents c = m_.current().at(m_.now());
      return "board time " + seconds() + ", chip " + mode_name(m_.mode()) + ", supply " + format_current(c.total()) +
             " (chip " + format_current(c.chip) + ", transceiver " + format_current(c.transceiver) + ", LED " +
             format_current(c.led) + ")\n";
    }
    if (word == "press" && arg.empty()) return act([&] { m_.press_at(m_.now()); }, "button pressed");
    if (word == "release" && arg.empty()) return act([&] { m_.release_at(m_.now()); }, "button released");
    // All four forms do the same, so even "reset run" leaves the core halted until the debugger
    // resumes it.
    if (word == "reset" && (arg.empty() || arg == "halt" || arg == "init" || arg == "run")) return reset();
    if (word == "reset" && arg == "held")
      return go_through([&] {
        // All three are queued before any event runs. The release lies 1 s ahead in board time, so
        // if the chip starts sooner it is still pending when the debugger resumes the core.
        m_.press_at(m_.now());
        m_.reset_at(m_.now());
        m_.release_at(m_.now() + kHeldReset);
      }, "reset with the button held (released 1 s later)");
    if (word == "power-cut" && arg.empty()) return go_through([&] { m_.power_cut_at(m_.now()); }, "power cut");
    throw std::invalid_argument("unknown monitor command '" + command + "'\n" + kMonitorHelp);
  }

 private:
  // The action happens now, in board time that stands still while halted.
  template <typename F>
  std::string act(F&& f, const char* what) {
    f();
    // Carries out the event just queued for this instant; otherwise it would wait until board time
    // is next run.
    m_.scheduler().run_due();
    return std::string(what) + " at " + seconds() + "\n";
  }
  // A reset or power cut, gone through at once: nothing executes while the chip is off,
  // so its events run as the board would run them, up to the chip's start. The core is
  // then at its reset vector and still halted for the debugger.
  template <typename F>
  std::string go_through(F&& f, const char* what) {
    // Taken before the events run, since the loop below can move board time; the reply gives both
    // times.
    const std::string at = seconds();
    f();
    Scheduler& s = m_.scheduler();
    s.run_due();
    // Jumps from one deadline to the next until the chip leaves Off. The kNever test ends the loop
    // when nothing is scheduled that could start it.
    while (m_.mode() == ChipMode::Off && s.next_deadline() != kNever) {
      s.advance_to(s.next_deadline());
      s.run_due();
    }
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", static_cast<unsigned>(m_.cpu().core_reg(DebugPort::CoreReg::Pc)));
    return std::string(what) + " at " + at + ": the core is halted at its reset vector (pc " + pc + ", board time " +
           seconds() + ")\n";
  }
  std::string seconds() const {
    char b[32];
    std::snprintf(b, sizeof b, "%.9f s", static_cast<double>(m_.now()) / kSec);
    return b;
  }

  // Not owned: the machine must outlive this target.
  Machine& m_;
  Picos end_;
};

}  // namespace

// The options are bound to `o` by reference and filled in during parsing, so it must live until
// then.
void add_gdb_options(CLI::App& cmd, GdbOptions& o) {
  cmd.add_option("--gdb", o.port, "Serve the GDB remote protocol on localhost:PORT (0: any free port, printed)")
      ->check(CLI::Range(0, 65535));
  cmd.add_flag("--gdb-wait", o.wait, "With --gdb: start the board only once a debugger has attached");
}

// `o.port` must hold a value, as it is dereferenced unchecked; main calls this only when it does.
// A firmware fault alone still returns true, and main's run_status turns it into exit status 3.
bool debug_board(Machine& m, Picos end, const GdbOptions& o) {
  BoardTarget target(m, end);
  GdbServer server(target, *o.port);
  server.note = [](const std::string& what) { std::cerr << "expe-bench: GDB server: " << what << std::endl; };
  // The port is asked of the server, not taken from the options, because with --gdb 0 the number
  // is known only once the server exists.
  std::cerr << "expe-bench: GDB server on localhost:" << server.port() << " (target remote :" << server.port()
            << ")" << std::endl;
  server.serve(o.wait);
  return m.failure().empty();
}

}  // namespace bench
