#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

constexpr Picos kSlice = 20 * kMs;  // board time of one run between two looks at the clock
constexpr auto kWallSlice = std::chrono::milliseconds(10);  // wall time between two looks at the connection
constexpr std::size_t kMaxMemoryReply = RspReader::kMaxPacket / 2;
constexpr auto kRefusalLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxReadPerLook = 1 << 20;  // input bytes taken per look while the core runs
constexpr unsigned kCoreRegs = 23, kFpRegs = 16, kFpscrReg = kCoreRegs + kFpRegs, kSingleRegs = kFpscrReg + 1,
                   kRegCount = kSingleRegs + 2 * kFpRegs;
constexpr int kSigInt = 2, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11;

// The target description: the M-profile core, its system registers and the FPU, numbered
// in the order of DebugPort::CoreReg, then d0-d15, fpscr and s0-s31 (the halves of the d
// registers: GDB names them from the d registers, LLDB looks for them by name).
std::string target_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int i = 0; i <= 12; ++i) x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
  x += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
       "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
       "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
       "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n</feature>\n"
       "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
       "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\" group=\"system\"/>\n"
       "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\" group=\"system\"/>\n"
       "<reg name=\"control\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
       "<reg name=\"primask\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
       "<reg name=\"basepri\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
       "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n</feature>\n"
       "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
  for (unsigned i = 0; i < kFpRegs; ++i)
    x += "<reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" group=\"float\" regnum=\"" +
         std::to_string(kCoreRegs + i) + "\"/>\n";
  x += "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"" + std::to_string(kFpscrReg) + "\"/>\n";
  for (unsigned i = 0; i < 2 * kFpRegs; ++i)
    x += "<reg name=\"s" + std::to_string(i) + "\" bitsize=\"32\" type=\"ieee_single\" group=\"float\" regnum=\"" +
         std::to_string(kSingleRegs + i) + "\"/>\n";
  return x + "</feature>\n</target>\n";
}

template <typename T>
std::string le_hex(T v) {
  std::uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return to_hex(b, sizeof(T));
}

template <typename T>
T from_le(const std::uint8_t* b) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
  return v;
}

// "a,b" in hex; false on anything else.
bool parse_pair(const std::string& s, std::uint32_t& a, std::uint32_t& b, char sep = ',') {
  const auto at = s.find(sep);
  if (at == std::string::npos || at == 0 || at + 1 >= s.size() || at > 8 || s.size() - at - 1 > 8) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != at && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  a = static_cast<std::uint32_t>(std::stoul(s.substr(0, at), nullptr, 16));
  b = static_cast<std::uint32_t>(std::stoul(s.substr(at + 1), nullptr, 16));
  return true;
}

bool parse_hex(const std::string& s, std::uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  for (const char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  v = static_cast<std::uint32_t>(std::stoul(s, nullptr, 16));
  return true;
}

std::string signal_reply(int sig) {
  char b[8];
  std::snprintf(b, sizeof b, "T%02x", sig);
  return b;
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

GdbServer::GdbServer(DebugTarget& target, int port) : target_(target) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("gdb server: socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listen_fd_, 1) < 0) {
    const std::string why = std::strerror(errno);
    close(listen_fd_);
    throw std::runtime_error("gdb server: cannot listen on localhost:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  target_.core().set_look([this] { look_while_running(); });
}

GdbServer::~GdbServer() {
  target_.core().set_look(nullptr);
  for (const Refused& r : refused_) close(r.fd);
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void GdbServer::tell(const std::string& what) const {
  if (note) note(what);
}

bool GdbServer::accept_connection(bool block) {
  if (!block) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
  }
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  reader_ = RspReader{};
  pending_.clear();
  dropped_ = 0;
  no_ack_ = swbreak_ = extended_ = running_ = free_run_ = peer_closed_ = false;
  last_sent_.clear();
  target_.core().debug_attach();  // halts: the debugger asks why with '?'
  return true;
}

// One debugger at a time: a second one hears why, as the error reply to the first
// packet it sends, instead of waiting unanswered. Its connection is then drained until it
// closes (closing with its packets unread would reset the connection, and the reply with
// it), for at most kRefusalLinger.
void GdbServer::refuse_connection() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  refused_.push_back({fd, std::chrono::steady_clock::now() + kRefusalLinger, false});
  tell("a second debugger was refused: one is attached");
}

void GdbServer::serve_refused() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = refused_.begin(); it != refused_.end();) {
    char buf[4096];
    const ssize_t n = recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '#') continue;
      const std::string reply = "+" + rsp_frame("E.another debugger is attached to this board; detach it first");
      const ssize_t sent = ::send(it->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      (void)sent;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || now > it->until) {
      close(it->fd);
      it = refused_.erase(it);
    } else {
      ++it;
    }
  }
}

