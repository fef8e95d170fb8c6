// ElfImage: what gets loaded, the symbols, the WFI sites, and one clear error per bad file.
#include "cpu/elf_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_path.h"

namespace bench {
namespace {

const std::string kDir = CPU_FIXTURE_DIR;

std::string load_error(const std::string& path) {
  try {
    ElfImage image(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = bench::test::unique_temp_path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(ElfImage, RejectsBadFilesWithOneLineNamingFileAndFault) {
  struct Case {
    std::string path, fault;
  } cases[] = {
      {kDir + "/missing.elf", "cannot read the file"},
      {write_file("empty.elf", ""), "not an ELF file"},
      {write_file("text.elf", "just some text, not an image\n"), "not an ELF file"},
      {"/proc/self/exe", "not a 32-bit ELF file"},
      {kDir + "/big_endian.elf", "not a little-endian ELF file"},
      {kDir + "/core.o", "a relocatable object"},
      {kDir + "/sram_only.elf", "does not fit in flash"},
      {kDir + "/bad_sp.elf", "no vector table (word 0, the initial stack pointer, is 0x08001000"},
      {kDir + "/even_reset.elf", "no vector table (word 1, the reset handler, is 0x08000100"},
  };
  for (const auto& c : cases) {
    const std::string msg = load_error(c.path);
    EXPECT_NE(msg.find(c.fault), std::string::npos) << c.path << ": " << msg;
    EXPECT_EQ(msg.rfind(c.path + ": ", 0), 0u) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

TEST(ElfImage, LoadsSegmentsByLoadAddress) {
  ElfImage image(kDir + "/core.elf");
  EXPECT_EQ(image.initial_sp(), 0x20018000u);
  EXPECT_EQ(image.reset_handler(), image.find("Reset_Handler")->address | 1);
  // The initial value of data_marker sits in flash, after the code, where the start-up copies it from.
  bool found = false;
  for (const auto& s : image.segments()) {
    EXPECT_GE(s.address, 0x08000000u);
    for (std::size_t i = 0; i + 4 <= s.bytes.size(); i += 4)
      if (s.bytes[i] == 0x7A && s.bytes[i + 1] == 0xDA && s.bytes[i + 2] == 0x0D && s.bytes[i + 3] == 0x60) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(ElfImage, SymbolsAndAddressNames) {
  ElfImage image(kDir + "/core.elf");
  const Symbol* add3 = image.find("add3");
  ASSERT_NE(add3, nullptr);
  EXPECT_EQ(add3->kind, Symbol::Kind::Function);
  EXPECT_EQ(add3->address & 1, 0u);
  const Symbol* trace = image.find("trace");
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(trace->kind, Symbol::Kind::Object);
  EXPECT_EQ(trace->size, 256u);
  EXPECT_EQ(image.find("no_such_symbol"), nullptr);

  EXPECT_EQ(image.symbol_for(add3->address), "add3");
  EXPECT_EQ(image.symbol_for(add3->address | 1), "add3");
  EXPECT_EQ(image.symbol_for(add3->address + 2), "add3+0x2");
  EXPECT_EQ(image.symbol_for(trace->address + 8), "trace+0x8");
  EXPECT_EQ(image.symbol_for(0x30000000), "0x30000000");
}

TEST(ElfImage, FindsExactlyTheWfiInstructions) {
  ElfImage image(kDir + "/core.elf");
  const std::vector<std::uint32_t> expected = {image.find("wfi_site_main")->address,
                                               image.find("wfi_site_masked")->address};
  EXPECT_EQ(image.wfi_addresses(), expected);
}

}  // namespace
}  // namespace bench
