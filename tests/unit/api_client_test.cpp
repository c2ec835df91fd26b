// Redirects as the client follows them, against a transport that answers by
// whole URL and records what each request carried.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"

namespace {

struct Seen {
  std::string method;
  std::string url;
  std::optional<std::string> authorization;
  std::optional<std::string> contentType;
  std::string body;
};

class UrlTransport final : public api::HttpTransport {
 public:
  // `url` answers `status`; with `location`, as a redirect there.
  void answer(const std::string& url, long status, std::string location = {},
              std::string body = {}) {
    answers_[url] = api::HttpResponse{status, std::move(body), std::move(location)};
  }

  base::Result<api::HttpResponse> send(const api::HttpRequest& request) override {
    Seen seen{request.method, request.url, std::nullopt, std::nullopt, request.body};
    for (const api::Header& header : request.headers) {
      if (header.name == "Authorization") seen.authorization = header.value;
      if (header.name == "Content-Type") seen.contentType = header.value;
    }
    if (request.source != nullptr) {
      std::string buffer(request.source->size(), '\0');
      auto read = request.source->read(buffer.data(), buffer.size());
      if (!read) return base::fail(read.error());
      seen.body = buffer.substr(0, *read);
    }
    seen_.push_back(seen);
    const auto found = answers_.find(request.url);
    if (found == answers_.end()) return base::fail("connection refused");
    return found->second;
  }

  std::vector<Seen> seen_;

 private:
  std::map<std::string, api::HttpResponse> answers_;
};

// A streamed body that can be produced again from its start.
class TextSource final : public api::BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  base::Result<size_t> read(char* buffer, size_t capacity) override {
    const size_t count = std::min(capacity, text_.size() - position_);
    text_.copy(buffer, count, position_);
    position_ += count;
    return count;
  }
  bool rewind() override {
    ++rewinds;
    position_ = 0;
    return true;
  }
  int rewinds = 0;

 private:
  std::string text_;
  size_t position_ = 0;
};

class ClientRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override { api::setHttpTransportForTesting(&transport_); }
  void TearDown() override { api::setHttpTransportForTesting(nullptr); }

  api::Client client(const std::string& base = "https://svc.test") {
    return api::Client(api::Settings{base, "tok", false});
  }

  UrlTransport transport_;
};

const std::optional<std::string> kToken = std::string("Bearer tok");
const std::optional<std::string> kNone;

TEST_F(ClientRedirectTest, MethodAndBodyAfterEachRedirectStatus) {
  struct Row {
    const char* method;
    long status;
    const char* methodAfter;
    bool bodyKept;
  };
  const Row rows[] = {
      {"POST", 301, "GET", false},   {"POST", 302, "GET", false},
      {"POST", 303, "GET", false},   {"PATCH", 303, "GET", false},
      {"DELETE", 302, "GET", false}, {"GET", 302, "GET", false},
      {"POST", 307, "POST", true},   {"POST", 308, "POST", true},
      {"PATCH", 307, "PATCH", true}, {"DELETE", 308, "DELETE", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status));
    transport_.seen_.clear();
    transport_.answer("https://svc.test/api/v1/vorn-jobs", row.status,
                      "https://svc.test/v2/vorn-jobs");
    transport_.answer("https://svc.test/v2/vorn-jobs", 200, {}, "done");
    const bool withBody = std::string(row.method) != "DELETE";
    auto api = client();
    auto response = api.send(row.method, "/api/v1/vorn-jobs", withBody ? "{\"a\":1}" : "",
                             withBody ? "application/json" : "");
    ASSERT_TRUE(response) << response.error().error.message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");
    ASSERT_EQ(transport_.seen_.size(), 2u);
    const Seen& second = transport_.seen_[1];
    EXPECT_EQ(second.method, row.methodAfter);
    EXPECT_EQ(second.url, "https://svc.test/v2/vorn-jobs");
    EXPECT_EQ(second.authorization, kToken);
    EXPECT_EQ(second.body, row.bodyKept ? "{\"a\":1}" : "");
    EXPECT_EQ(second.contentType,
              row.bodyKept ? std::optional<std::string>("application/json") : kNone);
  }
}

