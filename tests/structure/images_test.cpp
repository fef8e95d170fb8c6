// What each firmware build holds, read from the build's own outputs as a person would
// with the cross tools: the symbols each image and the object main.o define and leave
// undefined (arm-none-eabi-nm), the modules each image links (its .map), the variables of
// the application module, and the code of main.o once linked against the template's
// other modules (main_relinked.elf, made by the firmware build) against expe_template.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/elf_image.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

std::string fw(const std::string& file) { return std::string(FW_DIR) + "/" + file; }
std::string fw_test(const std::string& file) { return std::string(FW_TEST_DIR) + "/" + file; }

// Standard output of a command; the test fails when it cannot run or exits non-zero.
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run: " << cmd;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// ---------------------------------------------------------------------------------------
// Symbols, as arm-none-eabi-nm -S -C lists them. C++ names are demangled and cut at their
// parameter list, so a file-local helper reads as its source name ("Delay_ms").

struct NmSymbol {
  std::string name;
  char type;  // nm's letter: upper case global, lower case local, 'U' undefined
  std::uint32_t address = 0, size = 0;
};

std::vector<NmSymbol> nm(const std::string& path) {
  std::vector<NmSymbol> out;
  std::istringstream in(command_output("arm-none-eabi-nm -S -C " + path));
  for (std::string line; std::getline(in, line);) {
    // "addr size T name", "addr T name" or "U name"; a demangled name may hold spaces.
    const auto w = words(line);
    if (w.empty()) continue;
    NmSymbol s;
    std::size_t i = 0;
    if (w[0].size() > 1) s.address = std::stoul(w[i++], nullptr, 16);
    if (w.size() > i + 2 && w[i].size() > 1) s.size = std::stoul(w[i++], nullptr, 16);
    if (i + 1 >= w.size() || w[i].size() != 1) continue;
    s.type = w[i][0];
    const std::size_t at = line.find(' ' + w[i] + ' ') + 3;
    s.name = line.substr(at, line.find('(', at) - at);
    out.push_back(s);
  }
  return out;
}

bool defined(const NmSymbol& s) { return s.type != 'U' && s.type != 'w' && s.type != 'v'; }
bool global(const NmSymbol& s) { return std::isupper(static_cast<unsigned char>(s.type)) && s.type != 'U'; }
bool data(const NmSymbol& s) { return std::string("BbDdRrCcGgSsVv").find(s.type) != std::string::npos; }

// Every defined name, global or file-local.
Names defined_names(const std::vector<NmSymbol>& syms) {
  Names out;
  for (const auto& s : syms)
    if (defined(s)) out.insert(s.name);
  return out;
}

// Does a name match a pattern: an exact name or a prefix ending in '*'?
bool matches(const std::string& name, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return name == pattern;
}

// ---------------------------------------------------------------------------------------
// The link map: which input sections of which files the image holds. A module is linked
// when it gives the image at least one section in flash or RAM (the debug sections sit at
// address 0 and up).

struct MapSection {
  std::string section;  // ".text.SysTick_Handler"
  std::string module;   // "Core/Src/main", "Drivers/LL/Src/stm32l4xx_ll_gpio"; empty outside the tree
  std::uint32_t size;
};

// Repository path of a source (without its extension) for a basename, searched once.
std::string source_for(const std::string& base) {
  static std::map<std::string, std::string> found;
  if (found.empty()) {
    for (const char* dir : {"Core", "Drivers"})
      for (const auto& e : fs::recursive_directory_iterator(fs::path(SOURCE_DIR) / dir))
        if (e.path().extension() == ".cpp")
          found[e.path().stem().string()] =
              fs::relative(e.path(), SOURCE_DIR).replace_extension().generic_string();
  }
  const auto it = found.find(base);
  return it == found.end() ? "" : it->second;
}

// "CMakeFiles/x.dir/work/main/Core/Src/main.cpp.obj" or "libx_platform.a(stm32l4xx_ll_gpio.cpp.obj)".
std::string module_of(const std::string& file) {
  std::string member = file;
  if (const auto open = file.rfind('('); open != std::string::npos && file.back() == ')')
    member = file.substr(open + 1, file.size() - open - 2);
  member = fs::path(member).filename().string();
  const auto dot = member.find('.');
  return source_for(member.substr(0, dot));
}

