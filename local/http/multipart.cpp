#include "local/http/multipart.hpp"

#include <string.h>  // memmem, memrchr

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace local {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kMalformed = "malformed multipart body: ";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t'; }

void skipWhiteSpace(std::string_view& text) {
  while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
}

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

bool isBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool validBoundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= 70 && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(), isBoundaryChar);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One parameter of a header value: `; name=value`, the value a token or a
// quoted string. How a quoted string's backslashes read differs by header,
// so the caller says.
enum class Backslash { escapes, literal };

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

// Reads the parameters after a header value's first item; nullopt when they
// do not parse. An unquoted value runs to the next ';' or white space, so
// that the boundaries some clients leave unquoted though they hold ':' or
// '=' still read.
std::optional<std::vector<Parameter>> readParameters(std::string_view text, Backslash backslash) {
  std::vector<Parameter> parameters;
  for (;;) {
    skipWhiteSpace(text);
    if (text.empty()) return parameters;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skipWhiteSpace(text);
    if (text.empty()) return parameters;  // a trailing ';'
    Parameter parameter;
    const std::string_view name = takeToken(text);
    if (name.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    for (const char c : name) parameter.name += lower(c);
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      for (;;) {
        if (text.empty()) return std::nullopt;
        const char c = text.front();
        text.remove_prefix(1);
        if (c == '"') break;
        if (c == '\\' && backslash == Backslash::escapes) {
          if (text.empty()) return std::nullopt;
          parameter.value += text.front();
          text.remove_prefix(1);
        } else {
          parameter.value += c;
        }
      }
    } else {
      std::size_t n = 0;
      while (n < text.size() && text[n] != ';' && text[n] != '"' && !isWhiteSpace(text[n])) ++n;
      if (n == 0) return std::nullopt;
      parameter.value = text.substr(0, n);
      text.remove_prefix(n);
    }
    parameters.push_back(std::move(parameter));
  }
}

// A form's names as browsers and our client (jobs/upload.cpp) write them: a
// double quote, CR and LF become %22, %0D and %0A, and nothing else changes —
// a backslash stands for itself, so it is not read as an escape in these
// values: "a\\b" is a name with two backslashes and "dir\" one that ends in
// a backslash.
std::string decodeFormName(std::string_view text) {
  std::string name;
  name.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      const int code = high < 0 || low < 0 ? -1 : high * 16 + low;
      if (code == '"' || code == '\r' || code == '\n') {
        name += static_cast<char>(code);
        i += 2;
        continue;
      }
    }
    name += text[i];
  }
  return name;
}

// `filename*`: charset "'" [language] "'" percent-encoded bytes, in UTF-8 or
// ISO-8859-1 (given back as UTF-8); nullopt when it is anything else.
std::optional<std::string> decodeExtendedValue(std::string_view text) {
  const std::size_t charsetEnd = text.find('\'');
  if (charsetEnd == std::string_view::npos) return std::nullopt;
  const std::size_t languageEnd = text.find('\'', charsetEnd + 1);
  if (languageEnd == std::string_view::npos) return std::nullopt;
  const std::string_view charset = text.substr(0, charsetEnd);
  const bool latin1 = equalsIgnoringCase(charset, "iso-8859-1");
  if (!latin1 && !equalsIgnoringCase(charset, "utf-8")) return std::nullopt;
  std::string decoded;
  for (std::size_t i = languageEnd + 1; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      byte = static_cast<unsigned char>(high * 16 + low);
      i += 2;
    } else if (!isTokenChar(static_cast<char>(byte))) {
      return std::nullopt;
    }
    if (latin1 && byte >= 0x80) {
      decoded += static_cast<char>(0xC0 | (byte >> 6));
      decoded += static_cast<char>(0x80 | (byte & 0x3F));
    } else {
      decoded += static_cast<char>(byte);
    }
  }
  return decoded;
}

