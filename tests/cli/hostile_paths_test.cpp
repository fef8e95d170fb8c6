// Outputs aimed at what a person owns: an output named as an input, two outputs on one
// file however it is spelled, a run refused over existing outputs, a link at the console's
// name. Each run is refused with a message, and no file the bench did not create changes:
// every file of the folder keeps its content, its inode and its link target.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/run_bench.h"

namespace {

namespace fs = std::filesystem;
using bench::test::BenchResult;
using bench::test::read_file;
using bench::test::run_bench;
using bench::test::unique_temp_path;

// What a person would notice changed in a file: its content, its inode (a file replaced),
// its permissions or, for a link, where it points.
struct Seen {
  std::string content, link;
  ino_t inode;
  mode_t mode;
  bool operator==(const Seen&) const = default;
};
using Snapshot = std::map<std::string, Seen>;

Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    Seen seen{"", "", st.st_ino, st.st_mode};
    if (entry.is_symlink()) seen.link = fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) seen.content = read_file(entry.path().string());
    s[entry.path().string()] = seen;
  }
  return s;
}

// What changed between two snapshots, one path per line ("" when nothing did).
std::string changes(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [path, seen] : before) {
    const auto it = after.find(path);
    if (it == after.end()) out += "removed " + path + "\n";
    else if (!(it->second == seen)) out += "changed " + path + "\n";
  }
  for (const auto& [path, seen] : after)
    if (!before.count(path)) out += "created " + path + "\n";
  return out;
}

// A folder of the test's own: an image, a second image a scenario swaps to, a scenario
// naming both, and the outputs of an earlier run that a person keeps.
class HostilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    fs::copy_file(std::string(FW_DIR) + "/expe_notxrx.elf", image);
    fs::copy_file(std::string(FW_DIR) + "/expe_template.elf", swapped);
    std::ofstream(scenario) << "image = \"fw.elf\"\nduration = \"1s\"\n[[action]]\nat = \"0.5s\"\ndo = "
                               "\"swap-image\"\nimage = \"other.elf\"\n";
    for (const char* name : {"keep.json", "keep.vcd", "keep.gtkw", "keep.csv", "keep.svg", "keep.info", "keep.xml"})
      std::ofstream(dir / name) << "a person's " << name << "\n";
  }
  // Runs the bench and checks that it refused, saying `says`, and changed nothing here.
  void refused(const std::string& args, const std::string& says) {
    const Snapshot before = snapshot(dir);
    const BenchResult r = run_bench(args, "/dev/null");
    EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << args << "\nexpected the message to say: " << says << "\n"
                                                   << r.err;
    EXPECT_EQ(changes(before, snapshot(dir)), "") << args;
  }
  std::string at(const char* name) const { return (dir / name).string(); }

  const fs::path dir = unique_temp_path("hostile");
  const std::string image = at("fw.elf"), swapped = at("other.elf"), scenario = at("lab.toml");
};

const char* const kRunOutputs[] = {"--json", "--vcd", "--current", "--plot", "--coverage"};
const char* const kScenarioOutputs[] = {"--json", "--vcd", "--current", "--plot", "--coverage", "--junit"};

TEST_F(HostilePaths, NoOutputReplacesAnInput) {
  for (const char* option : kRunOutputs) {
    refused("run " + image + " --for 1s " + option + " " + image, "is the firmware image");
    refused("tour " + image + " " + option + " " + image, "is the firmware image");
  }
  for (const char* option : kScenarioOutputs)
    for (const std::string& input : {scenario, image, swapped})
      refused("scenario " + scenario + " " + option + " " + input, "an output never replaces what the run reads");
  // The timeline's own file, where the shell sent it.
  const BenchResult r = run_bench("run " + image + " --for 1s --json " + at("timeline.txt"), at("timeline.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is the standard output"), std::string::npos) << r.err;
  // The save file beside a dump: fw.vcd would put it on an input named fw.gtkw.
  fs::copy_file(image, at("trace.gtkw"));
  refused("run " + at("trace.gtkw") + " --for 1s --vcd " + at("trace.vcd"), "GTKWave save file of --vcd");
}

TEST_F(HostilePaths, TwoOutputsOnOneFileAreRefusedHoweverSpelled) {
  // Four other spellings of keep.out: through "..", relative to the working folder, a
  // symbolic link and a hard link.
  const std::string target = at("keep.out");
  std::ofstream(target) << "a person's file\n";
  fs::create_directory(dir / "sub");
  fs::create_symlink(target, dir / "soft");
  fs::create_hard_link(target, dir / "hard");
  const std::string spellings[] = {at("sub/../keep.out"), fs::relative(target).string(), at("soft"), at("hard")};
  for (std::size_t a = 0; a < std::size(kRunOutputs); ++a)
    for (std::size_t b = a + 1; b < std::size(kRunOutputs); ++b)
      for (const std::string& other : spellings)
        refused("run " + image + " --for 1s " + kRunOutputs[a] + " " + target + " " + kRunOutputs[b] + " " + other,
                "two outputs would write the same file");
  // The save file of --vcd is an output too.
  for (const char* option : {"--json", "--current", "--plot", "--coverage"})
    refused("run " + image + " --for 1s --vcd " + at("x.vcd") + " " + option + " " + at("sub/../x.gtkw"),
            "two outputs would write the same file");
}

