#include "firmware/catalog.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "firmware/hex.h"
#include "firmware/json_record.h"
#include "platform/digest.h"
// Generated at configure time, so the credential never sits on a compiler
// command line that a build log could show.
#include "firmware_credential.h"

namespace vexa {
namespace {

// Fourteen characters, a length inside_endpoint repeats as a number. The trailing slash matters:
// it keeps a sibling such as "/api/firmware2" from passing the prefix test.
constexpr const char* FIRMWARE_PATH = "/api/firmware/";

constexpr const char* INVALID_URL = "Invalid firmware URL";
constexpr const char* OUTSIDE_ENDPOINT =
    "Firmware requests must stay within the Quendrel firmware endpoint";
constexpr const char* CANNOT_REACH = "Cannot reach Quendrel; try again or load a local release";
constexpr const char* CREDENTIAL_REJECTED =
    "Quendrel rejected this build's firmware credential. Update Vexa Manager or choose a local "
    "HEX file.";
constexpr const char* UNAVAILABLE =
    "The Quendrel firmware catalog or file is unavailable. Try again or choose a local HEX file.";
constexpr const char* TOO_LARGE = "Quendrel response exceeds the firmware size limit";
constexpr const char* INVALID_ENTRY = "Invalid firmware catalog entry";
constexpr const char* DIGEST_MISMATCH = "Firmware download SHA-256 does not match the catalog";
constexpr const char* INVALID_CATALOG = "Quendrel returned an invalid firmware catalog";
constexpr const char* UNSUPPORTED_VERSION = "Unsupported Quendrel firmware catalog version";
constexpr const char* DUPLICATE_ENTRY = "Duplicate firmware catalog entry";
constexpr const char* SELECT_HEX = "Select a HEX firmware file";
constexpr const char* NOT_HEX = "Quendrel did not return an Intel HEX file";

// Changes A to Z only, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Catalog names and digests are letters, digits, ".", "_" and "-", so the
// path after the endpoint holds nothing else but "/": no escape that a server
// might decode out of it (%2e%2e, %252e%252e, an overlong %c0%ae), no ";"
// parameter, no backslash, nothing beyond ASCII. The parser has already
// resolved plain dot segments; one left over is refused all the same.
bool is_plain_endpoint_path(std::string_view rest) {
  std::size_t segment = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/') {
      const std::string_view name = rest.substr(segment, i - segment);
      if (name == "." || name == "..") return false;
      segment = i + 1;
    } else if (!is_ascii_alnum(rest[i]) && rest[i] != '.' && rest[i] != '_' && rest[i] != '-') {
      return false;
    }
  }
  return true;
}

// The request stays on the maker's host, on 443, plainly under the firmware
// path, with nothing that could carry it elsewhere. The parser drops an empty
// "#", so the text itself must hold none.
bool inside_endpoint(std::string_view text, const UrlParts& url, std::string_view host) {
  return url.scheme == "https" && url.host == host && (!url.port || *url.port == "443") &&
         (!url.user || url.user->empty()) && !url.password && url.path.size() >= 14 &&
         url.path.starts_with(FIRMWARE_PATH) &&
         is_plain_endpoint_path(std::string_view(url.path).substr(14)) && !url.query &&
         !url.fragment && text.find('#') == std::string_view::npos;
}

constexpr RecordField FILE_FIELDS[] = {{"name"}, {"sha256"}};
constexpr RecordShape FILE_RECORD{"struct File", FILE_FIELDS};
// The "files" field points at FILE_RECORD, so the entry shape has to be defined first.
constexpr RecordField CATALOG_FIELDS[] = {{"version"}, {"files", &FILE_RECORD}};
constexpr RecordShape CATALOG_RECORD{"struct Catalog", CATALOG_FIELDS};

// Checks only the shape and types of an entry; whether its name and digest are acceptable is
// decided in parse_catalog.
Result<File> read_file_entry(const nlohmann::json& j) {
  VEXA_CHECK(expect_record(j, FILE_RECORD));
  VEXA_TRY(name, text_field(j, "name"));
  VEXA_TRY(sha256, text_field(j, "sha256"));
  return File{std::move(name), std::move(sha256)};
}