// The part named by a Content-Disposition value such as
// `form-data; name="file"; filename="a b.txt"`; nullopt when the value does
// not parse, is not form-data, or gives a parameter twice.
std::optional<MultipartPart> readDisposition(std::string_view value) {
  skipWhiteSpace(value);
  if (!equalsIgnoringCase(takeToken(value), "form-data")) return std::nullopt;
  const auto parameters = readParameters(value, Backslash::literal);
  if (!parameters) return std::nullopt;
  MultipartPart part;
  bool seenName = false;
  bool seenFilename = false;
  std::optional<std::string> extendedFilename;
  for (const Parameter& parameter : *parameters) {
    if (parameter.name == "name") {
      if (std::exchange(seenName, true)) return std::nullopt;
      part.name = decodeFormName(parameter.value);
    } else if (parameter.name == "filename") {
      if (std::exchange(seenFilename, true)) return std::nullopt;
      part.filename = decodeFormName(parameter.value);
    } else if (parameter.name == "filename*") {
      if (extendedFilename) return std::nullopt;
      extendedFilename = decodeExtendedValue(parameter.value);
      if (!extendedFilename) return std::nullopt;
    }
  }
  if (extendedFilename) part.filename = std::move(*extendedFilename);
  return part;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  skipWhiteSpace(contentType);
  const std::string_view type = takeToken(contentType);
  if (contentType.empty() || contentType.front() != '/') return std::nullopt;
  contentType.remove_prefix(1);
  const std::string_view subtype = takeToken(contentType);
  if (!equalsIgnoringCase(type, "multipart") || !equalsIgnoringCase(subtype, "form-data")) {
    return std::nullopt;
  }
  const auto parameters = readParameters(contentType, Backslash::escapes);
  if (!parameters) return std::nullopt;
  std::optional<std::string> boundary;
  for (const Parameter& parameter : *parameters) {
    if (parameter.name != "boundary") continue;
    if (boundary) return std::nullopt;
    boundary = parameter.value;
  }
  if (!boundary || !validBoundary(*boundary)) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(std::string boundary, Events events)
    : MultipartReader(std::move(boundary), std::move(events), Limits{}) {}

MultipartReader::MultipartReader(std::string boundary, Events events, Limits limits)
    : delimiter_("\r\n--" + boundary), events_(std::move(events)), limits_(limits) {
  if (!validBoundary(boundary)) {
    fail("invalid multipart boundary \"" + boundary + "\"");
    return;
  }
  // The first boundary may open the body without a CRLF before it; reading
  // the body as if one came first finds it like any other.
  held_ = kCrlf;
}

bool MultipartReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::preamble:
      case State::content:
        scan(bytes);
        break;
      case State::boundaryEnd:
      case State::closingDash:
      case State::padding:
      case State::lineFeed:
        afterBoundary(bytes.front());
        bytes.remove_prefix(1);
        break;
      case State::headers:
        readHeaders(bytes);
        break;
      case State::closed:
        return true;
      case State::failed:
        return false;
    }
  }
  return state_ != State::failed;
}

bool MultipartReader::finish() {
  if (state_ == State::closed) return true;
  if (state_ != State::failed) {
    fail(std::string(kMalformed) + "it ends before its closing boundary");
  }
  return false;
}

// Looks for the next delimiter in preamble or content. A delimiter is
// CRLF "--" boundary followed by '-', white space or CR; followed by anything
// else it is content (so "--boundaryx" is not one). A boundary holds no CR,
// so a delimiter can begin only at a CR, and a CR inside held_ can only be
// its first byte.
void MultipartReader::scan(std::string_view& in) {
  while (!held_.empty() && !in.empty()) {
    const char c = in.front();
    if (held_.size() < delimiter_.size()) {
      if (c != delimiter_[held_.size()]) {
        if (!pass(held_)) return;
        held_.clear();
        break;
      }
      held_ += c;
      in.remove_prefix(1);
    } else {
      if (c == '-' || c == '\r' || isWhiteSpace(c)) {
        held_.clear();
        state_ = State::boundaryEnd;
        return;
      }
      if (!pass(held_)) return;
      held_.clear();
    }
  }
  if (in.empty()) return;

  std::size_t from = 0;
  for (;;) {
    const void* found =
        ::memmem(in.data() + from, in.size() - from, delimiter_.data(), delimiter_.size());
    if (found == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - in.data());
    const std::size_t after = at + delimiter_.size();
    if (after == in.size()) {
      // Whether it is a delimiter shows with the next byte.
      if (!pass(in.substr(0, at))) return;
      held_ = delimiter_;
      in = {};
      return;
    }
    const char next = in[after];
    if (next == '-' || next == '\r' || isWhiteSpace(next)) {
      if (!pass(in.substr(0, at))) return;
      in.remove_prefix(after);
      state_ = State::boundaryEnd;
      return;
    }
    from = at + 1;
  }

  // Hold back a tail that may be the start of a delimiter: it starts at the
  // last CR within the delimiter's length of the end, if anywhere.
  std::size_t keep = in.size();
  const std::size_t window = std::min(in.size(), delimiter_.size() - 1);
  if (const void* cr = ::memrchr(in.data() + in.size() - window, '\r', window)) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - in.data());
    const std::string_view tail = in.substr(at);
    if (std::string_view(delimiter_).starts_with(tail)) keep = at;
  }
  if (!pass(in.substr(0, keep))) return;
  held_ = in.substr(keep);
  in = {};
}

