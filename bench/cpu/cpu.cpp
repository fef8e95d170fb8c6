// The core: Unicorn set up as a Cortex-M4, its memories, the image loaded, registers and
// memory seen from outside, and calls into the firmware for tests.
#include "cpu/cpu.h"
#include "sim/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "cpu/cpu_detail.h"
#include "cpu/memory_map.h"
#include "cpu/thumb.h"
#include "cpu/thumb_access.h"

namespace bench {

namespace mm = memory_map;
using namespace cpu_detail;

Cpu::Cpu(Scheduler& scheduler, Bus& bus, Clocks& clocks, Reporter& reporter)
    : scheduler_(scheduler), bus_(bus), clocks_(clocks), reporter_(reporter), scb_(reporter), systick_(scheduler, clocks) {
  uc_err err = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
  if (err == UC_ERR_OK) err = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("cannot start the processor emulator: ") + uc_strerror(err));

  allocate_host_memory();
  std::memset(flash_, 0xFF, mm::kFlashSize);
  idle_ = IdleLoop(uc_);
  map_memory();

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::hook_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::hook_intr), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::hook_invalid), this, 1, 0);

  nvic_.on_change = [this] { request_check(); };
  nvic_.on_reset_request = [this] {
    reset_requested_ = true;
    stop_flags_ |= kResetReq;
    if (in_emu_) uc_emu_stop(uc_);
  };
  systick_.on_interrupt = [this] {
    if (nvic_.pending(exc::kSysTick)) tell_masked_tick();
    nvic_.set_pending(exc::kSysTick);
  };
  systick_.on_misuse = [this](const std::string& what) { reporter_.guest_error("systick.misuse", what); };
  std::weak_ptr<bool> alive = alive_;
  clocks_.subscribe([this, alive] {
    if (!alive.expired()) clock_changed();
  });
  hz_ = clocks_.hclk_hz();
  base_t_ = scheduler_.now();
  reset();
}

