// Finds and loads the libcurl transport module on the first request.
//
// The module is looked up only relative to the running executable, never
// through an environment variable or the library search path, so that no
// outside input can choose the code that is loaded:
//   <exe dir>/libvorn_http.so             (build tree: next to vorn)
//   <exe dir>/<bin-to-lib>/libvorn_http.so (installed: lib/vorn)
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "api/curl/module.hpp"
#include "api/http.hpp"

#ifndef VORN_HTTP_MODULE_NAME
#error "VORN_HTTP_MODULE_NAME must name the transport module"
#endif
#ifndef VORN_HTTP_MODULE_RELATIVE_DIR
#error "VORN_HTTP_MODULE_RELATIVE_DIR must give the module's install directory relative to vorn's"
#endif

namespace api {
namespace {

HttpTransport* testTransport = nullptr;

base::Result<std::filesystem::path> executableDirectory() {
  std::error_code error;
  // The kernel's link already names the real file, symbolic links resolved.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return base::fail("cannot load the HTTP module: cannot find the running program: " +
                      error.message());
  }
  return executable.parent_path();
}

std::string dlerrorText() {
  const char* text = ::dlerror();
  return text == nullptr ? std::string("unknown error") : std::string(text);
}

base::Result<HttpTransport*> loadTransport() {
  auto directory = executableDirectory();
  if (!directory) return base::fail(std::move(directory.error()));
  const std::array<std::filesystem::path, 2> candidates = {
      *directory / VORN_HTTP_MODULE_NAME,
      (*directory / VORN_HTTP_MODULE_RELATIVE_DIR / VORN_HTTP_MODULE_NAME).lexically_normal(),
  };
  // The first that exists; when none does, the installed one, whose loading
  // error then says what is missing.
  std::filesystem::path path = candidates.back();
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), F_OK) == 0) {
      path = candidate;
      break;
    }
  }
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr)
    return base::fail("cannot load the HTTP module " + path.string() + ": " + dlerrorText());
  void* symbol = ::dlsym(module, kHttpModuleFactoryName);
  if (symbol == nullptr)
    return base::fail("cannot load the HTTP module " + path.string() + ": " + dlerrorText());
  // The module stays loaded and its transport alive until the process ends:
  // tearing libcurl down in exit handlers, after OpenSSL has cleaned up,
  // would crash.
  HttpTransport* transport = reinterpret_cast<HttpModuleFactory>(symbol)();
  if (transport == nullptr)
    return base::fail("cannot start the HTTP module " + path.string() + ": libcurl did not start");
  return transport;
}

}  // namespace

base::Result<HttpTransport*> httpTransport() {
  if (testTransport != nullptr) return testTransport;
  static const base::Result<HttpTransport*> loaded = loadTransport();
  return loaded;
}

void setHttpTransportForTesting(HttpTransport* transport) { testTransport = transport; }

}  // namespace api
