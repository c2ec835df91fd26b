// Jobs in their sandbox: a root of their own whose changes stay in their
// workspace's layer, nothing of the host's secrets in sight, processes and
// limits of their own, and SSH logins that land inside.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// A name no other run of these tests uses at the same time.
std::string unique(const std::string& stem) {
  // Adds this process's id, for example "vorn-e2e-tool-4321", so parallel runs of the suite on one
  // host pick different names.
  return stem + "-" + std::to_string(::getpid());
}

// Whether a process whose command line holds `word` as one argument runs
// (zombies have none and do not count).
bool processWithArgument(const std::string& word) {
  std::error_code ignored;
  // Entries that are not processes have no cmdline, so their stream fails and reads nothing. The
  // error code keeps an unreadable /proc from throwing.
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string argument;
    // cmdline separates arguments with zero bytes, so each getline yields one argument. The match
    // is exact, so "712345" does not match "1712345".
    while (std::getline(in, argument, '\0')) {
      if (argument == word) return true;
    }
  }
  return false;
}

// Mount points of this (the host's) namespace under `folder`.
std::vector<std::string> mountsUnder(const fs::path& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // In mountinfo the fifth field is the mount point. The match is on the text prefix of the
    // folder's path.
    fields >> id >> parent >> device >> root >> point;
    if (point.starts_with(folder.string())) found.push_back(point);
  }
  return found;
}

// Whether the service's scratch layers are only its spare ones: what jobs
// had is removed (a little after their end).
bool onlySpareScratch(const fs::path& state) {
  // Polled because scratch layers are removed a little after their job ends. A missing scratch
  // folder reads as empty and counts as true.
  return pollUntil([&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(state / "sandbox" / "scratch", ignored)) {
      if (!entry.path().filename().string().starts_with("spare-")) return false;
    }
    return true;
  });
}

// Folders named `name` in the cgroup hierarchies.
bool cgroupNamed(const std::string& name) {
  std::error_code ignored;
  fs::recursive_directory_iterator it("/sys/fs/cgroup", ignored), end;
  // Walking with an error code keeps unreadable cgroup folders from throwing. The first error ends
  // the search with false.
  for (; it != end; it.increment(ignored)) {
    if (ignored) return false;
    if (it->is_directory(ignored) && it->path().filename() == name) return true;
  }
  return false;
}

class SandboxTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    // Skipped before the service is started, since a service with the sandbox on needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    LocalServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // How jobs run, as `vorn-local status` tells it.
    const RunResult status = vornLocal({"status", "--state", service_->stateDir().string()});
    // "\nSandbox: " is 10 characters, so the value starts 10 past the match and runs to the next
    // newline. For example, "\nSandbox: none, x\n" gives "none, x".
    const std::size_t line = status.out.find("\nSandbox: ");
    ASSERT_NE(line, std::string::npos) << status.describe();
    sandbox_ = status.out.substr(line + 10, status.out.find('\n', line + 1) - line - 10);
    if (sandbox_.starts_with("none")) GTEST_SKIP() << "this machine cannot sandbox: " << sandbox_;
    EXPECT_TRUE(sandbox_.starts_with(
        "bubblewrap; each job's / is an overlay over / with a layer per workspace; "))
        << sandbox_;
  }
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    options.sandbox = true;
    return options;
  }

  // Relies on the status text saying "no cgroup per job" when per-job cgroups are unavailable.
  bool hasCgroups() const { return sandbox_.find("no cgroup per job") == std::string::npos; }

  // What a job printed on standard output, run to its end with `args`.
  std::string outputOf(const std::vector<std::string>& args) const {
    const std::string id = runJob(args);
    // A readable label instead of an empty string, so a run that never started shows clearly in
    // EXPECT_EQ.
    if (id.empty()) return "<no job>";
    EXPECT_TRUE(waitForEnd(id));
    return jsonMember(jobRecord(id), "stdout").value_or("<no stdout>");
  }

  bool waitForEnd(const std::string& id) const {
    return pollUntil([&] {
      const auto status = jsonMember(jobRecord(id), "status");
      // Any of these three counts as the end; a job still "pending" or "running" keeps the poll
      // going.
      return status == "completed" || status == "failed" || status == "error";
    });
  }

  std::string sandbox_;
};

