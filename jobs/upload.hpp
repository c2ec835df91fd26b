#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/http.hpp"
#include "base/error.hpp"
#include "jobs/clock.hpp"

namespace jobs {

// "----VornBoundary" and the Unix time in nanoseconds in lower-case hex.
std::string multipartBoundary(std::int64_t unixNanoseconds);

// The last element of `path` as Go's filepath.Base gives it: trailing
// slashes dropped, "." for an empty path, "/" for a path of slashes only.
std::string fileBaseName(std::string_view path);

// The file name as it stands in the disposition line: a double quote, CR and
// LF become %22, %0D and %0A (as browsers write form data), so that no name
// can end the quoted value or add header lines; nothing else changes.
std::string encodeFormFileName(std::string_view name);

// The part head before the content and the closing delimiter after it.
// `fileName` is encoded by encodeFormFileName here.
std::string multipartHead(std::string_view boundary, std::string_view fileName);
std::string multipartTail(std::string_view boundary);

// The multipart body of one file upload, read from the file while it is
// sent, so memory does not grow with the file. The length is taken from the
// file's status before sending; a file that ends early or holds more bytes
// than that when it is sent fails the transfer instead of sending a body that
// disagrees with its declared length. Files whose size is not known up front
// (pipes, devices, empty or pseudo files) are read whole when opened.
class MultipartFileBody final : public api::BodySource {
 public:
  // Opens and checks the file: "failed to open file: %w", "failed to stat
  // file: %w", or "failed to read file: %w" when its content cannot be read
  // (a directory). The boundary is made from `clock` after the status is read.
  static base::Result<std::unique_ptr<MultipartFileBody>> open(const std::string& path,
                                                               Clock& clock);
  // As open(), for content already open as `fd`, which the body takes over
  // (closed also on failure); `path` gives the part's file name and names the
  // file in messages. Tests hand it content that is not on disk.
  static base::Result<std::unique_ptr<MultipartFileBody>> fromDescriptor(int fd,
                                                                         const std::string& path,
                                                                         Clock& clock);
  ~MultipartFileBody() override;
  MultipartFileBody(const MultipartFileBody&) = delete;
  MultipartFileBody& operator=(const MultipartFileBody&) = delete;

  const std::string& boundary() const { return boundary_; }
  std::uint64_t size() const override;
  base::Result<size_t> read(char* buffer, size_t capacity) override;
  bool rewind() override;

  // Called after each read with the number of body bytes produced so far.
  void onProgress(std::function<void(std::uint64_t)> observer) { observer_ = std::move(observer); }
  // The error that ended the body's production, if one did.
  const base::Error* failure() const { return failure_ ? &*failure_ : nullptr; }

 private:
  MultipartFileBody() = default;
  base::Result<size_t> readContent(char* buffer, size_t want);
  base::Result<void> checkContentEnd();
  base::Error changedSize() const;

  std::string path_;
  int fd_ = -1;
  bool streamed_ = false;  // the content comes from fd_ after kept_
  std::string boundary_;
  std::string head_;
  std::string tail_;
  std::string kept_;  // content read before sending
  size_t keptUsed_ = 0;
  std::uint64_t contentSize_ = 0;
  std::uint64_t position_ = 0;
  bool endChecked_ = false;
  std::optional<base::Error> failure_;
  std::function<void(std::uint64_t)> observer_;
};

// Uploads one local file to the service and returns the identifier the
// service gave it. Shows a progress bar on standard error while it is a
// terminal and the upload is long.
base::Result<std::string> uploadFileToAPI(api::Client& client, const std::string& filePath,
                                          Clock& clock = systemClock());

}  // namespace jobs
