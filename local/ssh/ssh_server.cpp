#include "local/ssh/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "base/spawn.hpp"
#include "base/listening_sockets.hpp"
#include "local/ssh/sshd_config.hpp"

namespace local {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kHost[] = "127.0.0.1";
constexpr char kHostKeyName[] = "ssh_host_ed25519_key";
constexpr char kConfigName[] = "sshd_config";
constexpr char kAuthorizedKeysName[] = "authorized_keys";
constexpr char kPidFileName[] = "sshd.pid";
constexpr char kLogName[] = "sshd.log";
// sshd (as root) refuses to start without its privilege separation folder.
constexpr char kPrivsepFolder[] = "/run/sshd";
// The whole environment of the programs we start.
constexpr char kChildPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr int kBindAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How long a granted key logs in, at most: a backstop should a revocation
// fail, since the service revokes a job's keys when the job ends.
constexpr auto kKeyLifetime = std::chrono::hours(24);

// A private folder removed with all it holds when this goes away.
class TempFolder {
 public:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

base::Result<std::string> readFile(const fs::path& path) {
  base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return base::fail(base::pathError("open", path.string(), errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(base::pathError("read", path.string(), errno));
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// The last `count` non-empty lines of `text`, joined with "; ".
std::string lastLines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  std::string joined;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += "; ";
    joined += lines[i];
  }
  return joined;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Whether a program we start must end with the thread that starts it.
enum class TiedToParent { no, yes };

// Starts `program` (an absolute path) with `args`, standard input from
// /dev/null, standard output and error to `outputFd`, no other descriptors,
// default signal handling, no signal blocked and a minimal environment.
base::Result<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args,
                          int outputFd, TiedToParent tied = TiedToParent::no) {
  base::SpawnRequest request;
  request.program = program.string();
  request.args = args;
  request.environment = std::vector<std::string>{kChildPath};
  request.fileActions = {
      base::SpawnFileAction::open(0, "/dev/null", O_RDONLY),
      base::SpawnFileAction::dup2(outputFd, 1),
      base::SpawnFileAction::dup2(outputFd, 2),
      // The service holds sockets and a database open; none of them may leak.
      base::SpawnFileAction::closeFrom(3),
  };
  request.defaultSignals = base::allSignals();
  // The service starts with SIGINT and SIGTERM blocked; its children must not.
  request.signalMask = base::signalSet({});
  if (tied == TiedToParent::yes) request.parentDeathSignal = SIGKILL;
  const auto pid = base::spawnProcess(request);
  if (!pid) return base::fail("start " + request.program + ": " + base::errnoText(pid.error()));
  return *pid;
}

// Waits for `pid` and returns its wait status; nullopt when it is not our
// child (any more).
std::optional<int> reap(pid_t pid, int options = 0) {
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, options);
    if (result == pid) return status;
    if (result == 0) return std::nullopt;  // WNOHANG: still running
    if (result < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Runs ssh-keygen to make an ed25519 key pair without passphrase at
// `keyFile` (+ ".pub"). Its messages go to `logFile`.
base::Result<> generateKey(const fs::path& keygen, const fs::path& keyFile,
                           const std::string& comment, const fs::path& logFile) {
  base::FileDescriptor log(
      ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (log.get() < 0) return base::fail(base::pathError("open", logFile.string(), errno));
  auto pid = spawn(keygen, {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", keyFile.string()},
                   log.get());
  if (!pid) return base::fail(pid.error());
  log.close();
  const std::optional<int> status = reap(*pid);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  const auto text = readFile(logFile);
  std::string message = keygen.string() + " " + (status ? describeStatus(*status) : "vanished");
  if (text && !lastLines(*text, 3).empty()) message += ": " + lastLines(*text, 3);
  return base::fail(message);
}

// Makes the folder's host key unless it is there already: a client sees the
// same host key after each restart.
base::Result<> ensureHostKey(const SshServerOptions& options) {
  const fs::path key = options.folder / kHostKeyName;
  if (::access(key.c_str(), F_OK) == 0) return {};
  const fs::path temp = options.folder / (std::string(kHostKeyName) + ".new");
  const fs::path tempPublic = fs::path(temp).concat(".pub");
  const fs::path log = options.folder / "ssh-keygen.log";
  // ssh-keygen asks before overwriting and gets no answer from /dev/null.
  std::error_code ignored;
  fs::remove(temp, ignored);
  fs::remove(tempPublic, ignored);
  auto made = generateKey(options.sshKeygenPath, temp, "vorn-local host key", log);
  fs::remove(log, ignored);
  if (!made) return base::fail(base::wrapError("generate the ssh host key", made.error()));
  // The private key last: its presence says the pair is complete.
  if (::rename(tempPublic.c_str(), fs::path(key).concat(".pub").c_str()) != 0 ||
      ::rename(temp.c_str(), key.c_str()) != 0) {
    return base::fail(base::pathError("rename", temp.string(), errno));
  }
  return {};
}

// A free port on 127.0.0.1 a moment ago, or 0.
int pickFreePort() {
  base::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}


enum class Launch { Listening, BindFailed, Failed };

struct LaunchResult {
  Launch outcome = Launch::Failed;
  pid_t pid = 0;
  std::string error;
};

// Sends SIGTERM, then SIGKILL when it has not ended after the grace period,
// and reaps it.
void stopProcess(pid_t pid) {
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
    reap(pid, WNOHANG);
    return;
  }
  const auto deadline = Clock::now() + kStopGrace;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid || (result < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(pid, SIGKILL);
  reap(pid);
}

// What tells a leftover sshd of our folder: its config, and the program
// and port that config had it run with.
struct LeftoverSshd {
  fs::path config;
  fs::path program;
  int port = 0;  // 0: the config names none
};

// Whether `pid` is still the leftover sshd: its command line names the
// config, or (when its title got cut to the space its arguments had) it
// runs the sshd program and listens on the config's port. A process that
// ended, a zombie and a pid taken by another program are not.
bool isLeftover(pid_t pid, const LeftoverSshd& sshd) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto cmdline = readFile(proc + "/cmdline");
  if (!cmdline || cmdline->empty()) return false;
  if (isSshdWithConfig(*cmdline, sshd.config)) return true;
  std::error_code error;
  const fs::path program = fs::read_symlink(proc + "/exe", error);
  return !error && program == sshd.program && sshd.port != 0 &&
         base::processListensOn(pid, sshd.port);
}

// Sends `signal` to `pid` while it is the leftover and waits until it no
// longer is, up to `limit`; true once it is gone.
bool signalLeftoverUntilGone(pid_t pid, const LeftoverSshd& sshd, int signal,
                             std::chrono::milliseconds limit) {
  if (!isLeftover(pid, sshd)) return true;
  ::kill(pid, signal);
  const auto deadline = Clock::now() + limit;
  while (isLeftover(pid, sshd)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Stops an sshd that a killed service left running on this folder: the pid
// its pid file names, but only while that process is an sshd of this
// folder's sshd_config (the pid may belong to another program by now).
base::Result<> stopLeftoverSshd(const SshServerOptions& options) {
  const auto pidText = readFile(options.folder / kPidFileName);
  if (!pidText) return {};
  char* end = nullptr;
  const long pid = std::strtol(pidText->c_str(), &end, 10);
  if (pid <= 1 || end == pidText->c_str() || static_cast<pid_t>(pid) == ::getpid()) return {};
  LeftoverSshd sshd;
  sshd.config = options.folder / kConfigName;
  sshd.program = options.sshdPath;
  if (const auto config = readFile(sshd.config)) {
    std::istringstream lines(*config);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("Port ")) sshd.port = std::atoi(line.c_str() + 5);
    }
  }
  const std::chrono::milliseconds grace = kStopGrace;
  if (signalLeftoverUntilGone(static_cast<pid_t>(pid), sshd, SIGTERM, grace) ||
      signalLeftoverUntilGone(static_cast<pid_t>(pid), sshd, SIGKILL, grace)) {
    return {};
  }
  return base::fail("a leftover sshd (pid " + std::to_string(pid) + ") of " +
                    options.folder.string() + " does not end");
}

LaunchResult launchSshd(const SshServerOptions& options, int port) {
  const fs::path config = options.folder / kConfigName;
  const fs::path logFile = options.folder / kLogName;
  SshdSettings settings;
  settings.listenAddress = kHost;
  settings.port = port;
  settings.hostKey = options.folder / kHostKeyName;
  settings.pidFile = options.folder / kPidFileName;
  settings.authorizedKeys = options.folder / kAuthorizedKeysName;
  if (auto written = base::writeFileAtomically(config, sshdConfigText(settings), 0600); !written) {
    return {Launch::Failed, 0, written.error().message()};
  }
  base::FileDescriptor log(
      ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (log.get() < 0) {
    return {Launch::Failed, 0, base::pathError("open", logFile.string(), errno).message()};
  }
  // sshd dies with the service, even one killed with SIGKILL: start() runs
  // on the service's main thread, which lives as long as the service.
  auto pid =
      spawn(options.sshdPath, {"-D", "-e", "-f", config.string()}, log.get(), TiedToParent::yes);
  if (!pid) return {Launch::Failed, 0, pid.error().message()};
  log.close();

  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    if (const std::optional<int> status = reap(*pid, WNOHANG)) {
      const auto text = readFile(logFile);
      const std::string tail = text ? lastLines(*text, 5) : "";
      const bool bindFailed = text && (text->find("Cannot bind any address") != std::string::npos ||
                                       text->find("Address already in use") != std::string::npos);
      return {bindFailed ? Launch::BindFailed : Launch::Failed, 0,
              "sshd " + describeStatus(*status) + (tail.empty() ? "" : ": " + tail)};
    }
    if (base::processListensOn(*pid, port)) return {Launch::Listening, *pid, ""};
    if (Clock::now() >= deadline) {
      stopProcess(*pid);
      const auto text = readFile(logFile);
      const std::string tail = text ? lastLines(*text, 5) : "";
      return {Launch::Failed, 0,
              "sshd does not listen on " + std::string(kHost) + ":" + std::to_string(port) +
                  " after " + std::to_string(kStartTimeout.count()) + " seconds" +
                  (tail.empty() ? "" : ": " + tail)};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

base::Result<std::unique_ptr<SshServer>> SshServer::start(const SshServerOptions& options) {
  for (const auto& [program, package] : {std::pair{options.sshdPath, "openssh-server"},
                                         std::pair{options.sshKeygenPath, "openssh-client"}}) {
    // sshd re-executes itself and needs an absolute path for that.
    if (!program.is_absolute()) {
      return base::fail("ssh access needs an absolute path to " + program.filename().string() +
                        ", not " + program.string());
    }
    if (::access(program.c_str(), X_OK) != 0) {
      return base::fail("ssh access needs " + program.string() + " (install " + package +
                        "): " + base::errnoText(errno));
    }
  }
  if (::geteuid() != 0) {
    return base::fail("ssh access needs vorn-local to run as root: clients always log in as root");
  }
  if (options.port < 0 || options.port > 65535) {
    return base::fail("ssh port " + std::to_string(options.port) + " is out of range");
  }
  SshServerOptions resolved = options;
  std::error_code error;
  resolved.folder = fs::absolute(options.folder, error).lexically_normal();
  if (error || options.folder.empty()) {
    return base::fail("ssh folder " + options.folder.string() + " is not a usable path");
  }
  if (resolved.folder.string().size() > 1 && resolved.folder.string().back() == '/') {
    resolved.folder = resolved.folder.parent_path();
  }
  if (!safeForSshdConfig(resolved.folder.string())) {
    return base::fail("ssh folder " + resolved.folder.string() +
                      " holds characters sshd_config cannot take; use letters, digits and / . _ "
                      "- + @ : , =");
  }
  fs::create_directories(resolved.folder, error);
  if (error || ::chmod(resolved.folder.c_str(), 0700) != 0) {
    return base::fail(
        base::pathError("create", resolved.folder.string(), error ? error.value() : errno));
  }
  // Outside our folder, but sshd cannot run without it and Debian creates
  // it only when its own sshd service starts.
  if (::access(kPrivsepFolder, F_OK) != 0) {
    if (::mkdir(kPrivsepFolder, 0755) != 0 && errno != EEXIST) {
      return base::fail(base::pathError("create", kPrivsepFolder, errno));
    }
    ::chmod(kPrivsepFolder, 0755);
  }
  if (auto stopped = stopLeftoverSshd(resolved); !stopped) return base::fail(stopped.error());
  if (auto made = ensureHostKey(resolved); !made) return base::fail(made.error());
  // Grants live as long as this server: a new one starts with no keys.
  if (auto written = base::writeFileAtomically(resolved.folder / kAuthorizedKeysName, "", 0600);
      !written) {
    return base::fail(written.error());
  }

  const int attempts = resolved.port == 0 ? kBindAttempts : 1;
  std::string lastError;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int port = resolved.port != 0 ? resolved.port : pickFreePort();
    if (port == 0) return base::fail("no free port on 127.0.0.1 for sshd");
    LaunchResult launched = launchSshd(resolved, port);
    if (launched.outcome == Launch::Listening) {
      return std::unique_ptr<SshServer>(new SshServer(std::move(resolved), port, launched.pid));
    }
    lastError = std::move(launched.error);
    if (launched.outcome != Launch::BindFailed) break;
  }
  return base::fail("start sshd: " + lastError);
}

SshServer::SshServer(SshServerOptions options, int port, pid_t pid)
    : options_(std::move(options)), port_(port), pid_(pid) {}

SshServer::~SshServer() { stopProcess(pid_); }

std::string SshServer::host() const { return kHost; }

int SshServer::port() const { return port_; }

base::Result<std::string> SshServer::grantAccess(std::string_view jobID,
                                                 const fs::path& workingDirectory) {
  const std::string directory = workingDirectory.string();
  if (directory.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return base::fail("ssh access: the working folder of job " + std::string(jobID) +
                      " holds a line break or NUL");
  }
  if (!workingDirectory.is_absolute()) {
    return base::fail("ssh access: the working folder " + directory + " of job " +
                      std::string(jobID) + " is not an absolute path");
  }
  return grantWithCommand(jobID, forcedCommand(workingDirectory));
}

base::Result<std::string> SshServer::grantSandboxAccess(std::string_view jobID,
                                                        const SandboxLogin& login) {
  const std::string command = sandboxForcedCommand(login);
  if (command.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return base::fail("ssh access: the login into job " + std::string(jobID) +
                      " holds a line break or NUL");
  }
  return grantWithCommand(jobID, command);
}

base::Result<std::string> SshServer::grantWithCommand(std::string_view jobID,
                                                      const std::string& command) {
  std::string keyFolderTemplate = (options_.folder / "keygen.XXXXXX").string();
  if (::mkdtemp(keyFolderTemplate.data()) == nullptr) {
    return base::fail(base::pathError("create", keyFolderTemplate, errno));
  }
  const TempFolder keyFolder(keyFolderTemplate);
  const fs::path keyFile = keyFolder.path() / "key";
  if (auto made = generateKey(options_.sshKeygenPath, keyFile, keyComment(jobID),
                              keyFolder.path() / "ssh-keygen.log");
      !made) {
    return base::fail(base::wrapError("generate an ssh key", made.error()));
  }
  auto privateKey = readFile(keyFile);
  if (!privateKey) return base::fail(privateKey.error());
  auto publicKey = readFile(fs::path(keyFile).concat(".pub"));
  if (!publicKey) return base::fail(publicKey.error());
  while (!publicKey->empty() && (publicKey->back() == '\n' || publicKey->back() == '\r')) {
    publicKey->pop_back();
  }
  if (publicKey->rfind("ssh-ed25519 ", 0) != 0 || publicKey->find('\n') != std::string::npos) {
    return base::fail("ssh-keygen wrote an unexpected public key");
  }

  const auto expiresAt = std::chrono::system_clock::now() + kKeyLifetime;
  const std::int64_t expiresAtSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(expiresAt.time_since_epoch()).count();
  Grant grant{std::string(jobID),
              authorizedKeyLineWithCommand(command, *publicKey, expiresAtSeconds)};
  const std::lock_guard lock(mutex_);
  grants_.push_back(std::move(grant));
  if (auto written = writeAuthorizedKeys(); !written) {
    grants_.pop_back();
    return base::fail(base::wrapError("ssh access", written.error()));
  }
  return *privateKey;
}

void SshServer::revokeAccess(std::string_view jobID) {
  const std::lock_guard lock(mutex_);
  const auto removed = std::erase_if(grants_, [&](const Grant& g) { return g.jobID == jobID; });
  if (removed == 0) return;
  if (writeAuthorizedKeys()) return;
  // The new file could not be written (a full disk, say). A revoked key
  // must not keep working, so empty the file in place, which needs no new
  // space, and put the remaining keys back if that works out; should it
  // not, the other jobs lose access rather than this one keeping it.
  const fs::path path = options_.folder / kAuthorizedKeysName;
  if (::truncate(path.c_str(), 0) != 0) return;
  const std::string text = authorizedKeysText();
  base::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() >= 0 && base::writeAll(fd.get(), text) != 0) (void)::ftruncate(fd.get(), 0);
}

std::string SshServer::authorizedKeysText() const {
  std::string text;
  for (const Grant& grant : grants_) text += grant.line + "\n";
  return text;
}

base::Result<> SshServer::writeAuthorizedKeys() const {
  return base::writeFileAtomically(options_.folder / kAuthorizedKeysName, authorizedKeysText(),
                                   0600);
}

}  // namespace local
