#include "cli/live.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "board/live_view.h"
#include "board/machine.h"
#include "board/uart_pty.h"

namespace bench {

namespace {

constexpr Picos kPressLength = 200 * kMs;  // a press with the space key
constexpr int kDrainPatienceMs = 1000;     // for a reader still taking the console's last bytes

// --- Signals ----------------------------------------------------------------------
// Ctrl-C (or a TERM/HUP) ends a paced run like q, so the outputs are still written; a
// second one ends the program at once. Ctrl-Z hands the terminal back as it was found
// and takes the keys again on return.

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_continued = 0;
termios g_saved_termios{};
volatile sig_atomic_t g_keys_raw = 0;

void restore_terminal_now() {
  if (g_keys_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

void on_stop_signal(int sig) {
  if (g_stop_signal != 0) {
    restore_terminal_now();
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  g_stop_signal = sig;
}

void on_suspend(int);

void on_continue(int) {
  signal(SIGTSTP, on_suspend);
  g_continued = 1;
}

void on_suspend(int) {
  restore_terminal_now();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
}

class SignalHandlers {
 public:
  SignalHandlers() {
    g_stop_signal = 0;
    g_continued = 0;
    install(SIGINT, on_stop_signal, 0);
    install(SIGTERM, on_stop_signal, 1);
    install(SIGHUP, on_stop_signal, 2);
    install(SIGCONT, on_continue, 3);
    install(SIGTSTP, on_suspend, 4);
  }
  ~SignalHandlers() {
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGCONT, SIGTSTP};
    for (int i = 0; i < 5; ++i) sigaction(sigs[i], &old_[i], nullptr);
  }
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  void install(int sig, void (*handler)(int), int slot) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &old_[slot]);
  }
  struct sigaction old_[5] {};
};

// --- Keys ---------------------------------------------------------------------------
// The terminal on stdin, keys one by one without echo while alive (signals keep
// working). Nothing is touched when stdin is no terminal or the program runs in the
// background.
class RawKeys {
 public:
  RawKeys() {
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    g_keys_raw = 1;
    if (!apply()) g_keys_raw = 0;
  }
  ~RawKeys() {
    restore_terminal_now();
    g_keys_raw = 0;
  }
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

  bool active() const { return g_keys_raw != 0; }
  bool apply() {
    termios t = g_saved_termios;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
  // Keys typed since the last call.
  std::string read() {
    std::string keys;
    if (!active()) return keys;
    char buf[64];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) keys.append(buf, static_cast<std::size_t>(n));
    return keys;
  }
};

// --- The live line ------------------------------------------------------------------
// On stderr, redrawn in place; only when stderr is a terminal.
class LiveScreen {
 public:
  explicit LiveScreen(bool live) : live_(live && isatty(STDERR_FILENO)) {}

  std::size_t width() const {
    winsize ws{};
    const int cols = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    return static_cast<std::size_t>(cols - 1);  // the last column would wrap on some terminals
  }
  void show(const std::string& line) {
    if (!live_) return;
    line_ = line;
    std::cerr << "\r" << line_ << "\x1b[K" << std::flush;
  }
  // A message above the live line.
  void note(const std::string& text) {
    if (live_ && !line_.empty()) std::cerr << "\r\x1b[K";
    std::cerr << text << "\n";
    if (live_ && !line_.empty()) std::cerr << line_ << std::flush;
  }
  // Leaves the last state on screen.
  void end() {
    if (live_ && !line_.empty()) std::cerr << "\n";
    line_.clear();
  }