TEST_F(SandboxTest, WhatAJobChangesStaysInItsWorkspace) {
  const std::string tool = unique("vorn-e2e-tool");
  const std::string hostPath = "/usr/local/bin/" + tool;
  // The tool must not exist on the host beforehand, or the final check could not tell whether a
  // job wrote through to the host.
  ASSERT_FALSE(fs::exists(hostPath));
  EXPECT_EQ(outputOf({"run", "-w", "wa",
                      "printf '#!/bin/sh\\necho tool of wa\\n' > " + hostPath + " && chmod +x " +
                          hostPath + " && echo noted > /root/note && echo written"}),
            "written\n");
  struct Case {
    std::string workspace;
    std::string expected;
  };
  const Case cases[] = {
      {"wa", "tool of wa\nnoted\n"},
      {"wb", "missing\nno note\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    // `cat note` reads a relative path, so this finds the /root/note written above only because
    // jobs start in /root, as the SSH case's `pwd` also shows.
    EXPECT_EQ(outputOf({"run", "-w", c.workspace,
                        tool + " 2>/dev/null || echo missing; cat note 2>/dev/null || echo no note"}),
              c.expected);
  }
  // The tool written to /usr/local/bin inside "wa" stayed in that workspace's layer and never
  // reached the host.
  EXPECT_FALSE(fs::exists(hostPath));
}

TEST_F(SandboxTest, ABaseIsForkedAndLeftAsItWas) {
  EXPECT_EQ(outputOf({"run", "-w", "golden", "echo gold > /etc/mark; echo made"}), "made\n");
  struct Case {
    std::string name;
    std::vector<std::string> run;      // the fork's arguments
    std::string sees;                  // what the fork prints
    std::string readBack;              // workspace to read /etc/mark in afterwards ("": none)
    std::string readBackText;
  };
  const Case cases[] = {
      {"without a workspace", {"run", "--base", "golden"}, "gold\n", "", ""},
      {"into a workspace", {"run", "--base", "golden", "-w", "copy"}, "gold\n", "copy",
       "gold\nforked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.run;
    // Each fork reads the mark and then appends to it. Checking golden afterwards shows the append
    // landed only in the fork's own copy.
    args.push_back("cat /etc/mark; echo forked >> /etc/mark");
    EXPECT_EQ(outputOf(args), c.sees);
    if (!c.readBack.empty()) {
      EXPECT_EQ(outputOf({"run", "-w", c.readBack, "cat /etc/mark"}), c.readBackText);
    }
    EXPECT_EQ(outputOf({"run", "-w", "golden", "cat /etc/mark"}), "gold\n");
  }
  // Nothing of the forks is left but the saved workspace.
  EXPECT_TRUE(onlySpareScratch(service_->stateDir()));
}

TEST_F(SandboxTest, AnEphemeralRunKeepsNothing) {
  const fs::path layers = service_->stateDir() / "layers";
  std::error_code ignored;
  // Counts the saved layers before and after, so two ephemeral runs must leave the number
  // unchanged.
  const auto before = std::distance(fs::directory_iterator(layers, ignored), {});
  EXPECT_EQ(outputOf({"run", "-e", "echo left > /etc/ephemeral-mark; echo ran"}), "ran\n");
  EXPECT_EQ(outputOf({"run", "-e", "cat /etc/ephemeral-mark 2>/dev/null || echo clean"}),
            "clean\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(layers, ignored), {}), before);
  EXPECT_TRUE(onlySpareScratch(service_->stateDir()));
  EXPECT_FALSE(fs::exists("/etc/ephemeral-mark"));
}

class SandboxSecretsTest : public SandboxTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options = SandboxTest::serviceOptions();
    options.extraEnv["AWS_SECRET_ACCESS_KEY"] = "e2e-secret-value";
    return options;
  }
};

TEST_F(SandboxSecretsTest, TheServicesFilesHomesAndEnvironmentAreOutOfSight) {
  // The state path is placed into shell scripts, so it is escaped against spaces and quotes.
  const std::string state = base::shellescape(service_->stateDir().string());
  struct Case {
    std::string what;
    std::string script;
    std::string expected;
  };
  // Expected views from inside the job: an empty state folder and no token, empty /root and /home,
  // only the listed variables, no process environment holding the secret, no vorn-local process,
  // and "*" as every password field in /etc/shadow.
  const Case cases[] = {
      {"the state folder", "ls -A " + state + " 2>/dev/null | wc -l; cat " + state +
                               "/token 2>/dev/null || echo no token",
       "0\nno token\n"},
      {"the host's homes", "ls -A /root /home", "/home:\n\n/root:\n"},
      {"the service's environment",
       "env | cut -d= -f1 | sort | tr '\\n' ' '; echo; "
       "cat /proc/[0-9]*/environ 2>/dev/null | tr '\\0' '\\n' | grep -c e2e-secret-value",
       "HOME LANG PATH PWD VORN_JOB_ID VORN_WORKSPACE_ID \n0\n"},
      {"the host's processes", "ps -e -o comm= | grep -c vorn-local", "0\n"},
      {"password hashes", "cut -d: -f2 /etc/shadow | sort -u", "*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outputOf({"run", "-w", "nosy", c.script}), c.expected);
  }
}

TEST_F(SandboxTest, KillingEverythingInAJobLeavesTheServiceAndOtherJobs) {
  const std::string other = runJob({"run", "-w", "other", "--wait=false", "sleep 600"});
  ASSERT_TRUE(pollUntil([&] { return jsonMember(jobRecord(other), "status") == "running"; }));
  // kill -9 -1 signals every process the job's shell may signal except the shell itself, so
  // "survived" still prints. Afterwards, the other job and the service must still be running.
  EXPECT_EQ(outputOf({"run", "-w", "killer", "sleep 600 & kill -9 -1; echo survived"}),
            "survived\n");
  EXPECT_EQ(jsonMember(jobRecord(other), "status"), "running");
  EXPECT_EQ(outputOf({"run", "-w", "after", "echo still serving"}), "still serving\n");
}

TEST_F(SandboxTest, TheTimeLimitEndsChildrenThatLeftTheSession) {
  // pid % 100000 is below 100000, so the marker lies in 700000 to 799999. For pid 12345 it is
  // 712345, a sleep argument unique to this run.
  const std::string marker = std::to_string(700000 + ::getpid() % 100000);
  const std::string id =
      runJob({"run", "-w", "escape", "--timeout", "2", "--wait=false",
              "setsid sleep " + marker + " & sleep 600"});
  ASSERT_TRUE(pollUntil([&] { return processWithArgument(marker); }));
  ASSERT_TRUE(waitForEnd(id));
  EXPECT_TRUE(pollUntil([&] { return !processWithArgument(marker); }));
}

class SandboxLimitTest : public SandboxTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options = SandboxTest::serviceOptions();
    // At most 64 processes per job, so the fork bomb below hits the limit instead of filling the
    // host.
    options.extraArgs = {"--max-processes", "64"};
    return options;
  }
};

