/*
 * Builds a multipart/form-data body for one file and streams it to api::uploadFile through read,
 * in head, content and tail order. A non-empty regular file is read from its descriptor after
 * reading up to 64 KiB ahead; anything else is read whole into memory. The first read error is
 * stored in failure_, which fails every later read and rewind. uploadFileToAPI attaches a progress
 * bar and turns request errors into user messages.
 */
#include "jobs/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "api/endpoints.hpp"
#include "base/os_error.hpp"
#include "jobs/progress.hpp"

namespace jobs {
namespace {

// Sets both the read-ahead size for streamed files and the chunk size for whole reads.
constexpr size_t kFirstReadSize = 64 * 1024;

// Only EINTR is retried. Short reads come back as they are, and the callers loop or treat 0 as end
// of file.
ssize_t readRetrying(int fd, char* buffer, size_t size) {
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Lowercase digits with no prefix. The magnitude is taken in unsigned arithmetic, so the most
// negative value works too; for example, 255 gives "ff".
std::string hexDigits(std::int64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const bool negative = value < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string text;
  do {
    text.insert(text.begin(), kDigits[magnitude % 16]);
    magnitude /= 16;
  } while (magnitude != 0);
  if (negative) text.insert(text.begin(), '-');
  return text;
}

}  // namespace

// The boundary comes from the wall clock in nanoseconds, for example 255 gives
// "----VornBoundaryff".
std::string multipartBoundary(std::int64_t unixNanoseconds) {
  return "----VornBoundary" + hexDigits(unixNanoseconds);
}

// Examples: "" gives ".", "a/b/" gives "b", "///" gives "/", and "file" gives "file".
std::string fileBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only the quote, CR and LF are percent-encoded, which keeps the quoted filename and its header
// line intact. Every other byte passes through unchanged.
std::string encodeFormFileName(std::string_view name) {
  std::string encoded;
  encoded.reserve(name.size());
  for (const char c : name) {
    switch (c) {
      case '"':
        encoded += "%22";
        break;
      case '\r':
        encoded += "%0D";
        break;
      case '\n':
        encoded += "%0A";
        break;
      default:
        encoded += c;
    }
  }
  return encoded;
}

std::string multipartHead(std::string_view boundary, std::string_view fileName) {
  return "--" + std::string(boundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         encodeFormFileName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The leading CRLF ends the content before the closing boundary.
std::string multipartTail(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

base::Result<std::unique_ptr<MultipartFileBody>> MultipartFileBody::open(const std::string& path,
                                                                         Clock& clock) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return base::fail(base::wrapError("failed to open file", base::pathError("open", path, errno)));
  }
  return fromDescriptor(fd, path, clock);
}

base::Result<std::unique_ptr<MultipartFileBody>> MultipartFileBody::fromDescriptor(
    int fd, const std::string& path, Clock& clock) {
  // From here the body owns `fd`, so every early return below closes it through the destructor.
  std::unique_ptr<MultipartFileBody> body(new MultipartFileBody());
  body->fd_ = fd;
  body->path_ = path;

  struct stat status {};
  if (::fstat(body->fd_, &status) != 0) {
    return base::fail(base::wrapError("failed to stat file", base::pathError("stat", path, errno)));
  }
  // The boundary is fixed per body, so a rewound body resends identical head and tail bytes.
  body->boundary_ = multipartBoundary(clock.nowNanoseconds());
  body->head_ = multipartHead(body->boundary_, fileBaseName(path));
  body->tail_ = multipartTail(body->boundary_);

  // Read before anything is sent, so that content that cannot be read (a
  // directory) fails here and not halfway through the request.
  body->streamed_ = S_ISREG(status.st_mode) && status.st_size > 0;
  // The lambda reads errno when it is called, right after the failed read.
  const auto readFailed = [&path] {
    return base::fail(base::wrapError("failed to read file", base::pathError("read", path, errno)));
  };
  if (body->streamed_) {
    // The size is fixed from fstat, and later reads check the file against it.
    body->contentSize_ = static_cast<std::uint64_t>(status.st_size);
    ::posix_fadvise(body->fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A short first read is kept as it is, and the rest is streamed from the descriptor's current
    // offset.
    body->kept_.resize(kFirstReadSize);
    const ssize_t n = readRetrying(body->fd_, body->kept_.data(), body->kept_.size());
    if (n < 0) return readFailed();
    body->kept_.resize(static_cast<size_t>(n));
  } else {
    // The size is unknown before reading, so the content is read whole.
    char buffer[kFirstReadSize];
    // Reads until end of file; a directory fails on its first read here.
    for (;;) {
      const ssize_t n = readRetrying(body->fd_, buffer, sizeof buffer);
      if (n < 0) return readFailed();
      if (n == 0) break;
      body->kept_.append(buffer, static_cast<size_t>(n));
    }
    // The descriptor is closed now because every later pass is served from kept_.
    body->contentSize_ = body->kept_.size();
    ::close(body->fd_);
    body->fd_ = -1;
  }
  return body;
}

MultipartFileBody::~MultipartFileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Example: a 150-byte head, 1000 bytes of content and a 40-byte tail give 1190.
std::uint64_t MultipartFileBody::size() const { return head_.size() + contentSize_ + tail_.size(); }

base::Error MultipartFileBody::changedSize() const {
  return base::Error(path_ + ": file changed size while being sent");
}

// Serves kept_ first and then the descriptor. A streamed body frees its read-ahead buffer once
// consumed, so later calls read the file directly.
base::Result<size_t> MultipartFileBody::readContent(char* buffer, size_t want) {
  if (keptUsed_ < kept_.size()) {
    const size_t n = std::min(want, kept_.size() - keptUsed_);
    std::memcpy(buffer, kept_.data() + keptUsed_, n);
    keptUsed_ += n;
    // Content read whole stays kept so that the body can be sent again.
    if (streamed_ && keptUsed_ == kept_.size()) {
      kept_.clear();
      kept_.shrink_to_fit();
      keptUsed_ = 0;
    }
    return n;
  }
  if (!streamed_) return base::fail(changedSize());
  const ssize_t n = readRetrying(fd_, buffer, want);
  if (n < 0) return base::fail(base::pathError("read", path_, errno));
  // Reaching end of file before contentSize_ bytes means the file shrank.
  if (n == 0) return base::fail(changedSize());  // the file ended early
  return static_cast<size_t>(n);
}

// Fails once a read error has been stored or the seek fails. A streamed body drops its read-ahead
// and rereads everything from offset 0, while a body read whole keeps kept_ and only resets its
// cursors.
bool MultipartFileBody::rewind() {
  if (failure_) return false;
  if (streamed_) {
    // The first bytes were read ahead; the file gives them again from 0.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    kept_.clear();
  }
  keptUsed_ = 0;
  position_ = 0;
  endChecked_ = false;
  return true;
}

base::Result<void> MultipartFileBody::checkContentEnd() {
  // Leftover read-ahead at this point means the file grew between fstat and the first read. For
  // example, fstat said 10 bytes, the read got 20, and 10 remain unsent.
  if (keptUsed_ < kept_.size()) return base::fail(changedSize());
  if (!streamed_) return {};
  char probe = 0;
  // A one-byte probe: any byte past contentSize_ means the file grew after fstat.
  const ssize_t n = readRetrying(fd_, &probe, 1);
  if (n < 0) return base::fail(base::pathError("read", path_, errno));
  if (n > 0) return base::fail(changedSize());  // the file grew
  return {};
}

// Fills up to `capacity` across the head, content and tail in one call. It gives fewer bytes only
// when the body ends, and 0 once position_ reaches size(). The observer sees the new position
// after each call.
base::Result<size_t> MultipartFileBody::read(char* buffer, size_t capacity) {
  if (failure_) return base::fail(*failure_);
  const std::uint64_t headEnd = head_.size();
  const std::uint64_t contentEnd = headEnd + contentSize_;
  const std::uint64_t total = size();
  size_t produced = 0;
  while (produced < capacity && position_ < total) {
    char* out = buffer + produced;
    const size_t room = capacity - produced;
    size_t n = 0;
    if (position_ < headEnd) {
      n = static_cast<size_t>(std::min<std::uint64_t>(room, headEnd - position_));
      std::memcpy(out, head_.data() + position_, n);
    } else if (position_ < contentEnd) {
      auto got = readContent(
          out, static_cast<size_t>(std::min<std::uint64_t>(room, contentEnd - position_)));
      if (!got) {
        failure_ = got.error();
        return base::fail(got.error());
      }
      n = *got;
    } else {
      // The end check runs once per pass before the first tail byte, so a changed file fails
      // before the closing boundary is sent.
      if (!endChecked_) {
        if (auto end = checkContentEnd(); !end) {
          failure_ = end.error();
          return base::fail(end.error());
        }
        endChecked_ = true;
      }
      // `offset` is the position within the tail; the min keeps a call from reading past its end.
      const std::uint64_t offset = position_ - contentEnd;
      n = static_cast<size_t>(std::min<std::uint64_t>(room, tail_.size() - offset));
      std::memcpy(out, tail_.data() + offset, n);
    }
    position_ += n;
    produced += n;
  }
  if (observer_) observer_(position_);
  return produced;
}

base::Result<std::string> uploadFileToAPI(api::Client& client, const std::string& filePath,
                                          Clock& clock) {
  auto opened = MultipartFileBody::open(filePath, clock);
  if (!opened) return base::fail(opened.error());
  // `body` refers into `opened`, which stays alive until this function returns.
  MultipartFileBody& body = **opened;

  // The bar's total is the whole body, head and tail included, because the observer reports body
  // positions.
  auto progress = standardErrorProgress(body.size(), clock);
  // The lambda holds `progress` by reference; body.read calls it during uploadFile.
  body.onProgress([&progress](std::uint64_t done) { progress->update(done); });
  auto uploaded = api::uploadFile(client, body, body.boundary());
  // The bar is erased before any message about the outcome is printed.
  progress->finish();
  if (uploaded) return std::move(*uploaded);

  const api::RequestError& failure = uploaded.error();
  switch (failure.kind) {
    case api::RequestError::Kind::Transport: {
      // Our own reason for aborting the body is the one the user needs.
      const base::Error* reason = body.failure();
      // The body's stored reason is reported unless the transport message already contains it.
      if (reason && failure.error.message().find(reason->message()) == std::string::npos) {
        return base::fail(base::wrapError("upload request failed", *reason));
      }
      return base::fail(base::wrapError("upload request failed", failure.error));
    }
    case api::RequestError::Kind::Refused:
      return base::fail("upload failed (" + std::to_string(failure.status) + "): " + failure.body);
    // Build and Invalid errors are returned with their own wording, without a prefix.
    case api::RequestError::Kind::Build:
    case api::RequestError::Kind::Invalid:
      break;
  }
  return base::fail(failure.error);
}

}  // namespace jobs
