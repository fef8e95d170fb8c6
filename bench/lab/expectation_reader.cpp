/*
 * Turns one [[expect]] table into an Expectation, refusing at its place in the file what the
 * checks could not use. read_expectation rejects keys that no kind knows, picks the kind from the
 * key that selects it, rejects keys of other kinds, then reads the window and the part for that
 * kind. This order lets the later steps dereference the selecting key's node without testing it.
 * The text parsers throw std::invalid_argument, which the reader passes on through r.fail; the
 * code after r.fail relies on it not returning.
 */
#include "lab/expectation_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <re2/re2.h>
#include <set>

#include "power/measurement.h"
#include "trace/event_window.h"
#include "sim/duration.h"

namespace bench {

namespace {

// The pins whose edges the board traces (board/machine.cpp).
const std::set<std::string> kTracedPins = {"PC13", "PB13", "PC10", "PB0", "PA8"};

// The position in this list is cast to ChipMode, so the order must follow that enumeration:
// "stop1" is entry 3. ModeCheck keeps eight flags to match.
const char* const kModes[] = {"run", "sleep", "stop0", "stop1", "stop2", "shutdown", "off", "lockup"};

// nRF24L01+ commands: the first byte of a window, with the bits that name the command.
struct Command {
  const char* name;
  // A byte b is this command when (b & mask) == opcode, so opcode must have no bit outside mask.
  std::uint8_t opcode, mask;
  bool takes_register;
};
// A mask of 0xE0 leaves the five low bits for a register number: 0x25 & 0xE0 is 0x20, so it counts
// as W_REGISTER. W_ACK_PAYLOAD's 0xF8 leaves three, so 0xA8 to 0xAF all count.
constexpr Command kCommands[] = {
    {"R_REGISTER", 0x00, 0xE0, true},  {"W_REGISTER", 0x20, 0xE0, true},   {"R_RX_PAYLOAD", 0x61, 0xFF, false},
    {"W_TX_PAYLOAD", 0xA0, 0xFF, false}, {"FLUSH_TX", 0xE1, 0xFF, false},  {"FLUSH_RX", 0xE2, 0xFF, false},
    {"REUSE_TX_PL", 0xE3, 0xFF, false}, {"ACTIVATE", 0x50, 0xFF, false},   {"R_RX_PL_WID", 0x60, 0xFF, false},
    {"W_ACK_PAYLOAD", 0xA8, 0xF8, false}, {"W_TX_PAYLOAD_NOACK", 0xB0, 0xFF, false}, {"NOP", 0xFF, 0xFF, false},
};

// The keys of an expectation on the supply current.
const std::set<std::string> kPowerKeys = {"average_below", "average_above", "charge_below", "charge_above",
                                          "energy_below",  "energy_above",  "battery_life_above", "capacity",
                                          "part",          "each"};

// A number and a unit among `units` (name, scale), such as "2.5mC"; throws
// std::invalid_argument naming what it is.
double quantity(const std::string& text, const char* what, std::initializer_list<std::pair<const char*, double>> units,
                const char* example) {
  // No sign and no exponent are accepted, so a parsed value is zero or more. "2.5mC" splits into
  // 2.5 and mC, and ".5 C" or "5.C" also pass.
  static const RE2 form(R"(\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*([A-Za-zµ]+)\s*)");
  std::string number, unit;
  // Unit names are compared whole and with their case. A digit string too long for a double
  // becomes infinity and falls through to the same error as an unknown unit.
  if (RE2::FullMatch(text, form, &number, &unit))
    for (const auto& [name, scale] : units)
      if (unit == name) {
        const double v = std::strtod(number.c_str(), nullptr);
        if (std::isfinite(v)) return v * scale;
      }
  std::string names;
  for (const auto& [name, scale] : units) names += std::string(names.empty() ? "" : ", ") + name;
  throw std::invalid_argument(std::string("bad ") + what + " '" + text + "': a number and one of " + names + ", such as \"" +
                              example + "\"");
}

// The key that gives each kind, and the keys that kind takes besides 'name' and 'window'.
struct KindKeys {
  const char* key;
  ExpectKind kind;
  std::set<std::string> keys;
};
// One row for each key that selects a kind. 'pin' starts as period, and read_pin changes it to
// pulse when that key is given. A selecting key must also stand in its own key set, or
// read_expectation refuses it.
const KindKeys kKinds[] = {
    {"console", ExpectKind::console, {"console", "count", "at_least", "at_most"}},
    {"pin", ExpectKind::period, {"pin", "period", "pulse", "tolerance", "level"}},
    {"mode", ExpectKind::mode, {"mode", "for_at_least"}},
    {"average_below", ExpectKind::current, kPowerKeys},
    {"average_above", ExpectKind::current, kPowerKeys},
    {"charge_below", ExpectKind::current, kPowerKeys},
    {"charge_above", ExpectKind::current, kPowerKeys},
    {"energy_below", ExpectKind::current, kPowerKeys},
    {"energy_above", ExpectKind::current, kPowerKeys},
    {"battery_life_above", ExpectKind::current, kPowerKeys},
    {"backup", ExpectKind::backup, {"backup", "value"}},
    {"variable", ExpectKind::variable, {"variable", "value"}},
    {"spi", ExpectKind::spi, {"spi", "register", "count", "at_least", "at_most"}},
    {"guest_errors", ExpectKind::guest_errors, {"guest_errors"}},
    {"report", ExpectKind::report, {"report", "count", "at_least", "at_most"}},
};

const toml::node& need(const toml::table& t, const TomlReader& r, const char* key, const std::string& why) {
  const toml::node* n = t.get(key);
  if (!n) r.fail(t.source(), why);
  return *n;
}

void read_count(const toml::table& t, const TomlReader& r, Expectation& x) {
  if (const toml::node* n = t.get("count")) {
    if (t.get("at_least") || t.get("at_most"))
      r.fail(n->source(), "'count' is an exact number: give it, or 'at_least' and 'at_most', not both");
    x.at_least = x.at_most = static_cast<std::uint64_t>(r.integer(t, "count", 0, 0));
    return;
  }
  // With neither bound given, one occurrence is enough. 'at_most' alone lowers the minimum to 0,
  // so at_most = 3 means 0 to 3 and an absence passes.
  x.at_least = static_cast<std::uint64_t>(r.integer(t, "at_least", t.get("at_most") ? 0 : 1, 0));
  if (t.get("at_most")) x.at_most = static_cast<std::uint64_t>(r.integer(t, "at_most", 0, 0));
  // Without 'at_most' the field keeps its initial value, which must be the largest std::uint64_t:
  // count_text takes that value as no limit, and the error here dereferences the 'at_most' node.
  if (x.at_most < x.at_least) r.fail(t.get("at_most")->source(), "'at_most' is smaller than 'at_least'");
}

void read_pin(const toml::table& t, const TomlReader& r, Expectation& x) {
  x.pin = r.string(t, "pin", "");
  if (!kTracedPins.count(x.pin))
    r.fail(t.get("pin")->source(), "pin '" + x.pin + "' is not traced (PC13, PB13, PC10, PB0, PA8)");
  const bool period = t.get("period"), pulse = t.get("pulse");
  if (period == pulse) r.fail(t.source(), "a pin expectation gives either 'period' or 'pulse'");
  x.kind = period ? ExpectKind::period : ExpectKind::pulse;
  const char* key = period ? "period" : "pulse";
  x.nominal = r.duration(t, key, 0);
  if (x.nominal == 0) r.fail(t.get(key)->source(), std::string("'") + key + "' must be longer than 0");
  if (const toml::node* level = t.get("level")) {
    if (period) r.fail(level->source(), "'level' is for pulses only");
    const std::string l = r.string(t, "level", "high");
    if (l != "high" && l != "low") r.fail(level->source(), "level must be \"high\" or \"low\"");
    x.high = l == "high";
  }
  x.tolerance_text = r.string(t, "tolerance", "1%");
  const std::string& tol = x.tolerance_text;
  try {
    if (!tol.empty() && tol.back() == '%') {
      std::size_t used = 0;
      const double pct = std::stod(tol.substr(0, tol.size() - 1), &used);
      // stod stops at the first character it cannot use, so `used` must reach the '%': "1x%" is
      // refused though stod reads 1 from it.
      if (used != tol.size() - 1 || !std::isfinite(pct) || pct < 0 || pct > 100) throw std::invalid_argument(tol);
      // A percentage becomes a length once, here: 1% of 20ms is 200us, and the checker compares
      // lengths alone. The limit of 100 keeps the tolerance no longer than the nominal length.
      x.tolerance = static_cast<Picos>(std::llround(static_cast<double>(x.nominal) * pct / 100.0));
    } else {
      x.tolerance = parse_duration(tol);
    }
  } catch (const std::exception&) {
    // std::exception takes in stod's invalid_argument and out_of_range as well as a bad duration.
    // The node exists here, because the default "1%" parses and so only a written tolerance can
    // fail.
    r.fail(t.get("tolerance")->source(), "tolerance must be a percentage (\"1%\") or a duration (\"2ms\")");
  }
}

void read_spi(const toml::table& t, const TomlReader& r, Expectation& x) {
  const toml::node& n = *t.get("spi");
  bool takes_register = false;
  if (n.is_integer()) {
    const auto v = n.as_integer()->get();
    if (v < 0 || v > 0xFF) r.fail(n.source(), "an SPI command byte is from 0 to 255 (0xFF)");
    x.opcode = static_cast<std::uint8_t>(v);
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", x.opcode);
    x.command = buf;
  } else if (n.is_string()) {
    x.command = n.as_string()->get();
    const Command* c = nullptr;
    for (const auto& k : kCommands)
      if (x.command == k.name) c = &k;
    if (!c) {
      std::string names;
      for (const auto& k : kCommands) names += std::string(names.empty() ? "" : ", ") + k.name;
      r.fail(n.source(), "unknown SPI command '" + x.command + "' (" + names + ", or a command byte such as 0xA0)");
    }
    x.opcode = c->opcode;
    x.opcode_mask = c->mask;
    takes_register = c->takes_register;
  } else {
    r.fail(n.source(), "'spi' is a command name (\"W_TX_PAYLOAD\") or a command byte (0xA0)");
  }
  if (const toml::node* reg = t.get("register")) {
    if (!takes_register) r.fail(reg->source(), "'register' is for R_REGISTER and W_REGISTER only");
    // The number goes into the five bits the command's mask left open, and the mask then covers
    // the whole byte. W_REGISTER with register 5 becomes 0x20 | 5 = 0x25, so 0x26 no longer
    // matches; without 'register', 0x20 to 0x3F all do.
    x.opcode |= static_cast<std::uint8_t>(r.integer(t, "register", 0, 0, 31));
    x.opcode_mask = 0xFF;
    x.command += " register " + std::to_string(x.opcode & 0x1F);
  }
  read_count(t, r, x);
}

}  // namespace

double parse_current(const std::string& text) {
  static const RE2 form(R"(\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*(A|mA|uA|µA|nA)\s*)");
  std::string number, unit;
  if (!RE2::FullMatch(text, form, &number, &unit))
    throw std::invalid_argument("bad current '" + text + "': a number and one of A, mA, uA, nA, such as \"1.1mA\"");
  const double v = std::strtod(number.c_str(), nullptr);
  if (!std::isfinite(v)) throw std::invalid_argument("bad current '" + text + "': too large");
  // The last branch stands for both uA and µA, the only units left once the expression has
  // matched. "5uA" gives 5 * 1e-6 A.
  const double scale = unit == "A" ? 1.0 : unit == "mA" ? 1e-3 : unit == "nA" ? 1e-9 : 1e-6;
  return v * scale;
}

Expectation read_expectation(const toml::table& t, const TomlReader& r, Picos duration) {
  std::set<std::string> all = {"name", "window"};
  for (const auto& k : kKinds) all.insert(k.keys.begin(), k.keys.end());
  for (const auto& [k, v] : t)
    if (!all.count(std::string(k.str())))
      r.fail(k.source(), "unknown key '" + std::string(k.str()) + "' in [[expect]]");

  const KindKeys* kind = nullptr;
  for (const auto& k : kKinds) {
    if (!t.get(k.key)) continue;
    // Keys of one kind may be combined, such as average_below with charge_below; the first in
    // table order then speaks for the entry in messages. 'console' with 'pin' is refused.
    if (kind && kind->kind != k.kind)
      r.fail(t.get(k.key)->source(), std::string("'") + kind->key + "' and '" + k.key +
                                         "' are two expectations: write each in an [[expect]] of its own");
    if (!kind) kind = &k;
  }
  if (!kind)
    r.fail(t.source(),
           "an expectation needs one of console, pin, mode, average_below, average_above, charge_below, charge_above, "
           "energy_below, energy_above, battery_life_above, backup, variable, spi, guest_errors, report");
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (key != "name" && key != "window" && !kind->keys.count(key))
      r.fail(k.source(), "'" + key + "' does not go with '" + kind->key + "'");
  }