void GdbServer::drop_connection() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  running_ = free_run_ = peer_closed_ = false;
  pending_.clear();
  target_.core().debug_detach();
}

// Halted: waits for the debugger (or a second one, refused at once).
void GdbServer::wait_for_input() {
  std::vector<pollfd> p = {{fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  for (const Refused& r : refused_) p.push_back({r.fd, POLLIN, 0});
  const int ready = poll(p.data(), p.size(), refused_.empty() ? -1 : 100);
  if (!refused_.empty()) serve_refused();
  if (ready <= 0) return;
  if (p[1].revents & POLLIN) refuse_connection();
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) read_input();
}

// Takes what the connection has, up to kMaxReadPerLook bytes; a closed or broken
// connection is dropped: the board runs on without a debugger.
void GdbServer::read_input() {
  std::size_t taken = 0;
  while (fd_ >= 0 && !peer_closed_ && taken < kMaxReadPerLook) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready <= 0) return;
    char buf[16384];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0) {  // what came before the end is still answered (a kill, a detach)
      peer_closed_ = true;
      return;
    }
    if (n < 0) {
      // From inside the run the core cannot be detached: the connection goes once it stops.
      if (errno != EINTR && errno != EAGAIN) {
        if (in_run_) peer_closed_ = true;
        else drop_connection();
      }
      return;
    }
    taken += static_cast<std::size_t>(n);
    // Acknowledge at once: a client that sends Ctrl-C right after a packet (Nagle's
    // algorithm) would otherwise wait for the kernel's delayed acknowledgement, 40 ms.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    std::vector<RspItem> items;
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), items);
    take(items);
  }
}

// Called by the core from inside its run, every few milliseconds of wall time: a Ctrl-C
// (or, in a free run, anything the debugger says) halts the core there, however long the
// board takes to reach the end of its slice.
void GdbServer::look_while_running() {
  if (fd_ < 0 || peer_closed_ || !(running_ || free_run_)) return;
  in_run_ = true;
  read_input();
  in_run_ = false;
  if (free_run_ && !pending_.empty()) target_.core().halt();
}

// While the core runs only Ctrl-C means something: it halts the core at once. Other
// packets wait for the halt, up to kMaxHeldPackets; a client that sends more than that
// (it does not wait for replies) loses them rather than grow the queue without bound.
void GdbServer::take(std::vector<RspItem>& items) {
  const bool running = running_ || free_run_;
  for (RspItem& item : items) {
    if (running && item.kind == RspItem::Kind::Interrupt) {
      target_.core().halt();
    } else if (running && item.kind == RspItem::Kind::Ack) {
      continue;
    } else if (running && pending_.size() >= kMaxHeldPackets) {
      ++dropped_;
    } else {
      pending_.push_back(std::move(item));
    }
  }
}

void GdbServer::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drop_connection();
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void GdbServer::send(const std::string& payload) {
  if (fd_ < 0) return;
  last_sent_ = rsp_frame(payload);
  send_raw(last_sent_);
}