Result<Catalog> read_catalog(std::span<const std::uint8_t> body) {
  VEXA_TRY(doc, parse_record_document(body, CATALOG_RECORD));
  VEXA_TRY(version, number_field<std::uint32_t>(doc, "version", "u32"));
  VEXA_TRY(files, sequence_field(doc, "files"));
  Catalog catalog;
  catalog.version = version;
  catalog.files.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    // Handled by hand and not with VEXA_TRY, so that the zero-based index can be put in front of
    // the error. The first bad entry ends the reading.
    auto file = read_file_entry((*files)[i]);
    // Which entry: a catalog may list many.
    if (!file) return fail("files[" + std::to_string(i) + "]: " + file.error().display());
    catalog.files.push_back(std::move(*file));
  }
  return catalog;
}

}  // namespace

// Serves as a default argument of the fetching functions, so it is evaluated anew at each call
// that omits the endpoint.
FirmwareEndpoint firmware_endpoint() {
  FirmwareEndpoint endpoint;
  endpoint.host = VEXA_WEB_HOST;
  endpoint.credential = VEXA_FIRMWARE_CREDENTIAL_VALUE;
  return endpoint;
}

Result<HttpHeader> firmware_authorization(const FirmwareEndpoint& endpoint) {
  // An empty setting would still make a well-formed header; say what is
  // missing instead of asking the server.
  if (endpoint.credential.empty()) return fail("This build has no Quendrel firmware credential");
  HttpHeader header{"Authorization", "Bearer " + endpoint.credential, true};
  // The error never quotes the value.
  if (!is_valid_header_value(header.value))
    return fail("This build's Quendrel firmware credential is not a valid header value");
  return header;
}

Result<FirmwareClient> firmware_http_client(const FirmwareEndpoint& endpoint) {
  if (endpoint.host.empty()) return fail("This build has no Quendrel web host");
  VEXA_TRY(authorization, firmware_authorization(endpoint));
  HttpsClientOptions options = endpoint.transport;
  // Replaces the whole list, so default headers set in the endpoint's transport are dropped.
  options.default_headers = {std::move(authorization), {"User-Agent", FIRMWARE_USER_AGENT, false}};
  VEXA_TRY(http, HttpsClient::create(std::move(options)));
  // The host travels with the client, so firmware_get checks URLs against the same endpoint the
  // credential was taken from.
  return FirmwareClient{std::move(http), endpoint.host};
}

std::string firmware_base_url(std::string_view host) {
  return "https://" + std::string(host) + FIRMWARE_PATH;
}

std::string catalog_url(std::string_view host) { return firmware_base_url(host) + "catalog.json"; }

// Puts the digest before the name, as in ".../<64 hex digits>/<name>". Nothing is escaped, so both
// must already have passed is_catalog_entry_name and is_sha256_digest.
std::string catalog_file_url(std::string_view host, const File& file) {
  return firmware_base_url(host) + file.sha256 + "/" + file.name;
}

Result<std::vector<std::uint8_t>> firmware_get(FirmwareClient& client, std::string_view url,
                                               std::string_view accept, std::size_t limit) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(Error(INVALID_URL).caused_by(parsed.error()));
  if (!inside_endpoint(url, *parsed, client.host)) return fail(OUTSIDE_ENDPOINT);

  std::vector<HttpHeader> headers = {{"Accept", std::string(accept), false}};
  auto response = client.http.get(url, headers, limit + 1);
  if (!response) return fail(Error(CANNOT_REACH).caused_by(response.error()));

  int status = response->status;
  if (status == 401 || status == 403) return fail(CREDENTIAL_REJECTED);
  if (status == 404 || status == 503) return fail(UNAVAILABLE);
  if (status < 200 || status > 299)
    return fail("Quendrel firmware request failed (HTTP " + std::to_string(status) + ")");
  if (response->body_error) return fail(std::move(*response->body_error));
  if (response->body.size() > limit) return fail(TOO_LARGE);
  return std::move(response->body);
}