  Expectation x;
  x.kind = kind->kind;
  x.line = static_cast<int>(t.source().begin.line);
  x.name = r.string(t, "name", "");
  if (const toml::node* w = t.get("window")) {
    x.window = r.string(t, "window", "");
    try {
      // Two times are tried first, then events. If both parsers refuse, the event parser's message
      // is reported; if it accepts the text but by_events() is false, the first parser's message
      // is.
      const MeasureWindow mw = parse_measure_window(x.window);
      x.from = mw.from;
      x.to = mw.to;
    } catch (const std::invalid_argument& e) {
      // Not two times: a window tied to events (stop2, PB13:rise..PB13:rise), or a mistake.
      try {
        x.events = parse_event_window(x.window);
      } catch (const std::invalid_argument& ev) {
        r.fail(w->source(), ev.what());
      }
      if (!x.events->by_events()) r.fail(w->source(), e.what());
    }
    // Ending exactly with the scenario is allowed, starting there is not: for 10s, "0s..10s"
    // passes and "10s..12s" fails. kNever is an open end and is exempt.
    if (!x.events && (x.from >= duration || (x.to != kNever && x.to > duration)))
      r.fail(w->source(), "the window '" + x.window + "' goes past the end of the scenario");
    // ModeCheck compares stays with x.from and x.to alone, and the backup and variable checks read
    // the state at the end, so an event window would have no effect on them.
    if (x.events && (x.kind == ExpectKind::mode || x.kind == ExpectKind::backup || x.kind == ExpectKind::variable))
      r.fail(w->source(), std::string("'") + kind->key + "' takes a window of two times, not one tied to events");
  }

