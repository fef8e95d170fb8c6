/*
 * Turns a linked ARM firmware image into what the emulated chip needs: bytes to place in flash,
 * the two reset words, named symbols, code ranges and the addresses of WFI instructions. Both
 * constructors end in one parse, which throws a runtime_error prefixed with the path or name at
 * the first thing it cannot accept. The parse order matters: headers are bounds-checked before
 * their contents are used, and symbols and mapping marks are gathered from all sections before the
 * code walk that relies on them. The lookups afterwards only read the finished tables.
 */
#include "cpu/elf_image.h"
#include "sim/hex.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include "cpu/memory_map.h"
#include "cpu/thumb.h"

namespace bench {

namespace {

namespace mm = memory_map;

// The top byte is widened before its shift, since a promoted int shifted by 24 could reach the
// sign bit. Bytes 00 00 02 20 give 0x20020000.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

// Far above any image for 1 MiB of flash, debug information included.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

// Lets a unique_ptr end the libelf handle on each way out of the parse, including the exceptions
// thrown by fail.
struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

// A code range of an executable section, in section offsets.
struct Range {
  // Half-open: `end` is the first offset after the code.
  std::uint32_t begin, end;
};

}  // namespace

ElfImage::ElfImage(const std::string& path) : path_(path) {
  auto fail = [&](const std::string& what) { throw std::runtime_error(path + ": " + what); };

  // A device (/dev/zero) or a huge file would be read without end: an image is a regular
  // file of a bounded size.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) fail("cannot read the file (" + ec.message() + ")");
  if (!std::filesystem::is_regular_file(status)) fail("not a regular file");
  if (std::filesystem::file_size(path, ec) > kMaxFileBytes)
    fail("larger than any image of this chip can be (" + std::to_string(kMaxFileBytes >> 20) + " MiB)");

  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot read the file (") + std::strerror(errno) + ")");
  // In one read of the size found (a character at a time costs more than the parse).
  std::vector<char> file(static_cast<std::size_t>(std::filesystem::file_size(path, ec)));
  if (ec) fail("cannot read the file (" + ec.message() + ")");
  // A file that shrank since its size was taken gives a short read, which sets eof and fail but
  // not bad. The buffer is cut to the bytes that arrived, and the bounds checks in parse then work
  // on that real length.
  in.read(file.data(), static_cast<std::streamsize>(file.size()));
  file.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) fail("cannot read the file");
  parse(std::move(file));
}

// For an image already in memory; the name takes the place of a path in error messages.
ElfImage::ElfImage(std::string name, std::vector<char> bytes) : path_(std::move(name)) { parse(std::move(bytes)); }

