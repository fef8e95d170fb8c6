#include "cpu/cpu.h"
#include "sim/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cpu/memory_map.h"
#include "cpu/thumb.h"
#include "cpu/thumb_access.h"

namespace bench {

namespace {

namespace mm = memory_map;

// Unicorn's interrupt numbers for an M-profile core.
constexpr std::uint32_t kIntrUndef = 1, kIntrSvc = 2, kIntrPrefetchAbort = 3, kIntrDataAbort = 4, kIntrBkpt = 7,
                        kIntrExceptionExit = 8, kIntrNoCp = 17, kIntrInvState = 18, kIntrUnaligned = 22;
// Never reached: emulation only stops through our hooks.
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;

constexpr int kUcReg[] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
};

std::string exception_name(int e) {
  static const char* names[] = {"Thread", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "7",
                                "8", "9", "10", "SVCall", "DebugMonitor", "13", "PendSV", "SysTick"};
  if (e < exc::kFirstIrq) return names[e];
  return "IRQ" + std::to_string(e - exc::kFirstIrq);
}

// The fault handler that takes a fault with these status bits.
int fault_exception(std::uint32_t cfsr_bits) {
  if (cfsr_bits & 0xFFFF'0000u) return exc::kUsageFault;
  if (cfsr_bits & 0xFF00u) return exc::kBusFault;
  return exc::kMemManage;
}

}  // namespace

Cpu::Cpu(Scheduler& scheduler, Bus& bus, Clocks& clocks, Reporter& reporter)
    : scheduler_(scheduler), bus_(bus), clocks_(clocks), reporter_(reporter), scb_(reporter), systick_(scheduler, clocks) {
  uc_err err = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
  if (err == UC_ERR_OK) err = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("cannot start the processor emulator: ") + uc_strerror(err));

  flash_.reset(new std::uint8_t[mm::kFlashSize]);
  sram1_.reset(new std::uint8_t[mm::kSram1Size]());
  sram2_.reset(new std::uint8_t[mm::kSram2Size]());
  std::memset(flash_.get(), 0xFF, mm::kFlashSize);
  block_cache_.assign(mm::kFlashSize / 2, 0);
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
  systick_.on_interrupt = [this] { nvic_.set_pending(exc::kSysTick); };
  systick_.on_misuse = [this](const std::string& what) { reporter_.guest_error(what); };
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
}

void Cpu::map_memory() {
  auto map = [&](std::uint32_t base, std::uint32_t size, std::uint32_t perms, std::uint8_t* buf) {
    if (uc_mem_map_ptr(uc_, base, size, perms, buf) != UC_ERR_OK)
      throw std::runtime_error("cannot map memory at " + hex(base) + " in the processor emulator");
  };
  map(mm::kFlashBase, mm::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  map(mm::kFlashAlias, mm::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  map(mm::kSram1Base, mm::kSram1Size, UC_PROT_ALL, sram1_.get());
  map(mm::kSram2Base, mm::kSram2Size, UC_PROT_ALL, sram2_.get());
  map(mm::kSram2Alias, mm::kSram2Size, UC_PROT_ALL, sram2_.get());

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
  std::memset(flash_.get(), 0xFF, mm::kFlashSize);
  for (const auto& s : image.segments())
    std::memcpy(flash_.get() + (s.address - mm::kFlashBase), s.bytes.data(), s.bytes.size());
  std::memset(sram1_.get(), 0, mm::kSram1Size);
  std::memset(sram2_.get(), 0, mm::kSram2Size);
  if (!block_runs_.empty() && !(image_ && image_->path() == image.path())) {
    std::fill(block_runs_.begin(), block_runs_.end(), 0);
    std::fill(block_bytes_.begin(), block_bytes_.end(), 0);
  }
  image_.emplace(image);
  forget_code(mm::kFlashBase, mm::kFlashSize);
  install_wfi_hooks();
  reset();
}

// Flash changed under translated code: drop the translations and the instruction counts.
// (A full translation-cache flush takes seconds in Unicorn 2.0.1; removing a range does not.)
void Cpu::forget_code(std::uint32_t flash_addr, std::uint32_t n) {
  const std::uint32_t off = flash_addr - mm::kFlashBase;
  uc_ctl_remove_cache(uc_, flash_addr, flash_addr + n);
  uc_ctl_remove_cache(uc_, mm::kFlashAlias + off, mm::kFlashAlias + off + n);
  std::fill(block_cache_.begin(), block_cache_.end(), 0);
  idle_.forget();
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
  std::memcpy(&sp, flash_.get(), 4);
  std::memcpy(&entry, flash_.get() + 4, 4);
  set_reg(Reg::Psp, 0);
  set_reg(Reg::Msp, sp & ~3u);
  set_reg(Reg::Lr, 0xFFFF'FFFF);
  set_reg(Reg::Pc, entry);
  sleeping_ = lockup_ = breakpoint_ = reset_requested_ = false;
  watch_hit_ = step_started_ = block_paid_ = false;
  last_fault_.clear();
  repeated_faults_ = 0;
  fpu_warning_given_ = false;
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
  if (!write && within(mm::kFlashBase, mm::kFlashSize)) return flash_.get() + (addr - mm::kFlashBase);
  if (!write && within(mm::kFlashAlias, mm::kFlashSize)) return flash_.get() + (addr - mm::kFlashAlias);
  if (within(mm::kSram1Base, mm::kSram1Size)) return sram1_.get() + (addr - mm::kSram1Base);
  if (within(mm::kSram2Base, mm::kSram2Size)) return sram2_.get() + (addr - mm::kSram2Base);
  if (within(mm::kSram2Alias, mm::kSram2Size)) return sram2_.get() + (addr - mm::kSram2Alias);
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
    std::memcpy(flash_.get() + (addr - mm::kFlashBase), data, n);
    forget_code(addr, static_cast<std::uint32_t>(n));
    return;
  }
  if (!p) throw std::out_of_range("no writable memory at " + hex(addr) + " (" + std::to_string(n) + " bytes)");
  std::memcpy(p, data, n);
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
Picos Cpu::core_time() const {
  const unsigned __int128 total = static_cast<unsigned __int128>(cycles_) * kSec + frac_;
  return base_t_ + static_cast<Picos>(total / hz_);
}

void Cpu::sync_time() {
  if (hz_) scheduler_.advance_to(core_time());
}

void Cpu::rebase() {
  if (hz_) {
    const unsigned __int128 total = static_cast<unsigned __int128>(cycles_) * kSec + frac_;
    const Picos t = base_t_ + static_cast<Picos>(total / hz_);
    if (scheduler_.now() <= t) {
      scheduler_.advance_to(t);
      base_t_ = t;
      frac_ = static_cast<std::uint64_t>(total % hz_);
      cycles_ = 0;
      return;
    }
  }
  // Time went on without the core (sleep, a stopped clock): start afresh from now.
  base_t_ = scheduler_.now();
  cycles_ = 0;
  frac_ = 0;
}

void Cpu::update_stop() {
  deadline_ = std::min(target_, scheduler_.next_deadline());
  if (!hz_ || deadline_ <= base_t_) {
    stop_cycles_ = 0;
  } else if (deadline_ == kNever) {
    stop_cycles_ = UINT64_MAX;
  } else {
    // The first cycle count whose time reaches the deadline.
    const unsigned __int128 need = static_cast<unsigned __int128>(deadline_ - base_t_) * hz_;
    const unsigned __int128 c = need > frac_ ? need - frac_ : 0;
    stop_cycles_ = static_cast<std::uint64_t>((c + kSec - 1) / kSec);
  }
  if (stop_flags_ & kCheck) stop_cycles_ = 0;
}

// A device access may have scheduled an earlier event.
void Cpu::after_callback() {
  if (scheduler_.next_deadline() < deadline_) update_stop();
}

void Cpu::charge(unsigned cycles) {
  cycles_ += cycles;
  sync_time();
}

void Cpu::clock_changed() {
  sync_time();  // at the old frequency
  base_t_ = scheduler_.now();
  cycles_ = 0;
  frac_ = 0;
  hz_ = clocks_.hclk_hz();
  systick_.clock_changed();
  if (in_emu_) update_stop();
}

std::uint32_t Cpu::block_info(std::uint32_t addr, std::uint32_t size) {
  if (addr < mm::kFlashSize || mm::in_flash(addr)) {
    const std::uint32_t off = addr & (mm::kFlashSize - 1);
    std::uint32_t& slot = block_cache_[off >> 1];
    if ((slot >> 16) != size || slot == 0) {
      const bool inside = size <= mm::kFlashSize - off;
      const std::uint32_t n = inside ? thumb::count_instructions(flash_.get() + off, size) : size / 2;
      const bool pure = inside && thumb::block_is_pure(flash_.get() + off, size);
      slot = size << 16 | (pure ? kPureBlock : 0) | n;
    }
    return slot & 0xFFFF;
  }
  // Code in SRAM may rewrite itself: counted each time, never skipped.
  const std::uint8_t* p = host(addr, size, false);
  return p ? thumb::count_instructions(p, size) : size / 2;
}

// At the head of a loop whose pass is proved to repeat, `cycles_` at the head: count
// every whole pass that ends before the stop as run. The block entries skipped all lie
// before stop_cycles_, so the hook would not have stopped in them; the pass then
// running normally reaches the stop at the same block as without the skip.
void Cpu::skip_passes(std::uint64_t pass) {
  if (stop_cycles_ == UINT64_MAX || stop_cycles_ <= cycles_) return;
  const std::uint64_t skipped = (stop_cycles_ - 1 - cycles_) / pass * pass;
  if (!block_runs_.empty()) {
    // Each skipped pass runs the loop's blocks once more, as far as coverage is concerned.
    const std::uint32_t* blocks = idle_.proved_blocks();
    for (int b = 0; b < idle_.proved_block_count(); ++b)
      if (std::uint64_t* runs = block_runs_at(blocks[b])) *runs += skipped / pass;
  }
  cycles_ += skipped;
  instructions_ += skipped;
  instructions_skipped_ += skipped;
}
// ---------------------------------------------------------------------------------------
// Unicorn callbacks

// Marks a device access in progress, for current_pc().
struct Cpu::AccessScope {
  Cpu& c;
  AccessScope(Cpu& cpu, std::uint32_t addr, bool write) : c(cpu) {
    c.in_access_ = true;
    c.access_addr_ = addr;
    c.access_write_ = write;
  }
  ~AccessScope() { c.in_access_ = false; }
};

void Cpu::callback_failed() {
  if (!callback_error_) callback_error_ = std::current_exception();
  stop_flags_ |= kCallback;
  uc_emu_stop(uc_);
}

void Cpu::hook_block(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  if (c.block_paid_) {
    // The rest of a block the debugger stopped in: charged and checked at its start.
    c.block_paid_ = false;
    c.block_pc_ = static_cast<std::uint32_t>(addr);
    c.block_size_ = size;
    return;
  }
  if (c.cycles_ >= c.stop_cycles_) {
    c.stop_flags_ |= kDeadline;
    c.stop_block_ = static_cast<std::uint32_t>(addr);
    uc_emu_stop(uc);
    return;
  }
  if (c.poll_masks_) {
    // An exception waits only for PRIMASK, FAULTMASK or BASEPRI: take it once they allow.
    std::uint32_t primask = 0, faultmask = 0, basepri = 0;
    uc_reg_read(uc, UC_ARM_REG_PRIMASK, &primask);
    uc_reg_read(uc, UC_ARM_REG_FAULTMASK, &faultmask);
    uc_reg_read(uc, UC_ARM_REG_BASEPRI, &basepri);
    if (c.poll_group_ < c.nvic_.execution_priority(primask & 1, faultmask & 1, static_cast<std::uint8_t>(basepri))) {
      c.stop_flags_ |= kCheck;
      c.stop_block_ = static_cast<std::uint32_t>(addr);
      uc_emu_stop(uc);
      return;
    }
  }
  c.block_pc_ = static_cast<std::uint32_t>(addr);
  c.block_size_ = size;
  const std::uint32_t info = c.block_info(static_cast<std::uint32_t>(addr), size);
  const unsigned n = info & (kPureBlock - 1);
  // A debugger sees every instruction: nothing is skipped then.
  if (c.idle_skip_ && !c.debug_hook_)
    if (const std::uint64_t pass = c.idle_.at_block(c.block_pc_, size, n, info & kPureBlock)) c.skip_passes(pass);
  c.count_block(static_cast<std::uint32_t>(addr), size, n);
}

// Fires just before a WFI; Unicorn then executes it by halting with the PC after it.
void Cpu::hook_wfi(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  c.stop_flags_ |= kWfi;
  c.wfi_pc_ = static_cast<std::uint32_t>(addr);
}

bool Cpu::retry_wfi() {
  if (!sleeping_ || wfi_pc_ == 0) return false;
  sleeping_ = false;
  set_reg(Reg::Pc, wfi_pc_);
  return true;
}

void Cpu::hook_intr(uc_engine* uc, std::uint32_t intno, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  c.intr_ = intno;
  c.stop_flags_ |= intno == kIntrExceptionExit ? kExcReturn : kIntr;
  uc_emu_stop(uc);
}

bool Cpu::hook_invalid(uc_engine*, uc_mem_type, std::uint64_t addr, int, std::int64_t, void* user) {
  static_cast<Cpu*>(user)->bad_address_ = static_cast<std::uint32_t>(addr);
  return false;
}

std::uint64_t Cpu::bus_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  const Window& w = *static_cast<Window*>(user);
  Cpu& c = *w.cpu;
  try {
    AccessScope scope(c, w.base + static_cast<std::uint32_t>(offset), false);
    c.sync_time();
    if (c.idle_.watching()) c.idle_.device_read(c.bus_.stable(w.base + static_cast<std::uint32_t>(offset), size));
    const std::uint32_t v = c.bus_.read(w.base + static_cast<std::uint32_t>(offset), size);
    c.after_callback();
    return v;
  } catch (...) {
    c.callback_failed();
    return 0;
  }
}

void Cpu::bus_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  const Window& w = *static_cast<Window*>(user);
  Cpu& c = *w.cpu;
  try {
    AccessScope scope(c, w.base + static_cast<std::uint32_t>(offset), true);
    c.sync_time();
    c.bus_.write(w.base + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
    c.after_callback();
  } catch (...) {
    c.callback_failed();
  }
}

std::uint64_t Cpu::ppb_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  try {
    AccessScope scope(c, mm::kPpbBase + static_cast<std::uint32_t>(offset), false);
    c.sync_time();
    if (c.idle_.watching()) c.idle_.device_read(c.ppb_stable(static_cast<std::uint32_t>(offset), size));
    const std::uint32_t v = c.ppb_access(static_cast<std::uint32_t>(offset), 0, size, false);
    c.after_callback();
    return v;
  } catch (...) {
    c.callback_failed();
    return 0;
  }
}

void Cpu::ppb_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  try {
    AccessScope scope(c, mm::kPpbBase + static_cast<std::uint32_t>(offset), true);
    c.sync_time();
    c.ppb_access(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size, true);
    c.after_callback();
  } catch (...) {
    c.callback_failed();
  }
}