 private:
  bool live_;
  std::string line_;
};

std::string seconds_text(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(t) / static_cast<double>(kSec));
  return buf;
}

bool run_realtime(Machine& m, Picos end, LiveScreen& screen) {
  LiveMonitor monitor(m);
  SignalHandlers signals;
  RawKeys keys;
  SteadyWallClock clock;
  Picos held_until = -1;  // a press still down: a second one waits for its release

  PaceHooks hooks;
  hooks.run_until = [&m](Picos t) { return m.run_until(t); };
  hooks.between_slices = [&] {
    if (g_stop_signal) return false;
    if (g_continued) {
      g_continued = 0;
      if (keys.active()) keys.apply();
    }
    for (char c : keys.read()) {
      if (c == 'q' || c == 'Q') return false;
      if (c == ' ' && m.now() >= held_until) {
        const Picos t = m.now();
        m.press_at(t);
        m.release_at(t + kPressLength);
        held_until = t + kPressLength;
      }
    }
    return true;
  };
  hooks.view = [&](Picos, Picos late) { screen.show(live_line(monitor.state(late), screen.width())); };

  if (keys.active()) screen.note("space: press the button, q: quit");
  const PaceResult r = run_paced(clock, m.now(), end, hooks);
  screen.end();
  if (r.late > 0)
    std::cerr << "expe-bench: the board ran " << seconds_text(r.late)
              << " late on the wall clock (the host could not keep up)\n";
  if (r.end == PaceEnd::quit) std::cerr << "expe-bench: stopped at " << seconds_text(m.now()) << " of board time\n";
  return r.end != PaceEnd::board_stopped;
}

// --wait-attach: no board time passes until a program opens the console, so nothing it
// prints is lost. Ctrl-C gives up waiting (the run then ends at once).
bool wait_for_terminal(UartPty& pty) {
  std::cerr << "expe-bench: board held in reset until a terminal opens " << pty.path() << std::endl;
  SignalHandlers signals;
  while (!pty.wait_for_reader(100))
    if (g_stop_signal != 0) {
      std::cerr << "expe-bench: stopped before a terminal opened the console\n";
      return false;
    }
  return true;
}

}  // namespace

void add_live_options(CLI::App& cmd, LiveOptions& o) {
  cmd.add_flag("--realtime", o.realtime,
               "Run at the pace of the wall clock with a live view on stderr (space presses the button, q quits)");
  cmd.add_option("--uart", o.uart,
                 "Where the console goes: pty puts it on a pseudo-terminal for picocom or screen, pty:LINK also "
                 "makes LINK a symbolic link to it")
      ->check(
          [](const std::string& v) -> std::string {
            if (v == "none" || v == "pty" || (v.rfind("pty:", 0) == 0 && v.size() > 4)) return "";
            return "--uart takes none, pty or pty:LINK, not '" + v + "'";
          },
          "none|pty|pty:LINK")
      ->default_str("none");
  cmd.add_flag("--wait-attach", o.wait_attach,
               "With --uart pty: hold the board in reset until a terminal opens the console");
}

void check_live_options(const LiveOptions& o) {
  if (o.wait_attach && !o.on_pty()) throw std::invalid_argument("--wait-attach needs --uart pty or --uart pty:LINK");
  const std::string link = o.pty_link();
  struct stat st {};
  if (!link.empty() && lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    throw std::invalid_argument("--uart pty:" + link + ": " + link + " exists and is not a symbolic link");
}

bool run_board(Machine& m, Picos end, const LiveOptions& o) {
  LiveScreen screen(o.realtime);
  std::unique_ptr<UartPty> pty;
  if (o.on_pty()) {
    pty = std::make_unique<UartPty>();
    pty->on_note = [&screen](const std::string& text) { screen.note("expe-bench: " + text); };
    pty->attach(m.terminal());
    const std::string link = o.pty_link();
    if (!link.empty()) pty->link_as(link);
    std::cerr << "console on " << pty->path() << (link.empty() ? "" : " (" + link + ")") << std::endl;
    if (o.wait_attach && !wait_for_terminal(*pty)) return true;
  }
  const bool ok = o.realtime ? run_realtime(m, end, screen) : m.run_until(end);
  if (pty) {
    pty->drain(kDrainPatienceMs);
    if (pty->unheard() > 0)
      std::cerr << "expe-bench: console: " << pty->unheard() << " bytes sent while nothing had " << pty->path()
                << " open\n";
  }
  return ok;
}

}  // namespace bench