std::vector<MapSection> linked_sections(const std::string& map_path) {
  std::ifstream in(map_path);
  EXPECT_TRUE(in) << "cannot read " << map_path;
  std::vector<MapSection> out;
  bool in_map = false;
  std::string pending;  // a long section name printed alone on its line
  for (std::string line; std::getline(in, line);) {
    if (!in_map) {
      in_map = line.rfind("Linker script and memory map", 0) == 0;
      continue;
    }
    auto w = words(line);
    if (line.size() > 1 && line[0] == ' ' && line[1] == '.') {
      if (w.size() == 1) {
        pending = w[0];
        continue;
      }
    } else if (!pending.empty() && w.size() == 3 && w[0].rfind("0x", 0) == 0 && w[1].rfind("0x", 0) == 0) {
      w.insert(w.begin(), pending);
    } else {
      pending.clear();
      continue;
    }
    pending.clear();
    if (w.size() != 4 || w[1].rfind("0x", 0) != 0 || w[2].rfind("0x", 0) != 0) continue;
    const std::uint32_t address = std::stoul(w[1], nullptr, 16), size = std::stoul(w[2], nullptr, 16);
    if (address < 0x08000000 || size == 0) continue;
    out.push_back({w[0], module_of(w[3]), size});
  }
  EXPECT_FALSE(out.empty()) << map_path << ": no memory map";
  return out;
}

Names modules(const std::vector<MapSection>& sections) {
  Names out;
  for (const auto& s : sections)
    if (!s.module.empty()) out.insert(s.module);
  return out;
}

