/*
 * Runs HttpsClient against a test HTTPS server on loopback and compares what the client returns
 * with the requests the server recorded. In the fixture tests the server presents a certificate
 * issued by a test authority, the client is given that authority's root file, and a connect
 * override leads firmhub.test port 443 to the server's real port, so the URLs need neither DNS nor
 * a port number. The server has to exist before the client, because its port goes into the
 * client's options. Header checks and URL parsing are tested at the end without a server.
 */
#include "platform/https_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/https_server.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::Reply;
using test::ServedRequest;
using test::TestCertificateAuthority;

// Certificates are issued for this name and the fixture tests' URLs carry it, while the connect
// override keyed by it decides where the connection really goes.
constexpr const char* HOST = "firmhub.test";

struct HttpsClientTest : ::testing::Test {
  TestCertificateAuthority ca{"Vexa Test Root"};

  // The override changes only the address that is dialled; the certificate is still checked
  // against the name in the URL. The 2 s limits keep a broken test from hanging.
  HttpsClientOptions options_for(std::uint16_t port) const {
    HttpsClientOptions o;
    o.ca_file = ca.root_file();
    o.connect_overrides.push_back({HOST, 443, "127.0.0.1", port});
    o.connect_timeout = 2s;
    o.request_timeout = 2s;
    return o;
  }
  // Keeps the caller's headers and timeouts but overwrites ca_file and connect_overrides with
  // those of options_for. A test that needs its own overrides, or an empty ca_file, has to call
  // HttpsClient::create itself. Timeouts the caller leaves alone stay at the HttpsClientOptions
  // defaults, not at 2 s.
  HttpsClient client_for(std::uint16_t port, HttpsClientOptions o) const {
    auto base = options_for(port);
    o.ca_file = base.ca_file;
    o.connect_overrides = base.connect_overrides;
    auto c = HttpsClient::create(std::move(o));
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }
  HttpsClient client_for(std::uint16_t port) const {
    auto c = HttpsClient::create(options_for(port));
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }
};

Reply answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(HttpsClientTest, GetSendsHeadersAndReturnsStatusHeadersBody) {
  HttpsServer server(ca.issue(HOST), [](const ServedRequest&) {
    Reply r = answer(200, "hello");
    r.headers = {{"X-Thing", "one"}};
    return r;
  });
  HttpsClientOptions o;
  o.default_headers = {
      {"User-Agent", "Vexa-Test/1"}, {"Accept", "*/*"}, {"Authorization", "Bearer secret", true}};
  auto client = client_for(server.port(), o);
  std::vector<HttpHeader> extra = {{"Accept", "application/json"}};
  auto r = client.get("https://firmhub.test/api/x", extra, 100);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(text(r->body), "hello");
  EXPECT_FALSE(r->body_error);
  auto it = std::find_if(r->headers.begin(), r->headers.end(),
                         [](const HttpHeader& h) { return h.name == "X-Thing"; });
  ASSERT_NE(it, r->headers.end());
  EXPECT_EQ(it->value, "one");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/x");
  // Host carries no port: the URL implies 443, and the override's real port must not leak into the
  // request.
  EXPECT_EQ(seen[0].header("Host"), "firmhub.test");
  EXPECT_EQ(seen[0].header("User-Agent"), "Vexa-Test/1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");
  // The request's Accept replaces the default one instead of joining it.
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // Counting over the raw header list shows a second Accept line that looking up a single value
  // could hide.
  int accepts = 0;
  for (const auto& [n, v] : seen[0].headers) accepts += (n == "Accept");
  EXPECT_EQ(accepts, 1);
}

