/*
 * Turns the DWARF line programs of an image into address ranges sorted by start, and answers
 * lookups by binary search. The constructor collects the rows sequence by sequence, closes the
 * image, then pairs each row with its successor to get a range. It also works out the directory
 * shared by the firmware's own files, which describe() strips from paths.
 */
#include "debug/line_table.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "cpu/memory_map.h"

namespace bench {

namespace {

namespace mm = memory_map;

// A row has only a start address; the next row of its sequence supplies the end. `end` marks the
// row that closes a sequence and has no code itself.
struct Row {
  std::uint32_t addr;
  int line;
  std::string file;
  bool end;
};

// The rows of every compilation unit's line program, in their sequences.
void read_rows(Dwarf* dw, std::vector<std::vector<Row>>& sequences) {
  Dwarf_Off off = 0, next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    Dwarf_Lines* lines = nullptr;
    std::size_t n = 0;
    // The unit's DIE follows its header, hence off + header. A unit without line information is
    // skipped.
    if (dwarf_offdie(dw, off + header, &cu) && dwarf_getsrclines(&cu, &lines, &n) == 0) {
      std::vector<Row> seq;
      for (std::size_t i = 0; i < n; ++i) {
        Dwarf_Line* l = dwarf_onesrcline(lines, i);
        Dwarf_Addr a = 0;
        int line = 0;
        bool end = false;
        dwarf_lineaddr(l, &a);
        dwarf_lineno(l, &line);
        dwarf_lineendsequence(l, &end);
        const char* src = dwarf_linesrc(l, nullptr, nullptr);
        // The name is copied because libdw's strings die with dwarf_end.
        seq.push_back({static_cast<std::uint32_t>(a), line, src ? src : "", end});
        if (end) {
          sequences.push_back(std::move(seq));
          seq.clear();
        }
      }
    }
    off = next;
  }
}

}  // namespace

LineTable::LineTable(const std::string& elf_path) {
  const int fd = open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(elf_path + ": cannot open: " + std::strerror(errno));
  Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
  if (!dw) {  // no debug information: an empty table
    close(fd);
    return;
  }
  std::vector<std::vector<Row>> sequences;
  read_rows(dw, sequences);
  dwarf_end(dw);
  close(fd);

  std::map<std::string, int> file_index;
  for (const auto& seq : sequences) {
    for (std::size_t i = 0; i + 1 < seq.size(); ++i) {
      const Row& r = seq[i];
      const std::uint32_t end = seq[i + 1].addr;
      // Code that the linker dropped keeps its rows at address 0: only flash counts.
      const bool in_flash = mm::in_flash(r.addr) && end <= mm::kFlashBase + mm::kFlashSize;
      if (r.end || end <= r.addr || !in_flash || r.line <= 0) continue;
      const auto [it, added] = file_index.try_emplace(r.file, static_cast<int>(files_.size()));
      if (added) files_.push_back(r.file);
      rows_.push_back({r.addr, end, it->second, r.line});
    }
  }
  std::sort(rows_.begin(), rows_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });

  bool first = true;
  for (const auto& f : files_) {
    if (!own(f)) continue;
    const std::string dir = f.substr(0, f.rfind('/'));
    if (first) {
      root_ = dir;
      first = false;
      continue;
    }
    std::size_t n = 0;
    while (n < root_.size() && n < dir.size() && root_[n] == dir[n]) ++n;
    const bool boundary = (n == root_.size() || root_[n] == '/') && (n == dir.size() || dir[n] == '/');
    // A common prefix may stop inside a name, so it is cut back to the last slash: /w/app/src and
    // /w/app/sim share "/w/app/s", which gives /w/app.
    root_ = root_.substr(0, boundary ? n : root_.substr(0, n).rfind('/'));
  }
}

std::optional<SourceLine> LineTable::find(std::uint32_t addr) const {
  // Bit 0 of a code pointer marks Thumb state and is not part of the address.
  addr &= ~1u;
  if (addr < mm::kFlashSize) addr += mm::kFlashBase;  // the boot alias of flash
  // This finds the first range starting after addr, so the one before it is the only candidate;
  // addr may still lie in a gap behind that one's end.
  auto it = std::upper_bound(rows_.begin(), rows_.end(), addr, [](std::uint32_t a, const Range& r) { return a < r.begin; });
  if (it == rows_.begin()) return std::nullopt;
  --it;
  if (addr >= it->end) return std::nullopt;
  return SourceLine{files_[static_cast<std::size_t>(it->file)], it->line};
}

std::string LineTable::describe(std::uint32_t addr) const {
  const auto l = find(addr);
  if (!l) return {};
  std::string file = l->file;
  const std::string& root = root_;
  // The slash test keeps a root of /w/app from matching /w/app2/x.c.
  if (!root.empty() && file.size() > root.size() && file.compare(0, root.size(), root) == 0 && file[root.size()] == '/')
    file = file.substr(root.size() + 1);
  return file + ":" + std::to_string(l->line);
}

}  // namespace bench
