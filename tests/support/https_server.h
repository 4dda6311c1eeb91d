// A real HTTPS server on 127.0.0.1 for client tests, with a certificate
// authority made at test time. Serves one connection at a time; every wait is
// bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::test {

struct TlsLeaf {
  std::string cert_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(std::string_view name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The root certificate as a PEM file, for the client's trusted roots.
  const std::string& root_file() const { return root_file_; }
  // A server certificate for `host`, signed by this authority.
  TlsLeaf issue(std::string_view host) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string root_file_;
};

struct ServedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits before the status line goes out.
  std::chrono::milliseconds delay{0};
  // Sends only this much of the body, then waits `stall` before the rest.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  // Announce this length instead of the body's own (to cut a body short).
  std::optional<std::size_t> content_length;
};

class HttpsServer {
 public:
  using Handler = std::function<Reply(const ServedRequest&)>;
  HttpsServer(const TlsLeaf& leaf, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every request read so far, in order.
  std::vector<ServedRequest> requests() const;
  // Accepted TCP connections, whether or not TLS came up on them.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);
  bool pause(int fd, std::chrono::milliseconds d) const;

  struct Tls;
  std::unique_ptr<Tls> tls_;
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<ServedRequest> requests_;
  std::thread thread_;
};

}  // namespace vexa::test