void ElfImage::parse(std::vector<char> file) {  // libelf may convert in place
  auto fail = [&](const std::string& what) { throw std::runtime_error(path_ + ": " + what); };

  // Headers are read by copying (gelf_*): their offsets in the file need not be aligned.
  elf_version(EV_CURRENT);
  // elf_memory works on the caller's buffer without copying it, so `file` must outlive the handle
  // and must not be resized from here on. As a parameter it is destroyed after this local.
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(file.data(), file.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail("not an ELF file");
  const char* ident = elf_getident(elf.get(), nullptr);
  if (!ident) fail("not an ELF file");
  if (ident[EI_CLASS] != ELFCLASS32) fail("not a 32-bit ELF file (the core is a 32-bit ARM)");
  if (ident[EI_DATA] != ELFDATA2LSB) fail("not a little-endian ELF file");
  GElf_Ehdr ehdr_copy;
  if (!gelf_getehdr(elf.get(), &ehdr_copy)) fail(std::string("unreadable ELF header (") + elf_errmsg(-1) + ")");
  const GElf_Ehdr* ehdr = &ehdr_copy;
  if (ehdr->e_machine != EM_ARM) fail("not an ARM image (ELF machine " + std::to_string(ehdr->e_machine) + ")");
  if (ehdr->e_type != ET_EXEC)
    fail(ehdr->e_type == ET_REL ? "a relocatable object, not a linked executable" : "not an ELF executable");

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  // Written as a subtraction because off + size could wrap with values from a damaged header. In a
  // file of 100 bytes, offset 90 with size 20 fails, as only 10 bytes remain.
  auto in_file = [&](std::uint64_t off, std::uint64_t size) { return off <= file.size() && size <= file.size() - off; };

  // Header tables: each entry of the size this class has, the whole table within the file
  // (checked on the header's own counts: libelf quietly drops a table it cannot find).
  const std::uint64_t phnum_raw = ehdr->e_phnum, shnum_raw = ehdr->e_shnum;
  if (phnum_raw && (ehdr->e_phentsize != sizeof(Elf32_Phdr) || !in_file(ehdr->e_phoff, phnum_raw * sizeof(Elf32_Phdr))))
    fail("corrupted program header table (offset " + std::to_string(ehdr->e_phoff) + ", " + std::to_string(phnum_raw) +
         " entries of " + std::to_string(ehdr->e_phentsize) + " bytes, file of " + std::to_string(file.size()) + ")");
  if (shnum_raw && (ehdr->e_shentsize != sizeof(Elf32_Shdr) || !in_file(ehdr->e_shoff, shnum_raw * sizeof(Elf32_Shdr))))
    fail("corrupted section header table (offset " + std::to_string(ehdr->e_shoff) + ", " + std::to_string(shnum_raw) +
         " entries of " + std::to_string(ehdr->e_shentsize) + " bytes, file of " + std::to_string(file.size()) + ")");
  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) fail(std::string("unreadable program headers (") + elf_errmsg(-1) + ")");

  // Loadable bytes, placed by physical (load) address.
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph))
      fail(std::string("unreadable program header (") + elf_errmsg(-1) + ")");
    // A segment without file bytes, such as zero-initialised RAM, has nothing to put in flash.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (!in_file(ph.p_offset, ph.p_filesz)) fail("truncated file (segment " + std::to_string(i) + " runs past its end)");
    // in_flash comes first, so the subtraction cannot go below zero. At 0x080FFFF0 there is room
    // for 0x10 bytes, and a segment of 0x11 is refused. The physical address is the one to test:
    // initialised data runs in SRAM, but its bytes are stored in flash.
    if (!mm::in_flash(ph.p_paddr) || ph.p_filesz > mm::kFlashBase + mm::kFlashSize - ph.p_paddr)
      fail("segment " + std::to_string(i) + " (" + std::to_string(ph.p_filesz) + " bytes at " + hex(ph.p_paddr) +
           ") does not fit in flash (0x08000000..0x080FFFFF)");
    segments_.push_back({static_cast<std::uint32_t>(ph.p_paddr), std::vector<std::uint8_t>(bytes + ph.p_offset, bytes + ph.p_offset + ph.p_filesz)});
  }
  if (segments_.empty()) fail("nothing to load into flash (no loadable segment at 0x08000000..0x080FFFFF)");

  // The vector table the core reads at reset: initial SP, then the reset handler.
  const Segment* first = nullptr;
  // Both words must lie in one segment, hence the 8 bytes; a table split between two segments is
  // not accepted.
  for (const auto& s : segments_)
    if (s.address <= mm::kFlashBase && s.address + s.bytes.size() >= mm::kFlashBase + 8) first = &s;
  if (!first) fail("no vector table (nothing loaded at 0x08000000)");
  initial_sp_ = le32(first->bytes.data() + (mm::kFlashBase - first->address));
  reset_handler_ = le32(first->bytes.data() + (mm::kFlashBase - first->address) + 4);
  if (!mm::valid_initial_sp(initial_sp_))
    fail("no vector table (word 0, the initial stack pointer, is " + hex(initial_sp_) + ", not in SRAM)");
  // Bit 0 marks Thumb state, the only one this core has. The handler may be given at the flash
  // base or at its alias from address 0, so 0x08000199 and 0x199 both pass.
  if (!(reset_handler_ & 1) || !(mm::in_flash(reset_handler_) || reset_handler_ < mm::kFlashSize))
    fail("no vector table (word 1, the reset handler, is " + hex(reset_handler_) + ", not a Thumb address in flash)");

  // Sections: the symbol table, ARM mapping symbols ($t code, $d data) and executable bytes.
  struct ExecSection {
    std::size_t index;
    std::uint32_t address, offset, size;
  };
  std::vector<ExecSection> exec;
  std::map<std::size_t, std::vector<std::pair<std::uint32_t, char>>> mapping;  // section -> (address, kind)
  std::map<std::string, std::size_t> by_name;
  std::vector<bool> global;

  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr sh_copy;
    if (!gelf_getshdr(scn, &sh_copy)) fail(std::string("unreadable section header (") + elf_errmsg(-1) + ")");
    const GElf_Shdr* sh = &sh_copy;
    // NOBITS sections occupy no file space, so their size may exceed the file. For the others this
    // check is what keeps the later reads of instruction bytes inside the buffer.
    if (sh->sh_type != SHT_NOBITS && sh->sh_type != SHT_NULL && !in_file(sh->sh_offset, sh->sh_size))
      fail("corrupted section header " + std::to_string(elf_ndxscn(scn)) + " (" + std::to_string(sh->sh_size) +
           " bytes at offset " + std::to_string(sh->sh_offset) + ", past the end of the file)");
    if (sh->sh_type == SHT_PROGBITS && (sh->sh_flags & SHF_EXECINSTR) && (sh->sh_flags & SHF_ALLOC)) {
      exec.push_back({elf_ndxscn(scn), static_cast<std::uint32_t>(sh->sh_addr), static_cast<std::uint32_t>(sh->sh_offset),
                      static_cast<std::uint32_t>(sh->sh_size)});
    }
    if (sh->sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || !data->d_buf) continue;
    const std::size_t n = data->d_size / sizeof(Elf32_Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::size_t i = 1; i < n; ++i) {
      GElf_Sym s;
      if (!gelf_getsym(data, static_cast<int>(i), &s)) fail(std::string("unreadable symbol (") + elf_errmsg(-1) + ")");
      // Reserved indexes include absolute symbols, so constants a linker script defines that way
      // are not recorded.
      if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE) continue;
      const unsigned type = ELF32_ST_TYPE(s.st_info);
      if (type == STT_SECTION || type == STT_FILE) continue;
      const char* name = elf_strptr(elf.get(), sh->sh_link, s.st_name);
      if (!name || !*name) continue;
      if (name[0] == '$') {
        // Accepts "$t" and "$t.1" but not "$tx". An $a mark starts no code range below, yet still
        // ends the $t range before it.
        if ((name[1] == 't' || name[1] == 'd' || name[1] == 'a') && (name[2] == 0 || name[2] == '.'))
          mapping[s.st_shndx].push_back({static_cast<std::uint32_t>(s.st_value & ~1u), name[1]});
        continue;
      }
      const Symbol::Kind kind = type == STT_FUNC     ? Symbol::Kind::Function
                                : type == STT_OBJECT ? Symbol::Kind::Object
                                                     : Symbol::Kind::Other;
      // Function symbols carry the Thumb bit: 0x08000199 is stored as 0x08000198. Objects may
      // really start at an odd address, so theirs is kept.
      const auto addr = static_cast<std::uint32_t>(kind == Symbol::Kind::Function ? s.st_value & ~1u : s.st_value);
      const bool is_global = ELF32_ST_BIND(s.st_info) != STB_LOCAL;
      auto [it, fresh] = by_name.emplace(name, symbols_.size());
      // A global replaces an earlier local of the same name; between two globals or two locals the
      // first stays.
      if (!fresh && (global[it->second] || !is_global)) continue;  // keep the global one
      Symbol sym{name, addr, static_cast<std::uint32_t>(s.st_size), kind};
      if (fresh) {
        symbols_.push_back(std::move(sym));
        global.push_back(is_global);
      } else {
        // Overwritten in its own slot, so the indexes held in by_name and the parallel `global`
        // stay right.
        symbols_[it->second] = std::move(sym);
        global[it->second] = is_global;
      }
    }
  }

  // Holds indexes into symbols_, so it is built once that list is final. Symbols of kind Other are
  // left out: find can return them, symbol_for never names them.
  for (std::size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i].kind != Symbol::Kind::Other) by_address_.push_back(i);
  std::sort(by_address_.begin(), by_address_.end(),
            [&](std::size_t a, std::size_t b) { return symbols_[a].address < symbols_[b].address; });

  // WFI instructions: walk instruction widths through the code of each executable section
  // (mapping symbols tell code from literal pools; without them, function symbols do).
  for (const auto& sec : exec) {
    std::vector<Range> code;
    auto& marks = mapping[sec.index];
    // Ordered by address, then by letter, so with $d and $t at one address the $d range is empty
    // and the code range counts.
    std::sort(marks.begin(), marks.end());
    if (!marks.empty()) {
      // A mark outside its section (a damaged file) is ignored; code never runs past it.
      for (std::size_t i = 0; i < marks.size(); ++i) {
        const std::uint32_t begin = marks[i].first - sec.address;  // wraps for a mark below the section
        if (marks[i].second != 't' || begin >= sec.size) continue;
        // The next mark of whatever kind ends the range. In a section at 0x08000200 of size 0x100,
        // $t at its start and $d at 0x080002F0 give {0, 0xF0}.
        const std::uint32_t end = i + 1 < marks.size() ? marks[i + 1].first - sec.address : sec.size;
        code.push_back({begin, std::min(end, sec.size)});
      }
    } else {
      for (const auto& s : symbols_)
        if (s.kind == Symbol::Kind::Function && s.size && s.address - sec.address < sec.size)
          code.push_back({s.address - sec.address, std::min(s.address - sec.address + s.size, sec.size)});
      // With neither marks nor sized functions the whole section is walked as code, literal pools
      // included.
      if (code.empty()) code.push_back({0, sec.size});
    }
    for (const auto& r : code) {
      code_.push_back({sec.address + r.begin, sec.address + std::min(r.end, sec.size)});
      for (std::uint32_t off = r.begin; off + 1 < r.end && off + 1 < sec.size;) {
        const std::uint8_t* p = bytes + sec.offset + off;
        const auto hw = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        if (hw == thumb::kWfi) wfi_.push_back(sec.address + off);
        // Stepping over both halves of a wide instruction keeps a second halfword that happens to
        // equal the WFI encoding from being listed.
        off += thumb::starts_wide(hw) ? 4 : 2;
      }
    }
  }
  // Function symbols can overlap, as aliases do, and would list the same WFI twice. unique drops
  // only neighbours, so the sort must come first.
  std::sort(wfi_.begin(), wfi_.end());
  wfi_.erase(std::unique(wfi_.begin(), wfi_.end()), wfi_.end());
}