TEST_F(ClientRedirectTest, TheTokenStaysWithTheServicesHostOverTls) {
  struct Row {
    const char* name;
    std::string base;
    std::string target;
    std::optional<std::string> authorization;  // on the redirected request
  };
  const std::vector<Row> rows = {
      {"same host", "https://svc.test", "https://svc.test/b", kToken},
      {"same host, other port", "https://svc.test:8443", "https://svc.test:9443/b", kToken},
      {"host name in another case", "https://svc.test", "https://SVC.Test/b", kToken},
      {"http to https", "http://svc.test", "https://svc.test/b", kToken},
      {"other host", "https://svc.test", "https://elsewhere.test/b", kNone},
      {"subdomain", "https://svc.test", "https://evil.svc.test/b", kNone},
      {"https to http", "https://svc.test", "http://svc.test/b", kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    transport_.seen_.clear();
    transport_.answer(row.base + "/a", 302, row.target);
    transport_.answer(row.target, 200);
    auto api = client(row.base);
    auto response = api.send("GET", "/a");
    ASSERT_TRUE(response) << response.error().error.message();
    ASSERT_EQ(transport_.seen_.size(), 2u);
    EXPECT_EQ(transport_.seen_[0].authorization, kToken);
    EXPECT_EQ(transport_.seen_[1].authorization, row.authorization);
  }
}

TEST_F(ClientRedirectTest, ATokenOnceDroppedIsNotSentBackHome) {
  transport_.answer("https://svc.test/a", 302, "https://elsewhere.test/b");
  transport_.answer("https://elsewhere.test/b", 307, "https://svc.test/c");
  transport_.answer("https://svc.test/c", 200);
  auto api = client();
  ASSERT_TRUE(api.send("GET", "/a"));
  ASSERT_EQ(transport_.seen_.size(), 3u);
  EXPECT_EQ(transport_.seen_[2].authorization, kNone);
}

TEST_F(ClientRedirectTest, AStreamedBodyIsSentAgainFromItsStart) {
  transport_.answer("https://svc.test/api/v1/vorn-files", 307, "https://svc.test/upload");
  transport_.answer("https://svc.test/upload", 201, {}, R"({"file_id":"f"})");
  TextSource source("multipart bytes");
  auto api = client();
  auto response = api.sendStream("POST", "/api/v1/vorn-files", source, "multipart/form-data");
  ASSERT_TRUE(response) << response.error().error.message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(source.rewinds, 1);
  ASSERT_EQ(transport_.seen_.size(), 2u);
  EXPECT_EQ(transport_.seen_[1].body, "multipart bytes");
  EXPECT_EQ(transport_.seen_[1].contentType, std::optional<std::string>("multipart/form-data"));
}

TEST_F(ClientRedirectTest, AtMostTenRedirects) {
  for (int i = 0; i < 11; ++i) {
    transport_.answer("https://svc.test/r" + std::to_string(i), 302,
                      "https://svc.test/r" + std::to_string(i + 1));
  }
  transport_.answer("https://svc.test/r10", 200, {}, "ten");
  auto api = client();
  auto ten = api.send("GET", "/r0");
  ASSERT_TRUE(ten) << ten.error().error.message();
  EXPECT_EQ(ten->body, "ten");

  transport_.answer("https://svc.test/r10", 302, "https://svc.test/r11");
  auto eleven = api.send("GET", "/r0");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, api::RequestError::Kind::Transport);
  EXPECT_EQ(eleven.error().error.message(),
            "Get \"https://svc.test/r11\": stopped after 10 redirects");
}

TEST_F(ClientRedirectTest, AnswersThatAreNotFollowedComeBackAsTheyAre) {
  transport_.answer("https://svc.test/no-location", 302, {}, "moved somewhere");
  transport_.answer("https://svc.test/not-modified", 304, "https://svc.test/x");
  transport_.answer("https://svc.test/bad", 302, "ftp://files.test/x");
  auto api = client();
  auto noLocation = api.send("GET", "/no-location");
  ASSERT_TRUE(noLocation);
  EXPECT_EQ(noLocation->status, 302);
  EXPECT_EQ(noLocation->body, "moved somewhere");
  auto notModified = api.send("GET", "/not-modified");
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  // A redirect to what the client cannot speak fails as that request would.
  auto bad = api.send("GET", "/bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.message(),
            "Get \"ftp://files.test/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(ClientRedirectTest, APasswordInARedirectTargetIsMaskedInErrors) {
  transport_.answer("https://svc.test/a", 302, "https://user:s3cret@gone.test/b");
  auto api = client();
  auto response = api.send("GET", "/a");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().error.message(),
            "Get \"https://user:***@gone.test/b\": connection refused");
}

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://user:secret@host/x", "https://user:***@host/x"},
      {"https://user:secret@host", "https://user:***@host"},
      {"https://user:@host", "https://user:***@host"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/x?a=b:c@d", "https://host/x?a=b:c@d"},
      {"https://u:p:q@h:bad/x", "https://u:***@h:bad/x"},
      {"https://u:p@x@h/", "https://u:***@h/"},
      {"https://host", "https://host"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : rows) EXPECT_EQ(api::maskUrlPassword(url), shown) << url;
}

}  // namespace
