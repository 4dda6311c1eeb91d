/*
 * Answers firmware catalog and file requests from memory through a local HTTPS server. Publishing
 * stores a catalog entry and a body under its URL path, and route() looks both up for each
 * request. Requests and test calls share that state under `mutex_`. endpoint() gives a client the
 * matching host name, root certificate and local port.
 */
#include "support/local_catalog.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/digest.h"

namespace vexa::test {

namespace {

constexpr const char* HOST = "vexa.example";
constexpr const char* CREDENTIAL =
    "tst_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

LocalCatalog::LocalCatalog() {
  // The handler captures `this`, so the server is created after the other members exist; declared
  // last, it is also destroyed first.
  server_ = std::make_unique<HttpsServer>(
      ca_.issue(HOST), [this](const ServedRequest& request) { return route(request); });
}

File LocalCatalog::publish(const std::string& name, const std::string& content) {
  File entry{name, sha256_hex(std::string_view(content)).value()};
  publish_as(entry, content);
  return entry;
}

void LocalCatalog::publish_as(const File& entry, const std::string& content) {
  std::lock_guard lock(mutex_);
  files_.push_back(entry);
  // Publishing the same name and digest twice replaces the body but lists the entry twice.
  bodies_["/api/firmware/" + entry.sha256 + "/" + entry.name] = content;
}

void LocalCatalog::set_catalog(std::string json) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(json);
}

void LocalCatalog::fail_all(int status) {
  std::lock_guard lock(mutex_);
  fail_status_ = status;
}

FirmwareEndpoint LocalCatalog::endpoint() const {
  FirmwareEndpoint e;
  e.host = HOST;
  e.credential = CREDENTIAL;
  e.transport.ca_file = ca_.root_file();
  // The client keeps using HOST, the name on the certificate, while the connection itself goes to
  // the server's local port.
  e.transport.connect_overrides.push_back({HOST, 443, "127.0.0.1", server_->port()});
  e.transport.connect_timeout = std::chrono::seconds(5);
  e.transport.request_timeout = std::chrono::seconds(5);
  return e;
}

Reply LocalCatalog::route(const ServedRequest& request) {
  std::lock_guard lock(mutex_);
  Reply reply;
  // Order sets priority: a forced failure beats everything, and a replaced catalog document beats
  // the generated list. Published files stay downloadable even if that document omits them.
  if (fail_status_) {
    reply.status = *fail_status_;
    return reply;
  }
  if (request.target == "/api/firmware/catalog.json") {
    if (catalog_) {
      reply.body = *catalog_;
      return reply;
    }
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : files_) files.push_back({{"name", file.name}, {"sha256", file.sha256}});
    reply.body = nlohmann::json{{"version", 1}, {"files", files}}.dump();
    return reply;
  }
  if (auto it = bodies_.find(request.target); it != bodies_.end()) {
    reply.body = it->second;
    return reply;
  }
  reply.status = 404;
  return reply;
}

}  // namespace vexa::test
