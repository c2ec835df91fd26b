// The client's upload body for any file name and content, read back by
// vorn-local's multipart reader: the part head holds no line break or quote
// the name brought in, and the service gets the name and the content.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "jobs/upload.hpp"
#include "local/http/multipart.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

class FixedClock final : public jobs::Clock {
 public:
  std::int64_t nowSeconds() override { return 1'700'000'000; }
  std::int64_t nowNanoseconds() override { return 1'700'000'000'123'456'789; }
  std::int64_t steadyNanoseconds() override { return 0; }
  void sleepFor(std::chrono::milliseconds) override {}
};

// The content as a file in memory, at offset 0.
int memoryFile(std::string_view content) {
  const int fd = ::memfd_create("upload", MFD_CLOEXEC);
  if (fd < 0 || base::writeAll(fd, content) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

std::string readAll(jobs::MultipartFileBody& body, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    auto n = body.read(buffer.data(), buffer.size());
    fuzz::check(n.has_value(), "MultipartFileBody::read", "fails on content in memory");
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// Whether the form encoding cannot carry the name as it is: a name that
// already holds "%22", "%0D" or "%0A" reads back with the character.
bool ambiguousInForm(std::string_view name) {
  for (size_t i = 0; i + 2 < name.size(); ++i) {
    if (name[i] != '%') continue;
    const std::string_view code = name.substr(i + 1, 2);
    if (code == "22" || code == "0D" || code == "0d" || code == "0A" || code == "0a") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The path up to the first NUL (a path holds none), the content after it;
  // the first byte also chooses how the body is cut into pieces.
  const size_t nul = input.find('\0');
  const std::string path(input.substr(0, nul));
  const std::string_view content = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const size_t piece = size == 0 ? 1 : 1 + static_cast<unsigned char>(input[0]) % 97;

  FixedClock clock;
  auto opened = jobs::MultipartFileBody::fromDescriptor(memoryFile(content), path, clock);
  fuzz::check(opened.has_value(), "MultipartFileBody", "refuses content in memory");
  jobs::MultipartFileBody& body = **opened;
  const std::string sent = readAll(body, piece);
  fuzz::check(sent.size() == body.size(), "MultipartFileBody", "sends another size than it said");
  fuzz::check(body.rewind() && readAll(body, 4096) == sent, "MultipartFileBody::rewind",
              "sends other bytes the second time");

  // The head: four lines, the file name quoted whole on the second.
  const std::string name = jobs::fileBaseName(path);
  const size_t headEnd = sent.find("\r\n\r\n");
  fuzz::check(headEnd != std::string::npos, "multipartHead", "has no end");
  const std::string_view head = std::string_view(sent).substr(0, headEnd + 4);
  size_t lines = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' || head[i] == '\n') {
      fuzz::check(head.substr(i, 2) == "\r\n", "multipartHead", "holds a bare CR or LF");
      ++lines;
      ++i;
    }
  }
  fuzz::check(lines == 4, "multipartHead", "has other than four lines");
  const std::string_view disposition = head.substr(head.find("\r\n") + 2);
  const std::string_view prefix = "Content-Disposition: form-data; name=\"file\"; filename=\"";
  fuzz::check(disposition.starts_with(prefix), "multipartHead", "has another disposition");
  const std::string_view value = disposition.substr(prefix.size());
  fuzz::check(value.find('"') == value.find("\"\r\n"), "multipartHead",
              "lets a quote of the name end the file name");

  // What the service makes of it. Content that holds the delimiter itself
  // ("\r\n--" and the boundary, which comes from the clock) cannot travel in
  // this form; the fixed clock here makes that easy to find.
  const std::string delimiter = "\r\n--" + body.boundary();
  if (sent.find(delimiter, head.size()) + jobs::multipartTail(body.boundary()).size() !=
      sent.size()) {
    return 0;
  }
  const auto boundary =
      local::multipartBoundary("multipart/form-data; boundary=" + body.boundary());
  fuzz::check(boundary == body.boundary(), "multipartBoundary", "misreads the client's boundary");
  std::string received;
  int parts = 0;
  local::MultipartPart part;
  local::MultipartReader reader(
      *boundary, {[&](const local::MultipartPart& p) {
                    ++parts;
                    part = p;
                    return true;
                  },
                  [&](std::string_view bytes) {
                    received += bytes;
                    return true;
                  }});
  bool fed = true;
  for (size_t i = 0; i < sent.size() && fed; i += piece) {
    fed = reader.feed(std::string_view(sent).substr(i, piece));
  }
  fuzz::check(fed && reader.finish(), "MultipartReader", "refuses the client's body");
  fuzz::check(parts == 1 && part.name == "file", "MultipartReader", "misses the file part");
  fuzz::check(received == content, "MultipartReader", "gets other content than was sent");
  fuzz::check(part.filename == name || ambiguousInForm(name), "MultipartReader",
              "gets another file name than was sent");
  return 0;
}