Cpu::~Cpu() {
  alive_.reset();
  if (uc_) uc_close(uc_);
  if (host_memory_) munmap(host_memory_, kHostMemoryBytes);
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

// The block cache (2 MB), flash (1 MB) and SRAM (128 KB) in two 2 MB pages of the system
// where it gives them: a fresh page costs a fault, and one fault per 2 MB instead of one
// per 4 KB takes the board's set-up from milliseconds to a tenth of that. The system
// gives the memory zeroed: the block cache and SRAM start clear.
void Cpu::allocate_host_memory() {
  void* region = mmap(nullptr, kHostMemoryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  host_memory_ = region;
  const auto base = reinterpret_cast<std::uintptr_t>(region);
  auto* aligned = reinterpret_cast<std::uint8_t*>((base + kHugePage - 1) & ~(kHugePage - 1));
  madvise(aligned, 2 * kHugePage, MADV_HUGEPAGE);  // a hint: small pages where refused
  block_cache_ = reinterpret_cast<std::uint32_t*>(aligned);
  flash_ = aligned + kHugePage;
  sram1_ = flash_ + mm::kFlashSize;
  sram2_ = sram1_ + mm::kSram1Size;
}

void Cpu::map_memory() {
  auto map = [&](std::uint32_t base, std::uint32_t size, std::uint32_t perms, std::uint8_t* buf) {
    if (uc_mem_map_ptr(uc_, base, size, perms, buf) != UC_ERR_OK)
      throw std::runtime_error("cannot map memory at " + hex(base) + " in the processor emulator");
  };
  map(mm::kFlashBase, mm::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_);
  map(mm::kFlashAlias, mm::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_);
  // SRAM1 and SRAM2's alias right after it are one region of one buffer (each region
  // mapped makes Unicorn rebuild its whole address map).
  map(mm::kSram1Base, mm::kSram1Size + mm::kSram2Size, UC_PROT_ALL, sram1_);
  map(mm::kSram2Base, mm::kSram2Size, UC_PROT_ALL, sram2_);

  windows_.reserve(std::size(mm::kPeripheralWindows) + 1);
  for (const auto& w : mm::kPeripheralWindows) {
    windows_.push_back({this, w.base});
    if (uc_mmio_map(uc_, w.base, w.size, &Cpu::bus_read, &windows_.back(), &Cpu::bus_write, &windows_.back()) != UC_ERR_OK)
      throw std::runtime_error("cannot map the peripheral window at " + hex(w.base));
  }
  if (uc_mmio_map(uc_, mm::kPpbBase, mm::kPpbSize, &Cpu::ppb_read, this, &Cpu::ppb_write, this) != UC_ERR_OK)
    throw std::runtime_error("cannot map the system control space");
}

void Cpu::load(const ElfImage& image) {
  // Erase what the last image and any programming wrote; the rest is erased already.
  if (flash_dirty_hi_ > flash_dirty_lo_)
    std::memset(flash_ + flash_dirty_lo_, 0xFF, flash_dirty_hi_ - flash_dirty_lo_);
  flash_dirty_lo_ = flash_dirty_hi_ = 0;
  for (const auto& s : image.segments()) {
    std::memcpy(flash_ + (s.address - mm::kFlashBase), s.bytes.data(), s.bytes.size());
    mark_flash_written(s.address - mm::kFlashBase, s.bytes.size());
  }
  clear_sram();
  image_.emplace(image);
  forget_code(mm::kFlashBase, mm::kFlashSize);
  clear_block_cache();
  install_wfi_hooks();
  reset();
}

// Flash changed under translated code: drop the translations and the instruction counts.
// (A full translation-cache flush takes seconds in Unicorn 2.0.1; removing a range does not.)
void Cpu::forget_code(std::uint32_t flash_addr, std::uint32_t n) {
  const std::uint32_t off = flash_addr - mm::kFlashBase;
  uc_ctl_remove_cache(uc_, flash_addr, flash_addr + n);
  uc_ctl_remove_cache(uc_, mm::kFlashAlias + off, mm::kFlashAlias + off + n);
  idle_.forget();
  exchange_drop(false);
}

// The cache depends on the flash's content only (not on hooks): cleared when it changes,
// and only if the core ran since the last clear (nothing was cached otherwise).
void Cpu::clear_block_cache() {
  if (round_trips_ == block_cache_trips_) return;
  block_cache_trips_ = round_trips_;
  madvise(block_cache_, kBlockCacheBytes, MADV_DONTNEED);  // zero-filled again when next touched
}

void Cpu::clear_sram() {
  if (round_trips_ == sram_trips_ && !sram_written_) return;  // nothing ran or wrote since
  std::memset(sram1_, 0, mm::kSram1Size + mm::kSram2Size);
  sram_trips_ = round_trips_;
  sram_written_ = false;
}

void Cpu::mark_flash_written(std::uint32_t offset, std::size_t n) {
  const auto end = static_cast<std::uint32_t>(offset + n);
  if (flash_dirty_hi_ <= flash_dirty_lo_) {
    flash_dirty_lo_ = offset;
    flash_dirty_hi_ = end;
    return;
  }
  flash_dirty_lo_ = std::min(flash_dirty_lo_, offset);
  flash_dirty_hi_ = std::max(flash_dirty_hi_, end);
}

void Cpu::set_idle_skip(bool on) {
  idle_skip_ = on;
  idle_.forget();
}

void Cpu::install_wfi_hooks() {
  for (uc_hook h : wfi_hooks_) uc_hook_del(uc_, h);
  wfi_hooks_.clear();
  if (!image_) return;
  for (std::uint32_t a : image_->wfi_addresses()) {
    std::vector<std::uint32_t> at{a};
    if (mm::in_flash(a)) at.push_back(a - mm::kFlashBase + mm::kFlashAlias);
    for (std::uint32_t x : at) {
      uc_hook h;
      if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_wfi), this, x, x) == UC_ERR_OK)
        wfi_hooks_.push_back(h);
    }
  }
}