TEST_F(HttpsClientTest, RedirectIsHandedBackNotFollowed) {
  // The handler would answer 200 on the redirect's target, so a client that followed it would show
  // both a different status and a second recorded request.
  HttpsServer server(ca.issue(HOST), [](const ServedRequest& req) {
    if (req.target == "/elsewhere") return answer(200, "followed");
    Reply r = answer(301, "");
    r.headers = {{"Location", "https://firmhub.test/elsewhere"}};
    return r;
  });
  auto client = client_for(server.port());
  auto r = client.get("https://firmhub.test/start", {}, 100);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsClientTest, PlainHttpIsRefusedWithoutConnecting) {
  HttpsServer server(ca.issue(HOST), [](const ServedRequest&) { return Reply{}; });
  HttpsClientOptions o = options_for(server.port());
  // Port 80 leads to the running server too, so an attempted connection would arrive and be
  // counted. Zero connections therefore means the scheme was refused before dialling.
  o.connect_overrides.push_back({HOST, 80, "127.0.0.1", server.port()});
  auto client = HttpsClient::create(o);
  ASSERT_TRUE(client);
  auto r = client->get("http://firmhub.test/api/x", {}, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Only HTTPS URLs are allowed");
  EXPECT_EQ(server.connections(), 0);
}

// The first certificate comes from an authority the client was not given, the second from the
// right authority but for another name. In both cases the connection must end before a request is
// sent, so that no header reaches the wrong server.
TEST_F(HttpsClientTest, UntrustedOrMismatchedCertificatesAreRefused) {
  TestCertificateAuthority stranger("Unknown Root");
  struct Case {
    const char* what;
    test::TlsLeaf leaf;
  } cases[] = {
      {"unknown authority", stranger.issue(HOST)},
      {"certificate for another host", ca.issue("other.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpsServer server(c.leaf, [](const ServedRequest&) { return answer(200, "secret"); });
    auto client = client_for(server.port());
    auto r = client.get("https://firmhub.test/api/x", {}, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(HttpsClientTest, SystemStoreDoesNotTrustTheTestAuthority) {
  HttpsServer server(ca.issue(HOST), [](const ServedRequest&) { return Reply{}; });
  HttpsClientOptions o = options_for(server.port());
  // Without the test root, create still succeeds; the refusal comes only when a request meets the
  // server's certificate.
  o.ca_file.clear();
  auto client = HttpsClient::create(o);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->get("https://firmhub.test/api/x", {}, 100));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsClientTest, BodyIsCappedAndReadingStopsThere) {
  // Declared before the server because the handler captures it by reference and must not outlive
  // it.
  const std::string big(300000, 'x');
  HttpsServer server(ca.issue(HOST), [&](const ServedRequest& req) {
    return answer(200, req.target == "/big" ? big : std::string(10, 'y'));
  });
  auto client = client_for(server.port());
  auto exact = client.get("https://firmhub.test/small", {}, 10);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->body.size(), 10u);
  EXPECT_FALSE(exact->body_error);
  // Reaching the limit is not an error: 300000 bytes with a limit of 1001 give status 200, 1001
  // bytes and no body_error. A body that exactly fills its limit, like the 10-byte one above,
  // looks the same, so body_error does not tell a caller whether anything was cut.
  auto over = client.get("https://firmhub.test/big", {}, 1001);
  ASSERT_TRUE(over) << over.error().display();
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->body.size(), 1001u);
  EXPECT_FALSE(over->body_error);
}

// One timeout has two outcomes. Before the status has arrived, get itself fails; afterwards the
// result succeeds, keeps its status and reports the timeout in body_error.
TEST_F(HttpsClientTest, SlowAnswerTimesOutAndStalledBodyIsABodyError) {
  HttpsServer server(ca.issue(HOST), [](const ServedRequest& req) {
    Reply r = answer(200, std::string(100, 'z'));
    if (req.target == "/late") {
      // The server holds back for 1500 ms against a client limit of 150 ms. The 1200 ms bound
      // below lies between them, so waiting the server out fails the test while a slow machine has
      // room.
      r.delay = 1500ms;
    } else {
      r.stall_after = 10;
      r.stall = 1500ms;
    }
    return r;
  });
  HttpsClientOptions o;
  o.request_timeout = 150ms;
  auto client = client_for(server.port(), o);

  auto start = std::chrono::steady_clock::now();
  auto late = client.get("https://firmhub.test/late", {}, 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Timed out waiting for the server's answer");

  start = std::chrono::steady_clock::now();
  // The limit of 1000 exceeds the 100-byte body, so the read cannot end early by reaching its cap.
  auto stalled = client.get("https://firmhub.test/stall", {}, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_TRUE(stalled) << stalled.error().display();
  EXPECT_EQ(stalled->status, 200);
  ASSERT_TRUE(stalled->body_error);
  EXPECT_EQ(stalled->body_error->message(), "Timed out reading the server's answer");
}

TEST_F(HttpsClientTest, ShortBodyIsABodyError) {
  HttpsServer server(ca.issue(HOST), [](const ServedRequest&) {
    Reply r = answer(200, "abc");
    // Announces 50 bytes but sends 3. The status is already in when the body breaks off, so this
    // is a body_error and not a failed request.
    r.content_length = 50;
    return r;
  });
  auto client = client_for(server.port());
  auto r = client.get("https://firmhub.test/api/x", {}, 100);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->message(), "Reading the server's answer failed");
}

TEST_F(HttpsClientTest, SilentServerHitsTheConnectTimeout) {
  // Listens but never accepts: TCP comes up in the kernel, TLS never does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so bind picks a free one and getsockname writes it back into addr for
  // client_for.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HttpsClientOptions o;
  // With the request timeout at 5 s, the 2 s bound below can only be met if the connect timeout
  // also covers the TLS handshake.
  o.connect_timeout = 150ms;
  o.request_timeout = 5s;
  auto client = client_for(ntohs(addr.sin_port), o);
  auto start = std::chrono::steady_clock::now();
  auto r = client.get("https://firmhub.test/api/x", {}, 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r);
  ::close(fd);
}

TEST(HttpsClient, MalformedHeadersAreRefused) {
  HttpsClientOptions o;
  // The CR LF would end the header line and start a second header. The error must not repeat the
  // value, since it holds a credential.
  o.default_headers = {{"Authorization", "Bearer a\r\nX-Injected: 1", true}};
  auto bad_default = HttpsClient::create(o);
  ASSERT_FALSE(bad_default);
  EXPECT_EQ(bad_default.error().display().find("Bearer"), std::string::npos);

  auto client = HttpsClient::create({});
  ASSERT_TRUE(client);
  for (const HttpHeader& h :
       {HttpHeader{"Accept", "a\nb"}, HttpHeader{"Bad Name", "x"}, HttpHeader{"", "x"}}) {
    std::vector<HttpHeader> headers = {h};
    EXPECT_FALSE(client->get("https://127.0.0.1:1/api", headers, 10)) << h.name;
  }
  EXPECT_TRUE(is_valid_header_value("a\tb"));
  // The explicit length keeps the NUL inside the string; a plain literal would end at it. Tab is
  // accepted, NUL and DEL are not.
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

TEST(HttpsClient, ParseUrlSplitsParts) {
  auto p = parse_url("https://user:pw@firmhub.test:8443/api/firmware/x?q=1#frag");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->user, "user");
  EXPECT_EQ(p->password, "pw");
  EXPECT_EQ(p->host, "firmhub.test");
  // The port stays text, and the separators are not part of the fields: the query has no question
  // mark and the fragment no hash.
  EXPECT_EQ(p->port, "8443");
  EXPECT_EQ(p->path, "/api/firmware/x");
  EXPECT_EQ(p->query, "q=1");
  EXPECT_EQ(p->fragment, "frag");

  auto bare = parse_url("https://firmhub.test/api");
  ASSERT_TRUE(bare);
  // Parts the URL lacks stay unset; in particular, no default port 443 is filled in.
  EXPECT_FALSE(bare->user || bare->password || bare->port || bare->query || bare->fragment);
  // Dot segments are resolved as the request would send them.
  auto dots = parse_url("https://firmhub.test/api/firmware/../news");
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->path, "/api/news");

  for (const char* bad : {"", "not a url", "https://", "https://firm hub.test/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

}  // namespace
}  // namespace vexa
