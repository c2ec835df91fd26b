// Where jobs run: a workspace kept between runs, a copy of a base workspace,
// and a temporary folder that is gone afterwards.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

class WorkspaceTest : public LocalServiceTest {
 protected:
  // Runs vorn and compares its output with `out`, where the job's id reads
  // <job> and the state folder <state>.
  void expectRun(const std::vector<std::string>& args, const std::string& out) const {
    RunResult result = vorn(args);
    const std::string id = startedJobId(result.out);
    ASSERT_FALSE(id.empty()) << result.describe();
    result.out = redacted(result.out, {{id, "<job>"}, {service_->stateDir().string(), "<state>"}});
    EXPECT_TRUE(ranAs(result, 0, out, "")) << shown(args);
  }

  std::set<std::string> entries(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(service_->stateDir() / folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

std::string completed(const std::string& head, const std::string& output) {
  return "🚀 Job started: <job>\n" + head + "⏳ Running...\n\n" + output +
         "\n✅ Completed (exit code: 0)\n";
}

TEST_F(WorkspaceTest, AWorkspaceKeepsItsFilesBetweenRuns) {
  expectRun({"run", "-w", "demo", "echo first > kept.txt; pwd"},
            completed("📁 Workspace: demo\n", "<state>/workspaces/demo\n"));
  expectRun({"run", "-w", "demo", "echo second >> kept.txt; cat kept.txt"},
            completed("📁 Workspace: demo\n", "first\nsecond\n"));
  // Another workspace does not see it.
  expectRun({"run", "-w", "other", "ls -A; pwd"},
            completed("📁 Workspace: other\n", "<state>/workspaces/other\n"));
}

TEST_F(WorkspaceTest, ABaseWorkspaceIsCopiedAndLeftAlone) {
  expectRun({"run", "-w", "demo", "echo base > f.txt"}, completed("📁 Workspace: demo\n", ""));

  // With -w the copy's changes become the new workspace.
  expectRun({"run", "--base", "demo", "-w", "fork1", "cat f.txt; echo forked >> f.txt; pwd"},
            completed("📁 Workspace: fork1\n📦 Base workspace: demo (read-only)\n",
                      "base\n<state>/runs/<job>\n"));
  expectRun({"run", "-w", "fork1", "cat f.txt"},
            completed("📁 Workspace: fork1\n", "base\nforked\n"));
  expectRun({"run", "-w", "demo", "cat f.txt"}, completed("📁 Workspace: demo\n", "base\n"));

  // Without -w the copy's changes are thrown away.
  expectRun({"run", "--base", "demo", "echo lost >> f.txt; echo new > g.txt; cat f.txt"},
            completed("📦 Base workspace: demo (read-only)\n", "base\nlost\n"));
  expectRun({"run", "-w", "demo", "ls; cat f.txt"},
            completed("📁 Workspace: demo\n", "f.txt\nbase\n"));
  EXPECT_EQ(entries("workspaces"), (std::set<std::string>{"demo", "fork1"}));
  EXPECT_EQ(entries("runs"), std::set<std::string>{});
}

TEST_F(WorkspaceTest, AnEphemeralRunLeavesNothingBehind) {
  expectRun({"run", "-w", "demo", "true"}, completed("📁 Workspace: demo\n", ""));
  expectRun({"run", "--ephemeral", "echo scratch > s.txt; mkdir -p d/e; pwd; ls"},
            completed("⚡ Mode: ephemeral (no S3 sync)\n", "<state>/runs/<job>\nd\ns.txt\n"));
  EXPECT_EQ(entries("runs"), std::set<std::string>{});
  EXPECT_EQ(entries("workspaces"), std::set<std::string>{"demo"});
}

}  // namespace
}  // namespace vorn::test