  switch (x.kind) {
    case ExpectKind::console: {
      x.pattern = r.string(t, "console", "");
      // Compiled here just to report a bad pattern with its place in the file; ConsoleCheck
      // compiles it again with the same options.
      const RE2 check(x.pattern, RE2::Quiet);
      if (!check.ok()) r.fail(t.get("console")->source(), "bad regular expression /" + x.pattern + "/: " + check.error());
      read_count(t, r, x);
      break;
    }
    case ExpectKind::period:
    case ExpectKind::pulse:
      read_pin(t, r, x);
      break;
    case ExpectKind::mode: {
      const std::string m = r.string(t, "mode", "");
      int i = 0;
      for (; i < static_cast<int>(std::size(kModes)) && m != kModes[i]; ++i) {
      }
      if (i == static_cast<int>(std::size(kModes)))
        r.fail(t.get("mode")->source(), "unknown mode '" + m + "' (run, sleep, stop0, stop1, stop2, shutdown, off, lockup)");
      x.mode = static_cast<ChipMode>(i);
      // Left at 0, a single stay of whatever length meets the expectation.
      x.at_least_for = r.duration(t, "for_at_least", 0);
      break;
    }
    case ExpectKind::current: {
      // An absent key leaves the optional empty, which the checks take as no bound. A parser's
      // exception gains the key's position here.
      const auto read = [&](const char* key, std::optional<double>& into, auto parse) {
        if (!t.get(key)) return;
        try {
          into = parse(r.string(t, key, ""));
        } catch (const std::invalid_argument& e) {
          r.fail(t.get(key)->source(), e.what());
        }
      };
      const auto charge = [](const std::string& v) {
        // Charges are kept in coulombs: 1 mAh is 0.001 A for 3600 s, so 3.6 C.
        return quantity(v, "charge", {{"C", 1.0}, {"mC", 1e-3}, {"uC", 1e-6}, {"µC", 1e-6}, {"nC", 1e-9}, {"mAh", 3.6}},
                        "2.5mC");
      };
      const auto energy = [](const std::string& v) {
        return quantity(v, "energy", {{"J", 1.0}, {"mJ", 1e-3}, {"uJ", 1e-6}, {"µJ", 1e-6}}, "6mJ");
      };
      const auto hours = [](const std::string& v) {
        // Lives are kept in hours: "30d" is 720, and a year is 365.25 days of 24 hours, so 8766.
        return quantity(v, "battery life", {{"h", 1.0}, {"d", 24.0}, {"days", 24.0}, {"y", 8766.0}, {"years", 8766.0}},
                        "30d");
      };
      read("average_below", x.below, parse_current);
      read("average_above", x.above, parse_current);
      read("charge_below", x.charge_below, charge);
      read("charge_above", x.charge_above, charge);
      read("energy_below", x.energy_below, energy);
      read("energy_above", x.energy_above, energy);
      read("battery_life_above", x.battery_life_above, hours);
      const auto order = [&](const std::optional<double>& below, const std::optional<double>& above, const char* what) {
        // PowerCheck's comparisons are strict, so equal bounds could not both be met and are
        // refused as well.
        if (below && above && *below <= *above)
          r.fail(t.source(), std::string("'") + what + "_below' must be larger than '" + what + "_above'");
      };
      order(x.below, x.above, "average");
      order(x.charge_below, x.charge_above, "charge");
      order(x.energy_below, x.energy_above, "energy");
      if (x.battery_life_above) {
        std::optional<double> mah;
        read("capacity", mah, [](const std::string& v) {
          return quantity(v, "capacity", {{"mAh", 1.0}, {"Ah", 1000.0}}, "220mAh");
        });
        if (!mah || *mah <= 0) r.fail(t.source(), "'battery_life_above' needs the battery's 'capacity', such as \"220mAh\"");
        x.capacity_mah = *mah;
      } else if (const toml::node* c = t.get("capacity")) {
        r.fail(c->source(), "'capacity' goes with 'battery_life_above'");
      }
      if (const toml::node* each = t.get("each")) {
        if (!each->is_boolean()) r.fail(each->source(), "'each' is true or false");
        x.each = each->as_boolean()->get();
      }
      x.part = r.string(t, "part", "total");
      if (x.part != "total" && x.part != "chip" && x.part != "transceiver" && x.part != "led")
        r.fail(t.get("part")->source(), "part must be \"total\", \"chip\", \"transceiver\" or \"led\"");
      break;
    }
    case ExpectKind::backup:
    case ExpectKind::variable:
      if (x.kind == ExpectKind::backup) x.reg = static_cast<int>(r.integer(t, "backup", 0, 0, 31));
      else x.variable = r.string(t, "variable", "");
      // Only the presence is checked here; r.integer would take 0 for an absent 'value' and the
      // expectation would then test for 0.
      need(t, r, "value", "the expectation needs 'value', the value at the end");
      // A variable may be written signed or unsigned: VariableCheck casts to 32 bits, where -1 and
      // 0xFFFFFFFF are the same.
      x.value = r.integer(t, "value", 0, x.kind == ExpectKind::backup ? 0 : INT32_MIN, 0xFFFFFFFFll);
      break;
    case ExpectKind::spi:
      read_spi(t, r, x);
      break;
    case ExpectKind::guest_errors:
      x.at_least = x.at_most = static_cast<std::uint64_t>(r.integer(t, "guest_errors", 0, 0));
      break;
    case ExpectKind::report: {
      x.report = r.string(t, "report", "");
      // Lower-case words and digits joined by single dots or hyphens; "stop..x" or "Stop.x" is
      // refused here instead of counting nothing for the whole run.
      static const RE2 form(R"([a-z0-9]+(?:[.-][a-z0-9]+)*)");
      if (!RE2::FullMatch(x.report, form))
        r.fail(t.get("report")->source(), "'" + x.report + "' is not a report identifier (such as \"stop.no-wakeup-source\")");
      read_count(t, r, x);
      break;
    }
  }
  return x;
}

}  // namespace bench
