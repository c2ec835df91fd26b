#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "local/http/multipart.hpp"
#include "local/http/wire.hpp"
#include "local/model/clock.hpp"
#include "local/service/job_service.hpp"
#include "local/store/state_folder.hpp"

namespace local {

// Takes a multipart upload as its bytes arrive: the part named "file" goes
// straight to a partial file in the uploads folder and becomes an upload
// once the body has ended well. Nothing of the file is held in memory.
class UploadReceiver {
 public:
  // `limit` is the largest file taken, in bytes.
  UploadReceiver(JobService& jobs, const StateFolder& folder, const ServiceClock& clock,
                 std::uint64_t limit, std::string boundary);
  ~UploadReceiver();  // removes what an unfinished upload wrote
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Takes the next bytes of the body. False once the upload is refused
  // (too large, malformed, a bad name, a failed write): refusal() is the
  // answer, and the rest of the body need not be read.
  bool feed(std::string_view bytes);
  const Answer& refusal() const { return refusal_; }

  // The answer once the whole body has been fed.
  Answer finish();

 private:
  bool partBegins(const MultipartPart& part);
  bool partData(std::string_view bytes);
  bool refuse(int status, std::string message);
  void discard();

  JobService& jobs_;
  const StateFolder& folder_;
  const ServiceClock& clock_;
  std::uint64_t limit_;
  MultipartReader reader_;
  std::string fileId_;
  std::filesystem::path partial_;
  base::FileDescriptor file_;
  bool inFile_ = false;   // the current part is the one taken
  bool seenFile_ = false;
  std::string name_;
  std::uint64_t size_ = 0;
  Answer refusal_;
  bool refused_ = false;
};

}  // namespace local
