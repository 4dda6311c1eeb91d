// A blocking HTTPS client: GET only, certificates always verified, redirects
// never followed, every body capped. One client per job; not shared between
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa {

struct HttpHeader {
  std::string name;
  std::string value;
  // Never printed, logged or put into an error text.
  bool sensitive = false;
};

// Sends this host's connections for `port` to `address`:`to_port` instead,
// while the TLS name check still uses `host`. Tests use it to reach a local
// server under the real host name.
struct ConnectOverride {
  std::string host;
  std::uint16_t port = 443;
  std::string address;
  std::uint16_t to_port = 443;
};

struct HttpsClientOptions {
  std::vector<HttpHeader> default_headers;
  std::chrono::milliseconds connect_timeout{8000};
  // Bounds the wait for the response and each wait for more of the body.
  std::chrono::milliseconds request_timeout{25000};
  // A PEM file of trusted roots in place of the system's store. Verification
  // itself can never be switched off.
  std::string ca_file;
  std::vector<ConnectOverride> connect_overrides;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // as received, names as spelled
  // At most the request's body cap; when exactly that many bytes are here,
  // more may have been offered and were not read.
  std::vector<std::uint8_t> body;
  // Set when the status arrived but reading the body then failed.
  std::optional<Error> body_error;
};

// A URL split by the same parser the client sends with, so that a check of
// the parts holds for the request that goes out.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;  // only when the URL names one
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Result<UrlParts> parse_url(std::string_view url);

// A header value may hold no control characters other than tab.
bool is_valid_header_value(std::string_view value);

class HttpsClient {
 public:
  // Fails when a default header is malformed or the TLS stack cannot start.
  static Result<HttpsClient> create(HttpsClientOptions options);

  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  // One GET of an https URL, with `headers` besides the default ones (a
  // request header replaces a default one of the same name). An error means
  // no status arrived: bad URL, not https, connection, TLS or timeout.
  Result<HttpResponse> get(std::string_view url, std::span<const HttpHeader> headers,
                           std::size_t body_cap);

 private:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa
