/*
 * Spreads the charge, time and instruction counts of an execution profile over the functions of
 * the firmware image. Both outputs start from the profile's costs, each tied to an instruction
 * address and a call context, and turn addresses into names through one lookup class that also
 * knows inlined functions. The text table ranks the functions by their own charge, counting each
 * function once per stack. The callgrind output instead keeps source lines and caller-callee
 * pairs, with call costs summed up the context tree.
 */
#include "power/energy_profile.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>

#include "debug/inline_frames.h"
#include "power/measurement_report.h"

namespace bench {

namespace {

// "stop_until_wakeup(unsigned long)" for a C++ name; other names as they are.
std::string demangled(const std::string& name) {
  int status = 0;
  // The buffer comes from malloc, so it is copied and then released with free. A null result
  // leaves the name as it was.
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (!d) return name;
  std::string out = status == 0 ? d : name;
  std::free(d);
  return out;
}

// The function holding `pc`: its symbol, and the functions inlined there, innermost last.
class Functions {
 public:
  explicit Functions(const ElfImage& image) : image_(image) {
    try {
      // If this throws, `inlined_` stays null and frames() returns an empty list, so costs go to
      // the enclosing symbol.
      inlined_ = std::make_unique<InlineFrames>(image.path());
    } catch (const std::runtime_error&) {
      // The file went away since it was loaded: symbols alone.
    }
  }
  const std::string& symbol(std::uint32_t pc) {
    // Names are looked up once per address. References into an unordered_map survive later
    // insertions, so callers may hold one name while asking for others.
    auto [it, added] = names_.try_emplace(pc);
    if (added) {
      if (pc == 0) {
        it->second = "(no code)";
      } else {
        std::string s = image_.symbol_for(pc);
        // The offset is cut off before demangling: "_Z3foov+0x12" becomes "_Z3foov" and then
        // "foo()".
        const std::size_t plus = s.find('+');
        it->second = demangled(plus == std::string::npos ? s : s.substr(0, plus));
      }
    }
    return it->second;
  }
  const std::vector<InlineFrames::Frame>& frames(std::uint32_t pc) {
    static const std::vector<InlineFrames::Frame> none;
    return inlined_ && pc ? inlined_->at(pc) : none;
  }
  // The innermost function at `pc`: an inlined one, or else its symbol.
  const std::string& of(std::uint32_t pc) {
    const auto& f = frames(pc);
    return f.empty() ? symbol(pc) : f.back().function;
  }
  // Every function at `pc`: the symbol and the functions inlined there.
  void all(std::uint32_t pc, std::set<std::string>& into) {
    into.insert(symbol(pc));
    for (const auto& f : frames(pc)) into.insert(f.function);
  }

 private:
  const ElfImage& image_;
  std::unique_ptr<InlineFrames> inlined_;
  std::unordered_map<std::uint32_t, std::string> names_;
};

// Each stack's own cost, then with its callees' (children come after their parents).
std::vector<CodeCost> subtree_costs(const ExecutionProfile& p, const std::vector<ExecutionProfile::PlacedCost>& costs) {
  std::vector<CodeCost> sub(p.contexts().size());
  // A negative context belongs to no known stack, so its cost is in no subtree.
  for (const auto& c : costs)
    if (c.context >= 0) sub[static_cast<std::size_t>(c.context)] += c.cost;
  // Going backwards, each entry already holds all its descendants when it is added to its parent.
  // For a chain 0, 1, 2 with own costs 5, 3, 2, entry 1 becomes 5 and then entry 0 becomes 10.
  // Entry 0 is skipped because no parent can come before it.
  for (std::size_t i = sub.size(); i-- > 1;) {
    const int parent = p.contexts()[i].parent;
    if (parent >= 0) sub[static_cast<std::size_t>(parent)] += sub[i];
  }
  return sub;
}

// Adding half the divisor rounds to the nearest unit: 1,499,999,999,999 gives 1 pC and
// 1,500,000,000,000 gives 2. Inputs must not be negative, as the result is unsigned. The time
// conversion below rounds the same way.
std::uint64_t pico_coulombs(CodeCost::Wide q) { return static_cast<std::uint64_t>((q + 500'000'000'000) / 1'000'000'000'000); }
std::uint64_t nanoseconds(CodeCost::Wide ps) { return static_cast<std::uint64_t>((ps + 500) / 1000); }

// The order of the values must match the "events:" line that write_callgrind() prints. Each value
// brings its own leading space, so the caller writes only the line number before it.
void write_costs(std::ostream& out, const CodeCost& c) {
  out << ' ' << pico_coulombs(c.charge()) << ' ' << pico_coulombs(c.sleep) << ' ' << pico_coulombs(c.transceiver)
      << ' ' << pico_coulombs(c.led) << ' ' << nanoseconds(c.time) << ' ' << c.instructions;
}

}  // namespace

// Adds each cost to one function as self and to every function on its stack as inclusive. Keys are
// names, so code at different addresses with the same name is merged into one row.
std::vector<FunctionCost> cost_by_function(const ExecutionProfile& profile, const ElfImage& image) {
  Functions fn(image);
  const auto costs = profile.costs();
  std::map<std::string, FunctionCost> by;
  for (const auto& c : costs) {
    const std::string& self = fn.of(c.pc);
    auto& f = by[self];
    f.function = self;
    f.self += c.cost;
    // Each function on the stack once, however often it recursed: those inlined at the
    // instruction, and at each call site down to it.
    std::set<std::string> stack;
    // The set always contains the function that got the self cost, so inclusive is never less than
    // self. If f calls itself twice and the innermost instruction costs 10, f gets 10 and not 30.
    fn.all(c.pc, stack);
    // Walks from the innermost context to the root. A root has an entry but no caller, so its call
    // site is not looked up.
    for (int k = c.context; k >= 0; k = profile.contexts()[static_cast<std::size_t>(k)].parent) {
      const auto& ctx = profile.contexts()[static_cast<std::size_t>(k)];
      stack.insert(fn.symbol(ctx.entry));
      if (ctx.parent >= 0) fn.all(ctx.site, stack);
    }
    for (const auto& name : stack) {
      auto& g = by[name];
      g.function = name;
      g.inclusive += c.cost;
    }
  }
  std::vector<FunctionCost> out;
  for (auto& [name, f] : by) out.push_back(std::move(f));
  // Functions with equal self charge stay in name order, as the map delivered them.
  std::stable_sort(out.begin(), out.end(),
                   [](const FunctionCost& a, const FunctionCost& b) { return a.self.charge() > b.self.charge(); });
  return out;
}

void print_energy_profile(const ExecutionProfile& profile, const ElfImage& image, std::ostream& out, std::size_t top) {
  const CodeCost total = profile.total();
  const double q = coulombs(total.charge());
  char volts[16];
  std::snprintf(volts, sizeof volts, "%.1f V", kSupplyVolts);
  out << "Charge by function: " << format_charge(q) << " over the run (" << format_energy(q * kSupplyVolts) << " at "
      << volts << ")\n";
  // pct() divides by this total, so a run without charge ends after the heading.
  if (total.charge() <= 0) return;
  out << "     self  with calls    sleep    radio      LED  function\n";
  const auto fns = cost_by_function(profile, image);
  // Every column is a share of the whole run, not of the row. A cost counts in "with calls" for
  // each function on its stack, so that column can add up to more than 100 %.
  auto pct = [&](CodeCost::Wide x) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%6.2f %%", 100.0 * static_cast<double>(x) / static_cast<double>(total.charge()));
    return std::string(buf);
  };
  for (std::size_t i = 0; i < fns.size() && i < top; ++i) {
    const FunctionCost& f = fns[i];
    out << "  " << pct(f.self.charge()) << "  " << pct(f.inclusive.charge()) << " " << pct(f.self.sleep) << " "
        << pct(f.self.transceiver) << " " << pct(f.self.led) << "  " << f.function << "\n";
  }
  out << "self: its instructions, the low-power state it entered and the parts it switched on;\n"
         "with calls: and the functions it called; sleep, radio, LED: the shares of self in low-power\n"
         "states, of the transceiver and of the LED (share of the run's charge)\n";
}

// Works in three passes: self costs with the calls made up for inlined code, then the real calls
// from the context tree, then the file of each function. Only after that is anything written,
// because a function's record needs all its lines and calls together.
void write_callgrind(std::ostream& out, const ExecutionProfile& profile, const ElfImage& image, const LineTable& lines,
                     const std::string& command) {
  Functions fn(image);
  const auto costs = profile.costs();
  const auto sub = subtree_costs(profile, costs);
  struct Where {
    std::string file;
    int line;
  };
  auto where = [&](std::uint32_t pc) {
    const auto l = pc ? lines.find(pc) : std::nullopt;
    return l ? Where{l->file, l->line} : Where{"???", 0};
  };
  struct Call {
    std::uint64_t calls = 0;
    CodeCost inclusive;
    std::string callee_file;
    int callee_line = 0;
  };
  struct Function {
    std::string file;                                       // of its first instruction
    std::map<std::string, std::map<int, CodeCost>> lines;   // file, line: self
    // Calls from the same line to the same callee share one entry, whatever context they came
    // from.
    std::map<std::tuple<std::string, int, std::string>, Call> calls;  // site file, line, callee
  };
  std::map<std::string, Function> fns;
  for (const auto& c : costs) {
    const Where w = where(c.pc);
    Function& f = fns[fn.of(c.pc)];
    f.lines[w.file][w.line] += c.cost;
    // Inlined code: a call from the line it was inlined at, in each function around it.
    const auto& frames = fn.frames(c.pc);
    // Frames run from outermost to innermost. For symbol A with frames B and C, A is given a call
    // to B and B a call to C, while the self cost went to C above.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::string& caller = i == 0 ? fn.symbol(c.pc) : frames[i - 1].function;
      Call& call = fns[caller].calls[{frames[i].call_file, frames[i].call_line, frames[i].function}];
      // The largest count is taken and not the sum: three inlined instructions executed 100 times
      // each mean about 100 runs of the body, not 300. The cost below is summed, as each
      // instruction adds its own.
      call.calls = std::max(call.calls, c.cost.instructions);  // the times its body ran, at most
      call.inclusive += c.cost;
      // The callee's position is where the next inner function was inlined into it, or the
      // instruction's own line for the innermost one.
      call.callee_file = i + 1 < frames.size() ? frames[i + 1].call_file : w.file;
      call.callee_line = i + 1 < frames.size() ? frames[i + 1].call_line : w.line;
    }
  }
  const auto& contexts = profile.contexts();
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const auto& ctx = contexts[i];
    // Roots have no caller to charge, and a context with no cost in itself or below would only add
    // an empty call.
    if (ctx.parent < 0 || sub[i] == CodeCost{}) continue;
    const Where site = where(ctx.site), entry = where(ctx.entry);
    // The caller is the innermost function inlined at the call site, the same choice as for self
    // costs, so calls and self lines meet in one record. The callee is the entered symbol itself.
    Call& call = fns[fn.of(ctx.site)].calls[{site.file, site.line, fn.symbol(ctx.entry)}];
    call.calls += ctx.calls;
    call.inclusive += sub[i];
    call.callee_file = entry.file;
    call.callee_line = entry.line;
  }
  for (auto& [name, f] : fns) {
    std::uint32_t first = 0;
    for (const auto& s : image.symbols())
      if (s.kind == Symbol::Kind::Function && demangled(s.name) == name) first = s.address;
    f.file = first ? where(first).file : !f.lines.empty() ? f.lines.begin()->first : "???";
  }

  const CodeCost total = profile.total();
  out << "# callgrind format\nversion: 1\ncreator: expe-bench\ncmd: " << command << "\npart: 1\n\n"
      << "positions: line\n"
      << "event: Charge : Charge drawn (pC)\n"
      << "event: Sleep : Charge of the chip in Sleep, Stop and Shutdown (pC)\n"
      << "event: Radio : Charge of the transceiver (pC)\n"
      << "event: LED : Charge of the LED (pC)\n"
      << "event: Time : Time of the core, running or asleep (ns)\n"
      << "event: Ir : Instructions executed\n"
      << "events: Charge Sleep Radio LED Time Ir\n"
      << "summary:";
  write_costs(out, total);
  out << "\n\n";
  for (const auto& [name, f] : fns) {
    out << "fl=" << f.file << "\nfn=" << name << "\n";
    // Self cost lines file by file, then the calls made from each file's lines.
    std::set<std::string> files;
    // Inlined or included code can give one function lines in several files. Files with only call
    // sites are added too, or those calls would never be written.
    for (const auto& [file, ls] : f.lines) files.insert(file);
    for (const auto& [key, call] : f.calls) files.insert(std::get<0>(key));
    for (const auto& file : files) {
      out << "fi=" << file << "\n";
      if (const auto it = f.lines.find(file); it != f.lines.end())
        for (const auto& [line, cost] : it->second) {
          out << line;
          write_costs(out, cost);
          out << "\n";
        }
      for (const auto& [key, call] : f.calls) {
        if (std::get<0>(key) != file) continue;
        // A callgrind call takes two lines: "calls=" with the count and the callee's line, then
        // the line of the call site with the inclusive cost. The cost line must follow directly,
        // or a reader would take it for self cost.
        out << "cfi=" << call.callee_file << "\ncfn=" << std::get<2>(key) << "\ncalls=" << call.calls << " "
            << call.callee_line << "\n"
            << std::get<1>(key);
        write_costs(out, call.inclusive);
        out << "\n";
      }
    }
    out << "\n";
  }
}

}  // namespace bench
