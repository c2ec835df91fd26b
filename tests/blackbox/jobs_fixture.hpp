#pragma once

// The set-up the black-box tests of `vorn run` and `vorn url` share: a test
// job service, the environment pointing vorn at it, and helpers for the
// texts every case expects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"
#include "tests/support/test_service.hpp"

namespace vorn::test {

inline constexpr char kToken[] = "tok-123";
inline constexpr char kJobsPath[] = "/api/v1/vorn-jobs";
inline constexpr char kFilesPath[] = "/api/v1/vorn-files";

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.error();
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-jobs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Environment env(bool withToken = true) const {
    Environment e = basicEnvironment();
    e["VORN_API_URL"] = service_.url();
    if (withToken) e["VORN_TOKEN"] = kToken;
    return e;
  }

  RunResult vorn(std::vector<std::string> args, bool withToken = true) const {
    return runVorn(std::move(args), env(withToken));
  }

  // Runs vorn in the temporary folder, so relative file paths name its files.
  RunResult vornHere(std::vector<std::string> args, bool mergeOutput = false) const {
    RunOptions options;
    options.args = std::move(args);
    options.env = env();
    options.workingDirectory = dir_.string();
    options.mergeOutput = mergeOutput;
    return runProcess(options);
  }

  // What standard error holds when `command` fails with `message`.
  std::string failure(std::string_view command, std::string_view message) const {
    return expectedFailure(command, message, "\"" + service_.url() + "\"");
  }

  // Writes `content` to `name` in the temporary folder; returns its path.
  std::string writeFile(const std::string& name, const std::string& content) const {
    const auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // The create-job answer naming job `id`.
  void acceptJob(const std::string& id = "job-1", int status = 200) {
    service_.answer("POST", kJobsPath, jsonAnswer(status, R"({"request_id":")" + id + R"("})"));
  }

  static std::string statusPath(const std::string& id) {
    return std::string(kJobsPath) + "/" + id + "/status";
  }
  static std::string logsPath(const std::string& id) {
    return std::string(kJobsPath) + "/" + id + "/logs";
  }
  static std::string accessPath(const std::string& id) {
    return std::string(kJobsPath) + "/" + id + "/access";
  }

  // "METHOD target" of every request, in order.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const RecordedRequest& r : service_.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  TestService service_;
  std::filesystem::path dir_;
};

}  // namespace vorn::test