void Cpu::reset() {
  exchange_drop(false);
  nvic_.reset();
  scb_.reset();
  systick_.reset();
  for (int r = 0; r <= 12; ++r) set_reg(static_cast<Reg>(r), 0);
  set_reg(Reg::Xpsr, 0x0100'0000);  // thread mode, Thumb
  set_reg(Reg::Control, 0);
  set_reg(Reg::Primask, 0);
  set_reg(Reg::Faultmask, 0);
  set_reg(Reg::Basepri, 0);
  std::uint32_t zero = 0;
  for (int s = UC_ARM_REG_S0; s <= UC_ARM_REG_S31; ++s) uc_reg_write(uc_, s, &zero);
  uc_reg_write(uc_, UC_ARM_REG_FPSCR, &zero);
  std::uint32_t sp = 0, entry = 0;
  std::memcpy(&sp, flash_, 4);
  std::memcpy(&entry, flash_ + 4, 4);
  set_reg(Reg::Psp, 0);
  set_reg(Reg::Msp, sp & ~3u);
  set_reg(Reg::Lr, 0xFFFF'FFFF);
  set_reg(Reg::Pc, entry);
  sleeping_ = lockup_ = breakpoint_ = reset_requested_ = false;
  watch_hit_ = step_started_ = block_paid_ = false;
  last_fault_.clear();
  repeated_faults_ = 0;
  fpu_warning_given_ = masked_tick_told_ = false;
  sleeps_on_exit_ = 0;
  hz_ = clocks_.hclk_hz();
  rebase();
}

// ---------------------------------------------------------------------------------------
// Registers and memory

std::uint32_t Cpu::reg(Reg r) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, kUcReg[static_cast<int>(r)], &v);
  if (r == Reg::Control) v &= 7;  // nPRIV, SPSEL, FPCA (Unicorn also shows a v8-M bit)
  return v;
}

void Cpu::set_reg(Reg r, std::uint32_t value) {
  if (r == Reg::Pc) value |= 1;  // an M-profile core only runs Thumb code
  uc_reg_write(uc_, kUcReg[static_cast<int>(r)], &value);
}

std::uint8_t* Cpu::host(std::uint32_t addr, std::size_t n, bool write) const {
  auto within = [&](std::uint32_t base, std::uint32_t size) { return addr - base < size && n <= size - (addr - base); };
  if (!write && within(mm::kFlashBase, mm::kFlashSize)) return flash_ + (addr - mm::kFlashBase);
  if (!write && within(mm::kFlashAlias, mm::kFlashSize)) return flash_ + (addr - mm::kFlashAlias);
  if (within(mm::kSram1Base, mm::kSram1Size + mm::kSram2Size)) return sram1_ + (addr - mm::kSram1Base);
  if (within(mm::kSram2Base, mm::kSram2Size)) return sram2_ + (addr - mm::kSram2Base);
  return nullptr;
}

void Cpu::read_mem(std::uint32_t addr, void* out, std::size_t n) const {
  const std::uint8_t* p = host(addr, n, false);
  if (!p) throw std::out_of_range("no memory at " + hex(addr) + " (" + std::to_string(n) + " bytes)");
  std::memcpy(out, p, n);
}

void Cpu::write_mem(std::uint32_t addr, const void* data, std::size_t n) {
  std::uint8_t* p = host(addr, n, true);
  if (!p && mm::in_flash(addr) && n <= mm::kFlashBase + mm::kFlashSize - addr) {
    std::memcpy(flash_ + (addr - mm::kFlashBase), data, n);
    mark_flash_written(addr - mm::kFlashBase, n);
    forget_code(addr, static_cast<std::uint32_t>(n));
    clear_block_cache();
    return;
  }
  if (!p) throw std::out_of_range("no writable memory at " + hex(addr) + " (" + std::to_string(n) + " bytes)");
  std::memcpy(p, data, n);
  sram_written_ = true;
}

std::uint32_t Cpu::read_u32(std::uint32_t addr) const {
  std::uint32_t v;
  read_mem(addr, &v, 4);
  return v;
}

std::uint32_t Cpu::read_symbol(const std::string& name) const {
  const Symbol* s = image_ ? image_->find(name) : nullptr;
  if (!s) throw std::runtime_error("no symbol '" + name + "' in the image");
  if (s->size != 1 && s->size != 2 && s->size != 4)
    throw std::runtime_error("symbol '" + name + "' has " + std::to_string(s->size) + " bytes; read its bytes instead");
  std::uint32_t v = 0;
  read_mem(s->address, &v, s->size);
  return v;
}

std::vector<std::uint8_t> Cpu::read_symbol_bytes(const std::string& name) const {
  const Symbol* s = image_ ? image_->find(name) : nullptr;
  if (!s) throw std::runtime_error("no symbol '" + name + "' in the image");
  std::vector<std::uint8_t> out(s->size);
  read_mem(s->address, out.data(), out.size());
  return out;
}

std::string Cpu::symbol_for(std::uint32_t addr) const {
  if (addr < mm::kFlashSize) addr += mm::kFlashBase;  // boot alias of flash
  std::string s = image_ ? image_->symbol_for(addr) : hex(addr);
  const std::string line = source_of ? source_of(addr) : "";
  return line.empty() ? s : s + " at " + line;
}