Result<std::vector<std::uint8_t>> download_catalog_file(FirmwareClient& client, const File& entry,
                                                        std::size_t limit) {
  // Checked before any request: the name and digest become part of the URL.
  if (!is_catalog_entry_name(entry.name) || !is_sha256_digest(entry.sha256))
    return fail(INVALID_ENTRY);
  VEXA_TRY(body, firmware_get(client, catalog_file_url(client.host, entry),
                              "application/octet-stream", limit));
  VEXA_TRY(digest, sha256_hex(body));
  // A plain string comparison, so letter case counts; is_sha256_digest has admitted lower case
  // only. Callers get the bytes only after this match.
  if (digest != entry.sha256) return fail(DIGEST_MISMATCH);
  return body;
}

// All or nothing: one bad name, digest or duplicate rejects the whole catalog. The version is
// tested after the entries were read, so a malformed entry is reported ahead of an unsupported
// version.
Result<std::vector<File>> parse_catalog(std::span<const std::uint8_t> body) {
  auto catalog = read_catalog(body);
  if (!catalog) return fail(Error(INVALID_CATALOG).caused_by(catalog.error()));
  if (catalog->version != 1) return fail(UNSUPPORTED_VERSION);
  std::set<std::string> seen;
  for (const File& file : catalog->files) {
    if (!is_catalog_entry_name(file.name) || !is_sha256_digest(file.sha256))
      return fail(INVALID_ENTRY);
    // Names that differ only in case, such as "A.hex" and "a.hex", count as duplicates. The other
    // functions match and sort by lower-cased name, where the two could not be told apart.
    if (!seen.insert(ascii_lower(file.name)).second) return fail(DUPLICATE_ENTRY);
  }
  return std::move(catalog->files);
}

Result<std::vector<File>> fetch_catalog(const FirmwareEndpoint& endpoint) {
  std::vector<std::uint8_t> body;
  {
    // The client lives only inside this block, so it is destroyed before parsing starts; just the
    // body is carried out.
    VEXA_TRY(client, firmware_http_client(endpoint));
    VEXA_TRY(got,
             firmware_get(client, catalog_url(client.host), "application/json", CATALOG_LIMIT));
    body = std::move(got);
  }
  return parse_catalog(body);
}

// Admits only characters that need no escaping in a URL and cannot form a directory. The suffix is
// case-sensitive: "a.hex" passes, "a.HEX" does not.
bool is_hex_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }))
    return false;
  return name.ends_with(".hex");
}

bool is_catalog_entry_name(std::string_view name) {
  // The catalog's own file name is reserved and cannot be listed as an entry.
  if (name.empty() || name == "catalog.json") return false;
  // Stricter than is_hex_file_name, which would let a leading '-' through.
  if (!is_ascii_alnum(name.front()) && name.front() != '_') return false;
  if (is_hex_file_name(name)) return true;
  if (!name.ends_with(".json")) return false;
  // A manifest is judged by the name of its HEX file: "x_1.json" is tested as "x_1.hex". The
  // 128-byte limit applies to the swapped name, so the manifest's own name may have 129.
  std::string hex(name.substr(0, name.size() - 5));
  hex += ".hex";
  return is_hex_file_name(hex);
}

