#include "board/uart_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "board/terminal.h"

namespace bench {

namespace {

[[noreturn]] void fail(const char* step) {
  throw std::runtime_error(std::string("cannot open a pseudo-terminal for the console: ") + step + ": " +
                           std::strerror(errno));
}

// Raw 8N1 at the board's 115200 baud, no flow control, reads return what is there.
void set_raw_115200(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) fail("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
}

}  // namespace

UartPty::UartPty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) fail("posix_openpt");
  try {
    if (grantpt(master_) != 0) fail("grantpt");
    if (unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    path_ = name;
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl O_NONBLOCK");
    // The line settings live with the pty while the master is open; opening the slave
    // once also makes the master report a hang-up until a reader opens it.
    const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) fail(path_.c_str());
    set_raw_115200(slave);
    close(slave);
  } catch (...) {
    close(master_);
    throw;
  }
}

UartPty::~UartPty() {
  *self_ = nullptr;
  if (!link_.empty()) {
    // Only our own link: another run may have taken the name over since.
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_) unlink(link_.c_str());
  }
  if (master_ >= 0) close(master_);
}

namespace {

// A link left by a run that was killed: it names a pseudo-terminal's slave side
// (/dev/pts/N) that no longer exists, its master having been closed. A link to anything
// else, or to a pseudo-terminal still open (another run's console, a person's shell), is
// someone's and stays.
bool stale_console_link(const std::string& link, std::string& target) {
  char buf[256];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  target.assign(buf, static_cast<std::size_t>(n));
  const std::string prefix = "/dev/pts/";
  if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  struct stat st {};
  return lstat(target.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void UartPty::link_as(const std::string& link) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) throw std::runtime_error(link + " exists and is not a symbolic link; it is left as it is");
    std::string target;
    if (!stale_console_link(link, target))
      throw std::runtime_error(link + " is a symbolic link to " + (target.empty() ? "something else" : target) +
                               ", not to a console left by an earlier run; it is left as it is");
  }
  // Made under another name and moved over the stale link in one step.
  const std::string made = link + ".new-" + std::to_string(getpid());
  if (symlink(path_.c_str(), made.c_str()) != 0)
    throw std::runtime_error("cannot make the link " + link + " to " + path_ + ": " + std::strerror(errno));
  if (rename(made.c_str(), link.c_str()) != 0) {
    const int error = errno;
    unlink(made.c_str());
    throw std::runtime_error("cannot make the link " + link + " to " + path_ + ": " + std::strerror(error));
  }
  link_ = link;
}

bool UartPty::wait_for_reader(int ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (reader_attached()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // The master reports a hang-up without waiting while no one has the slave open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void UartPty::attach(Terminal& terminal) {
  auto previous = std::move(terminal.on_byte);
  terminal.on_byte = [self = self_, previous = std::move(previous)](std::uint8_t byte) {
    if (previous) previous(byte);
    if (*self) (*self)->write(byte);
  };
}

bool UartPty::reader_attached() {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, 0) < 0) return false;
  if (p.revents & POLLHUP) return false;
  if (p.revents & POLLIN) {
    char junk[256];
    while (read(master_, junk, sizeof junk) > 0) {
    }
  }
  return true;
}

void UartPty::write(std::uint8_t byte) {
  if (!reader_attached()) {
    ++unheard_;
    return;
  }
  const ssize_t n = ::write(master_, &byte, 1);
  if (n == 1) {
    ++delivered_;
    end_drops();
    return;
  }
  ++dropped_;
  if (!dropping_) {
    dropping_ = true;
    dropping_since_ = dropped_ - 1;
    note("console: " + path_ + " is not being read and its buffer is full; dropping output");
  }
}

void UartPty::end_drops() {
  if (!dropping_) return;
  dropping_ = false;
  note("console: " + std::to_string(dropped_ - dropping_since_) + " bytes dropped while " + path_ + " was not read");
}

void UartPty::drain(int patience_ms) {
  end_drops();
  if (!reader_attached()) return;
  const int slave = open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  // The kernel moves written bytes to the slave's input a moment later, in the background:
  // an empty input queue means the reader has everything only once it stays empty a while.
  int waiting = 0, quiet_looks = 0;
  while (quiet_looks < 5 && std::chrono::steady_clock::now() < give_up) {
    if (ioctl(slave, FIONREAD, &waiting) != 0) break;
    quiet_looks = waiting > 0 ? 0 : quiet_looks + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(slave);
}

void UartPty::note(const std::string& text) {
  if (on_note)
    on_note(text);
  else
    std::cerr << text << "\n";
}

}  // namespace bench