bool Cpu::ppb_stable(std::uint32_t offset, unsigned size) const {
  if (offset >= 0x010 && offset < 0x020) return systick_.stable(offset - 0x010, size);
  if (Nvic::owns(offset)) return nvic_.stable(offset, size);
  if (Scb::owns(offset)) return scb_.stable(offset, size);
  return false;  // not modelled: each read is reported
}

std::uint32_t Cpu::ppb_access(std::uint32_t offset, std::uint32_t value, unsigned size, bool write) {
  if (offset >= 0x010 && offset < 0x020) {
    if (write) systick_.write(offset - 0x010, value, size);
    return write ? 0 : systick_.read(offset - 0x010, size);
  }
  if (Nvic::owns(offset)) {
    if (write) nvic_.write(offset, value, size);
    return write ? 0 : nvic_.read(offset, size);
  }
  if (Scb::owns(offset)) {
    if (write) scb_.write(offset, value, size);
    return write ? 0 : scb_.read(offset, size);
  }
  reporter_.unmodelled(std::string(write ? "write of " + hex(value) + " to" : "read of") +
                       " system control space register " + hex(mm::kPpbBase + offset) + " (not modelled; reads as 0)");
  return 0;
}

// ---------------------------------------------------------------------------------------
// Exceptions

Cpu::Masks Cpu::masks() const {
  return {(reg(Reg::Primask) & 1) != 0, (reg(Reg::Faultmask) & 1) != 0, static_cast<std::uint8_t>(reg(Reg::Basepri))};
}

