#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

constexpr Picos kSlice = 1 * kMs;  // board time between two looks at the connection
constexpr std::size_t kMaxMemoryReply = RspReader::kMaxPacket / 2;
constexpr unsigned kCoreRegs = 23, kFpRegs = 16, kFpscrReg = kCoreRegs + kFpRegs, kRegCount = kFpscrReg + 1;
constexpr int kSigInt = 2, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11;

// The target description: the M-profile core, its system registers and the FPU, numbered
// in the order of DebugPort::CoreReg, then d0-d15 and fpscr.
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
    x += "<reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
         std::to_string(kCoreRegs + i) + "\"/>\n";
  x += "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"" + std::to_string(kFpscrReg) +
       "\"/>\n</feature>\n</target>\n";
  return x;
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
}

GdbServer::~GdbServer() {
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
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
  no_ack_ = swbreak_ = running_ = false;
  last_sent_.clear();
  target_.core().debug_attach();  // halts: gdb asks why with '?'
  return true;
}

void GdbServer::drop_connection() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  running_ = false;
  pending_.clear();
  target_.core().debug_detach();
}

// Reads what the connection has (waiting for it with `block`); a closed or broken
// connection is dropped: the board runs on without a debugger.
void GdbServer::read_input(bool block) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, block ? -1 : 0);
  if (ready < 0 && errno == EINTR) return;
  if (ready <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    drop_connection();
    return;
  }
  reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), pending_);
}

void GdbServer::send(const std::string& payload) {
  if (fd_ < 0) return;
  last_sent_ = rsp_frame(payload);
  std::size_t done = 0;
  while (done < last_sent_.size()) {
    const ssize_t n = ::send(fd_, last_sent_.data() + done, last_sent_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drop_connection();
      return;
    }
    done += static_cast<std::size_t>(n);
  }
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
  if (!target_.failure().empty()) {
    dead_ = true;
    send("O" + to_hex("expe-bench: run stopped: " + target_.failure() + "\n"));
  }
  send(stop_reply());
}

void GdbServer::resume(bool step) {
  if (dead_) {  // nothing can run any more: the process is over for the debugger
    const bool lockup = target_.core().halted() && target_.core().halt_reason().reason == DebugHalt::Reason::Lockup;
    char b[8];
    std::snprintf(b, sizeof b, "X%02x", lockup ? kSigSegv : kSigAbrt);
    send(b);
    return;
  }
  target_.core().resume(step);
  running_ = true;
}

bool GdbServer::serve(bool wait) {
  if (wait) accept_connection(true);
  for (;;) {
    if (fd_ < 0 && !dead_) accept_connection(false);
    if (fd_ >= 0 && !running_) {
      // Halted: answer the debugger until it resumes the core (or goes away).
      if (pending_.empty()) read_input(true);
      while (fd_ >= 0 && !pending_.empty() && !running_) {
        const RspItem item = pending_.front();
        pending_.erase(pending_.begin());
        switch (item.kind) {
          case RspItem::Kind::Packet: {
            if (!no_ack_) {
              const ssize_t n = ::send(fd_, "+", 1, MSG_NOSIGNAL);
              (void)n;
            }
            const Outcome o = handle(item.data);
            if (o == Outcome::Kill) {
              drop_connection();
              return false;
            }
            if (o == Outcome::Detach) drop_connection();
            break;
          }
          case RspItem::Kind::Corrupt: {
            const ssize_t n = ::send(fd_, "-", 1, MSG_NOSIGNAL);
            (void)n;
            break;
          }
          case RspItem::Kind::Nack:
            if (!last_sent_.empty()) {
              const ssize_t n = ::send(fd_, last_sent_.data(), last_sent_.size(), MSG_NOSIGNAL);
              (void)n;
            }
            break;
          case RspItem::Kind::Ack:
          case RspItem::Kind::Interrupt: break;  // already halted
        }
      }
      if (fd_ < 0 && (dead_ || target_.finished())) return true;
      continue;
    }
    if (dead_ || target_.finished()) {
      if (fd_ >= 0) send("W00");
      if (fd_ >= 0) drop_connection();
      return true;
    }
    if (!target_.failure().empty() && fd_ < 0) return true;
    target_.run(kSlice);
    if (fd_ < 0) continue;
    read_input(false);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->kind == RspItem::Kind::Interrupt) {
        target_.core().halt();
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (fd_ >= 0 && (target_.core().halted() || !target_.failure().empty())) send_stop_reply();
  }
}

