/*
 * Finds the inlined calls around an instruction by walking libdw's scopes, and keeps each answer
 * in a cache. The constructor opens the image and its DWARF session; at() then fills one cache
 * entry per new address. A missing session, unit or scope leaves that entry empty.
 */
#include "debug/inline_frames.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

struct InlineFrames::Dwarf {
  int fd = -1;
  ::Dwarf* dw = nullptr;
  // dwarf_end does not close a descriptor handed to dwarf_begin, so it is closed here, after the
  // session that reads from it.
  ~Dwarf() {
    if (dw) dwarf_end(dw);
    if (fd >= 0) close(fd);
  }
};

InlineFrames::InlineFrames(const std::string& elf_path) : dw_(std::make_unique<Dwarf>()) {
  dw_->fd = open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (dw_->fd < 0) throw std::runtime_error(elf_path + ": cannot open: " + std::strerror(errno));
  dw_->dw = dwarf_begin(dw_->fd, DWARF_C_READ);  // null without debug information
}

InlineFrames::~InlineFrames() = default;

const std::vector<InlineFrames::Frame>& InlineFrames::at(std::uint32_t addr) {
  // The entry goes in before the lookup, so an address without inlined code is remembered too.
  // References to it survive later insertions, as unordered_map does not move its elements.
  auto [it, added] = cache_.try_emplace(addr);
  if (!added || !dw_->dw) return it->second;
  Dwarf_Die cu;
  if (!dwarf_addrdie(dw_->dw, addr, &cu)) return it->second;
  Dwarf_Die* scopes = nullptr;
  // On failure n is -1 or 0 and `scopes` stays null: the loop is skipped and free() does nothing.
  const int n = dwarf_getscopes(&cu, addr, &scopes);
  Dwarf_Files* files = nullptr;
  std::size_t nfiles = 0;
  const bool have_files = dwarf_getsrcfiles(&cu, &files, &nfiles) == 0;
  // Innermost first in `scopes`: walk outwards, then turn the list round.
  for (int i = 0; i < n; ++i) {
    Dwarf_Die* s = &scopes[i];
    if (dwarf_tag(s) != DW_TAG_inlined_subroutine) continue;
    Frame f;
    const char* name = dwarf_diename(s);
    f.function = name ? name : "(inlined)";
    Dwarf_Attribute a;
    Dwarf_Word v = 0;
    if (dwarf_formudata(dwarf_attr(s, DW_AT_call_line, &a), &v) == 0) f.call_line = static_cast<int>(v);
    if (have_files && dwarf_formudata(dwarf_attr(s, DW_AT_call_file, &a), &v) == 0 && v < nfiles)
      if (const char* file = dwarf_filesrc(files, v, nullptr, nullptr)) f.call_file = file;
    it->second.insert(it->second.begin(), std::move(f));
  }
  std::free(scopes);
  return it->second;
}

}  // namespace bench