int Cpu::exception_to_take() const {
  const int e = nvic_.highest_pending();
  if (!e) return 0;
  const Masks m = masks();
  return nvic_.group_priority(e) < nvic_.execution_priority(m.primask, m.faultmask, m.basepri) ? e : 0;
}

bool Cpu::wakeup_pending() const {
  const int e = nvic_.highest_pending();
  if (!e) return false;
  const Masks m = masks();
  return nvic_.group_priority(e) < nvic_.execution_priority(false, m.faultmask, m.basepri);
}

void Cpu::set_irq_level(int irq, bool level) { nvic_.set_irq_level(irq, level); }

void Cpu::request_check() {
  if (!in_emu_) return;
  stop_flags_ |= kCheck;
  stop_cycles_ = 0;  // stop at the next block boundary and look again
}

// An exception waits only for the masks (not for a running handler of higher priority):
// poll them at each block until they let it in.
void Cpu::arm_mask_poll() {
  poll_masks_ = false;
  const int e = nvic_.highest_pending();
  if (!e) return;
  poll_active_priority_ = nvic_.active_priority();
  poll_group_ = nvic_.group_priority(e);
  poll_masks_ = poll_group_ < poll_active_priority_;
}

std::uint32_t Cpu::read_vector(int e, bool& ok) const {
  std::uint32_t v = 0;
  const std::uint8_t* p = host(scb_.vtor() + 4u * static_cast<std::uint32_t>(e), 4, false);
  ok = p != nullptr;
  if (p) std::memcpy(&v, p, 4);
  return v;
}