std::string GdbServer::stop_reply() const {
  const DebugPort& core = target_.core();
  if (!core.halted()) return signal_reply(target_.failure().empty() ? kSigTrap : kSigAbrt) + "thread:1;";
  const DebugHalt h = core.halt_reason();
  char buf[40];
  switch (h.reason) {
    case DebugHalt::Reason::Request: return signal_reply(kSigInt) + "thread:1;";
    case DebugHalt::Reason::Breakpoint:
      return signal_reply(kSigTrap) + (swbreak_ ? "swbreak:;" : "") + "thread:1;";
    case DebugHalt::Reason::Watchpoint: {
      const char* kind = h.watch == WatchKind::Write ? "watch" : h.watch == WatchKind::Read ? "rwatch" : "awatch";
      std::snprintf(buf, sizeof buf, "%s:%08x;", kind, h.address);
      return signal_reply(kSigTrap) + buf + "thread:1;";
    }
    case DebugHalt::Reason::Fault:
    case DebugHalt::Reason::Lockup: return signal_reply(kSigSegv) + "thread:1;";
    case DebugHalt::Reason::Step:
    case DebugHalt::Reason::Bkpt: break;
  }
  return signal_reply(kSigTrap) + "thread:1;";
}

void GdbServer::send_stop_reply() {
  running_ = false;
  if (dropped_) {
    tell(std::to_string(dropped_) + " packets the debugger sent while the core ran were dropped (more than " +
         std::to_string(kMaxHeldPackets) + ")");
    dropped_ = 0;
  }
  if (!target_.failure().empty()) {
    dead_ = true;
    send("O" + to_hex("expe-bench: run stopped: " + target_.failure() + "\n"));
  }
  send(stop_reply());
}

// The run is over: the process exits with the bench's status, told with its cause.
void GdbServer::send_exit() {
  const int status = target_.exit_status();
  if (!target_.fault().empty()) send("O" + to_hex("expe-bench: the firmware faulted: " + target_.fault() + "\n"));
  char b[8];
  std::snprintf(b, sizeof b, "W%02x", status & 0xFF);
  send(b);
}

void GdbServer::resume(bool step) {
  if (dead_) {  // nothing can run any more: the process is over for the debugger
    const bool lockup = target_.core().halted() && target_.core().halt_reason().reason == DebugHalt::Reason::Lockup;
    char b[8];
    std::snprintf(b, sizeof b, "X%02x", lockup ? kSigSegv : kSigAbrt);
    send(b);
    return;
  }
  free_run_ = false;
  target_.core().resume(step);
  running_ = true;
}

// Runs the board for about kWallSlice of wall time, in runs of kSlice of board time,
// between two looks at a second debugger; a Ctrl-C is seen sooner, from inside the run.
void GdbServer::run_a_while() {
  const auto until = std::chrono::steady_clock::now() + kWallSlice;
  do {
    target_.run(kSlice);
  } while (!target_.core().halted() && !target_.finished() && target_.failure().empty() &&
           std::chrono::steady_clock::now() < until);
}

// Halted: answers the debugger until it resumes the core (or goes away). False when it
// killed the run.
bool GdbServer::serve_halted() {
  if (pending_.empty() && peer_closed_) {
    drop_connection();
    return true;
  }
  if (pending_.empty()) wait_for_input();
  while (fd_ >= 0 && !pending_.empty() && !running_ && !free_run_) {
    const RspItem item = std::move(pending_.front());
    pending_.pop_front();
    switch (item.kind) {
      case RspItem::Kind::Packet: {
        if (!no_ack_) send_raw("+");
        const Outcome o = handle(item.data);
        if (o == Outcome::Kill) {
          drop_connection();
          return false;
        }
        if (o == Outcome::Detach) drop_connection();
        break;
      }
      case RspItem::Kind::Corrupt: send_raw("-"); break;
      case RspItem::Kind::Nack: send_raw(last_sent_); break;
      case RspItem::Kind::Ack:
      case RspItem::Kind::Interrupt: break;  // already halted
    }
  }
  return true;
}