// Variables of the application module: its data sections, one per variable.
Names application_variables(const std::vector<MapSection>& sections) {
  Names out;
  for (const auto& s : sections) {
    if (s.module != "Core/Src/main") continue;
    for (const char* prefix : {".data.", ".bss.", ".rodata."})
      if (s.section.rfind(prefix, 0) == 0) out.insert(s.section.substr(std::string(prefix).size()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// What each image must hold.

const Names kEveryImageModules = {
    "Core/Startup/startup_stm32l476rgtx", "Core/Src/main",  "Core/Src/clock",
    "Core/Src/rtc",                       "Core/Src/gpio",  "Core/Src/stm32l4xx_it",
    "Drivers/Device/system_stm32l4xx",    "Drivers/LL/Src/stm32l4xx_ll_gpio",
    "Drivers/LL/Src/stm32l4xx_ll_exti"};

const Names kEveryImageDefines = {
    "main", "SysTick_Handler", "RTC_init", "RTC_wakeup_init_from_stop", "RTC_wakeup_init_from_standby_or_shutdown",
    "RTC_WKUP_IRQHandler", "GPIO_init", "BLUE_BUTTON", "EXTI0_IRQHandler", "SystemClock_Config_80M",
    "SystemClock_Config_24M", "MSICalibration_start", "mySystick", "Reset_Handler", "SystemInit",
    "SystemCoreClockUpdate", "SystemCoreClock", "LL_GPIO_Init", "LL_EXTI_Init", "ticks", "blue_mode", "old_blue",
    "expe"};

// Nothing calls Error_Handler, so no image keeps it.
const Names kNoImageDefines = {"Error_Handler"};

// Radio, transmission and console code, and the variables only the frame uses.
const Names kRadioAndConsole = {"nRF24_*",        "SPI1_Init",     "USART2_Init",      "UART_*",
                                "LL_SPI_*",       "LL_USART_*",    "LL_mDelay",        "LL_RCC_GetUSARTClockFreq",
                                "Delay_ms",       "Init_Transceiver", "Config_*",     "StopListen",
                                "Transmit_Message", "Message",     "entete_message",   "channel_nb",
                                "adr_data_pipe_used", "cptr_trame"};

Names operator+(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}

struct ImageCase {
  const char* image;
  Names modules;    // exactly the modules linked
  Names defines;    // names it must define
  Names forbidden;  // names (or prefixes*) it must not define
  Names variables;  // exactly the variables of Core/Src/main
};

const ImageCase kImages[] = {
    {"expe_txrx",
     kEveryImageModules + Names{"Core/Src/spi", "Core/Src/nrf24", "Core/Src/RadioFunctions", "Core/Src/usart",
                                "Drivers/LL/Src/stm32l4xx_ll_spi", "Drivers/LL/Src/stm32l4xx_ll_usart",
                                "Drivers/LL/Src/stm32l4xx_ll_rcc", "Drivers/LL/Src/stm32l4xx_ll_utils"},
     kEveryImageDefines + Names{"LED_GREEN", "SPI1_Init", "USART2_Init", "UART_SendStr", "UART_SendChar",
                                "UART_SendHex8", "UART_SendBufHex", "nRF24_Init", "nRF24_Check",
                                "nRF24_SetPowerMode", "nRF24_SetOperationalMode", "nRF24_TransmitPacket",
                                "Init_Transceiver", "Config_RF_channel", "Config_CRC", "Config_PTX_adress",
                                "Config_ESB_Protocol", "StopListen", "Transmit_Message", "LL_SPI_Init",
                                "LL_USART_Init", "LL_RCC_GetUSARTClockFreq", "LL_mDelay", "cptr_trame", "Message",
                                "entete_message", "channel_nb", "adr_data_pipe_used"},
     kNoImageDefines + Names{"Expe_Indicator"},
     {"ticks", "blue_mode", "old_blue", "expe", "cptr_trame", "Message", "entete_message", "channel_nb",
      "adr_data_pipe_used"}},
    {"expe_2024",
     kEveryImageModules + Names{"Core/Src/spi", "Core/Src/nrf24", "Drivers/LL/Src/stm32l4xx_ll_spi",
                                "Drivers/LL/Src/stm32l4xx_ll_utils"},
     kEveryImageDefines + Names{"LED_GREEN", "SPI1_Init", "nRF24_SetPowerMode", "LL_SPI_Init", "LL_mDelay",
                                "cptr_trame"},
     kNoImageDefines + Names{"Expe_Indicator", "USART2_Init", "UART_*", "LL_USART_*", "LL_RCC_GetUSARTClockFreq",
                             "nRF24_Init", "nRF24_Check", "nRF24_TransmitPacket", "Init_Transceiver", "Config_*",
                             "StopListen", "Transmit_Message", "Message", "entete_message", "channel_nb",
                             "adr_data_pipe_used"},
     {"ticks", "blue_mode", "old_blue", "expe", "cptr_trame"}},
    {"expe_notxrx", kEveryImageModules, kEveryImageDefines + Names{"LED_GREEN"},
     kNoImageDefines + kRadioAndConsole + Names{"Expe_Indicator"}, {"ticks", "blue_mode", "old_blue", "expe"}},
    {"expe_template", kEveryImageModules, kEveryImageDefines + Names{"Expe_Indicator"},
     kNoImageDefines + kRadioAndConsole + Names{"LED_GREEN"}, {"ticks", "blue_mode", "old_blue", "expe"}},
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.image; }

// The application's variables: size in bytes, and the value they start with.
struct VariableCase {
  const char* name;
  std::uint32_t size;
  std::uint32_t initial;
};
const VariableCase kVariables[] = {
    {"ticks", 4, 0}, {"blue_mode", 4, 0}, {"old_blue", 4, 0}, {"expe", 1, 0}, {"cptr_trame", 1, 1}};

class ImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageTest, LinksExactlyItsModules) {
  const ImageCase& c = GetParam();
  EXPECT_EQ(modules(linked_sections(fw(std::string(c.image) + ".map"))), c.modules);
}

TEST_P(ImageTest, DefinesItsInterfaceAndNothingOfTheOtherBuilds) {
  const ImageCase& c = GetParam();
  const Names have = defined_names(nm(fw(std::string(c.image) + ".elf")));
  for (const auto& name : c.defines) EXPECT_TRUE(have.count(name)) << c.image << " lacks " << name;
  for (const auto& pattern : c.forbidden)
    for (const auto& name : have) EXPECT_FALSE(matches(name, pattern)) << c.image << " holds " << name;
}

TEST_P(ImageTest, ApplicationModuleHasExactlyItsVariablesWithTheirResetValues) {
  const ImageCase& c = GetParam();
  const std::string elf = fw(std::string(c.image) + ".elf");
  EXPECT_EQ(application_variables(linked_sections(fw(std::string(c.image) + ".map"))), c.variables);

  // Initial values: zero-filled (.bss), or copied from the flash image of .data.
  const auto syms = nm(elf);
  const ElfImage image(elf);
  std::map<std::string, NmSymbol> by_name;
  for (const auto& s : syms)
    if (defined(s)) by_name[s.name] = s;
  auto flash_byte = [&](std::uint32_t addr) -> int {
    for (const auto& seg : image.segments())
      if (addr - seg.address < seg.bytes.size()) return seg.bytes[addr - seg.address];
    return -1;
  };
  for (const auto& v : kVariables) {
    if (!c.variables.count(v.name)) continue;
    const NmSymbol& s = by_name[v.name];
    EXPECT_EQ(s.size, v.size) << v.name;
    if (v.initial == 0) {
      EXPECT_TRUE(s.type == 'B' || s.type == 'b') << v.name << " is not zero-filled (nm type " << s.type << ")";
      continue;
    }
    ASSERT_EQ(s.type, 'D') << v.name << " is not initialised data";
    const std::uint32_t load = by_name["_sidata"].address + (s.address - by_name["_sdata"].address);
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < v.size; ++i) value |= static_cast<std::uint32_t>(flash_byte(load + i)) << (8 * i);
    EXPECT_EQ(value, v.initial) << v.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageTest, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.image); });

// The deliverables' folder holds the four images in their four forms and main.o, and
// nothing that could be flashed by mistake; the test-only images live in a folder of
// their own.
TEST(Deliverables, FolderHoldsExactlyTheDeliverables) {
  Names expected = {"main.o"};
  for (const char* image : {"expe_txrx", "expe_2024", "expe_notxrx", "expe_template"})
    for (const char* ext : {".elf", ".bin", ".hex", ".map"}) expected.insert(std::string(image) + ext);
  Names found;
  for (const auto& entry : fs::directory_iterator(FW_DIR)) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, expected);
  for (const char* test_only : {"expe_txrx_all.elf", "main_relinked.elf"})
    EXPECT_TRUE(fs::exists(fw_test(test_only))) << test_only;
}

