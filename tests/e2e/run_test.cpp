// `vorn run` against a real vorn-local: what the job prints, how it ends, and
// the files it is given.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

using RunTest = LocalServiceTest;

// The lines vorn prints before a job's output when no workspace is named. The loop compares them
// after the job id has been replaced with <job>.
constexpr char kHead[] =
    "🚀 Job started: <job>\n"
    "📁 Workspace: vorn-<seconds>\n"
    "⏳ Running...\n\n";

// One row per scenario. The first fields are what the client must show, and the last four are what
// the service's job record must hold.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;           // after kHead
  std::string err;           // standard error, unless errorMessage is set
  // When not null, the expected standard error is built with failure("run", ...) and `err` is
  // ignored.
  const char* errorMessage;  // vorn fails with this message (its usage follows)
  // The record the service keeps.
  const char* status;
  // Held as text because jsonMember returns member values as strings.
  const char* jobExitCode;
  std::string jobStdout;
  const char* jobStderr;
};

TEST_F(RunTest, PrintsTheJobsOutputAndHowItEnded) {
  // Worked cases: "kill -9 $$" ends the shell by SIGKILL, reported as 137 (128 + 9). A one-second
  // timeout gives 124, a record of "error", and a failure message on stderr instead of the
  // "Completed" line. Output without a final newline is stored as is ("a\nb") but printed with one
  // added. Bytes that are not UTF-8 become U+FFFD in both the client's output and the record. The
  // standard-input and background cases pass --timeout 5, so a job that waited on either would end
  // as a timeout instead of completing.
  const RunCase cases[] = {
      {"both streams and a non-zero exit code",
       {"run", "echo out; echo err >&2; exit 3"},
       3,
       "out\n\n✅ Completed (exit code: 3)\n",
       "err\n",
       nullptr,
       "completed",
       "3",
       "out\n",
       "err\n"},
      {"no output at all",
       {"run", "exit 0"},
       0,
       "\n✅ Completed (exit code: 0)\n",
       "",
       nullptr,
       "completed",
       "0",
       "",
       ""},
      {"output without a final newline",
       {"run", "printf 'a\\nb'; printf c >&2"},
       0,
       "a\nb\n\n✅ Completed (exit code: 0)\n",
       "c\n",
       nullptr,
       "completed",
       "0",
       "a\nb",
       "c"},
      {"a script killed by a signal",
       {"run", "kill -9 $$"},
       137,
       "\n✅ Completed (exit code: 137)\n",
       "",
       nullptr,
       "completed",
       "137",
       "",
       ""},
      {"bytes that are not UTF-8",
       {"run", "printf 'bad \\377\\376 bytes\\n'; printf 'caf\\303\\251\\n'"},
       0,
       "bad \uFFFD\uFFFD bytes\ncaf\u00e9\n\n✅ Completed (exit code: 0)\n",
       "",
       nullptr,
       "completed",
       "0",
       "bad \uFFFD\uFFFD bytes\ncaf\u00e9\n",
       ""},
      {"a script that reads standard input",
       {"run", "--timeout", "5", "cat; echo after"},
       0,
       "after\n\n✅ Completed (exit code: 0)\n",
       "",
       nullptr,
       "completed",
       "0",
       "after\n",
       ""},
      {"a background process left behind",
       {"run", "--timeout", "5", "sleep 30 & echo started"},
       0,
       "started\n\n✅ Completed (exit code: 0)\n",
       "",
       nullptr,
       "completed",
       "0",
       "started\n",
       ""},
      {"more output than a pipe holds",
       {"run", "head -c 200000 /dev/zero | tr '\\0' y"},
       0,
       std::string(200000, 'y') + "\n\n✅ Completed (exit code: 0)\n",
       "",
       nullptr,
       "completed",
       "0",
       std::string(200000, 'y'),
       ""},
      {"a timeout",
       {"run", "--timeout", "1", "echo partial; sleep 30"},
       124,
       "partial\n",
       "",
       "job failed with exit code 124",
       "error",
       "124",
       "partial\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = vorn(c.args);
    // The id is taken from vorn's own output and then used to fetch the service's record, so the
    // client's view and the stored job are checked against each other.
    const std::string id = startedJobId(result.out);
    ASSERT_FALSE(id.empty()) << result.describe();
    RunResult shownResult = result;
    shownResult.out = redacted(result.out, {{id, "<job>"}});
    // Failing cases expect vorn's usage-style error text. All other cases expect the job's raw
    // stderr.
    const std::string err = c.errorMessage != nullptr ? failure("run", c.errorMessage) : c.err;
    EXPECT_TRUE(ranAs(shownResult, c.exitCode, std::string(kHead) + c.out, err));

    // Fetched after `vorn run` returned, so the record already holds the job's end.
    const std::string record = jobRecord(id);
    EXPECT_EQ(jsonMember(record, "status"), c.status) << record;
    EXPECT_EQ(jsonMember(record, "exit_code"), c.jobExitCode) << record;
    EXPECT_EQ(jsonMember(record, "stdout"), c.jobStdout) << record;
    EXPECT_EQ(jsonMember(record, "stderr"), c.jobStderr) << record;
  }
}

// Gives each test a fresh temporary folder of source files, removed again in TearDown.
class UploadTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "e2e-files-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and creates the folder. That is why the
    // writable buffer of `pattern` is passed and then copied into dir_.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so a failed removal cannot hide the test's own result.
    std::filesystem::remove_all(dir_, ignored);
    RunTest::TearDown();
  }
  void writeFile(const std::string& name, const std::string& content) const {
    const auto path = dir_ / name;
    // Creates the parent folders so nested names such as "deep/inside/data.bin" can be written in
    // one call. Binary mode keeps every byte unchanged.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::filesystem::path dir_;
};