GdbServer::Outcome GdbServer::handle(const std::string& p) {
  if (p.empty()) {
    send("");
    return Outcome::Continue;
  }
  const std::string args = p.substr(1);
  std::vector<std::uint8_t> bytes;
  std::uint32_t a = 0, b = 0;
  switch (p[0]) {
    case '?': send(stop_reply()); break;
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
    case 'k': return Outcome::Kill;
    case 'q':
    case 'Q':
      if (p == "QStartNoAckMode") {
        send("OK");  // still acknowledged; nothing is after it
        no_ack_ = true;
      } else {
        send(query(p));
      }
      break;
    case 'v': {
      if (p.rfind("vCont?", 0) == 0) {
        send("vCont;c;C;s;S;t");
      } else if (p.rfind("vCont;", 0) == 0) {
        bool resumed = false;
        const std::string r = vcont(p, resumed);
        if (!resumed) send(r);
      } else if (p.rfind("vKill", 0) == 0) {
        send("OK");
        return Outcome::Kill;
      } else {
        send("");
      }
      break;
    }
    default: send(""); break;  // not supported: gdb falls back or says so
  }
  (void)b;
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
  return le_hex(core.fpscr());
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
  return false;
}

std::string GdbServer::read_memory(const std::string& args) {
  std::uint32_t addr = 0, len = 0;
  if (!parse_pair(args, addr, len)) return "E01";
  if (len > kMaxMemoryReply) len = kMaxMemoryReply;
  std::vector<std::uint8_t> buf(len);
  if (!target_.core().debug_read(addr, buf.data(), len)) return "E14";
  return to_hex(buf.data(), len);
}

std::string GdbServer::write_memory(const std::string& args) {
  const auto colon = args.find(':');
  std::uint32_t addr = 0, len = 0;
  std::vector<std::uint8_t> bytes;
  if (colon == std::string::npos || !parse_pair(args.substr(0, colon), addr, len) ||
      !from_hex(args.substr(colon + 1), bytes) || bytes.size() != len)
    return "E01";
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
  if (p.rfind("qSupported", 0) == 0) {
    swbreak_ = p.find("swbreak+") != std::string::npos;
    char b[160];
    std::snprintf(b, sizeof b,
                  "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+;hwbreak+%s",
                  RspReader::kMaxPacket, swbreak_ ? ";swbreak+" : "");
    return b;
  }
  if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
    std::uint32_t off = 0, len = 0;
    if (!parse_pair(p.substr(31), off, len)) return "E01";
    static const std::string xml = target_xml();
    if (off >= xml.size()) return "l";
    const std::string part = xml.substr(off, std::min<std::size_t>(len, kMaxMemoryReply));
    return (off + part.size() >= xml.size() ? "l" : "m") + part;
  }
  if (p.rfind("qXfer:", 0) == 0) return "E00";
  if (p.rfind("qRcmd,", 0) == 0) return monitor(p.substr(6));
  if (p == "qAttached") return "1";
  if (p == "qC") return "QC1";
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (p.rfind("qSymbol", 0) == 0) return "OK";
  return "";
}

std::string GdbServer::monitor(const std::string& hex_command) {
  std::vector<std::uint8_t> bytes;
  if (!from_hex(hex_command, bytes)) return "E01";
  const std::string command(bytes.begin(), bytes.end());
  try {
    return to_hex(target_.monitor(command));
  } catch (const std::exception& e) {
    return to_hex(std::string(e.what()) + "\n");
  }
}

}  // namespace bench
