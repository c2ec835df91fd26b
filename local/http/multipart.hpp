#pragma once

// Reading multipart/form-data upload bodies as they arrive, so that a part's
// content goes on (to a file) without the body ever being held in memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace local {

// The boundary parameter of a "multipart/form-data; boundary=..." content
// type: quoted or not, media type and parameter names in any case. nullopt
// when the type is not multipart/form-data, or the boundary is missing, given
// twice, or not 1 to 70 of the characters a boundary may hold (letters,
// digits, space and '()+_,-./:=?', not ending in a space).
std::optional<std::string> multipartBoundary(std::string_view contentType);

// A part's field name and file name, from its Content-Disposition header.
// `filename` is empty for a part that is not a file. The name in `filename*`
// wins over `filename` when both are given.
struct MultipartPart {
  std::string name;
  std::string filename;
};

// Reads a multipart/form-data body pushed to it in pieces of any size; a
// piece may end anywhere, even inside a boundary or a part's headers. Memory
// stays within the boundary's length plus Limits::maxHeaderBytes however the
// body is split: content is passed on as soon as it cannot be the start of a
// boundary.
class MultipartReader {
 public:
  // partBegins is called once a part's headers are complete; partData with
  // the part's content in order, in non-empty pieces of any size. A part ends
  // where the next begins or the body closes. Either returning false stops
  // the reading: feed returns false and error() stays empty. An empty
  // function accepts everything.
  struct Events {
    std::function<bool(const MultipartPart&)> partBegins;
    std::function<bool(std::string_view)> partData;
  };

  // What hostile input may cost: a part's header lines, with their line ends
  // and the empty line that ends them, hold at most maxHeaderBytes; a body
  // holds at most maxPartCount parts.
  struct Limits {
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxPartCount = 100;
  };

  // `boundary` as multipartBoundary gives it; any other fails the first feed.
  MultipartReader(std::string boundary, Events events);
  MultipartReader(std::string boundary, Events events, Limits limits);

  // Reads the next bytes of the body. False when the body is malformed or
  // over a limit (error() says how) or an event stopped the reading; every
  // later call is false too. Bytes after the closing boundary are ignored.
  bool feed(std::string_view bytes);

  // The body ended: true only when its closing boundary was read and nothing
  // before it was malformed.
  bool finish();

  const std::string& error() const { return error_; }

 private:
  enum class State {
    preamble,     // before the first boundary: skipped
    boundaryEnd,  // a boundary was read; "--", white space or CRLF follows
    closingDash,  // "--boundary-" was read
    padding,      // white space after a boundary
    lineFeed,     // a boundary line's CR was read
    headers,      // a part's header lines
    content,      // a part's content
    closed,       // the closing boundary was read
    failed,       // malformed, over a limit, or stopped by an event
  };

  void scan(std::string_view& in);
  bool pass(std::string_view content);
  void afterBoundary(char c);
  void readHeaders(std::string_view& in);
  void beginPart();
  void fail(std::string message);

  std::string delimiter_;  // CRLF "--" boundary
  Events events_;
  Limits limits_;
  State state_ = State::preamble;
  // The last bytes read when they may begin a delimiter: a prefix of
  // delimiter_, or all of it while the byte after it is awaited.
  std::string held_;
  // A part's header block as read so far, from the CRLF that ends its
  // boundary line on.
  std::string headerBlock_;
  std::size_t parts_ = 0;
  std::string error_;
};

}  // namespace local
