/*
 * Tests the per-job cgroups in two parts. The pure functions are tested first: which limit files
 * each cgroup version gets, the description text, the check on folder paths read back from
 * records, and job id validation. Then, given root and a writable v1 pids hierarchy, real groups
 * are made through JobCgroups::open and create, and shells or sleepers are moved into them with
 * add. These tests check that the process limit holds, that killAll reaches detached descendants,
 * that killLeftovers acts only on paths it accepts, and that destructors remove folders and
 * records. The process makes itself a child subreaper so that orphaned descendants come back to it
 * and can be reaped.
 */
#include "local/run/job_cgroup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_descriptor.hpp"
#include "base/random.hpp"
#include "local/model/ids.hpp"
#include "local/run/cgroup_hierarchy.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Default limits give pids.max 4096, and a zero limit writes no file. A memory limit goes to
// memory.limit_in_bytes under v1 and memory.max under v2. 1 << 20 is written as "1048576".
TEST(JobCgroupLimitFilesTest, WritesTheLimitsEachVersionNames) {
  struct Row {
    CgroupVersion version;
    std::vector<std::string> controllers;
    JobCgroupLimits limits;
    Files expected;
  };
  const std::vector<Row> rows = {
      {CgroupVersion::v1, {"pids"}, {}, {{"pids.max", "4096"}}},
      {CgroupVersion::v1, {"pids"}, {.maxProcesses = 0, .memoryBytes = 0}, {}},
      // A memory limit goes only where the memory controller is.
      {CgroupVersion::v1,
       {"pids"},
       {.maxProcesses = 20, .memoryBytes = 1 << 20},
       {{"pids.max", "20"}}},
      {CgroupVersion::v1,
       {"memory"},
       {.maxProcesses = 20, .memoryBytes = 1 << 20},
       {{"memory.limit_in_bytes", "1048576"}}},
      {CgroupVersion::v1,
       {"pids", "memory"},
       {.maxProcesses = 7, .memoryBytes = 5000},
       {{"pids.max", "7"}, {"memory.limit_in_bytes", "5000"}}},
      {CgroupVersion::v2,
       {"pids", "memory"},
       {.maxProcesses = 20, .memoryBytes = 1 << 30},
       {{"pids.max", "20"}, {"memory.max", "1073741824"}}},
      {CgroupVersion::v2,
       {"pids", "memory"},
       {.maxProcesses = 0, .memoryBytes = 4096},
       {{"memory.max", "4096"}}},
  };
  // The expected files come back in order, pids before memory.
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.controllers));
    EXPECT_EQ(limitFiles(row.version, row.controllers, row.limits), row.expected);
  }
}

// The texts show 512LL << 20 as "512 MiB" and 2LL << 30 as "2 GiB", while 1000 stays "1000 bytes".
// A zero limit is left out of the sentence, and with both limits zero the text says there is no
// limit.
TEST(JobCgroupDescribeTest, SaysVersionControllersAndLimits) {
  struct Row {
    CgroupVersion version;
    std::vector<std::string> controllers;
    JobCgroupLimits limits;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {CgroupVersion::v1, {"pids"}, {}, "cgroup v1 (pids), at most 4096 processes per job"},
      {CgroupVersion::v1,
       {"pids", "memory"},
       {.maxProcesses = 4096, .memoryBytes = 512LL << 20},
       "cgroup v1 (pids, memory), at most 4096 processes and 512 MiB of memory per job"},
      {CgroupVersion::v2,
       {"pids", "memory"},
       {.maxProcesses = 0, .memoryBytes = 2LL << 30},
       "cgroup v2 (pids, memory), at most 2 GiB of memory per job"},
      {CgroupVersion::v2,
       {"pids", "memory"},
       {.maxProcesses = 10, .memoryBytes = 1000},
       "cgroup v2 (pids, memory), at most 10 processes and 1000 bytes of memory per job"},
      {CgroupVersion::v1,
       {"pids"},
       {.maxProcesses = 0, .memoryBytes = 0},
       "cgroup v1 (pids), no limit on processes or memory"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describeJobCgroups(row.version, row.controllers, row.limits), row.expected);
  }
}

