// Names that clients choose and vorn-local turns into paths: an accepted
// workspace name or upload file name is one component inside its folder,
// whatever bytes it holds; a name a client sends in an upload's head reaches
// the check as it was sent.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "jobs/upload.hpp"
#include "local/http/multipart.hpp"
#include "local/model/ids.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace fs = std::filesystem;

namespace {

bool staysInside(const fs::path& folder, std::string_view name) {
  const fs::path joined = (folder / fs::path(std::string(name))).lexically_normal();
  return joined.parent_path() == folder && joined.filename() == fs::path(std::string(name)) &&
         joined.lexically_relative(folder) == fs::path(std::string(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const fs::path workspaces = "/state/workspaces";
  const fs::path run = "/state/runs/job-1";

  if (local::validWorkspaceId(name)) {
    fuzz::check(staysInside(workspaces, name), "validWorkspaceId",
                "accepts a name that leads outside its folder");
    fuzz::check(local::validFileName(name), "validWorkspaceId",
                "accepts a name that is no file name");
  }
  if (local::validFileName(name)) {
    fuzz::check(staysInside(run, name), "validFileName",
                "accepts a name that leads outside its folder");
  }

  // The name as our client puts it in an upload's head, read by the service.
  const std::string boundary = "----VornBoundary1";
  const std::string body = jobs::multipartHead(boundary, name) + "x" + jobs::multipartTail(boundary);
  local::MultipartPart part;
  bool begun = false;
  local::MultipartReader reader(boundary, {[&](const local::MultipartPart& p) {
                                             part = p;
                                             begun = true;
                                             return true;
                                           },
                                           {}});
  const bool read = reader.feed(body) && reader.finish();
  fuzz::check(read && begun, "MultipartReader", "refuses an upload head our client writes");
  if (local::validFileName(part.filename)) {
    fuzz::check(staysInside(run, part.filename), "validFileName",
                "accepts an uploaded name that leads outside its folder");
  }
  return 0;
}