TEST_F(HostilePaths, ARefusedRunLeavesEveryOutputAsItWas) {
  const std::string outputs = " --json " + at("keep.json") + " --vcd " + at("keep.vcd") + " --current " +
                              at("keep.csv") + " --plot " + at("keep.svg") + " --coverage " + at("keep.info");
  // A port in use by someone else.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(sock, 1);
  fs::create_symlink(at("keep.json"), dir / "console");  // a link to a person's file
  std::ofstream(at("broken.toml")) << "image = \"missing.elf\"\n";
  std::ofstream(at("notes.elf")) << "not an image\n";
  const struct {
    std::string args, says;
  } cases[] = {
      {"run " + at("notes.elf") + outputs, "not an ELF file"},
      {"run " + image + " --for 1s --uart pty:" + at("console") + outputs, "is left as it is"},
      {"run " + image + " --for 1s --gdb " + std::to_string(ntohs(addr.sin_port)) + outputs, "Address already in use"},
      {"scenario " + scenario + " " + at("broken.toml") + " --junit " + at("keep.xml"), "missing.elf: cannot read the file"},
  };
  for (const auto& c : cases) refused(c.args, c.says);
  close(sock);
}

// A batch reads every scenario and every image it names before its first run: a missing
// image in the last file stops it at once, naming the file and where the image was looked
// for, and the report of an earlier run stays as it was.
TEST_F(HostilePaths, ABatchChecksEveryImageBeforeItsFirstRun) {
  fs::create_directory(dir / "sub");
  std::ofstream(at("sub/late.toml")) << "image = \"../fw.elf\"\n[[action]]\nat = \"1s\"\ndo = \"swap-image\"\n"
                                        "image = \"../gone.elf\"\n";
  const Snapshot before = snapshot(dir);
  const BenchResult r =
      run_bench("scenario " + scenario + " " + scenario + " " + at("sub/late.toml") + " --junit " + at("keep.xml"));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "") << "a run started";
  const std::string gone = (dir / "gone.elf").lexically_normal().string();
  EXPECT_NE(r.err.find(at("sub/late.toml") + ": image " + gone + ": cannot read the file"), std::string::npos)
      << r.err;
  EXPECT_EQ(changes(before, snapshot(dir)), "");
}

// A batch whose run cannot go on (here the timeline meets a full disk) stops with status 2,
// and its report holds what ran and, for each file not run, why.
TEST_F(HostilePaths, ABatchThatCannotGoOnKeepsItsReportAndSaysWhy) {
  const BenchResult r = run_bench("scenario " + scenario + " " + scenario + " --junit " + at("batch.xml"), "/dev/full");
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string xml = read_file(at("batch.xml"));
  EXPECT_NE(xml.find("cannot write the timeline: No space left on device"), std::string::npos) << xml;
  EXPECT_NE(xml.find("not run: the batch stopped at " + scenario + ": cannot write the timeline"), std::string::npos)
      << xml;
}

TEST_F(HostilePaths, TheSaveFileGoesOnlyBesideARegularFile) {
  fs::create_symlink("/dev/null", dir / "nowhere.vcd");
  const Snapshot before = snapshot(dir);
  const BenchResult r = run_bench("run " + image + " --for 100ms --vcd " + at("nowhere.vcd"), "/dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(changes(before, snapshot(dir)), "") << "no nowhere.gtkw beside a link to /dev/null";
  if (!fs::exists("/dev/null.gtkw")) {
    EXPECT_EQ(run_bench("run " + image + " --for 100ms --vcd /dev/null", "/dev/null").status, 0);
    EXPECT_FALSE(fs::exists("/dev/null.gtkw"));
  }

  const BenchResult dump = run_bench("run " + image + " --for 100ms --vcd " + at("run.vcd"), "/dev/null");
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "run.gtkw"));
}

// A run that goes through replaces the outputs in one step: the old file's other names
// keep the old content, a link keeps pointing where it did, and nothing is left beside.
TEST_F(HostilePaths, AnOutputReplacesTheFileItNamesAndLeavesNothingBeside) {
  fs::create_hard_link(at("keep.json"), dir / "old.json");
  fs::create_symlink(at("keep.csv"), dir / "link.csv");
  const BenchResult r =
      run_bench("run " + image + " --for 100ms --json " + at("keep.json") + " --current " + at("link.csv"), "/dev/null");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("old.json")), "a person's keep.json\n");
  EXPECT_EQ(read_file(at("keep.json")).rfind("{", 0), 0u);
  EXPECT_EQ(fs::read_symlink(dir / "link.csv"), at("keep.csv"));
  EXPECT_EQ(read_file(at("keep.csv")).rfind("time_s,", 0), 0u);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "left beside: " << entry.path();
}

}  // namespace