struct UploadCase {
  const char* name;
  std::vector<std::string> args;  // run in the folder that holds the files
  std::string out;                // with the job's id as <job>
};

TEST_F(UploadTest, FilesArriveInTheJobsFolderUnderTheirBaseNames) {
  writeFile("notes.txt", "alpha\nline two\n");
  // The length 8 is given because the content starts with a zero byte, which would otherwise end
  // the string at once. The 8 bytes are the three escapes, a space and "tail".
  writeFile("deep/inside/data.bin", std::string("\x00\x01\xff tail", 8));
  writeFile("deep/other.txt", "beta");

  // Files sent from subfolders arrive under their base names only: "deep/inside/data.bin" is
  // listed as "data.bin". od prints the bytes as "\0", "001" and "377", the octal escapes used in
  // writeFile.
  const UploadCase cases[] = {
      {"one file into a workspace",
       {"run", "-w", "up", "-f", "notes.txt", "ls; cat notes.txt"},
       "📤 Uploading notes.txt...\n"
       "✅ Uploaded: notes.txt (<uuid>)\n"
       "🚀 Job started: <job>\n"
       "📁 Workspace: up\n"
       "📎 Files: 1 uploaded\n"
       "⏳ Running...\n\n"
       "notes.txt\n"
       "alpha\n"
       "line two\n"
       "\n✅ Completed (exit code: 0)\n"},
      {"two files from folders, into a temporary folder",
       {"run", "--ephemeral", "-f", "deep/inside/data.bin", "--file", "deep/other.txt",
        "ls; od -An -c data.bin; cat other.txt"},
       "📤 Uploading deep/inside/data.bin...\n"
       "✅ Uploaded: deep/inside/data.bin (<uuid>)\n"
       "📤 Uploading deep/other.txt...\n"
       "✅ Uploaded: deep/other.txt (<uuid>)\n"
       "🚀 Job started: <job>\n"
       "⚡ Mode: ephemeral (no S3 sync)\n"
       "📎 Files: 2 uploaded\n"
       "⏳ Running...\n\n"
       "data.bin\n"
       "other.txt\n"
       "  \\0 001 377       t   a   i   l\n"
       "beta\n"
       "\n✅ Completed (exit code: 0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs vorn inside dir_ so the relative -f paths resolve against the written files.
    RunResult result = vorn(c.args, dir_.string());
    const std::string id = startedJobId(result.out);
    ASSERT_FALSE(id.empty()) << result.describe();
    result.out = redacted(result.out, {{id, "<job>"}});
    EXPECT_TRUE(ranAs(result, 0, c.out, ""));
  }
  // The upload landed in the workspace's own folder and stays there.
  std::ifstream kept(service_->stateDir() / "workspaces" / "up" / "notes.txt");
  std::string line;
  EXPECT_TRUE(std::getline(kept, line));
  EXPECT_EQ(line, "alpha");
}

class JobEnvironmentTest : public RunTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    // Two VORN token variables and one ordinary variable are given to the service's environment.
    // The expected output below shows that only E2E_KEPT reaches the job.
    options.extraEnv = {
        {"VORN_TOKEN", "client-secret"}, {"VORN_API_TOKEN", "api-secret"}, {"E2E_KEPT", "kept"}};
    return options;
  }
};

TEST_F(JobEnvironmentTest, JobsGetTheServicesEnvironmentWithoutItsSecrets) {
  RunResult result = vorn({"run", "-w", "envtest", "env | grep -E '^(VORN|E2E)' | sort"});
  const std::string id = startedJobId(result.out);
  ASSERT_FALSE(id.empty()) << result.describe();
  result.out = redacted(result.out, {{id, "<job>"}});
  // The job also gets VORN_JOB_ID and VORN_WORKSPACE_ID, which the service sets. The job id here
  // is the same one vorn printed and is redacted to <job>.
  EXPECT_TRUE(ranAs(result, 0,
                    "🚀 Job started: <job>\n📁 Workspace: envtest\n⏳ Running...\n\n"
                    "E2E_KEPT=kept\nVORN_JOB_ID=<job>\nVORN_WORKSPACE_ID=envtest\n"
                    "\n✅ Completed (exit code: 0)\n",
                    ""));
}