std::string Cpu::register_dump() const {
  static const char* names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12"};
  std::string out;
  char buf[128];
  for (int i = 0; i <= 12; ++i) {
    std::snprintf(buf, sizeof buf, "%-4s %08X%s", names[i], reg(static_cast<Reg>(i)), i % 4 == 3 ? "\n" : "  ");
    out += buf;
  }
  const std::uint32_t pc = reg(Reg::Pc), lr = reg(Reg::Lr);
  std::snprintf(buf, sizeof buf, "\nsp   %08X  lr   %08X  pc   %08X  xpsr %08X\n", reg(Reg::Sp), lr, pc, reg(Reg::Xpsr));
  out += buf;
  std::snprintf(buf, sizeof buf, "msp  %08X  psp  %08X  control %X  primask %u  basepri %02X  faultmask %u\n",
                reg(Reg::Msp), reg(Reg::Psp), reg(Reg::Control), reg(Reg::Primask), reg(Reg::Basepri),
                reg(Reg::Faultmask));
  out += buf;
  out += "pc at " + symbol_for(pc) + ", lr at " + (lr >= 0xFFFF'FFE0 ? std::string("EXC_RETURN") : symbol_for(lr)) +
         ", running " + exception_name(nvic_.current());
  std::snprintf(buf, sizeof buf, "\ncfsr %08X  hfsr %08X", scb_.cfsr(), scb_.hfsr());
  out += buf;
  return out;
}

// ---------------------------------------------------------------------------------------
// Time

// Core time is base_t_ + (cycles_ x 1 s + frac_) / hz_: the fraction of a picosecond left
// over at each rebase is carried, so that cutting a run into more slices never moves an
// event.


std::uint32_t Cpu::call(const std::string& name, const std::vector<std::uint32_t>& args, Picos budget) {
  const Symbol* s = image_ ? image_->find(name) : nullptr;
  if (!s || s->kind != Symbol::Kind::Function) throw std::runtime_error("call: no function '" + name + "' in the image");
  if (args.size() > 4) throw std::runtime_error("call: " + name + " takes its arguments in r0-r3 only");
  if (lockup_) throw std::runtime_error("call: the core is locked up");

  uc_context* saved = nullptr;
  uc_context_alloc(uc_, &saved);
  uc_context_save(uc_, saved);
  const bool was_sleeping = sleeping_;
  const int was_current = nvic_.current();
  struct Restore {
    Cpu& c;
    uc_context* ctx;
    bool sleeping;
    int current;
    bool keep_state = false;  // the core was reset or locked up: nothing to go back to
    ~Restore() {
      c.in_call_ = c.call_returned_ = false;
      if (!c.lockup_ && !keep_state) {
        uc_context_restore(c.uc_, ctx);
        c.sleeping_ = sleeping;
        c.nvic_.set_current(current);
      }
      uc_context_free(ctx);
    }
  } restore{*this, saved, was_sleeping, was_current};

  for (std::size_t i = 0; i < args.size(); ++i) set_reg(static_cast<Reg>(i), args[i]);
  set_reg(Reg::Lr, kCallReturn | 1);
  set_reg(Reg::Pc, s->address);
  sleeping_ = false;
  in_call_ = true;
  call_returned_ = false;
  const Picos end = scheduler_.now() + budget;
  for (;;) {
    const Stop stop = run_until(end);
    if (call_returned_) break;
    switch (stop) {
      case Stop::Deadline:
        if (scheduler_.now() >= end) throw std::runtime_error("call: " + name + " did not return within its time budget");
        scheduler_.run_due();
        break;
      case Stop::Wfi: {
        // Sleep until something is due, as in Sleep mode.
        const Picos next = std::min(end, scheduler_.next_deadline());
        if (!wakeup_pending()) scheduler_.advance_to(next);
        scheduler_.run_due();
        if (wakeup_pending() || scheduler_.now() >= end) resume();
        if (scheduler_.now() >= end) throw std::runtime_error("call: " + name + " did not return within its time budget");
        break;
      }
      case Stop::Lockup: throw std::runtime_error("call: " + name + " locked up the core");
      case Stop::Reset:
        restore.keep_state = true;
        throw std::runtime_error("call: " + name + " requested a system reset");
      case Stop::Breakpoint: throw std::runtime_error("call: " + name + " hit a breakpoint");
      case Stop::Debug: throw std::runtime_error("call: " + name + " was halted by the debugger");
    }
  }
  return reg(Reg::R0);
}

}  // namespace bench
