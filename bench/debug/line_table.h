// The line table of a firmware image, read from its DWARF debug information: the source
// file and line of an instruction address, and for coverage every line that has code.
//
// An image without debug information gives an empty table (no lines, no error): the
// reports then carry the symbol alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct SourceLine {
  std::string file;  // as the compiler saw it (absolute, or relative to its directory)
  int line = 0;
};

class LineTable {
 public:
  LineTable() = default;  // no lines
  // Throws std::runtime_error when the file cannot be opened.
  explicit LineTable(const std::string& elf_path);

  bool empty() const { return rows_.empty(); }
  std::optional<SourceLine> find(std::uint32_t addr) const;
  // "file:line" of `addr`, the file relative to root() when it lies under it; "" when no
  // line covers it.
  std::string describe(std::uint32_t addr) const;

  // Every statement's code: [begin, end) addresses of one line of one file.
  struct Range {
    std::uint32_t begin, end;
    int file;  // index in files()
    int line;
  };
  const std::vector<Range>& ranges() const { return rows_; }
  const std::vector<std::string>& files() const { return files_; }
  // The firmware's own sources: those its build named by an absolute path outside the
  // toolchain's tree (/usr/...). The C library's prebuilt code names its sources relative
  // to a build folder of its own. root() is the deepest directory holding all of them (the
  // repository of the image).
  static bool own(const std::string& file) { return !file.empty() && file[0] == '/' && file.rfind("/usr/", 0) != 0; }
  const std::string& root() const { return root_; }

 private:
  std::vector<Range> rows_;  // sorted by begin, not overlapping
  std::vector<std::string> files_;
  std::string root_;
};

}  // namespace bench