// A service with small limits, and requests it must refuse.
class LimitsTest : public UploadTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    // Limits of 1 MB for an upload and 1 KB of kept output per stream.
    options.extraArgs = {"--max-upload-mb", "1", "--output-limit-kb", "1"};
    return options;
  }
};

TEST_F(LimitsTest, TheServiceRefusesWhatItCannotRun) {
  // One byte over 1 MiB (1048577 bytes), so the service must answer 413.
  writeFile("big.bin", std::string(1024 * 1024 + 1, 'b'));
  // The shared tail of the 400 answers; the closing quote and brace end the JSON body the service
  // returns.
  const std::string badName =
      "use 1 to 128 letters, digits, '.', '_' or '-', starting with a "
      "letter or digit\"}";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string message;
  };
  // Rejected inputs: a name that climbs out of its folder, one starting with '.', one of 129
  // characters (one over the 128 allowed), a bad base name, a base that does not exist (404), and
  // an upload over the limit. Only the upload prints a line before failing.
  const Case cases[] = {
      {{"run", "-w", "../evil", "true"},
       "",
       R"(API error (400): {"error":"invalid workspace_id \"../evil\": )" + badName},
      {{"run", "-w", ".hidden", "true"},
       "",
       R"(API error (400): {"error":"invalid workspace_id \".hidden\": )" + badName},
      {{"run", "-w", std::string(129, 'w'), "true"},
       "",
       R"(API error (400): {"error":"invalid workspace_id \")" + std::string(129, 'w') +
           "\\\": " + badName},
      {{"run", "--base", "a/b", "true"},
       "",
       R"(API error (400): {"error":"invalid base_workspace_id \"a/b\": )" + badName},
      {{"run", "--base", "nosuch", "-w", "fork", "true"},
       "",
       R"(API error (404): {"error":"base workspace \"nosuch\" does not exist"})"},
      {{"run", "-f", "big.bin", "true"},
       "📤 Uploading big.bin...\n",
       R"(failed to upload big.bin: upload failed (413): {"error":"file is larger than the upload limit of 1048576 bytes"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    EXPECT_TRUE(ranAs(vorn(c.args, dir_.string()), 1, c.out, failure("run", c.message)));
  }
  // Nothing of it reached the jobs, the workspaces or the uploads.
  EXPECT_TRUE(ranAs(vorn({"list"}), 0,
                    "ID                                    STATUS      WORKSPACE             "
                    "CREATED\n" +
                        std::string(90, '-') + "\n",
                    ""));
  EXPECT_TRUE(std::filesystem::is_empty(service_->stateDir() / "workspaces"));
  EXPECT_TRUE(std::filesystem::is_empty(service_->stateDir() / "files"));
  // "workspaces/../evil" would point at the state folder's own "evil", so its absence shows the
  // name was refused before any folder was made.
  EXPECT_FALSE(std::filesystem::exists(service_->stateDir() / "evil"));
}

TEST_F(LimitsTest, AFileOfTheLimitArrivesAndLongOutputIsCut) {
  // Exactly 1048576 bytes is still accepted, so the upload limit includes its own value, and wc in
  // the job counts every byte.
  writeFile("max.bin", std::string(1024 * 1024, 'm'));
  RunResult upload = vorn({"run", "-f", "max.bin", "wc -c < max.bin"}, dir_.string());
  const std::string uploadId = startedJobId(upload.out);
  upload.out = redacted(upload.out, {{uploadId, "<job>"}});
  EXPECT_TRUE(ranAs(upload, 0,
                    "📤 Uploading max.bin...\n✅ Uploaded: max.bin (<uuid>)\n"
                    "🚀 Job started: <job>\n📁 Workspace: vorn-<seconds>\n📎 Files: 1 uploaded\n"
                    "⏳ Running...\n\n1048576\n\n✅ Completed (exit code: 0)\n",
                    ""));

  RunResult output =
      vorn({"run", "--ephemeral", "head -c 3000 /dev/zero | tr '\\0' x; echo; echo end"});
  const std::string id = startedJobId(output.out);
  ASSERT_FALSE(id.empty()) << output.describe();
  output.out = redacted(output.out, {{id, "<job>"}});
  // The job writes 3000 x's, a newline and "end". Only the first 1024 bytes are kept, followed by
  // the truncation notice, so "end" never appears.
  const std::string kept =
      std::string(1024, 'x') + "\n[output truncated: only the first 1024 bytes were kept]\n";
  EXPECT_TRUE(ranAs(output, 0,
                    "🚀 Job started: <job>\n⚡ Mode: ephemeral (no S3 sync)\n⏳ Running...\n\n" +
                        kept + "\n✅ Completed (exit code: 0)\n",
                    ""));
}

}  // namespace
}  // namespace vorn::test
