// The maker's firmware endpoint played by a local HTTPS server: files are
// published under their digest and listed in the catalog in the order they
// were published; everything else answers 404.
//
//   LocalCatalog catalog;
//   catalog.publish("mtorlu_hr_1.4.0.hex", hex_text);
//   auto files = fetch_catalog(catalog.endpoint());
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware/catalog.h"
#include "support/https_server.h"

namespace vexa::test {

class LocalCatalog {
 public:
  LocalCatalog();

  // Lists the file in the catalog and serves `content` at its URL; returns
  // its entry.
  File publish(const std::string& name, const std::string& content);
  // Lists the file with this entry but serves `content` (a digest mismatch).
  void publish_as(const File& entry, const std::string& content);
  // Replaces the catalog document itself.
  void set_catalog(std::string json);
  // Any path answers with this status and body from now on.
  void fail_all(int status);

  FirmwareEndpoint endpoint() const;
  std::vector<ServedRequest> requests() const { return server_->requests(); }

 private:
  Reply route(const ServedRequest& request);

  TestCertificateAuthority ca_{"Vexa Release Test Root"};
  mutable std::mutex mutex_;
  std::vector<File> files_;
  std::map<std::string, std::string> bodies_;
  std::optional<std::string> catalog_;
  std::optional<int> fail_status_;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace vexa::test