// Of the transceiver driver, expe_2024 keeps only what nRF24_SetPowerMode reaches: the
// register read-modify-write and the SPI byte exchange beneath it.
TEST(Expe2024, HoldsOnlyThePowerModePathOfTheDriver) {
  const Names path = {"nRF24_SetPowerMode", "nRF24_ReadReg", "nRF24_WriteReg", "nRF24_LL_RW", "nRF24_CSN_L",
                      "nRF24_CSN_H"};
  for (const auto& name : defined_names(nm(fw("expe_2024.elf"))))
    if (matches(name, "nRF24_*")) {
      EXPECT_TRUE(path.count(name)) << "expe_2024 holds " << name;
    }
  for (const auto& s : linked_sections(fw("expe_2024.map"))) {
    if (s.module != "Core/Src/nrf24") continue;
    bool on_path = false;
    for (const auto& name : path) on_path |= s.section.find(name) != std::string::npos;
    EXPECT_TRUE(on_path) << "expe_2024 links " << s.section << " of the driver";
  }
}

// ---------------------------------------------------------------------------------------
// The object main.o: the template's application module on its own.

TEST(MainObject, IsRelocatableWithExactlyItsDefinitionsAndReferences) {
  EXPECT_NE(command_output("arm-none-eabi-readelf -h " + fw("main.o")).find("REL (Relocatable file)"),
            std::string::npos);
  const auto syms = nm(fw("main.o"));
  Names functions, variables, undefined, local_data;
  for (const auto& s : syms) {
    if (s.type == 'U') undefined.insert(s.name);
    else if (global(s) && data(s)) variables.insert(s.name);
    else if (global(s)) functions.insert(s.name);
    else if (data(s)) local_data.insert(s.name);
  }
  EXPECT_EQ(functions, (Names{"main", "SysTick_Handler", "Error_Handler"}));
  EXPECT_EQ(variables, (Names{"ticks", "blue_mode", "old_blue", "expe"}));
  EXPECT_EQ(local_data, Names{});
  EXPECT_EQ(undefined, (Names{"RTC_init", "GPIO_init", "SystemClock_Config_80M", "SystemClock_Config_24M",
                              "SystemCoreClockUpdate", "SystemCoreClock", "mySystick", "MSICalibration_start",
                              "RTC_wakeup_init_from_stop", "RTC_wakeup_init_from_standby_or_shutdown",
                              "BLUE_BUTTON", "Expe_Indicator"}));
  for (const auto& s : syms) {
    for (const auto& v : kVariables)
      if (s.name == v.name) {
        EXPECT_EQ(s.size, v.size) << v.name;
        EXPECT_EQ(s.type, 'B') << v.name << " is not zero-filled";
      }
  }
}

// A relocation of main.o: where its field lies in the function, and its kind.
struct Relocation {
  std::uint32_t offset;
  std::string type;
};