// Matches the exact name by a linear scan. The pointer leads into symbols_ and lasts no longer
// than the image; null means no such name.
const Symbol* ElfImage::find(const std::string& name) const {
  for (const auto& s : symbols_)
    if (s.name == name) return &s;
  return nullptr;
}

// Gives "name", "name+0x4" or, where no symbol fits, the bare address in hex.
std::string ElfImage::symbol_for(std::uint32_t addr) const {
  auto lookup = [&](std::uint32_t a) -> const Symbol* {
    auto it = std::upper_bound(by_address_.begin(), by_address_.end(), a,
                               [&](std::uint32_t v, std::size_t i) { return v < symbols_[i].address; });
    // The closest symbols at or below `a`; a sized one must contain it, a size-0 one must match.
    while (it != by_address_.begin()) {
      const Symbol& s = symbols_[*--it];
      if (a - s.address < s.size || (s.size == 0 && s.address == a)) return &s;
      // Bounds the walk back. The test comes after the match, so a symbol larger than 64 KiB is
      // still found when it is the first one reached that far away.
      if (a - s.address >= 0x10000) break;
    }
    return nullptr;
  };
  const Symbol* s = lookup(addr);
  // The address as given is tried first, since an odd one can be a byte within an object. Only
  // then is bit 0 taken as the Thumb bit, which a size-0 function needs in order to match.
  if (!s && (addr & 1)) s = lookup(addr & ~1u);
  if (!s) return hex(addr);
  // For a function at 0x08000198, address 0x0800019D gives offset 5, shown as +0x4; in an object
  // it stays +0x5.
  const std::uint32_t off = (addr - s->address) & (s->kind == Symbol::Kind::Function ? ~1u : ~0u);
  if (off == 0) return s->name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "+0x%x", off);
  return s->name + buf;
}

}  // namespace bench