// A job id in the lowercase form validUuid accepts, used to build the folder paths below.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The rows accept only an absolute path under /sys/fs/cgroup/ that has no "." or ".." component
// and no trailing slash, and whose last component is exactly "job-" followed by this id.
TEST(RecordedGroupAllowedTest, OnlyTheJobsOwnGroupUnderSysFsCgroup) {
  struct Row {
    const char* folder;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"/sys/fs/cgroup/pids/vorn-jobs-12/job-0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"/sys/fs/cgroup/system.slice/vorn.service/vorn-jobs-3/"
       "job-0f8fad5b-d9cb-469f-a165-70867728950e",
       true},
      // Another job's group, or no job group at all.
      {"/sys/fs/cgroup/pids/vorn-jobs-12/job-1f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"/sys/fs/cgroup/pids/vorn-jobs-12", false},
      {"/sys/fs/cgroup/pids", false},
      {"/sys/fs/cgroup/", false},
      {"/sys/fs/cgroup/pids/x/0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"/sys/fs/cgroup/pids/x/job-0f8fad5b-d9cb-469f-a165-70867728950e-x", false},
      // Outside /sys/fs/cgroup, also by way of "..".
      {"/tmp/x/job-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"/sys/fs/cgroupx/job-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"/sys/fs/cgroup/../../../tmp/job-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"/sys/fs/cgroup/pids/./job-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"sys/fs/cgroup/pids/job-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"/sys/fs/cgroup/pids/job-0f8fad5b-d9cb-469f-a165-70867728950e/", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(recordedGroupAllowed(row.folder, kId), row.expected);
  }
  // The system calls would see "/sys/fs/cgroup/pids", every process's group.
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL inside the view's length, so the whole text, which looks
  // like a job folder, is what gets checked.
  EXPECT_FALSE(recordedGroupAllowed(
      "/sys/fs/cgroup/pids\0/job-0f8fad5b-d9cb-469f-a165-70867728950e"sv, kId));
}

// Only the 36-character lowercase hex form split 8-4-4-4-12 is accepted. The 36-character "../"
// row is refused, so an id cannot climb out of a folder when it is used as a file or folder name.
TEST(ValidUuidTest, TakesTheServicesJobIdsOnly) {
  struct Row {
    const char* id;
    bool expected;
  };
  const std::vector<Row> rows = {
      {kId, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"../../../../tmp/x-469f-a165-708677289", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(validUuid(row.id), row.expected);
  }
  // Ids made by base::newUuid must pass, or a job could never get a group.
  const auto made = base::newUuid();
  ASSERT_TRUE(made);
  EXPECT_TRUE(validUuid(*made)) << *made;
}

// ---- On this machine's cgroups: root and a writable v1 pids hierarchy ----

// Why the real tests cannot run here, or nullopt when they can.
std::optional<std::string> whyNoV1Pids() {
  // Making cgroup folders and moving processes into them needs root.
  if (::geteuid() != 0) return "needs root to make cgroups";
  const std::string mounts = vorn::test::readWhole("/proc/self/mounts");
  // These tests need a v1 pids hierarchy, which a pure v2 machine lacks.
  if (unifiedAtSysFsCgroup(mounts)) return "the machine runs cgroup v2";
  const std::string mount = v1HierarchyMount(mounts, "pids");
  if (mount.empty()) return "no cgroup v1 hierarchy with the pids controller";
  const auto own = v1CgroupPath(vorn::test::readWhole("/proc/self/cgroup"), "pids");
  if (!own) return "in no cgroup of the pids hierarchy";
  // The groups are made inside this process's own folder of the pids hierarchy, so that folder
  // must be writable.
  if (::access((fs::path(mount) / fs::path(*own).relative_path()).c_str(), W_OK) != 0) {
    return "the pids hierarchy is read-only here";
  }
  return std::nullopt;
}

// The if-with-initializer keeps `why` scoped to the skip.
#define SKIP_WITHOUT_V1_PIDS() \
  if (const auto why = whyNoV1Pids()) GTEST_SKIP() << *why << "; skipping"

// This test's own pids cgroup folder.
fs::path ownPidsFolder() {
  const std::string mount = v1HierarchyMount(vorn::test::readWhole("/proc/self/mounts"), "pids");
  const auto own = v1CgroupPath(vorn::test::readWhole("/proc/self/cgroup"), "pids");
  // relative_path drops the leading slash, because fs::path("/sys/fs/cgroup/pids") / "/a" would
  // give "/a". Without a pids line the hierarchy root is used.
  return fs::path(mount) / fs::path(own.value_or("/")).relative_path();
}

// Polls every 2 ms until the condition holds, and returns false once the deadline (20 s by
// default) has passed. It is for changes that land after the call that caused them.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// cgroup.procs holds one pid per line, and every one is read.
bool listedIn(const fs::path& folder, pid_t pid) {
  std::istringstream procs(vorn::test::readWhole(folder / "cgroup.procs"));
  for (pid_t listed = 0; procs >> listed;) {
    if (listed == pid) return true;
  }
  return false;
}

// A shell that runs `script` once go() is called, so a test can move it into
// a group first; its standard error is collected. Orphans of the script are
// reparented to this test (a subreaper), which reaps them.
class HeldShell {
 public:
  // The pipes are O_CLOEXEC so the shell keeps none of their ends after exec, and the ends kept
  // open after fork are shut explicitly. If a pipe fails, pid_ stays -1, which the tests assert
  // against.
  explicit HeldShell(const std::string& script) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int go[2];
    int err[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = 0;
      // The child blocks until go() writes a byte. If the write end closes without one, read
      // returns 0 and the child exits with 126 without running the script.
      if (::read(go[0], &byte, 1) != 1) ::_exit(126);
      ::dup2(err[1], 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(go[0]);
    ::close(err[1]);
    // The parent keeps the write end of the go pipe and the read end of the error pipe.
    go_ = go[1];
    err_ = err[0];
  }
  // A shell that was never waited for is killed and reaped, so a failed test leaves no runner
  // behind.
  ~HeldShell() {
    if (go_ >= 0) ::close(go_);
    if (err_ >= 0) ::close(err_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Closing right after the byte lets a second go() call find go_ at -1.
  void go() {
    (void)!::write(go_, "g", 1);
    ::close(go_);
    go_ = -1;
  }
  // Standard error until the shell ends (its children must not hold it).
  std::string errorText() {
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes only once every holder of the pipe's write end has
    // closed it. This is why the scripts redirect or close the standard error of anything they
    // leave running.
    for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // The status is cached, so later calls and the destructor do not waitpid a second time.
  int wait() {
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }

 private:
  // -1 until fork succeeds.
  pid_t pid_ = -1;
  // Write end of the go pipe, -1 once go() has run.
  int go_ = -1;
  // Read end of the standard error pipe.
  int err_ = -1;
  // Set once the shell has been reaped.
  std::optional<int> status_;
};

// A `sleep` child of this test, not yet in any group of ours.
pid_t startSleeper() {
  // Returns -1 if fork fails. The child stays in this process's own groups.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Reaps `pid` (a child, or an orphan that came to this subreaper) and says
// whether SIGKILL ended it.
bool killedBySigkill(pid_t pid) {
  int status = 0;
  // Only a pid reaped by this call counts.
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool stillRunning(pid_t child) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. A child that has ended is reaped here.
  return ::waitpid(child, &status, WNOHANG) == 0;
}

std::string newJobId() {
  auto id = base::newUuid();
  // Returns an empty id if generation fails, which create then refuses.
  return id ? *id : std::string();
}

// Gives each test a fresh temporary folder, with the records folder at sandbox/cgroups inside it.
class JobCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-job-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    // records_ is not created here. JobCgroups::open makes it, and the leftover test makes it
    // itself.
    records_ = scratch_ / "sandbox" / "cgroups";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  std::unique_ptr<JobCgroups> open(JobCgroupLimits limits) {
    auto groups = JobCgroups::open(limits, records_);
    EXPECT_TRUE(groups) << groups.error().message();
    // On failure the error is recorded and nullptr returned, so the caller's ASSERT_TRUE stops the
    // test.
    return groups ? std::move(*groups) : nullptr;
  }

  fs::path scratch_;
  fs::path records_;
};

TEST_F(JobCgroupTest, AForkFloodStopsAtTheProcessLimit) {
  SKIP_WITHOUT_V1_PIDS();
  auto groups = open({.maxProcesses = 20, .memoryBytes = 0});
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->describe(), "cgroup v1 (pids), at most 20 processes per job");
  auto job = groups->create(newJobId());
  ASSERT_TRUE(job) << job.error().message();
  // With a v1 pids-only setup, the pids group is the first folder.
  const fs::path folder = (*job)->folders().at(0);
  ASSERT_EQ(vorn::test::readWhole(folder / "pids.max"), "20\n");

  // Bounded, so that a broken limit cannot take the machine down: the shell
  // gives up at its first failed fork.
  HeldShell shell(
      "i=0; while [ $i -lt 200 ]; do sleep 60 </dev/null >/dev/null 2>&1 & i=$((i+1)); done; "
      "echo all started >&2");
  ASSERT_GT(shell.pid(), 0);
  // The shell is added before go(), so every fork the script makes is counted against the group.
  ASSERT_TRUE((*job)->add(shell.pid()));
  ASSERT_TRUE(listedIn(folder, shell.pid()));
  shell.go();

  // Reads standard error to end of file before reaping, so no output is lost.
  const std::string errors = shell.errorText();
  const int status = shell.wait();
  // The shell stops at its first refused fork, so it exits nonzero and never prints "all started".
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(errors.find("all started"), std::string::npos) << errors;
  EXPECT_NE(errors.find("fork"), std::string::npos) << errors;
  // The kernel counted refused forks, and never let the group grow past 20.
  EXPECT_NE(vorn::test::readWhole(folder / "pids.events"), "max 0\n");
  // A peak of 20 is the shell plus 19 sleepers.
  EXPECT_EQ(vorn::test::readWhole(folder / "pids.peak"), "20\n");

  // The machine is fine: outside the group, forks go on.
  const pid_t outside = startSleeper();
  ASSERT_GT(outside, 0);
  EXPECT_FALSE(listedIn(folder, outside));
  ::kill(outside, SIGKILL);
  EXPECT_TRUE(killedBySigkill(outside));

  std::istringstream procs(vorn::test::readWhole(folder / "cgroup.procs"));
  std::vector<pid_t> sleepers;
  for (pid_t pid = 0; procs >> pid;) sleepers.push_back(pid);
  // The shell has been reaped, so the 19 sleepers it started remain.
  EXPECT_EQ(sleepers.size(), 19U);
  EXPECT_TRUE((*job)->killAll());
  // The group is expected to be empty as soon as killAll returns.
  EXPECT_EQ(vorn::test::readWhole(folder / "cgroup.procs"), "");
  // The sleepers are orphans reparented to this subreaper, so waitpid works on them here.
  for (const pid_t pid : sleepers) EXPECT_TRUE(killedBySigkill(pid)) << pid;
}

TEST_F(JobCgroupTest, KillAllReachesAGrandchildInASessionOfItsOwn) {
  SKIP_WITHOUT_V1_PIDS();
  auto groups = open({});
  ASSERT_TRUE(groups);
  auto job = groups->create(newJobId());
  ASSERT_TRUE(job) << job.error().message();
  const fs::path folder = (*job)->folders().at(0);
  // With pids as the only controller, the one procs file is the pids group's.
  EXPECT_EQ((*job)->procsFiles(), std::vector<fs::path>{folder / "cgroup.procs"});

  // The backgrounded sleep echoes its pid to standard error. The shell then execs a sleep with
  // standard error closed, so errorText reaches end of file.
  HeldShell shell("setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >&2; exec sleep 60 2>&-");
  ASSERT_GT(shell.pid(), 0);
  ASSERT_TRUE((*job)->add(shell.pid()));
  shell.go();
  // The leading "0" makes empty output parse as 0 rather than make stol throw, and the ASSERT
  // below catches it.
  const pid_t grandchild = static_cast<pid_t>(std::stol("0" + shell.errorText()));
  ASSERT_GT(grandchild, 0);
  // It left the shell's process group and session, but not the job's group.
  ASSERT_TRUE(waitFor([&] { return ::getsid(grandchild) == grandchild; }));
  EXPECT_NE(::getpgid(grandchild), ::getpgid(shell.pid()));
  EXPECT_TRUE(listedIn(folder, grandchild));
  EXPECT_TRUE(listedIn(folder, shell.pid()));

  EXPECT_TRUE((*job)->killAll());
  EXPECT_EQ(vorn::test::readWhole(folder / "cgroup.procs"), "");
  const int status = shell.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(killedBySigkill(grandchild));
  // Again, on empty groups.
  EXPECT_TRUE((*job)->killAll());
}

TEST_F(JobCgroupTest, KillLeftoversKillsWhatARecordNamesAndNothingElse) {
  SKIP_WITHOUT_V1_PIDS();
  // A service that was killed: its pid has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const fs::path own = ownPidsFolder();
  const fs::path leftParent = own / ("vorn-jobs-" + std::to_string(ended));
  const std::string leftId = newJobId();
  const fs::path leftGroup = leftParent / ("job-" + leftId);
  // Real groups and a plain folder that a corrupt record points at.
  const std::string otherId = newJobId();
  // A real cgroup folder that is not a jobs folder, with a job-named group whose id matches no
  // record.
  const fs::path elsewhere = own / ("vorn-jobcg-test-" + std::to_string(::getpid()));
  const fs::path misnamed = elsewhere / ("job-" + newJobId());
  // A plain folder in the scratch area, whose cgroup.procs file is only an ordinary file.
  const fs::path outside = scratch_ / ("job-" + otherId);
  for (const fs::path& folder : {leftParent, leftGroup, elsewhere, misnamed, outside}) {
    ASSERT_TRUE(fs::create_directory(folder)) << folder;
  }

  const pid_t leftOver = startSleeper();
  const pid_t inMisnamed = startSleeper();
  const pid_t inOutside = startSleeper();
  ASSERT_TRUE(leftOver > 0 && inMisnamed > 0 && inOutside > 0);
  // Writing a pid to a real cgroup.procs moves that process into the group.
  ASSERT_EQ(base::writeExistingFile(leftGroup / "cgroup.procs", std::to_string(leftOver)), 0);
  ASSERT_EQ(base::writeExistingFile(misnamed / "cgroup.procs", std::to_string(inMisnamed)), 0);
  { std::ofstream(outside / "cgroup.procs") << inOutside << "\n"; }
  fs::create_directories(records_);
  // A record is a file named by the job id, with one folder path per line.
  std::ofstream(records_ / leftId) << leftGroup.string() << "\n";
  // Every path in this record is refused: it is outside /sys/fs/cgroup, names another id, or holds
  // "..".
  std::ofstream(records_ / otherId) << outside.string() << "\n"
                                    << misnamed.string() << "\n"
                                    << (own / "x" / ".." / ("job-" + otherId)).string() << "\n";
  // Not a record of ours: its name is no job id.
  std::ofstream(records_ / "notes") << leftGroup.string() << "\n";

  std::vector<std::string> expected = {leftId, otherId};
  std::sort(expected.begin(), expected.end());
  // The expected result is the sorted ids of both job records, including the one whose paths were
  // all refused. "notes" is not counted.
  EXPECT_EQ(JobCgroups::killLeftovers(records_), expected);

  EXPECT_TRUE(killedBySigkill(leftOver));
  EXPECT_FALSE(fs::exists(leftGroup));
  // The emptied parent folder goes too, and so do both records.
  EXPECT_FALSE(fs::exists(leftParent));
  EXPECT_FALSE(fs::exists(records_ / leftId));
  EXPECT_FALSE(fs::exists(records_ / otherId));
  EXPECT_TRUE(fs::exists(records_ / "notes"));
  // Refused: outside /sys/fs/cgroup, and a group that is not the job's.
  EXPECT_TRUE(stillRunning(inMisnamed));
  EXPECT_TRUE(stillRunning(inOutside));
  EXPECT_TRUE(fs::exists(misnamed));
  EXPECT_TRUE(fs::exists(outside));

  for (const pid_t pid : {inMisnamed, inOutside}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // rmdir is retried until the kernel lets the emptied group go.
  ASSERT_TRUE(waitFor([&] { return ::rmdir(misnamed.c_str()) == 0; }));
  ::rmdir(elsewhere.c_str());
  // Nothing left to do on a second start.
  EXPECT_EQ(JobCgroups::killLeftovers(records_), std::vector<std::string>{});
}

TEST_F(JobCgroupTest, DestructorsLeaveNoFolderBehind) {
  SKIP_WITHOUT_V1_PIDS();
  auto groups = open({.maxProcesses = 50, .memoryBytes = 0});
  ASSERT_TRUE(groups);
  struct stat records {};
  // open makes the records folder, with mode 0700.
  ASSERT_EQ(::stat(records_.c_str(), &records), 0);
  EXPECT_EQ(records.st_mode & 07777, 0700U);
  // open makes the jobs folder, named after this process's pid, inside its own pids group.
  const fs::path jobsFolder = ownPidsFolder() / ("vorn-jobs-" + std::to_string(::getpid()));
  ASSERT_TRUE(fs::is_directory(jobsFolder));

  // An id that is not a valid UUID gets no group.
  EXPECT_FALSE(groups->create("../../x"));
  const std::string busyId = newJobId();
  const std::string idleId = newJobId();
  auto busy = groups->create(busyId);
  auto idle = groups->create(idleId);
  ASSERT_TRUE(busy && idle);
  const fs::path busyFolder = jobsFolder / ("job-" + busyId);
  // The record holds the group's path followed by a newline.
  EXPECT_EQ(vorn::test::readWhole(records_ / busyId), busyFolder.string() + "\n");
  EXPECT_EQ(vorn::test::readWhole(busyFolder / "pids.max"), "50\n");

  const pid_t sleeper = startSleeper();
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE((*busy)->add(sleeper));
  // Destroying a job kills what is in it and removes its folder and record.
  busy->reset();
  EXPECT_TRUE(killedBySigkill(sleeper));
  EXPECT_FALSE(fs::exists(busyFolder));
  EXPECT_FALSE(fs::exists(records_ / busyId));
  idle->reset();
  EXPECT_FALSE(fs::exists(jobsFolder / ("job-" + idleId)));
  EXPECT_FALSE(fs::exists(records_ / idleId));

  // Destroying the JobCgroups removes the jobs folder and leaves the records folder empty.
  groups.reset();
  EXPECT_FALSE(fs::exists(jobsFolder));
  EXPECT_TRUE(fs::is_empty(records_));
}

}  // namespace
}  // namespace local
