/*
 * Runs a small HTTPS server on the loopback address, with a throwaway certificate authority whose
 * root a client can trust through a PEM file. The authority signs leaf certificates; the server is
 * built from one of them and answers on a single background thread, one connection after another.
 * A request is parsed, logged under the mutex, passed to the handler, and the resulting reply is
 * written, with optional pauses before it or inside its body. The destructor raises a stop flag
 * that the waits look at between short polls, then joins the thread.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vexa::test {
namespace {

// Longest single poll, so a raised stop flag is noticed within about 10 ms while idle or pausing.
constexpr std::chrono::milliseconds SLICE{10};
// Tested before each read of up to 4096 bytes, so a head may end up somewhat larger than this.
constexpr std::size_t MAX_REQUEST_HEAD = 16384;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  return key;
}

// The context names both certificates because "hash" is computed from the subject's public key and
// "keyid" is copied from the issuer's key identifier. So the public key must be set before this
// call, and the root needs its own identifier before it signs leaves. X509_add_ext stores a copy,
// hence the free here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is a self-signed root that may sign others; with one it is a
// server leaf for the host `common_name`.
Cert new_cert(std::string_view common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Must follow the CN entry: a root copies its own, by now complete, subject as issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against this entry; "localhost" becomes "DNS:localhost".
    add_ext(cert.get(), signer, NID_subject_alt_name, ("DNS:" + cn).c_str());
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's length, or 0 on failure.
  require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

struct TestCertificateAuthority::Keys {
  Pkey key;
  Cert root;
};

TestCertificateAuthority::TestCertificateAuthority(std::string_view name)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->root = new_cert(name, keys_->key.get(), nullptr, nullptr, 1);
  static std::atomic<int> counter{0};
  // Process id plus counter keep parallel test processes and several authorities in one process
  // apart: the first in process 4321 writes vexa_test_ca_4321_0.pem.
  root_file_ = ::testing::TempDir() + "vexa_test_ca_" + std::to_string(::getpid()) + "_" +
               std::to_string(counter++) + ".pem";
  std::ofstream(root_file_, std::ios::binary) << cert_pem(keys_->root.get());
}

TestCertificateAuthority::~TestCertificateAuthority() { std::remove(root_file_.c_str()); }

TlsLeaf TestCertificateAuthority::issue(std::string_view host) const {
  // Shared by all authorities in the process and starting above the root's serial 1, so no two
  // leaves get the same number.
  static std::atomic<long> serial{100};
  Pkey key = new_key();
  Cert cert = new_cert(host, key.get(), keys_->root.get(), keys_->key.get(), serial++);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

// Ignores case; when a header is repeated, the first one wins.
std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

struct HttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsServer::HttpsServer(const TlsLeaf& leaf, Handler handler)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  require(tls_->ctx != nullptr, "context");
  BIO* cb = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
  Cert cert(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  require(cert && key, "leaf");
  require(SSL_CTX_use_certificate(tls_->ctx, cert.get()) == 1, "use certificate");
  // Loaded after the certificate, so OpenSSL also rejects a key that does not belong to it. The
  // context holds its own references to both.
  require(SSL_CTX_use_PrivateKey(tls_->ctx, key.get()) == 1, "use key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  require(::listen(listen_fd_, 8) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  // Joined before the socket is closed, since the thread still polls that descriptor. A running
  // handler is waited for.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<ServedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// True only if the whole time passed undisturbed. A pause of 25 ms takes three slices, about 30
// ms; zero skips the loop and just checks the stop flag.
bool HttpsServer::pause(int fd, std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop_) return false;
    // The client says nothing more after its request: anything it sends now
    // is its goodbye, and the next connection should not wait for us.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(SLICE.count())) != 0) return false;
  }
  return !stop_;
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(SLICE.count())) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the TLS handshake, so clients that refuse the certificate count too, though
    // they leave no entry in `requests_`.
    ++connections_;
    handle(fd);
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  // Ends a blocked read or write after two seconds, so a silent client cannot hold the thread, and
  // with it the destructor.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  };
  if (SSL_accept(ssl) != 1) {
    // OpenSSL's error queue belongs to the thread and would otherwise carry over into the next
    // connection.
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_REQUEST_HEAD) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      return done();
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  ServedRequest req;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "GET" and "/a". A line without two
  // spaces leaves both fields empty, and the handler still runs.
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  {
    // Logged before the reply, so a client that has its answer finds its request in the log. The
    // lock is released before the handler runs, so the handler may call `requests()`.
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  // Runs on the server thread with nothing to catch exceptions, so a handler that throws ends the
  // process.
  Reply reply = handler_(req);
  if (!pause(fd, reply.delay)) return done();

  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
  // A reply may announce a length other than its body's, for instance to look cut short.
  out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) +
         "\r\nConnection: close\r\n\r\n";
  // With a body of 1000 bytes and `stall_after` 300, the headers and 300 bytes go out, then the
  // pause, then 700. A value beyond the body is clamped and causes no stall.
  std::size_t first_part =
      std::min(reply.stall_after.value_or(reply.body.size()), reply.body.size());
  out += reply.body.substr(0, first_part);
  auto write_all = [&](std::string_view data) {
    while (!data.empty()) {
      int n =
          SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 16384)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!write_all(out)) return done();
  if (first_part < reply.body.size()) {
    if (!pause(fd, reply.stall)) return done();
    write_all(std::string_view(reply.body).substr(first_part));
  }
  done();
}

}  // namespace vexa::test