bool GdbServer::serve(bool wait) {
  if (wait) accept_connection(true);
  for (;;) {
    if (fd_ < 0 && !dead_) accept_connection(false);
    if (fd_ >= 0 && !running_ && !free_run_) {
      if (!serve_halted()) return false;
      if (fd_ < 0 && (dead_ || target_.finished())) return true;
      continue;
    }
    if (dead_ || target_.finished()) {
      if (fd_ >= 0) send_exit();
      if (fd_ >= 0) drop_connection();
      return true;
    }
    if (!target_.failure().empty() && fd_ < 0) return true;
    // A Ctrl-C that came with the packet resuming the core (in the same read) halts it now.
    const auto interrupt = [](const RspItem& i) { return i.kind == RspItem::Kind::Interrupt; };
    if (std::find_if(pending_.begin(), pending_.end(), interrupt) != pending_.end()) {
      pending_.erase(std::remove_if(pending_.begin(), pending_.end(), interrupt), pending_.end());
      target_.core().halt();
    }
    if (!target_.core().halted()) run_a_while();
    if (fd_ < 0) continue;
    pollfd listen{listen_fd_, POLLIN, 0};
    if (poll(&listen, 1, 0) > 0) refuse_connection();
    if (!refused_.empty()) serve_refused();
    read_input();
    if (fd_ < 0) continue;
    if (peer_closed_ && !target_.core().halted()) {
      drop_connection();  // gone while the core runs: it runs on without a debugger
      continue;
    }
    if (free_run_ && (!pending_.empty() || target_.core().halted())) {
      // The debugger speaks again (or a breakpoint hit): the core halts as it believes.
      target_.core().halt();
      free_run_ = false;
      continue;
    }
    if (running_ && (target_.core().halted() || !target_.failure().empty())) send_stop_reply();
  }
}

GdbServer::Outcome GdbServer::handle(const std::string& p) {
  if (p.empty()) {
    send("");
    return Outcome::Continue;
  }
  const std::string args = p.substr(1);
  std::vector<std::uint8_t> bytes;
  std::uint32_t a = 0;
  switch (p[0]) {
    case '?': send(stop_reply()); break;
    case '!':
      extended_ = true;
      send("OK");
      break;
    case 'g': send(read_registers()); break;
    case 'G': {
      if (!from_hex(args, bytes) || bytes.size() < 4 * kCoreRegs) {
        send("E01");
        break;
      }
      for (unsigned r = 0; r < kCoreRegs; ++r) write_register(r, {bytes.begin() + 4 * r, bytes.begin() + 4 * r + 4});
      send("OK");
      break;
    }
    case 'p':
      if (!parse_hex(args, a) || a >= kRegCount) send("E01");
      else send(read_register(a));
      break;
    case 'P': {
      const auto eq = args.find('=');
      if (eq == std::string::npos || !parse_hex(args.substr(0, eq), a) || !from_hex(args.substr(eq + 1), bytes) ||
          !write_register(a, bytes))
        send("E01");
      else
        send("OK");
      break;
    }
    case 'm': send(read_memory(args)); break;
    case 'M': send(write_memory(args)); break;
    case 'Z':
    case 'z': send(point(p, p[0] == 'Z')); break;
    case 'c':
    case 's':
      if (!args.empty()) {  // resume at an address
        if (!parse_hex(args, a)) {
          send("E01");
          break;
        }
        target_.core().set_core_reg(DebugPort::CoreReg::Pc, a);
      }
      resume(p[0] == 's');
      break;
    case 'C':
    case 'S': resume(p[0] == 'S'); break;  // the signal means nothing to the core
    case 'H': send("OK"); break;
    case 'T': send(args == "1" || args == "01" ? "OK" : "E01"); break;
    case 'D': send("OK"); return Outcome::Detach;
    case 'R': target_.reset(); break;  // extended mode's restart: no reply
    case 'k':  // GDB reads no reply, LLDB waits for the exit
      send("X09");
      if (!extended_) return Outcome::Kill;
      break;  // the debugger forgets the process; the board waits for a run
    case 'q':
    case 'Q':
      if (p == "QStartNoAckMode") {
        send("OK");  // still acknowledged; nothing is after it
        no_ack_ = true;
      } else {
        send(query(p));
      }
      break;
    case 'v': return v_packet(p);
    default: send(""); break;  // not supported: the debugger falls back or says so
  }
  return Outcome::Continue;
}