TEST_F(SandboxLimitTest, AForkBombEndsWithItsJob) {
  if (!hasCgroups()) GTEST_SKIP() << "no cgroup per job here: " << sandbox_;
  // The bomb cannot finish by itself. The job must end by the process limit or the 20-second
  // timeout, and a later job must still run normally.
  const std::string id = runJob(
      {"run", "-w", "bomb", "--timeout", "20", "--wait=false", "b() { b | b & }; b; sleep 5"});
  ASSERT_TRUE(waitForEnd(id));
  EXPECT_EQ(outputOf({"run", "-w", "calm", "echo fine"}), "fine\n");
}

TEST_F(SandboxTest, AKilledServiceLeavesNoJobMountOrCgroupBehind) {
  // 800000 plus the same remainder used above, so this marker never equals the one from the
  // time-limit test.
  const std::string marker = std::to_string(800000 + ::getpid() % 100000);
  const std::string id = runJob(
      {"run", "-w", "orphan", "--wait=false", "setsid sleep " + marker + " & sleep " + marker});
  ASSERT_TRUE(pollUntil([&] { return processWithArgument(marker); }));
  service_->kill();
  // The job goes on without its service until the next start.
  EXPECT_TRUE(processWithArgument(marker));
  ASSERT_TRUE(service_->start());
  EXPECT_TRUE(pollUntil([&] { return !processWithArgument(marker); }));
  EXPECT_EQ(jsonMember(jobRecord(id), "status"), "error");
  // The job's cgroup folder is named "job-" followed by its id.
  EXPECT_FALSE(cgroupNamed("job-" + id));
  EXPECT_EQ(outputOf({"run", "-w", "orphan", "echo again"}), "again\n");
  ASSERT_TRUE(service_->stop());
  // Checked after a clean stop: no mount of the service's, whether left from the killed run or
  // made since, remains under the state folder.
  EXPECT_TRUE(mountsUnder(service_->stateDir()).empty());
  EXPECT_FALSE(cgroupNamed("job-" + id));
}

