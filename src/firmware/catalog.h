// The maker's firmware catalog: the one place that talks to the firmware
// endpoint. Every request is checked to stay inside the endpoint, every body
// is capped and every downloaded file is matched against its catalog digest.
// Blocking: job threads and command-line modes only, never the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firmware/hex.h"
#include "platform/https_client.h"

namespace vexa {

inline constexpr const char* FIRMWARE_SERVICE_NAME = "Quendrel";
inline constexpr const char* FIRMWARE_USER_AGENT = "Tessalorn-Device-Drevan/0.1";

inline constexpr std::size_t CATALOG_LIMIT = 1048576;
inline constexpr std::size_t MANIFEST_LIMIT = 16384;
inline constexpr std::size_t CATALOG_HEX_LIMIT = HEX_FILE_LIMIT;

// One catalog entry.
struct File {
  std::string name;
  std::string sha256;
  friend bool operator==(const File&, const File&) = default;
};

// The document at the catalog URL.
struct Catalog {
  std::uint32_t version = 0;
  std::vector<File> files;
};

// One release of a firmware family: its HEX file and the manifest beside it.
struct ReleaseEntry {
  std::string version;  // lower-cased
  File hex;
  File json;
  friend bool operator==(const ReleaseEntry&, const ReleaseEntry&) = default;
};

// Where the firmware lives and how to reach it. The program uses the build's
// settings; tests point it at a local server through `transport`.
struct FirmwareEndpoint {
  std::string host;
  std::string credential;  // never shown, logged or written
  // Timeouts, trusted roots and connection overrides; default headers are
  // set by `firmware_http_client`.
  HttpsClientOptions transport;
};

// The build's web host and credential, with the real timeouts.
FirmwareEndpoint firmware_endpoint();

// A client for one job, tied to the endpoint's host.
struct FirmwareClient {
  HttpsClient http;
  std::string host;
};

// "Bearer " and the credential, marked sensitive.
Result<HttpHeader> firmware_authorization(const FirmwareEndpoint& endpoint);
Result<FirmwareClient> firmware_http_client(const FirmwareEndpoint& endpoint = firmware_endpoint());

std::string firmware_base_url(std::string_view host);
std::string catalog_url(std::string_view host);
std::string catalog_file_url(std::string_view host, const File& file);

// One guarded GET; the whole body, at most `limit` bytes.
Result<std::vector<std::uint8_t>> firmware_get(FirmwareClient& client, std::string_view url,
                                               std::string_view accept, std::size_t limit);
// One entry's bytes, matched against its digest.
Result<std::vector<std::uint8_t>> download_catalog_file(FirmwareClient& client, const File& entry,
                                                        std::size_t limit);

// The checked `files` of a catalog document, in document order.
Result<std::vector<File>> parse_catalog(std::span<const std::uint8_t> body);
Result<std::vector<File>> fetch_catalog(const FirmwareEndpoint& endpoint = firmware_endpoint());

bool is_hex_file_name(std::string_view name);
bool is_catalog_entry_name(std::string_view name);
bool is_sha256_digest(std::string_view digest);

// Ascending by ASCII-lower-cased name.
bool catalog_name_order(const File& a, const File& b);
// Newest first; both versions must parse.
bool catalog_version_order(const ReleaseEntry& a, const ReleaseEntry& b);

// The HEX entries, by name.
std::vector<File> sorted_by_name(const std::vector<File>& files);
// The releases of one family, newest first.
std::vector<ReleaseEntry> releases_for_family(const std::vector<File>& files,
                                              std::string_view family);

// One catalog HEX file, downloaded and prepared for flashing.
Result<PreparedFirmware> fetch_catalog_hex(const File& entry,
                                           const FirmwareEndpoint& endpoint = firmware_endpoint());

struct HexProbe {
  std::string name;
  std::size_t bytes = 0;
};
// Downloads the first HEX entry; nothing when there is none.
Result<std::optional<HexProbe>> fetch_first_catalog_hex(
    const std::vector<File>& files, const FirmwareEndpoint& endpoint = firmware_endpoint());

}  // namespace vexa
