/*
 * Streams a multipart body into the uploads folder. feed hands bytes to the MultipartReader, whose
 * callbacks open and fill a partial file for the first part named "file". finish renames that file
 * to its id and records the upload. A refusal deletes the partial file and keeps the first error
 * answer.
 */
#include "local/http/upload_receiver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.hpp"
#include "base/random.hpp"

using nlohmann::json;

namespace local {

UploadReceiver::UploadReceiver(JobService& jobs, const StateFolder& folder,
                               const ServiceClock& clock, std::uint64_t limit,
                               std::string boundary)
    : jobs_(jobs),
      folder_(folder),
      clock_(clock),
      limit_(limit),
      reader_(std::move(boundary),
              MultipartReader::Events{
                  [this](const MultipartPart& part) { return partBegins(part); },
                  [this](std::string_view bytes) { return partData(bytes); }}) {}

UploadReceiver::~UploadReceiver() { discard(); }

void UploadReceiver::discard() {
  file_.reset();
  if (!partial_.empty()) ::unlink(partial_.c_str());
  partial_.clear();
}

bool UploadReceiver::refuse(int status, std::string message) {
  discard();
  // Only the first refusal's answer is kept; later calls only make sure the partial file is gone.
  if (!refused_) sendError(refusal_, status, message);
  refused_ = true;
  return false;
}

bool UploadReceiver::partBegins(const MultipartPart& part) {
  // When any later part begins, this closes the taken part's descriptor; its partial file stays on
  // disk for finish to rename.
  file_.reset();
  inFile_ = false;
  // Only the first part named "file" is taken; the others are skipped.
  if (part.name != "file" || seenFile_) return true;
  seenFile_ = true;
  name_ = part.filename;
  if (auto checked = jobs_.checkUploadName(name_); !checked) {
    return refuse(statusOf(checked.error().kind), checked.error().message);
  }
  auto newId = base::newUuid();
  if (!newId) return refuse(500, newId.error().message());
  fileId_ = std::move(*newId);
  partial_ = folder_.uploadedFile(fileId_ + ".part");
  // O_EXCL fails rather than reuse an existing file, and O_NOFOLLOW refuses a symbolic link in its
  // place; the file is readable and writable by its owner only.
  file_ = base::FileDescriptor(
      ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file_.get() < 0) {
    const int error = errno;
    // Cleared so that discard does not delete a file this receiver did not create.
    partial_.clear();
    return refuse(500, base::pathError("create", folder_.uploadedFile(fileId_ + ".part").string(),
                                       error)
                           .message());
  }
  inFile_ = true;
  return true;
}

bool UploadReceiver::partData(std::string_view bytes) {
  if (!inFile_) return true;
  size_ += bytes.size();
  // Checked before writing, so no bytes beyond the limit reach the disk. With a limit of 10, 8
  // bytes taken and 5 more arriving, the size becomes 13 and the chunk is refused unwritten.
  if (size_ > limit_) {
    return refuse(413, "file is larger than the upload limit of " + std::to_string(limit_) +
                           " bytes");
  }
  if (const int error = base::writeAll(file_.get(), bytes)) {
    return refuse(500, base::pathError("write", partial_.string(), error).message());
  }
  return true;
}

bool UploadReceiver::feed(std::string_view bytes) {
  if (refused_) return false;
  if (!reader_.feed(bytes)) {
    if (!refused_) refuse(400, "malformed multipart body");
    return false;
  }
  return true;
}

Answer UploadReceiver::finish() {
  if (refused_) return refusal_;
  if (!reader_.finish()) {
    refuse(400, "malformed multipart body");
    return refusal_;
  }
  Answer res;
  if (!seenFile_) {
    sendError(res, 400, "the form has no part named \"file\"");
    return res;
  }
  file_.reset();
  const std::filesystem::path stored = folder_.uploadedFile(fileId_);
  if (::rename(partial_.c_str(), stored.c_str()) != 0) {
    const int error = errno;
    const std::string partial = partial_.string();
    discard();
    sendError(res, 500, base::pathError("rename", partial, error).message());
    return res;
  }
  // The partial path no longer exists, so the destructor's discard must leave it alone.
  partial_.clear();
  FileRecord record{fileId_, name_, static_cast<std::int64_t>(size_), clock_.nowUs()};
  if (auto saved = jobs_.recordUpload(record); !saved) {
    ::unlink(stored.c_str());
    sendServiceError(res, saved.error());
    return res;
  }
  sendJson(res, 201, json{{"file_id", fileId_}, {"name", name_}, {"size", size_}});
  return res;
}

}  // namespace local
