// ElfImage: what gets loaded, the symbols, the WFI sites, and one clear error per bad file.
#include "cpu/elf_image.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/temp_path.h"

namespace bench {
namespace {

const std::string kDir = CPU_FIXTURE_DIR;

// Returns the error's text, or an empty string when the file loads, so a file wrongly accepted
// fails the caller's search for the fault. Only runtime_error is caught; another exception type
// would fail the test itself.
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
  // The stream is a temporary that closes at the end of this statement, so the contents are
  // written out before a test opens the path.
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
  // The last two cases fail on the vector table's contents: 0x08001000 lies in flash, where no
  // stack can be, and 0x08000100 is even, without the Thumb bit a handler address needs.
  // /proc/self/exe is the test program itself, so its case needs a 64-bit host.
  for (const auto& c : cases) {
    const std::string msg = load_error(c.path);
    EXPECT_NE(msg.find(c.fault), std::string::npos) << c.path << ": " << msg;
    EXPECT_EQ(msg.rfind(c.path + ": ", 0), 0u) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

// core.elf with some bytes changed, written to a file of this process's own.
class MutatedImage {
 public:
  MutatedImage() {
    std::ifstream in(kDir + "/core.elf", std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }
  // v starts at zero, so a 2-byte field comes back zero-extended. The copy relies on a
  // little-endian host, like the file; the caller has to keep at + size inside the image and size
  // at most 4.
  std::uint32_t get(std::size_t at, int size) const {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes_.data() + at, size);
    return v;
  }
  void put(std::size_t at, int size, std::uint32_t v) { std::memcpy(bytes_.data() + at, &v, size); }
  // Moves a header table to the end of the file at an odd offset; returns the new offset.
  std::uint32_t move_to_odd_end(std::size_t from, std::size_t length) {
    // At least one byte of padding is added, and a second if the length is then even: 100 grows to
    // 101, 101 grows to 103. The old table stays in place, and the caller still has to store the
    // new offset in the header.
    bytes_.push_back(0);
    if (bytes_.size() % 2 == 0) bytes_.push_back(0);
    const std::uint32_t at = static_cast<std::uint32_t>(bytes_.size());
    const std::string table = bytes_.substr(from, length);
    bytes_ += table;
    return at;
  }
  std::string write(const std::string& name) const {
    const std::string path = ::testing::TempDir() + "elf_mutated_" + std::to_string(getpid()) + "_" + name + ".elf";
    std::ofstream(path, std::ios::binary) << bytes_;
    return path;
  }
  // ELF header fields (32-bit class).
  static constexpr std::size_t kPhoff = 28, kShoff = 32, kPhentsize = 42, kPhnum = 44, kShnum = 48;
  static constexpr std::size_t kShdrSize = 40, kShSize = 20;

 private:
  std::string bytes_;
};

TEST(ElfImage, RefusesCorruptedHeaderTablesAndFilesThatAreNotImages) {
  struct Case {
    std::string name, fault;
    void (*mutate)(MutatedImage&);
  } cases[] = {
      {"shoff_past_end", "corrupted section header table",
       [](MutatedImage& m) { m.put(MutatedImage::kShoff, 4, 0x7FFFFFF0); }},
      {"shoff_runs_past_end", "corrupted section header table",
       [](MutatedImage& m) { m.put(MutatedImage::kShoff, 4, m.get(MutatedImage::kShoff, 4) + 20); }},
      {"phoff_past_end", "corrupted program header table",
       [](MutatedImage& m) { m.put(MutatedImage::kPhoff, 4, 0xFFFFFFF0); }},
      {"phentsize", "corrupted program header table", [](MutatedImage& m) { m.put(MutatedImage::kPhentsize, 2, 16); }},
      {"section_past_end", "corrupted section header 1",
       [](MutatedImage& m) {
         const std::size_t sh1 = m.get(MutatedImage::kShoff, 4) + MutatedImage::kShdrSize;
         m.put(sh1 + MutatedImage::kShSize, 4, 0x01000000);
       }},
  };
  // The program header offset 0xFFFFFFF0 plus a 32-byte entry wraps to 0x10 in 32 bits, so a
  // bounds check done in that width would accept it.
  for (const auto& c : cases) {
    MutatedImage m;
    c.mutate(m);
    const std::string path = m.write(c.name);
    const std::string msg = load_error(path);
    EXPECT_NE(msg.find(c.fault), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.rfind(path + ": ", 0), 0u) << msg;
    std::remove(path.c_str());
  }
  // Both can be opened, but /dev/zero has no end, so a loader that simply read until the end of
  // the file would never finish.
  for (const std::string& path : {std::string("/dev/zero"), kDir}) {
    const std::string msg = load_error(path);
    EXPECT_NE(msg.find("not a regular file"), std::string::npos) << path << ": " << msg;
  }
}

TEST(ElfImage, ReadsHeaderTablesAtOddOffsets) {
  MutatedImage m;
  const std::uint32_t phoff = m.get(MutatedImage::kPhoff, 4), phnum = m.get(MutatedImage::kPhnum, 2);
  // The table is appended before put looks up the buffer, because arguments are evaluated before
  // the body runs, so a reallocation does no harm. A program header is 32 bytes long.
  m.put(MutatedImage::kPhoff, 4, m.move_to_odd_end(phoff, phnum * 32));
  const std::uint32_t shoff = m.get(MutatedImage::kShoff, 4), shnum = m.get(MutatedImage::kShnum, 2);
  m.put(MutatedImage::kShoff, 4, m.move_to_odd_end(shoff, shnum * MutatedImage::kShdrSize));
  const std::string path = m.write("odd_offsets");
  const ElfImage original(kDir + "/core.elf");
  const ElfImage moved(path);
  std::remove(path.c_str());
  ASSERT_EQ(moved.segments().size(), original.segments().size());
  for (std::size_t i = 0; i < moved.segments().size(); ++i) EXPECT_EQ(moved.segments()[i].bytes, original.segments()[i].bytes);
  EXPECT_EQ(moved.symbols().size(), original.symbols().size());
  EXPECT_EQ(moved.wfi_addresses(), original.wfi_addresses());
}

TEST(ElfImage, LoadsSegmentsByLoadAddress) {
  ElfImage image(kDir + "/core.elf");
  EXPECT_EQ(image.initial_sp(), 0x20018000u);
  EXPECT_EQ(image.reset_handler(), image.find("Reset_Handler")->address | 1);
  // The initial value of data_marker sits in flash, after the code, where the start-up copies it from.
  bool found = false;
  for (const auto& s : image.segments()) {
    EXPECT_GE(s.address, 0x08000000u);
    // The bytes are 0x600DDA7A in little-endian order. Only whole words counted from the segment's
    // start are tried, and adding 4 to i, not subtracting it from the size, keeps the bound from
    // wrapping on a segment shorter than 4 bytes.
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
  // With the Thumb bit set the address still names the function, not add3+0x1.
  EXPECT_EQ(image.symbol_for(add3->address | 1), "add3");
  EXPECT_EQ(image.symbol_for(add3->address + 2), "add3+0x2");
  EXPECT_EQ(image.symbol_for(trace->address + 8), "trace+0x8");
  EXPECT_EQ(image.symbol_for(0x30000000), "0x30000000");
}

TEST(ElfImage, FindsExactlyTheWfiInstructions) {
  ElfImage image(kDir + "/core.elf");
  const std::vector<std::uint32_t> expected = {image.find("wfi_site_main")->address,
                                               image.find("wfi_site_masked")->address};
  // Comparing the whole vector checks the order too: main's site has to come before the masked
  // one, with no third address.
  EXPECT_EQ(image.wfi_addresses(), expected);
}

}  // namespace
}  // namespace bench
