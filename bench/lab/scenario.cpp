/*
 * Turns the TOML text of a scenario into a Scenario and then into actions scheduled on a Machine.
 * Loading checks the file and hands its text to the parser, which refuses unknown keys and bad
 * values with a ScenarioError that names the path and the line. Image names are joined to the
 * scenario's directory during the parse, so moving them to another directory and checking them
 * work on finished paths. Applying loads the image, schedules the actions and powers the board on
 * last.
 */
#include "lab/scenario.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "lab/expectation_reader.h"
#include "lab/toml_reader.h"
#include "cpu/elf_image.h"

namespace bench {

namespace {

constexpr std::uintmax_t kMaxScenarioBytes = 1 << 20;

// An absolute name, or any name without a base directory, stays as written; "fw.elf" with the base
// "runs" becomes "runs/fw.elf".
std::string resolve(const std::string& base_dir, const std::string& file) {
  const std::filesystem::path p(file);
  return p.is_absolute() || base_dir.empty() ? file : (std::filesystem::path(base_dir) / p).string();
}

}  // namespace

Scenario parse_scenario(const std::string& text, const std::string& path, const std::string& base_dir) {
  check_toml_depth(text, path);
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    // Rethrown as a ScenarioError, so a syntax error reads "path:line: reason" like the other
    // mistakes in the file.
    throw ScenarioError(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
  TomlReader r(path);
  r.known_keys(root, {"image", "duration", "start", "board", "action", "expect"}, "the scenario");
  Scenario s;
  s.path = path;
  s.board.strict = false;  // as on the command line, with or without a [board] table
  const toml::node* image = root.get("image");
  if (!image) throw ScenarioError(path + ":1: the scenario needs an 'image'");
  s.image = resolve(base_dir, r.string(root, "image", ""));
  // Read before the actions and expectations, which are checked against it.
  s.duration = r.duration(root, "duration", s.duration);

  if (const toml::node* n = root.get("start")) {
    if (!n->is_table()) r.fail(n->source(), "'start' must be a table");
    const toml::table& t = *n->as_table();
    r.known_keys(t, {"kind", "backup", "hold_button"}, "[start]");
    const std::string kind = r.string(t, "kind", "cold");
    // The default "cold" passes this test, so a failure means that the key is present and its
    // source can be asked for.
    if (kind != "cold" && kind != "warm") r.fail(t.get("kind")->source(), "start kind must be \"cold\" or \"warm\"");
    s.hold_button = r.boolean(t, "hold_button", false);
    if (const toml::node* b = t.get("backup")) {
      if (kind == "cold") r.fail(b->source(), "backup registers need a warm start (a cold start loses them)");
      if (!b->is_array() || b->as_array()->size() > 32)
        r.fail(b->source(), "'backup' must be a list of at most 32 register values");
    }
    // Only a warm start fills s.start; a cold one leaves it at its default. Values go to the
    // registers in list order from 0, so [5, 7] sets registers 0 and 1 and the others keep their
    // defaults. The size check above keeps the index below 32.
    if (kind == "warm") {
      BackupDomain d;
      d.lse_running = true;
      if (const toml::node* b = t.get("backup")) {
        int i = 0;
        for (const auto& v : *b->as_array()) {
          // Read as 64 bits so that a negative or too large value is still seen as such before the
          // cast to 32 bits.
          const auto value = v.value<std::int64_t>();
          if (!value || *value < 0 || *value > 0xFFFFFFFFll)
            r.fail(v.source(), "backup register values are integers from 0 to 4294967295");
          d.registers[i++] = static_cast<std::uint32_t>(*value);
        }
      }
      s.start = d;
    }
  }

  if (const toml::node* n = root.get("board")) {
    if (!n->is_table()) r.fail(n->source(), "'board' must be a table");
    const toml::table& t = *n->as_table();
    r.known_keys(t, {"station", "loss", "seed", "transceiver", "msi_error_percent", "strict"}, "[board]");
    s.board.station = r.boolean(t, "station", true);
    s.board.loss = r.number(t, "loss", 0.0, 0.0, 1.0);
    s.board.seed = static_cast<std::uint64_t>(r.integer(t, "seed", 1, 0));
    // One percent is 10000 ppm: the default 0.45 gives 4500, and the limits of 5 percent either
    // way give 50000. The cast drops any fraction of a ppm.
    s.board.msi_error_ppm = static_cast<int>(r.number(t, "msi_error_percent", 0.45, -5.0, 5.0) * 10000.0);
    s.board.strict = r.boolean(t, "strict", false);
    const std::string tr = r.string(t, "transceiver", "fitted");
    if (tr == "fitted") {
      s.board.transceiver_fitted = true;
    } else if (tr == "none-high" || tr == "none-low") {
      s.board.transceiver_fitted = false;
      s.board.miso_idle_high = tr == "none-high";
    } else {
      r.fail(t.get("transceiver")->source(), "transceiver must be \"fitted\", \"none-high\" or \"none-low\"");
    }
  }

  if (const toml::node* n = root.get("action")) {
    if (!n->is_array_of_tables()) r.fail(n->source(), "actions are written as [[action]] tables");
    // The keys each action takes besides 'at' and 'do'.
    static const std::map<std::string, std::set<std::string>> verbs = {
        {"press", {"hold"}},   {"click", {"hold"}},     {"button-down", {}}, {"button-up", {}},
        {"reset", {}},         {"reset-held", {"hold"}}, {"power-cut", {}},   {"swap-image", {"image"}}};
    for (const auto& node : *n->as_array()) {
      const toml::table& t = *node.as_table();
      r.known_keys(t, {"at", "do", "image", "hold"}, "[[action]]");
      ScenarioAction a;
      if (!t.get("at")) r.fail(t.source(), "an action needs 'at', the time it happens");
      if (!t.get("do")) r.fail(t.source(), "an action needs 'do', what happens");
      a.at = r.duration(t, "at", 0);
      a.what = r.string(t, "do", "");
      const auto verb = verbs.find(a.what);
      if (verb == verbs.end())
        r.fail(t.get("do")->source(), "unknown action '" + a.what +
                                           "' (press, click, button-down, button-up, reset, reset-held, power-cut, "
                                           "swap-image)");
      // The key check above lets "hold" and "image" through for every action; here the verb's own
      // set decides, so "hold" on "reset" is refused.
      for (const char* key : {"hold", "image"})
        if (t.get(key) && !verb->second.count(key))
          r.fail(t.get(key)->source(), "'" + a.what + "' takes no '" + key + "'");
      // Done after the key checks, which look up the verb as written. apply_scenario has no branch
      // for "click" and would pass over it silently.
      if (a.what == "click") a.what = "press";
      a.hold = r.duration(t, "hold", a.what == "press" ? 200 * kMs : kSec);
      // Both defaults are above 0, so a zero can only come from a 'hold' in the file, and its
      // source exists.
      if (verb->second.count("hold") && a.hold == 0) r.fail(t.get("hold")->source(), "'hold' must be longer than 0");
      if (a.what == "swap-image") {
        if (!t.get("image")) r.fail(t.source(), "swap-image needs an 'image'");
        a.image = resolve(base_dir, r.string(t, "image", ""));
      }
      // An action exactly at the end is still accepted.
      if (a.at > s.duration) r.fail(t.get("at")->source(), "the action comes after the end of the scenario");
      s.actions.push_back(a);
    }
  }

  if (const toml::node* n = root.get("expect")) {
    if (!n->is_array_of_tables()) r.fail(n->source(), "expectations are written as [[expect]] tables");
    for (const auto& node : *n->as_array()) s.expectations.push_back(read_expectation(*node.as_table(), r, s.duration));
  }
  return s;
}

Scenario load_scenario(const std::string& path) {
  // A device or a huge file would be read without end: a scenario is a small text file.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) throw ScenarioError(path + ": cannot read the file (" + ec.message() + ")");
  if (!std::filesystem::is_regular_file(status)) throw ScenarioError(path + ": not a regular file");
  if (std::filesystem::file_size(path, ec) > kMaxScenarioBytes)
    throw ScenarioError(path + ": larger than a scenario can be (" + std::to_string(kMaxScenarioBytes) + " bytes)");
  std::ifstream f(path);
  if (!f) throw ScenarioError(path + ": cannot read the file");
  std::stringstream text;
  text << f.rdbuf();
  // For "labs/a.toml" the base is "labs"; for a bare "a.toml" it is empty and image names stay
  // relative to the working directory.
  return parse_scenario(text.str(), path, std::filesystem::path(path).parent_path().string());
}

// Keeps only the file name of each image: "build/fw.elf" with the directory "out" becomes
// "out/fw.elf". Images of the same name from different directories therefore end up as one path.
// Actions without an image are skipped, since an empty name would turn into the directory itself
// and look like an image.
void take_images_from(Scenario& s, const std::string& dir) {
  const auto moved = [&dir](const std::string& image) {
    return (std::filesystem::path(dir) / std::filesystem::path(image).filename()).string();
  };
  s.image = moved(s.image);
  for (auto& a : s.actions)
    if (!a.image.empty()) a.image = moved(a.image);
}

namespace {

// A variable the image does not have is a mistake in the file, told before the run.
void check_variables(const Scenario& s, const ElfImage& image) {
  // The symbol must be a data object; a function of that name is refused too.
  for (const auto& x : s.expectations) {
    if (x.kind != ExpectKind::variable) continue;
    const Symbol* v = image.find(x.variable);
    if (!v || v->kind != Symbol::Kind::Object)
      throw ScenarioError(s.path + ":" + std::to_string(x.line) + ": no variable '" + x.variable + "' in " + s.image);
  }
}

}  // namespace

// The start image comes first, then those of the actions in file order; an image used twice is
// listed twice.
std::vector<std::string> scenario_images(const Scenario& s) {
  std::vector<std::string> images{s.image};
  for (const auto& a : s.actions)
    if (!a.image.empty()) images.push_back(a.image);
  return images;
}

void check_scenario_images(const Scenario& s) {
  for (const std::string& image : scenario_images(s)) {
    try {
      // Constructing the ElfImage is the test of the file. Variables are looked up in the start
      // image alone, not in one that is only swapped in.
      const ElfImage elf(image);
      if (image == s.image) check_variables(s, elf);
    } catch (const ScenarioError&) {
      // Already names the scenario and the line of the entry, so it passes unchanged instead of
      // being wrapped as an image error below.
      throw;
    } catch (const std::exception& e) {
      // "PATH: reason" from the image reader: the path is said once, resolved.
      std::string why = e.what();
      if (why.rfind(image + ": ", 0) == 0) why.erase(0, image.size() + 2);
      std::error_code ec;
      throw ScenarioError(s.path + ": image " + std::filesystem::absolute(image, ec).lexically_normal().string() +
                          ": " + why);
    }
  }
}

// The variable check needs the loaded image, so it follows the load. Power-on comes last, so even
// an action at time 0 is scheduled before the board starts.
void apply_scenario(const Scenario& s, Machine& m) {
  m.load(s.image);
  check_variables(s, m.image());
  if (s.hold_button) m.hold_button_until_read();
  for (const auto& a : s.actions) {
    if (a.what == "press") m.click_at(a.at, a.hold);
    else if (a.what == "button-down") m.press_at(a.at);
    else if (a.what == "button-up") m.release_at(a.at);
    else if (a.what == "reset") m.reset_at(a.at);
    else if (a.what == "reset-held") {
      // The press is scheduled ahead of the reset at the same time, so the button is down through
      // it. With 'at' 3 s and the default hold of 1 s, the release comes at 4 s.
      m.press_at(a.at);
      m.reset_at(a.at);
      m.release_at(a.at + a.hold);
    } else if (a.what == "power-cut") m.power_cut_at(a.at);
    else if (a.what == "swap-image") m.swap_image_at(a.at, a.image);
  }
  m.power_on(s.start);
}

}  // namespace bench