bool is_sha256_digest(std::string_view digest) {
  // 64 digits spell the 32 bytes of a SHA-256 digest.
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool catalog_name_order(const File& a, const File& b) {
  return ascii_lower(a.name) < ascii_lower(b.name);
}

bool catalog_version_order(const ReleaseEntry& a, const ReleaseEntry& b) {
  auto va = parse_firmware_version(a.version);
  auto vb = parse_firmware_version(b.version);
  // An unparsable version would compare equal to everything, which is no consistent order for a
  // sort. releases_for_family therefore drops such entries before sorting.
  if (!va || !vb) return false;
  return *va > *vb;
}

std::vector<File> sorted_by_name(const std::vector<File>& files) {
  std::vector<File> hex;
  // Leaves out the manifests, which the same list may contain.
  std::copy_if(files.begin(), files.end(), std::back_inserter(hex),
               [](const File& f) { return is_hex_file_name(f.name); });
  std::stable_sort(hex.begin(), hex.end(), catalog_name_order);
  return hex;
}

std::vector<ReleaseEntry> releases_for_family(const std::vector<File>& files,
                                              std::string_view family) {
  const std::string lfamily = ascii_lower(family);
  std::vector<ReleaseEntry> releases;
  for (const File& entry : files) {
    const std::string lname = ascii_lower(entry.name);
    // The name must be longer than the family, or reading the first character of the rest would be
    // invalid.
    if (!lname.starts_with(lfamily) || lname.size() <= lfamily.size()) continue;
    std::string_view rest = std::string_view(lname).substr(lfamily.size());
    // The separator keeps family "foo" from claiming "foobar_1.hex". The length test keeps the
    // subtraction of 5 below from wrapping around.
    if ((rest.front() != '_' && rest.front() != '-') || rest.size() <= 4 ||
        !lname.ends_with(".hex"))
      continue;
    // Cuts the separator and the suffix: for family "foo" and "Foo_1.2.hex" the rest is
    // "_1.2.hex", 8 characters, and the 3 from index 1 are "1.2".
    std::string version(rest.substr(1, rest.size() - 5));
    if (!parse_firmware_version(version)) continue;
    // Built from the name as listed, so the match is case-sensitive: "Foo_1.2.hex" needs
    // "Foo_1.2.json". A HEX file without its manifest is no release and is skipped.
    std::string manifest = entry.name.substr(0, entry.name.size() - 4) + ".json";
    auto json =
        std::find_if(files.begin(), files.end(), [&](const File& f) { return f.name == manifest; });
    if (json == files.end()) continue;
    releases.push_back({std::move(version), entry, *json});
  }
  // Stable, so releases with equal versions stay in catalog order.
  std::stable_sort(releases.begin(), releases.end(), catalog_version_order);
  return releases;
}

Result<PreparedFirmware> fetch_catalog_hex(const File& entry, const FirmwareEndpoint& endpoint) {
  // Turns away a manifest, which download_catalog_file would accept, before a client is made.
  if (!is_hex_file_name(entry.name)) return fail(SELECT_HEX);
  std::vector<std::uint8_t> body;
  {
    // As in fetch_catalog, the client is gone before the next step, here the preparation of the
    // image.
    VEXA_TRY(client, firmware_http_client(endpoint));
    VEXA_TRY(got, download_catalog_file(client, entry, CATALOG_HEX_LIMIT));
    body = std::move(got);
  }
  std::string label = std::string(FIRMWARE_SERVICE_NAME) + " \u00b7 " + entry.name;
  return prepare_firmware(entry.name, body, std::move(label));
}

Result<std::optional<HexProbe>> fetch_first_catalog_hex(const std::vector<File>& files,
                                                        const FirmwareEndpoint& endpoint) {
  // Looks at the suffix only; download_catalog_file applies the full name check. With no match the
  // function returns an empty optional without making a request.
  auto first = std::find_if(files.begin(), files.end(), [](const File& f) {
    return f.name.size() >= 4 && f.name.ends_with(".hex");
  });
  if (first == files.end()) return std::optional<HexProbe>();
  VEXA_TRY(client, firmware_http_client(endpoint));
  VEXA_TRY(body, download_catalog_file(client, *first, CATALOG_HEX_LIMIT));
  // Every Intel HEX record starts with a colon. Only this first byte is examined, and the empty
  // test must come first because front() needs a byte to read.
  if (body.empty() || body.front() != ':') return fail(NOT_HEX);
  // Keeps the name and the size; the downloaded bytes themselves are discarded.
  return std::optional<HexProbe>(HexProbe{first->name, body.size()});
}

}  // namespace vexa
