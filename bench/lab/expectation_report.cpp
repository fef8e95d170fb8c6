#include "lab/expectation_report.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <pugixml.hpp>

namespace bench {

namespace {

std::size_t failures(const ScenarioResults& s) {
  return static_cast<std::size_t>(
      std::count_if(s.results.begin(), s.results.end(), [](const ExpectationResult& r) { return !r.passed; }));
}

// The character whose UTF-8 sequence starts at `s[i]`, and its length; a length of 0 for
// a broken or overlong sequence.
std::pair<char32_t, std::size_t> utf8_at(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  return {c, c >= kShortest[n] ? n : 0};
}

// The characters XML 1.0 allows: tab, newline, U+0020 to U+D7FF, U+E000 to U+FFFD and
// U+10000 to U+10FFFF (a carriage return too, but a report has no use for one).
bool xml_allows(char32_t c) {
  return c == '\t' || c == '\n' || (c >= 0x20 && c < 0xD800) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// XML 1.0 has no place for most control characters, U+FFFE, U+FFFF or broken UTF-8,
// whatever the escaping: each is replaced by '?', so that a firmware's stray byte or an odd
// name cannot make the report unreadable.
std::string xml_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, n] = utf8_at(s, i);
    out += n && xml_allows(c) ? s.substr(i, n) : "?";
    i += n ? n : 1;
  }
  return out;
}

// Seconds to the millisecond, as JUnit viewers show them.
std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// "lab" for "examples/lab.toml": the class name a JUnit viewer groups the cases under.
std::string suite_class(const std::string& file) { return std::filesystem::path(file).stem().string(); }

}  // namespace

void ScenarioResults::note(Picos t, std::string text) {
  if (log.size() < kMaxLogLines) log.push_back({t, std::move(text)});
  else ++log_left_out;
}

bool all_passed(const ScenarioResults& s) { return s.run_error.empty() && failures(s) == 0; }

void print_expectations(const ScenarioResults& s, std::ostream& out) {
  if (s.results.empty()) return;
  const std::size_t failed = failures(s);
  out << "Expectations of " << s.file << ": " << s.results.size() - failed << " passed, " << failed << " failed\n";
  for (const auto& r : s.results) {
    out << (r.passed ? "  pass  " : "  FAIL  ") << s.file << ":" << r.line << "  " << r.name << "\n";
    if (r.passed) continue;
    out << "        expected: " << r.expected << "\n";
    out << "        measured: " << r.measured << "\n";
  }
}

void write_junit(const std::vector<ScenarioResults>& runs, std::ostream& out) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto suites = doc.append_child("testsuites");
  suites.append_attribute("name") = "expe-bench scenarios";
  std::size_t tests = 0, failed = 0, errors = 0;
  double wall = 0;
  for (const auto& run : runs) {
    auto suite = suites.append_child("testsuite");
    const std::size_t f = failures(run), e = run.run_error.empty() ? 0 : 1;
    suite.append_attribute("name") = xml_text(run.file).c_str();
    suite.append_attribute("tests") = static_cast<unsigned long long>(run.results.size() + e);
    suite.append_attribute("failures") = static_cast<unsigned long long>(f);
    suite.append_attribute("errors") = static_cast<unsigned long long>(e);
    suite.append_attribute("time") = seconds(run.wall_seconds).c_str();
    auto prop = suite.append_child("properties").append_child("property");
    prop.append_attribute("name") = "board_time_s";
    prop.append_attribute("value") = seconds(run.board_seconds).c_str();
    const std::string cls = xml_text(suite_class(run.file));
    // A run that the firmware ended (a fault, a lock-up) is an error of its own; the
    // expectations are still checked on what ran.
    if (e) {
      auto tc = suite.append_child("testcase");
      tc.append_attribute("name") = "the run";
      tc.append_attribute("classname") = cls.c_str();
      tc.append_attribute("file") = xml_text(run.file).c_str();
      auto err = tc.append_child("error");
      err.append_attribute("message") = xml_text(run.run_error).c_str();
      err.text().set(xml_text(run.run_error).c_str());
    }
    for (const auto& r : run.results) {
      auto tc = suite.append_child("testcase");
      tc.append_attribute("name") = xml_text(r.name).c_str();
      tc.append_attribute("classname") = cls.c_str();
      tc.append_attribute("file") = xml_text(run.file).c_str();
      tc.append_attribute("line") = r.line;
      // The run checked every expectation at once: each case takes an even share of its time.
      tc.append_attribute("time") = seconds(run.wall_seconds / static_cast<double>(run.results.size())).c_str();
      std::string out;
      for (const auto& l : run.log) {
        if (l.t < r.from || l.t > r.to) continue;
        char at[32];
        std::snprintf(at, sizeof at, "%12.6f s  ", static_cast<double>(l.t) / static_cast<double>(kSec));
        out += at + l.text + "\n";
      }
      if (run.log_left_out) out += "(" + std::to_string(run.log_left_out) + " more lines of the run left out)\n";
      if (!out.empty()) tc.append_child("system-out").text().set(xml_text(out).c_str());
      if (r.passed) continue;
      auto failure = tc.append_child("failure");
      failure.append_attribute("message") = xml_text("expected " + r.expected + "; measured " + r.measured).c_str();
      failure.append_attribute("type") = "expectation";
      failure.text().set(xml_text("expected: " + r.expected + "\nmeasured: " + r.measured).c_str());
    }
    tests += run.results.size() + e;
    failed += f;
    errors += e;
    wall += run.wall_seconds;
  }
  suites.append_attribute("tests") = static_cast<unsigned long long>(tests);
  suites.append_attribute("failures") = static_cast<unsigned long long>(failed);
  suites.append_attribute("errors") = static_cast<unsigned long long>(errors);
  suites.append_attribute("time") = seconds(wall).c_str();
  doc.save(out, "  ");
}

}  // namespace bench