// Relocations by the section they patch (".text.startup.main"), from readelf.
std::map<std::string, std::vector<Relocation>> relocations(const std::string& object) {
  std::map<std::string, std::vector<Relocation>> out;
  std::istringstream in(command_output("arm-none-eabi-readelf -rW " + object));
  std::vector<Relocation>* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    if (w.size() >= 3 && w[0] == "Relocation" && w[1] == "section") {
      std::string name = w[2].substr(1, w[2].size() - 2);  // quoted
      current = &out[name.rfind(".rel", 0) == 0 ? name.substr(4) : name];
    } else if (current && w.size() >= 3 && w[2].rfind("R_ARM_", 0) == 0) {
      current->push_back({static_cast<std::uint32_t>(std::stoul(w[0], nullptr, 16)), w[2]});
    }
  }
  return out;
}

// Functions of main.o (linkage name, with their sections) from its symbol table.
std::map<std::string, std::string> function_sections(const std::string& object) {
  std::map<std::string, std::string> out;
  std::istringstream in(command_output("arm-none-eabi-objdump -t " + object));
  for (std::string line; std::getline(in, line);) {
    // "00000000 g     F .text.startup.main	000000d4 main"
    const auto w = words(line);
    if (w.size() >= 5 && w[w.size() - 4] == "F") out[w.back()] = w[w.size() - 3];
  }
  return out;
}

std::vector<std::uint8_t> code_of(const ElfImage& image, const Symbol& fn) {
  for (const auto& seg : image.segments())
    if (fn.address - seg.address < seg.bytes.size() && fn.address + fn.size - seg.address <= seg.bytes.size())
      return {seg.bytes.begin() + (fn.address - seg.address), seg.bytes.begin() + (fn.address + fn.size - seg.address)};
  return {};
}

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

// Target of a 32-bit Thumb BL or B.W at `at`.
std::uint32_t branch_target(std::uint32_t at, const std::uint8_t* p) {
  const std::uint32_t hw1 = p[0] | p[1] << 8, hw2 = p[2] | p[3] << 8;
  const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
  const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  std::uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
  if (s) imm |= 0xFE000000u;
  return at + 4 + imm;
}

// What a relocated field refers to, by name, so two links can be compared whatever
// addresses they chose.
std::string referent(const ElfImage& image, const Symbol& fn, const Relocation& r) {
  const auto code = code_of(image, fn);
  const std::uint8_t* p = code.data() + r.offset;
  if (r.type == "R_ARM_ABS32") return image.symbol_for(le32(p));
  if (r.type == "R_ARM_THM_CALL" || r.type == "R_ARM_THM_JUMP24")
    return image.symbol_for(branch_target(fn.address + r.offset, p));
  ADD_FAILURE() << fn.name << "+" << r.offset << ": relocation " << r.type << " not handled by this test";
  return "";
}

// Linked with the template's other modules, main.o gives exactly the code of expe_template:
// the same instructions and literals, with every relocated field naming the same thing.
TEST(MainObject, LinkedWithTheTemplateModulesGivesTheTemplatesCode) {
  const ElfImage tmpl(fw("expe_template.elf")), relinked(fw_test("main_relinked.elf"));
  const auto relocs = relocations(fw("main.o"));
  const auto sections = function_sections(fw("main.o"));
  ASSERT_TRUE(sections.count("main") && sections.count("SysTick_Handler"));

  for (const auto& [name, section] : sections) {
    if (name == "Error_Handler") continue;  // not in any image
    SCOPED_TRACE(name);
    const Symbol* a = tmpl.find(name);
    const Symbol* b = relinked.find(name);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size, b->size);
    const auto code_a = code_of(tmpl, *a), code_b = code_of(relinked, *b);
    ASSERT_EQ(code_a.size(), a->size);
    ASSERT_EQ(code_b.size(), b->size);

    std::vector<bool> relocated(a->size, false);
    const auto it = relocs.find(section);
    if (it != relocs.end()) {
      for (const auto& r : it->second) {
        ASSERT_LE(r.offset + 4, a->size);
        for (int i = 0; i < 4; ++i) relocated[r.offset + i] = true;
        EXPECT_EQ(referent(tmpl, *a, r), referent(relinked, *b, r)) << "relocated field at +" << r.offset;
      }
    }
    for (std::uint32_t i = 0; i < a->size; ++i)
      if (!relocated[i]) {
        EXPECT_EQ(code_a[i], code_b[i]) << "byte at +" << i;
      }
  }

  // The rest of the link is the template too: the same names, nothing more, nothing less.
  auto globals = [](const std::string& path) {
    Names out;
    for (const auto& s : nm(path))
      if (global(s)) out.insert(s.name);
    return out;
  };
  EXPECT_EQ(globals(fw_test("main_relinked.elf")), globals(fw("expe_template.elf")));
}

}  // namespace
}  // namespace bench