GdbServer::Outcome GdbServer::v_packet(const std::string& p) {
  if (starts(p, "vCont?")) {
    send("vCont;c;C;s;S;t");
  } else if (starts(p, "vCont;")) {
    bool resumed = false;
    const std::string r = vcont(p, resumed);
    if (!resumed) send(r);
  } else if (starts(p, "vKill")) {
    send("OK");
    if (!extended_) return Outcome::Kill;
  } else if (starts(p, "vRun")) {
    // `run` or `start` in extended mode: the same image from a reset, halted at its vector.
    target_.reset();
    dead_ = false;
    send(signal_reply(kSigTrap) + "thread:1;");
  } else if (starts(p, "vAttach")) {
    send(stop_reply());  // the one process there is
  } else {
    send("");
  }
  return Outcome::Continue;
}

std::string GdbServer::vcont(const std::string& p, bool& resumed) {
  // Only one thread: the first action decides.
  const std::string action = p.substr(6, p.find_first_of(":;", 6) - 6);
  if (action == "c" || (!action.empty() && action[0] == 'C')) {
    resume(false);
    resumed = true;
    return "";
  }
  if (action == "s" || (!action.empty() && action[0] == 'S')) {
    resume(true);
    resumed = true;
    return "";
  }
  if (action == "t") return "OK";
  return "E01";
}

std::string GdbServer::read_register(unsigned n) {
  const DebugPort& core = target_.core();
  if (n < kCoreRegs) return le_hex(core.core_reg(static_cast<DebugPort::CoreReg>(n)));
  if (n < kFpscrReg) return le_hex(core.fp_reg(static_cast<int>(n - kCoreRegs)));
  if (n == kFpscrReg) return le_hex(core.fpscr());
  const unsigned s = n - kSingleRegs;
  return le_hex(static_cast<std::uint32_t>(core.fp_reg(static_cast<int>(s / 2)) >> (32 * (s % 2))));
}

std::string GdbServer::read_registers() {
  std::string out;
  for (unsigned r = 0; r < kRegCount; ++r) out += read_register(r);
  return out;
}