// Gives content on to partData; the preamble goes nowhere.
bool MultipartReader::pass(std::string_view content) {
  if (state_ != State::content || content.empty() || !events_.partData) return true;
  if (events_.partData(content)) return true;
  fail("");
  return false;
}

void MultipartReader::afterBoundary(char c) {
  const auto garbage = [this] {
    fail(std::string(kMalformed) + "a boundary line ends in unexpected bytes");
  };
  switch (state_) {
    case State::boundaryEnd:
      if (c == '-') {
        state_ = State::closingDash;
      } else if (c == '\r') {
        state_ = State::lineFeed;
      } else {
        state_ = State::padding;  // scan found white space
      }
      return;
    case State::closingDash:
      if (c != '-') return garbage();
      state_ = State::closed;
      return;
    case State::padding:
      if (c == '\r') {
        state_ = State::lineFeed;
      } else if (!isWhiteSpace(c)) {
        garbage();
      }
      return;
    case State::lineFeed:
      if (c != '\n') return garbage();
      beginPart();
      return;
    default:
      return;
  }
}

void MultipartReader::beginPart() {
  if (++parts_ > limits_.maxPartCount) {
    fail("multipart body has more than " + std::to_string(limits_.maxPartCount) + " parts");
    return;
  }
  state_ = State::headers;
  // The boundary line's CRLF starts the block, so that "\r\n\r\n" ends it
  // even when the part has no header lines.
  headerBlock_ = kCrlf;
}

void MultipartReader::readHeaders(std::string_view& in) {
  const std::size_t capacity = kCrlf.size() + limits_.maxHeaderBytes;
  const std::size_t before = headerBlock_.size();
  const std::size_t taken = std::min(in.size(), capacity - before);
  headerBlock_.append(in.substr(0, taken));
  const std::size_t from = before >= 3 ? before - 3 : 0;
  const void* found =
      ::memmem(headerBlock_.data() + from, headerBlock_.size() - from, "\r\n\r\n", 4);
  if (found == nullptr) {
    in.remove_prefix(taken);
    if (headerBlock_.size() == capacity) {
      fail("multipart part headers are larger than " + std::to_string(limits_.maxHeaderBytes) +
           " bytes");
    }
    return;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - headerBlock_.data());
  // Bytes taken past the empty line belong to the content.
  in.remove_prefix(end + 4 - before);

  std::string_view lines = std::string_view(headerBlock_).substr(2, end);
  std::optional<MultipartPart> part;
  const auto malformed = [this](const char* how) { fail(std::string(kMalformed) + how); };
  while (!lines.empty()) {
    const std::size_t lineEnd = lines.find(kCrlf);
    const std::string_view line = lines.substr(0, lineEnd);
    lines.remove_prefix(lineEnd + kCrlf.size());
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return malformed("a part header holds a lone CR or LF");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return malformed("a part header has no colon");
    const std::string_view name = line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return malformed("a part header has an invalid name");
    }
    if (!equalsIgnoringCase(name, "content-disposition")) continue;
    if (part) return malformed("a part has two Content-Disposition headers");
    part = readDisposition(line.substr(colon + 1));
    if (!part) return malformed("a part has an invalid Content-Disposition header");
  }
  if (!part) return malformed("a part has no Content-Disposition header");
  headerBlock_.clear();
  state_ = State::content;
  if (events_.partBegins && !events_.partBegins(*part)) fail("");
}

void MultipartReader::fail(std::string message) {
  state_ = State::failed;
  error_ = std::move(message);
  held_.clear();
  headerBlock_.clear();
}

}  // namespace local