bool Cpu::enter_exception(int e, std::uint32_t return_address) {
  std::uint32_t r[5];
  for (int i = 0; i < 4; ++i) r[i] = reg(static_cast<Reg>(i));
  r[4] = reg(Reg::R12);
  const std::uint32_t lr = reg(Reg::Lr), xpsr = reg(Reg::Xpsr), control = reg(Reg::Control);
  const std::uint32_t msp = reg(Reg::Msp), psp = reg(Reg::Psp);
  const bool handler = nvic_.current() != 0;
  const bool fpca = control & 4;
  const bool use_psp = !handler && (control & 2);
  const std::uint32_t sp = use_psp ? psp : msp;
  const std::uint32_t frame_size = fpca ? 0x68 : 0x20;
  const bool align8 = fpca || scb_.stack_align8();
  const bool padded = align8 && (sp & 4);
  const std::uint32_t frame = (sp - frame_size) & (align8 ? ~7u : ~3u);

  std::uint32_t words[26] = {r[0], r[1], r[2], r[3], r[4], lr, return_address & ~1u, (xpsr & ~0x200u) | (padded ? 0x200u : 0)};
  if (fpca) {
    for (int i = 0; i < 16; ++i) uc_reg_read(uc_, UC_ARM_REG_S0 + i, &words[8 + i]);
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &words[24]);
    words[25] = 0;
    if (!scb_.fpu_enabled() && !fpu_warning_given_) {
      fpu_warning_given_ = true;
      reporter_.guest_error("floating-point instructions ran while CPACR keeps the FPU disabled "
                            "(the chip would fault; the bench lets them run)");
    }
  }
  std::uint8_t* dst = host(frame, frame_size, true);
  if (!dst) {
    scb_.record_fault(cfsr::kStkErr, hfsr::kForced);
    lock_up("exception entry (" + exception_name(e) + ") cannot stack its frame at " + hex(frame) +
            ": the stack pointer " + hex(sp) + " is outside SRAM");
    return false;
  }
  std::memcpy(dst, words, frame_size);

  bool ok;
  const std::uint32_t vector = read_vector(e, ok);
  if (!ok) {
    scb_.record_fault(0, hfsr::kVectTbl);
    lock_up("vector of " + exception_name(e) + " unreadable (VTOR " + hex(scb_.vtor()) + ")");
    return false;
  }
  set_reg(Reg::Xpsr, (xpsr & 0xF80F'0000u) | 0x0100'0000u | static_cast<std::uint32_t>(e));
  set_reg(Reg::Control, control & 1);  // handler mode: main stack, no FP context yet
  set_reg(Reg::Msp, use_psp ? msp : frame);
  set_reg(Reg::Psp, use_psp ? frame : psp);
  set_reg(Reg::Lr, 0xFFFF'FFE0u | (fpca ? 0 : 0x10u) | (handler ? 0x1u : use_psp ? 0xDu : 0x9u));
  set_reg(Reg::Pc, vector);
  nvic_.activate(e);
  nvic_.set_current(e);
  ++exceptions_taken_;
  charge(kEntryCycles);
  if (!(vector & 1)) {
    fault(cfsr::kInvState, 0, vector, "vector of " + exception_name(e) + " is " + hex(vector) + ", not a Thumb address");
    return false;
  }
  return true;
}

void Cpu::exception_return(std::uint32_t exc_return) {
  const int returning = nvic_.current();
  const std::uint32_t kind = exc_return & 0xF;
  const bool valid = (exc_return & 0xFFFF'FFE0u) == 0xFFFF'FFE0u && (kind == 0x1 || kind == 0x9 || kind == 0xD);
  if (!valid || returning == 0) {
    fault(cfsr::kInvPc, 0, exc_return, "exception return with invalid EXC_RETURN " + hex(exc_return));
    return;
  }
  nvic_.deactivate(returning);

  // Tail-chaining: a pending exception that pre-empts what we would return to runs now,
  // on the same frame.
  if (const int next = exception_to_take()) {
    bool ok;
    const std::uint32_t vector = read_vector(next, ok);
    if (ok) {
      set_reg(Reg::Xpsr, (reg(Reg::Xpsr) & 0xF80F'0000u) | 0x0100'0000u | static_cast<std::uint32_t>(next));
      set_reg(Reg::Control, reg(Reg::Control) & 1);
      set_reg(Reg::Lr, exc_return);
      set_reg(Reg::Pc, vector);
      nvic_.activate(next);
      nvic_.set_current(next);
      ++exceptions_taken_;
      charge(kTailChainCycles);
      return;
    }
  }

  const bool to_thread = kind != 0x1;
  if (to_thread && nvic_.active_count() != 0 && !scb_.nonbase_thread_enable()) {
    nvic_.activate(returning);
    fault(cfsr::kInvPc, 0, exc_return, "return to thread mode from " + exception_name(returning) +
                                           " while other exceptions are still active");
    return;
  }
  const bool use_psp = kind == 0xD;
  const bool extended = !(exc_return & 0x10);
  const std::uint32_t msp = reg(Reg::Msp), psp = reg(Reg::Psp);
  const std::uint32_t sp = use_psp ? psp : msp;
  const std::uint32_t frame_size = extended ? 0x68 : 0x20;
  const std::uint8_t* src = host(sp, frame_size, false);
  if (!src) {
    lock_up("exception return cannot unstack its frame at " + hex(sp) + " (outside SRAM)");
    return;
  }
  std::uint32_t words[26];
  std::memcpy(words, src, frame_size);
  const std::uint32_t xpsr = words[7];
  const std::uint32_t new_sp = sp + frame_size + ((xpsr & 0x200) ? 4 : 0);
  const int resumed = static_cast<int>(xpsr & 0x1FF);

  set_reg(Reg::Xpsr, xpsr & ~0x200u);
  set_reg(Reg::Control, (reg(Reg::Control) & 1) | (use_psp ? 2u : 0) | (extended ? 4u : 0));
  set_reg(Reg::Msp, use_psp ? msp : new_sp);
  set_reg(Reg::Psp, use_psp ? new_sp : psp);
  for (int i = 0; i < 4; ++i) set_reg(static_cast<Reg>(i), words[i]);
  set_reg(Reg::R12, words[4]);
  set_reg(Reg::Lr, words[5]);
  set_reg(Reg::Pc, words[6]);
  if (extended) {
    for (int i = 0; i < 16; ++i) uc_reg_write(uc_, UC_ARM_REG_S0 + i, &words[8 + i]);
    uc_reg_write(uc_, UC_ARM_REG_FPSCR, &words[24]);
  }
  nvic_.set_current(resumed);
  charge(kReturnCycles);
  if ((resumed == 0) != to_thread) {
    fault(cfsr::kInvPc, 0, words[6], "EXC_RETURN " + hex(exc_return) + " does not match the stacked IPSR (" +
                                         exception_name(resumed) + ")");
    return;
  }
  if (to_thread && scb_.sleeponexit()) {
    sleeping_ = true;
    wfi_pc_ = 0;
  }
}

void Cpu::lock_up(const std::string& why) {
  lockup_ = true;
  debug_halt({DebugHalt::Reason::Lockup});
  const std::string report = "core locked up: " + why + "\n" + register_dump();
  if (first_fault_.empty()) first_fault_ = report;
  reporter_.guest_error(report);
}

void Cpu::fault(std::uint32_t cfsr_bits, std::uint32_t fault_address, std::uint32_t pc, const std::string& what) {
  const Masks m = masks();
  const int prio = nvic_.execution_priority(m.primask, m.faultmask, m.basepri);
  int target = fault_exception(cfsr_bits);
  std::uint32_t hfsr_bits = 0;
  if (cfsr_bits == 0 || !nvic_.fault_handler_enabled(target) || nvic_.group_priority(target) >= prio) {
    target = exc::kHardFault;
    hfsr_bits = hfsr::kForced;
  }
  scb_.record_fault(cfsr_bits, hfsr_bits, fault_address);
  set_reg(Reg::Pc, pc);
  if (target == exc::kHardFault && prio <= -1) {
    lock_up(what + " at " + hex(pc) + " (" + symbol_for(pc) + ") while in " + exception_name(nvic_.current()));
    return;
  }
  const std::string key = what + "@" + hex(pc);
  if (key == last_fault_) {
    ++repeated_faults_;
  } else {
    last_fault_ = key;
    repeated_faults_ = 0;
    const std::string report =
        what + " at " + hex(pc) + " (" + symbol_for(pc) + "); " + exception_name(target) + " taken\n" + register_dump();
    if (first_fault_.empty()) first_fault_ = report;
    reporter_.guest_error(report);
  }
  if (enter_exception(target, pc)) debug_halt({DebugHalt::Reason::Fault});
}

// ---------------------------------------------------------------------------------------
// Running

void Cpu::handle_stop(uc_err err) {
  const std::uint32_t pc = reg(Reg::Pc);
  switch (err) {
    case UC_ERR_OK: break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
      const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
      const std::uint32_t at = access_pc(bad_address_, write);
      fault(cfsr::kPreciseErr | cfsr::kBfarValid, bad_address_, at,
            std::string("bus fault: ") + (write ? "write to " : "read of ") + hex(bad_address_) +
                (err == UC_ERR_WRITE_PROT ? " (flash is not writable this way)" : " (no memory or device there)"));
      return;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      fault(cfsr::kIbusErr, 0, bad_address_, "bus fault: instruction fetch from " + hex(bad_address_));
      return;
    case UC_ERR_INSN_INVALID: fault(cfsr::kUndefInstr, 0, pc, "usage fault: undefined instruction"); return;
    case UC_ERR_EXCEPTION: fault(cfsr::kInvState, 0, pc, "usage fault: invalid state (not Thumb)"); return;
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED: fault(cfsr::kUnaligned, 0, pc, "usage fault: unaligned access"); return;
    default: fault(0, 0, pc, std::string("processor emulator stopped: ") + uc_strerror(err)); return;
  }
  if (stop_flags_ & kExcReturn) {
    exception_return(pc | 1);
    return;
  }
  if (stop_flags_ & kIntr) {
    switch (intr_) {
      case kIntrSvc: {
        const Masks m = masks();
        if (nvic_.group_priority(exc::kSvCall) < nvic_.execution_priority(m.primask, m.faultmask, m.basepri)) {
          nvic_.set_pending(exc::kSvCall);
          enter_exception(exc::kSvCall, pc);
        } else {
          fault(0, 0, pc - 2, "SVC with SVCall unable to pre-empt (escalated)");
        }
        return;
      }
      case kIntrBkpt:
        if (debug_attached()) debug_halt({DebugHalt::Reason::Bkpt});
        else breakpoint_ = true;
        return;
      case kIntrPrefetchAbort:
        if (in_call_ && (pc & ~1u) == kCallReturn) {
          call_returned_ = true;
          return;
        }
        fault(cfsr::kIbusErr, 0, pc, "bus fault: instruction fetch from " + hex(pc));
        return;
      case kIntrDataAbort: fault(cfsr::kPreciseErr, 0, pc, "bus fault on a data access"); return;
      case kIntrUndef: fault(cfsr::kUndefInstr, 0, pc, "usage fault: undefined instruction"); return;
      case kIntrNoCp: fault(cfsr::kNoCp, 0, pc, "usage fault: coprocessor instruction (FPU disabled?)"); return;
      case kIntrInvState: fault(cfsr::kInvState, 0, pc, "usage fault: invalid state (not Thumb)"); return;
      case kIntrUnaligned: fault(cfsr::kUnaligned, 0, pc, "usage fault: unaligned access"); return;
      default:
        fault(0, 0, pc, "processor exception " + std::to_string(intr_) + " that the bench does not model");
        return;
    }
  }
  if (stop_flags_ & kWfi) {
    if (!wakeup_pending()) sleeping_ = true;
    return;
  }
  if (!(stop_flags_ & (kDeadline | kCheck | kResetReq | kCallback))) {
    // Unicorn halts on a WFI that has no hook (code outside the image's sections).
    std::uint16_t hw = 0;
    const std::uint8_t* p = host(pc - 2, 2, false);
    if (p) std::memcpy(&hw, p, 2);
    if (hw == thumb::kWfi && !wakeup_pending()) {
      sleeping_ = true;
      wfi_pc_ = pc - 2;
    }
  }
}

Cpu::Stop Cpu::run_until(Picos t) {
  if (lockup_) return Stop::Lockup;
  target_ = t;
  for (;;) {
    if (lockup_) return Stop::Lockup;
    if (halted_) return Stop::Debug;
    if (breakpoint_) {
      breakpoint_ = false;
      return Stop::Breakpoint;
    }
    if (call_returned_) return Stop::Breakpoint;
    if (reset_requested_) {
      reset_requested_ = false;
      if (on_reset_request) on_reset_request();
      else reset();
      return Stop::Reset;
    }
    if (sleeping_) return Stop::Wfi;
    rebase();
    if (!hz_) {
      // The core clock is stopped: nothing executes while time passes.
      const Picos d = std::min(t, scheduler_.next_deadline());
      if (d != kNever) scheduler_.advance_to(d);
      return Stop::Deadline;
    }
    // Resuming inside a block the debugger stopped in: a run without the debugger would
    // look at exceptions and deadlines only at the block's end, so do the same.
    if (!block_paid_) {
      const std::uint64_t taken = exceptions_taken_;
      while (const int e = exception_to_take()) {
        if (!enter_exception(e, reg(Reg::Pc))) break;
      }
      if (lockup_) return Stop::Lockup;
      if (step_pending_ && exceptions_taken_ != taken) {
        finish_step();  // the step was the exception entry
        continue;
      }
      sync_time();
      const Picos now = scheduler_.now();
      if (now >= t || now >= scheduler_.next_deadline()) return Stop::Deadline;
    }

    rebase();
    stop_flags_ = 0;
    update_stop();
    arm_mask_poll();
    idle_.forget();  // events ran and exceptions moved state since: watch afresh
    in_emu_ = true;
    const uc_err err = uc_emu_start(uc_, reg(Reg::Pc) | 1, kNoUntil, 0, 0);
    in_emu_ = false;
    sync_time();
    // A stop requested from the block hook leaves that block unexecuted, but Unicorn
    // 2.0.1 may report the PC of an earlier block of the chain it was running: resume
    // exactly where the hook stopped.
    if (err == UC_ERR_OK && stop_block_ != kNoBlock && !(stop_flags_ & (kExcReturn | kIntr | kWfi)))
      set_reg(Reg::Pc, stop_block_);
    stop_block_ = kNoBlock;
    if (callback_error_) {
      std::exception_ptr e = callback_error_;
      callback_error_ = nullptr;
      std::rethrow_exception(e);
    }
    const std::uint64_t before = exceptions_taken_;
    handle_stop(err);
    if (watch_hit_) {
      watch_hit_ = false;
      debug_halt(watch_halt_);
    }
    if (step_pending_ && (step_started_ || exceptions_taken_ != before || lockup_ || sleeping_)) finish_step();
  }
}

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

std::uint32_t Cpu::access_pc(std::uint32_t addr, bool write) const {
  // Registers hold their values from before the accessing instruction; the first load or
  // store of the block that reaches `addr` is taken to be it.
  auto reg_n = [this](unsigned n) { return reg(static_cast<Reg>(n)); };
  std::optional<std::uint32_t> same_direction;
  for (std::uint32_t pc = block_pc_; pc < block_pc_ + block_size_;) {
    std::uint16_t hw[2] = {0, 0};
    const std::uint8_t* p = host(pc, 4, false);
    if (!p) break;
    std::memcpy(hw, p, 4);
    if (const auto a = thumb::decode_access(hw[0], hw[1], pc, reg_n); a && a->write == write) {
      if (a->contains(addr)) return pc;
      if (!same_direction) same_direction = pc;
    }
    pc += thumb::starts_wide(hw[0]) ? 4 : 2;
  }
  return same_direction.value_or(block_pc_);
}

std::uint32_t Cpu::current_pc() const { return in_access_ ? access_pc(access_addr_, access_write_) : pc(); }

}  // namespace bench
