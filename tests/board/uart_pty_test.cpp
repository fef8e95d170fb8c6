// The console on a pseudo-terminal: the slave side as a serial port program finds it,
// bytes through unchanged, nothing kept for a late reader, a full buffer that drops
// instead of blocking, and the running board's console read from the slave side.
#include "board/uart_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/machine.h"
#include "board/terminal.h"
#include "sim/scheduler.h"
#include "support/run_bench.h"

namespace bench {
namespace {

// The slave side, opened as picocom or cat would.
class Port {
 public:
  explicit Port(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~Port() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // What arrives within `ms` of quiet.
  std::string read_all(int ms = 50) {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

class UartPtyTest : public ::testing::Test {
 protected:
  UartPtyTest() {
    pty.on_note = [this](const std::string& text) { notes.push_back(text); };
  }
  void send(const std::string& text) {
    for (unsigned char c : text) pty.write(c);
  }

  UartPty pty;
  std::vector<std::string> notes;
};

TEST_F(UartPtyTest, SlaveIsARaw115200_8N1Port) {
  EXPECT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
  Port port(pty.path());
  ASSERT_GE(port.fd(), 0);
  EXPECT_TRUE(isatty(port.fd()));
  termios t{};
  ASSERT_EQ(tcgetattr(port.fd(), &t), 0);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  struct Flag {
    const char* name;
    tcflag_t set;
    tcflag_t bit;
  };
  for (const Flag& f : {Flag{"PARENB", t.c_cflag, PARENB}, Flag{"CSTOPB", t.c_cflag, CSTOPB},
                        Flag{"CRTSCTS", t.c_cflag, CRTSCTS}, Flag{"ICANON", t.c_lflag, ICANON},
                        Flag{"ECHO", t.c_lflag, ECHO}, Flag{"ISIG", t.c_lflag, ISIG}, Flag{"ICRNL", t.c_iflag, ICRNL},
                        Flag{"IXON", t.c_iflag, IXON}, Flag{"ISTRIP", t.c_iflag, ISTRIP},
                        Flag{"OPOST", t.c_oflag, OPOST}})
    EXPECT_EQ(f.set & f.bit, 0u) << f.name << " is set";
}

TEST_F(UartPtyTest, EveryByteValueReachesTheReaderUnchangedAfterTheTerminalsOwnListener) {
  Scheduler sched;
  Terminal terminal(sched);
  std::vector<std::uint8_t> seen_first;
  terminal.on_byte = [&](std::uint8_t b) { seen_first.push_back(b); };
  pty.attach(terminal);
  Port port(pty.path());

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (unsigned char c : all) terminal.on_byte(c);

  EXPECT_EQ(port.read_all(), all);
  EXPECT_EQ(seen_first, std::vector<std::uint8_t>(all.begin(), all.end()));
  EXPECT_EQ(pty.delivered(), 256u);
  EXPECT_TRUE(notes.empty());
}

TEST_F(UartPtyTest, NothingSentBeforeAReaderOpensThePortIsKeptForIt) {
  send("before anyone listens\r\n");
  EXPECT_EQ(pty.unheard(), 23u);
  Port port(pty.path());
  send("live\r\n");
  EXPECT_EQ(port.read_all(), "live\r\n");
  EXPECT_EQ(pty.delivered(), 6u);
}

TEST_F(UartPtyTest, AFullBufferDropsWithANoteAndNeverBlocks) {
  Port port(pty.path());
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 100; ++i) send(chunk);  // far beyond any pty buffer: would hang if writes blocked
  EXPECT_GT(pty.dropped(), 0u);
  EXPECT_EQ(pty.delivered() + pty.dropped(), 100'000u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("dropping output"), std::string::npos) << notes[0];

  EXPECT_EQ(port.read_all().size(), pty.delivered());
  send("!");
  EXPECT_EQ(port.read_all(), "!");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[1].find(std::to_string(pty.dropped()) + " bytes dropped"), std::string::npos) << notes[1];
}

TEST_F(UartPtyTest, TypingOnThePortNeitherEchoesNorEverStallsTheTypist) {
  Port port(pty.path());
  const std::string keys(1000, 'k');
  std::size_t typed = 0;
  for (int i = 0; i < 200; ++i) {
    const ssize_t n = ::write(port.fd(), keys.data(), keys.size());
    if (n > 0) typed += static_cast<std::size_t>(n);
    send("o");
  }
  EXPECT_EQ(typed, 200'000u);  // the bench keeps reading and discarding
  EXPECT_EQ(port.read_all(), std::string(200, 'o'));
}

TEST_F(UartPtyTest, WaitsForAReaderToOpenThePort) {
  EXPECT_FALSE(pty.wait_for_reader(30));
  Port port(pty.path());
  EXPECT_TRUE(pty.wait_for_reader(30));
}

// A stable name for the port: made, replacing a link an earlier run left, never
// replacing anything else, and gone with the pty (unless another run took it over).
TEST(UartPtyLinkTest, TheLinkPointsAtThePortAndGoesWithIt) {
  namespace fs = std::filesystem;
  const fs::path link = test::unique_temp_path("console");
  fs::create_symlink("/dev/pts/does-not-exist", link);  // left by a run that was killed
  {
    UartPty pty;
    pty.link_as(link);
    EXPECT_EQ(fs::read_symlink(link), pty.path());
    Port port(link);
    pty.write('x');
    EXPECT_EQ(port.read_all(), "x");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  const fs::path taken = test::unique_temp_path("taken");
  {
    UartPty pty;
    pty.link_as(taken);
    fs::remove(taken);
    fs::create_symlink("/dev/null", taken);  // another run's link now
  }
  EXPECT_EQ(fs::read_symlink(taken), "/dev/null");

  const fs::path file = test::unique_temp_path("notes.txt");
  std::ofstream(file) << "mine";
  UartPty pty;
  try {
    pty.link_as(file);
    ADD_FAILURE() << "a plain file was replaced";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is not a symbolic link"), std::string::npos) << e.what();
  }
  EXPECT_EQ(test::read_file(file), "mine");
}

// Only a link to a console that is gone is replaced: a link to a person's file, a folder,
// an image or a console still open stays as it was, and so does what it points to.
TEST(UartPtyLinkTest, ALinkToAnythingButAConsoleThatIsGoneIsRefused) {
  namespace fs = std::filesystem;
  UartPty other;  // another run's console, still open
  const fs::path file = test::unique_temp_path("notes.txt");
  std::ofstream(file) << "mine";
  const fs::path folder = test::unique_temp_path("folder");
  fs::create_directory(folder);
  const std::string targets[] = {file.string(), folder.string(), std::string(FW_DIR) + "/expe_txrx.elf",
                                 other.path(), "/no/such/file", "/dev/pts"};
  UartPty pty;
  for (const std::string& target : targets) {
    const fs::path link = test::unique_temp_path("console");
    fs::create_symlink(target, link);
    try {
      pty.link_as(link);
      ADD_FAILURE() << "a link to " << target << " was replaced";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is left as it is"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::read_symlink(link), target);
  }
  EXPECT_EQ(test::read_file(file), "mine");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(UartPtyLifetimeTest, ATerminalOutlivingItsPtyKeepsItsOwnListener) {
  Scheduler sched;
  Terminal terminal(sched);
  int seen = 0;
  terminal.on_byte = [&](std::uint8_t) { ++seen; };
  {
    UartPty pty;
    pty.attach(terminal);
    terminal.on_byte('a');
  }
  terminal.on_byte('b');
  EXPECT_EQ(seen, 2);
}

TEST(UartPtyBoardTest, TheRunningBoardsConsoleReadsAsOnTheRealPort) {
  Machine m;
  m.log().retain(true);
  m.load(std::string(FW_DIR) + "/expe_txrx.elf");
  UartPty pty;
  pty.attach(m.terminal());
  Port port(pty.path());
  m.power_on();
  ASSERT_TRUE(m.run_until(4100 * kMs)) << m.failure();

  const std::string text = port.read_all();
  EXPECT_NE(text.find("The transceiver nRF24L01 is on-line.\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Message a transmettre:>456D697373696F6E207061717565745F455850015F01"), std::string::npos)
      << text;
  const auto& decoded = m.terminal().bytes();
  EXPECT_EQ(text, std::string(decoded.begin(), decoded.end()));
  EXPECT_EQ(m.log().of_kind(EventKind::uart).size(), m.terminal().lines().size());  // the board's own listener still works
}

}  // namespace
}  // namespace bench
