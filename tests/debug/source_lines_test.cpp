// Source lines from the images' DWARF line tables: a function's address gives its file and
// line, an image stripped of its debug information gives none (and no error), and a fault
// report, its diagnostic event, the JSON and the timeline name the line of the faulting
// instruction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "cpu/elf_image.h"
#include "debug/line_table.h"
#include "support/bench_session.h"
#include "support/temp_path.h"
#include "trace/json_report.h"
#include "trace/timeline.h"

namespace {

using namespace bench;
using bench::test::image;

// The line of `text` in a firmware source file (1-based), 0 if absent.
int line_of(const std::string& file, const std::string& text) {
  std::ifstream f(std::string(SOURCE_DIR) + "/" + file);
  std::string l;
  for (int n = 1; std::getline(f, l); ++n)
    if (l.find(text) != std::string::npos) return n;
  return 0;
}

TEST(LineTable, FunctionsAreFoundInTheirFiles) {
  const LineTable t(image("expe_txrx"));
  const ElfImage elf(image("expe_txrx"));
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.root(), std::string(SOURCE_DIR));
  const struct {
    const char* function;
    const char* file;
    const char* declared;
  } cases[] = {
      {"SysTick_Handler", "Core/Src/main.cpp", "void SysTick_Handler(void)"},
      {"UART_SendStr", "Core/Src/usart.cpp", "void UART_SendStr(const char *string)"},
      {"Transmit_Message", "Core/Src/RadioFunctions.cpp", "void Transmit_Message("},
  };
  for (const auto& c : cases) {
    const Symbol* s = elf.find(c.function);
    ASSERT_NE(s, nullptr) << c.function;
    const auto where = t.find(s->address);
    ASSERT_TRUE(where) << c.function;
    EXPECT_EQ(where->file, std::string(SOURCE_DIR) + "/" + c.file);
    const int decl = line_of(c.file, c.declared);
    ASSERT_GT(decl, 0) << c.declared;
    EXPECT_GE(where->line, decl) << c.function;
    EXPECT_LE(where->line, decl + 2) << c.function;
    EXPECT_EQ(t.describe(s->address), std::string(c.file) + ":" + std::to_string(where->line));
    EXPECT_EQ(t.describe(s->address - 0x0800'0000), t.describe(s->address)) << "the boot alias of flash";
  }
  EXPECT_FALSE(t.find(0x2000'0000)) << "no code in SRAM";
  EXPECT_EQ(t.describe(0x0810'0000), "");
}

TEST(LineTable, AnImageWithoutDebugInformationHasNoLines) {
  const std::string stripped = bench::test::unique_temp_path("stripped.elf");
  ASSERT_EQ(std::system(("arm-none-eabi-objcopy --strip-debug " + image("expe_txrx") + " " + stripped).c_str()), 0);
  const LineTable t(stripped);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.describe(0x0800'0200), "");
  EXPECT_THROW(LineTable("/no/such.elf"), std::runtime_error);

  // The reports then carry the symbol alone.
  bench::test::Session s(stripped);
  s.cold().run(100 * kMs);
  EXPECT_THROW(s.machine().call("UART_SendStr", {0x3000'0000}, 50 * kMs), std::runtime_error);
  const auto diags = s.events(EventKind::diag);
  ASSERT_FALSE(diags.empty());
  for (const auto& e : diags) {
    EXPECT_EQ(e.diag().source, "");
    EXPECT_FALSE(event_json(e).contains("source"));
  }
}

TEST(LineTable, AFaultIsReportedAtTheLineOfTheFaultingInstruction) {
  bench::test::Session s("expe_txrx");
  s.cold().run(100 * kMs);
  // A string at an address where nothing is: its first byte's read faults.
  EXPECT_THROW(s.machine().call("UART_SendStr", {0x3000'0000}, 50 * kMs), std::runtime_error);
  const std::string line =
      "Core/Src/usart.cpp:" + std::to_string(line_of("Core/Src/usart.cpp", "while (*string != '\\0')"));
  const Event* fault = nullptr;
  const auto diags = s.events(EventKind::diag);
  for (const auto& e : diags)
    if (e.diag().text.find("0x30000000") != std::string::npos) fault = &e;
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->diag().source, line);
  EXPECT_NE(fault->diag().text.find("UART_SendStr+0x"), std::string::npos) << fault->diag().text;
  EXPECT_NE(fault->diag().text.find(" at " + line), std::string::npos) << "the report's own text";
  EXPECT_EQ(event_json(*fault)["source"], line);

  std::ostringstream timeline;
  print_timeline(s.machine().log(), s.now(), timeline);
  EXPECT_NE(timeline.str().find("in " + fault->diag().symbol + " at " + line), std::string::npos) << timeline.str();
}

}  // namespace
