#include "base/spawn.hpp"

#include <spawn.h>

#include <utility>

extern char** environ;

namespace base {
namespace {

// Owns a posix_spawn_file_actions_t; error() is the first failure, of the
// initialisation or of an add().
class FileActions {
 public:
  FileActions() : error_(::posix_spawn_file_actions_init(&actions_)), owned_(error_ == 0) {}
  ~FileActions() {
    if (owned_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void add(const SpawnFileAction& action) {
    if (error_ != 0) return;
    switch (action.kind) {
      case SpawnFileAction::Kind::dup2:
        error_ = ::posix_spawn_file_actions_adddup2(&actions_, action.fd, action.target);
        break;
      case SpawnFileAction::Kind::open:
        error_ = ::posix_spawn_file_actions_addopen(&actions_, action.fd, action.path.c_str(),
                                                    action.flags, action.mode);
        break;
      case SpawnFileAction::Kind::close:
        error_ = ::posix_spawn_file_actions_addclose(&actions_, action.fd);
        break;
      case SpawnFileAction::Kind::closeFrom:
        error_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, action.fd);
        break;
      case SpawnFileAction::Kind::chdir:
        error_ = ::posix_spawn_file_actions_addchdir_np(&actions_, action.path.c_str());
        break;
    }
  }
  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
  bool owned_;
};

// Owns a posix_spawnattr_t; error() is the failure of its initialisation.
class Attributes {
 public:
  Attributes() : error_(::posix_spawnattr_init(&attributes_)) {}
  ~Attributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  int error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

// Pointers into `words` with the null that ends an argv or envp; `words`
// must outlive them.
std::vector<char*> nullTerminated(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SpawnFileAction SpawnFileAction::dup2(int fd, int target) {
  SpawnFileAction action;
  action.kind = Kind::dup2;
  action.fd = fd;
  action.target = target;
  return action;
}

SpawnFileAction SpawnFileAction::open(int target, std::string path, int flags, mode_t mode) {
  SpawnFileAction action;
  action.kind = Kind::open;
  action.fd = target;
  action.path = std::move(path);
  action.flags = flags;
  action.mode = mode;
  return action;
}

SpawnFileAction SpawnFileAction::close(int fd) {
  SpawnFileAction action;
  action.kind = Kind::close;
  action.fd = fd;
  return action;
}

SpawnFileAction SpawnFileAction::closeFrom(int lowest) {
  SpawnFileAction action;
  action.kind = Kind::closeFrom;
  action.fd = lowest;
  return action;
}

SpawnFileAction SpawnFileAction::chdir(std::string folder) {
  SpawnFileAction action;
  action.kind = Kind::chdir;
  action.path = std::move(folder);
  return action;
}

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : signals) ::sigaddset(&set, signal);
  return set;
}

sigset_t allSignals() {
  sigset_t set;
  ::sigfillset(&set);
  return set;
}

std::expected<pid_t, int> spawnProcess(const SpawnRequest& request) {
  FileActions actions;
  for (const SpawnFileAction& action : request.fileActions) actions.add(action);
  if (actions.error() != 0) return std::unexpected(actions.error());

  Attributes attributes;
  if (attributes.error() != 0) return std::unexpected(attributes.error());
  int flags = 0;
  int error = 0;
  if (request.defaultSignals) {
    flags |= POSIX_SPAWN_SETSIGDEF;
    error = ::posix_spawnattr_setsigdefault(attributes.get(), &*request.defaultSignals);
  }
  if (request.signalMask && error == 0) {
    flags |= POSIX_SPAWN_SETSIGMASK;
    error = ::posix_spawnattr_setsigmask(attributes.get(), &*request.signalMask);
  }
  if (request.group == ProcessGroup::newGroup && error == 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    error = ::posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  if (request.group == ProcessGroup::newSession) flags |= POSIX_SPAWN_SETSID;
  if (error == 0) error = ::posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags));
  if (error != 0) return std::unexpected(error);

  std::vector<std::string> words;
  words.reserve(request.args.size() + 1);
  words.push_back(request.program);
  words.insert(words.end(), request.args.begin(), request.args.end());
  const std::vector<char*> argv = nullTerminated(words);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (request.environment) {
    entries = *request.environment;
    envp = nullTerminated(entries);
  }
  char* const* environment = request.environment ? envp.data() : environ;

  pid_t child = -1;
  error = request.searchPath == SearchPath::yes
              ? ::posix_spawnp(&child, request.program.c_str(), actions.get(), attributes.get(),
                               argv.data(), environment)
              : ::posix_spawn(&child, request.program.c_str(), actions.get(), attributes.get(),
                              argv.data(), environment);
  if (error != 0) return std::unexpected(error);
  return child;
}

}  // namespace base