class SandboxSshTest : public SandboxTest {
 protected:
  void SetUp() override {
    // Checked before SandboxTest::SetUp, so no service is started on a host without OpenSSH.
    if (const std::string reason = whyNoOpenSsh(); !reason.empty()) GTEST_SKIP() << reason;
    SandboxTest::SetUp();
  }
  ServiceOptions serviceOptions() const override {
    ServiceOptions options = SandboxTest::serviceOptions();
    options.ssh = true;
    return options;
  }
};

TEST_F(SandboxSshTest, ExecLandsInTheJobsSandbox) {
  const std::string id = runJob({"run", "-w", "inside", "-p", "--timeout", "60",
                                 "echo from the job > /etc/inside-mark; sleep 600 & echo up"});
  ASSERT_TRUE(pollUntil([&] { return jsonMember(jobRecord(id), "status") == "running"; }));
  const std::string found = "📡 Found running VM for workspace 'inside' (job: <job>)\n"
                            "🔑 Enabling SSH proxy...\n";
  struct Case {
    std::string command;
    int exitCode;
    std::string out;  // after `found`
  };
  // grep -c prints 0 and exits 1 when nothing matches, so the sshd count makes the second command
  // end with 1.
  const Case cases[] = {
      {"pwd; hostname; cat /etc/inside-mark", 0, "/root\ninside\nfrom the job\n"},
      // Its own processes: the job's sleep, not the host's sshd.
      {"ps -e -o comm= | grep -c sleep; ps -e -o comm= | grep -c sshd", 1, "1\n0\n"},
      {"cut -d: -f2 /etc/shadow | sort -u", 0, "*\n"},
      // Root of the sandbox only: no mounts, no raw devices.
      {"mount -t tmpfs none /mnt 2>/dev/null || echo refused", 0, "refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult result = vorn({"exec", "inside", c.command});
    // vorn prints the running job's id when it finds the workspace's job, so that id is replaced
    // before comparing.
    result.out = redacted(result.out, {{id, "<job>"}});
    EXPECT_TRUE(ranAs(result, c.exitCode, found + c.out, ""));
  }
}

}  // namespace
}  // namespace vorn::test
