#include "cmd/vorn/handlers.hpp"

namespace vorn {
namespace {

base::Result<void> notImplemented() { return base::fail("not implemented yet"); }

}  // namespace

base::Result<void> handleRun(const api::Settings&, const RunRequest&) { return notImplemented(); }
base::Result<void> handleExec(const api::Settings&, const std::string&, const std::string&,
                              std::int64_t) {
  return notImplemented();
}
base::Result<void> handleSshInteractive(const api::Settings&, const std::string&) {
  return notImplemented();
}
base::Result<void> handleList(const api::Settings&, std::int64_t) { return notImplemented(); }
base::Result<void> handleLogs(const api::Settings&, const std::string&) { return notImplemented(); }
base::Result<void> handleStatus(const api::Settings&, const std::string&) {
  return notImplemented();
}
base::Result<void> handleUrl(const api::Settings&, const std::string&, std::int64_t,
                             const std::string&) {
  return notImplemented();
}
base::Result<void> handleCronAdd(const api::Settings&, const CronAddRequest&) {
  return notImplemented();
}
base::Result<void> handleCronList(const api::Settings&) { return notImplemented(); }
base::Result<void> handleCronRemove(const api::Settings&, const std::string&) {
  return notImplemented();
}
base::Result<void> handleCronToggle(const api::Settings&, const std::string&, bool) {
  return notImplemented();
}

}  // namespace vorn