bool GdbServer::write_register(unsigned n, const std::vector<std::uint8_t>& bytes) {
  DebugPort& core = target_.core();
  if (n < kCoreRegs && bytes.size() == 4) {
    core.set_core_reg(static_cast<DebugPort::CoreReg>(n), from_le<std::uint32_t>(bytes.data()));
    return true;
  }
  if (n >= kCoreRegs && n < kFpscrReg && bytes.size() == 8) {
    core.set_fp_reg(static_cast<int>(n - kCoreRegs), from_le<std::uint64_t>(bytes.data()));
    return true;
  }
  if (n == kFpscrReg && bytes.size() == 4) {
    core.set_fpscr(from_le<std::uint32_t>(bytes.data()));
    return true;
  }
  if (n >= kSingleRegs && n < kRegCount && bytes.size() == 4) {
    const unsigned s = n - kSingleRegs, shift = 32 * (s % 2);
    const int d = static_cast<int>(s / 2);
    const std::uint64_t half = std::uint64_t{from_le<std::uint32_t>(bytes.data())} << shift;
    core.set_fp_reg(d, (core.fp_reg(d) & ~(std::uint64_t{0xFFFF'FFFF} << shift)) | half);
    return true;
  }
  return false;
}

// A read that meets a register it must not disturb (or the end of what is there) answers
// with the bytes before it, as the protocol allows; only a read that gets none fails.
std::string GdbServer::read_memory(const std::string& args) {
  std::uint32_t addr = 0, len = 0;
  if (!parse_pair(args, addr, len)) return "E01";
  if (len > kMaxMemoryReply) len = kMaxMemoryReply;
  if (len == 0) return "";
  std::vector<std::uint8_t> buf(len);
  const std::size_t got = target_.core().debug_read(addr, buf.data(), len);
  if (got == 0) return "E14";
  return to_hex(buf.data(), got);
}

std::string GdbServer::write_memory(const std::string& args) {
  const auto colon = args.find(':');
  std::uint32_t addr = 0, len = 0;
  std::vector<std::uint8_t> bytes;
  if (colon == std::string::npos || !parse_pair(args.substr(0, colon), addr, len) ||
      !from_hex(args.substr(colon + 1), bytes) || bytes.size() != len)
    return "E01";
  if (len == 0) return "OK";
  return target_.core().debug_write(addr, bytes.data(), bytes.size()) ? "OK" : "E14";
}

// Z/z type,addr,kind: 0 software and 1 hardware breakpoint, 2 write, 3 read, 4 access watchpoint.
std::string GdbServer::point(const std::string& p, bool insert) {
  if (p.size() < 3 || p[2] != ',' || p[1] < '0' || p[1] > '4') return "";
  std::string rest = p.substr(3);
  if (const auto semi = rest.find(';'); semi != std::string::npos) rest.resize(semi);  // conditions: not supported
  std::uint32_t addr = 0, kind = 0;
  if (!parse_pair(rest, addr, kind)) return "E01";
  DebugPort& core = target_.core();
  const int type = p[1] - '0';
  if (type <= 1) {
    if (!insert) {
      core.clear_breakpoint(addr);
      return "OK";
    }
    return core.set_breakpoint(addr) ? "OK" : "E01";
  }
  const WatchKind w = type == 2 ? WatchKind::Write : type == 3 ? WatchKind::Read : WatchKind::Access;
  if (!insert) {
    core.clear_watchpoint(addr, kind, w);
    return "OK";
  }
  return core.set_watchpoint(addr, kind, w) ? "OK" : "E01";
}

std::string GdbServer::query(const std::string& p) {
  if (starts(p, "qSupported")) {
    swbreak_ = p.find("swbreak+") != std::string::npos;
    char b[160];
    std::snprintf(b, sizeof b,
                  "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+;hwbreak+%s",
                  RspReader::kMaxPacket, swbreak_ ? ";swbreak+" : "");
    return b;
  }
  if (starts(p, "qXfer:features:read:target.xml:")) {
    std::uint32_t off = 0, len = 0;
    if (!parse_pair(p.substr(31), off, len)) return "E01";
    static const std::string xml = target_xml();
    if (off >= xml.size()) return "l";
    const std::string part = xml.substr(off, std::min<std::size_t>(len, kMaxMemoryReply));
    return (off + part.size() >= xml.size() ? "l" : "m") + part;
  }
  if (starts(p, "qXfer:")) return "E00";
  if (starts(p, "qRcmd,")) return monitor(p.substr(6));
  if (p == "qAttached") return "1";
  if (p == "qC") return "QC1";
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (starts(p, "qSymbol")) return "OK";
  return "";
}

// The command's text goes out as console output ('O' packets), then OK, as probe servers
// do: GDB and LLDB both print it. An unknown command fails, so that a script stops.
std::string GdbServer::monitor(const std::string& hex_command) {
  std::vector<std::uint8_t> bytes;
  if (!from_hex(hex_command, bytes)) return "E01";
  const std::string command(bytes.begin(), bytes.end());
  std::string text, reply = "OK";
  if (command == "halt") {
    free_run_ = false;
    text = "the core is halted\n";
  } else if (command == "resume") {
    target_.core().resume(false);
    free_run_ = true;
    text = "the core runs until the debugger's next request\n";
  } else {
    try {
      text = target_.monitor(command);
    } catch (const std::exception& e) {
      text = e.what();
      reply = "E01";
    }
  }
  constexpr std::size_t kChunk = (RspReader::kMaxPacket - 1) / 2;
  for (std::size_t at = 0; at < text.size(); at += kChunk) send("O" + to_hex(std::string_view(text).substr(at, kChunk)));
  return reply;
}

}  // namespace bench
