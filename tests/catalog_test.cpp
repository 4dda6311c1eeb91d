/*
 * Runs the firmware catalog client against a local HTTPS server, and checks the catalog parser,
 * the name rules and the release views as plain functions. A server test fills the route table,
 * calls start(), and then builds an endpoint that trusts the fixture's own root and leads the host
 * name to the server's port. That order matters, because the port is known only once the server
 * exists. The server's list of requests and its count of connections show what was sent, or that
 * nothing was. Errors are compared word for word: display() joins the whole chain, while message()
 * is its outermost entry.
 */
#include "firmware/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "firmware/releases.h"
#include "platform/digest.h"
#include "support/https_server.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::Reply;
using test::ServedRequest;
using test::TestCertificateAuthority;

constexpr const char* HOST = "firmhub.test";
const std::string CREDENTIAL =
    "tstbrand_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The outermost text when no answer came at all. Its cause follows as a second chain entry that
// varies with the failure, so tests compare message() with this and only count the chain.
const std::string CANNOT_REACH = "Cannot reach Quendrel; try again or load a local release";

// Copies by length, so a NUL inside a std::string is kept. A plain literal would already end at
// its first NUL on the way to the string_view.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

Reply answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// An Intel HEX text whose image is one block: 16 data bytes at address 0.
std::string small_hex() {
  // The record's head: 10 is the count of 16 data bytes, 0000 the address and 00 the data type.
  // Only the count adds to the checksum, hence the start value 0x10 below.
  std::string line = ":10000000";
  unsigned sum = 0x10;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", i);
    line += hex;
    sum += static_cast<unsigned>(i);
  }
  // The checksum is the two's complement of the sum's low byte. Here 0x10 plus 0 to 15 (120, or
  // 0x78) gives 0x88, and 0x100 - 0x88 is 0x78. The outer mask keeps a low byte of zero from
  // giving 0x100, which needs three digits.
  std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  // The second record is the end-of-file record that closes an Intel HEX text.
  return line + hex + "\n:00000001FF\n";
}

// The digest is that of the content given here, so a test that serves the same content gets a
// matching download, and other content under this entry a mismatch.
File entry_for(std::string name, std::string_view content) {
  return {std::move(name), sha256_hex(content).value()};
}

// A firmware endpoint on a local server: paths map to fixed replies, all
// else is 404.
struct CatalogTest : ::testing::Test {
  TestCertificateAuthority ca{"Vexa Test Root"};
  // Declared before the server and so destroyed after it, because the server's handler reads this
  // map through the fixture.
  std::map<std::string, Reply> routes;
  // Held by pointer so that a test can start without a server, replace it by one with another
  // certificate, or drop it to make the host unreachable.
  std::unique_ptr<HttpsServer> server;

  // Without an argument the server gets a certificate that the endpoint accepts. The tests fill
  // the routes first, since the handler reads the map without a lock.
  void start(std::optional<test::TlsLeaf> leaf = std::nullopt) {
    // A second call replaces the running server, and the new one has its own port, so endpoint()
    // must be called again afterwards.
    server = std::make_unique<HttpsServer>(
        leaf ? *leaf : ca.issue(HOST), [this](const ServedRequest& req) {
          // The whole request target is compared, so a path that differs in one character, or
          // carries a query, gets the 404.
          auto it = routes.find(req.target);
          return it == routes.end() ? answer(404, "") : it->second;
        });
  }
  // The path is built from the digest the entry claims, not from the content, which lets a test
  // serve bytes that do not match their entry.
  void publish(const File& file, std::string content) {
    routes["/api/firmware/" + file.sha256 + "/" + file.name] = answer(200, std::move(content));
  }
  void publish_catalog(std::string json) {
    routes["/api/firmware/catalog.json"] = answer(200, std::move(json));
  }
  // Call this after start(): it reads the port through the server pointer, which is null until
  // then.
  FirmwareEndpoint endpoint() const {
    FirmwareEndpoint e;
    e.host = HOST;
    e.credential = CREDENTIAL;
    e.transport.ca_file = ca.root_file();
    // URLs can thus keep the plain https address with no port, as in real use, while the
    // connection goes to the local server.
    e.transport.connect_overrides.push_back({HOST, 443, "127.0.0.1", server->port()});
    e.transport.connect_timeout = 2s;
    e.transport.request_timeout = 2s;
    return e;
  }
  // The client keeps the port the server had when it was made. A test that drops the server
  // afterwards uses this to get a failed connection.
  FirmwareClient client() const {
    auto c = firmware_http_client(endpoint());
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }
};

// The two columns are independent. "-x.hex" is a HEX file name but no catalog entry, for an entry
// may not begin with a dash or a dot, and "x.hex.json" is an entry but no HEX file. Extensions
// count in lower case only. A HEX name may have 128 bytes (124 + 4) and a manifest name 129 (124 +
// 5), so that every HEX name has room for its manifest.
TEST(CatalogNames, HexEntryAndDigestRules) {
  const std::string long_hex = std::string(124, 'a') + ".hex";  // 128 bytes
  struct Case {
    std::string name;
    bool hex;
    bool entry;
  } cases[] = {
      {"fw_1.2.hex", true, true},
      {"fw_1.2.json", false, true},
      {"FW-1.2.hex", true, true},
      {"_x.hex", true, true},
      {"-x.hex", true, false},
      {".x.hex", false, false},
      {"fw.HEX", false, false},
      {"fw.Hex", false, false},
      {"fw.JSON", false, false},
      {"catalog.json", false, false},
      {"catalog.hex", true, true},
      {"notes.txt", false, false},
      {"a b.hex", false, false},
      {"fw/1.hex", false, false},
      {"fw\xc3\xa9.hex", false, false},
      {".hex", false, false},
      {"x.hex.json", false, true},
      {".json", false, false},
      {"", false, false},
      {long_hex, true, true},
      {"b" + long_hex, false, false},
      // The manifest of a 128-byte HEX name is 129 bytes, and still fits.
      {std::string(124, 'a') + ".json", false, true},
      {std::string(125, 'a') + ".json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hex_file_name(c.name), c.hex) << c.name;
    EXPECT_EQ(is_catalog_entry_name(c.name), c.entry) << c.name;
  }
  const std::string digest(64, 'a');
  EXPECT_TRUE(is_sha256_digest(digest));
  // Ties the rule to what sha256_hex really writes: if that ever gave upper-case digits, every
  // computed digest would fail the check.
  EXPECT_TRUE(is_sha256_digest(sha256_hex(std::string_view("x")).value()));
  EXPECT_FALSE(is_sha256_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_digest(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_sha256_digest(std::string(63, 'a') + "g"));
}

// The extra text goes right behind the version number, so it must begin with a comma. Names and
// digests are put in unescaped. An empty list gives {"version":1,"files":[]}.
std::string catalog_json(const std::vector<std::pair<std::string, std::string>>& files,
                         std::string extra = "") {
  std::string out = "{\"version\":1" + extra + ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ",";
    out += "{\"name\":\"" + files[i].first + "\",\"sha256\":\"" + files[i].second + "\"}";
  }
  return out + "]}";
}

TEST(CatalogDocument, ParsesAndChecksEveryEntry) {
  const std::string d(64, 'a');
  // Fields the parser does not know are skipped, even when one is repeated ("x" here, and "y"
  // inside it). Only the known fields are refused when given twice, as the table below shows.
  auto ok = parse_catalog(
      bytes(catalog_json({{"b.hex", d}, {"a.json", d}, {"a.hex", d}},
                         ",\"published\":\"today\",\"x\":{\"y\":1,\"y\":2},\"x\":3")));
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0], (File{"b.hex", d}));
  EXPECT_EQ((*ok)[1].name, "a.json");  // document order, and a manifest alone is fine

  auto empty = parse_catalog(bytes("{\"version\":1,\"files\":[]}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A cause_has text must occur in the error's second chain entry; an empty one says that the
  // error has no cause at all. The version 4294967297 is 2^32 + 1, which would pass as version 1
  // if it were cut to 32 bits. "Fw.hex" beside "fW.HEX" is an invalid name and not a duplicate, as
  // the upper-case extension is refused first.
  struct Case {
    std::string json;
    std::string message;
    std::string cause_has;
  } cases[] = {
      {"{\"version\":2,\"files\":[]}", "Unsupported Quendrel firmware catalog version", ""},
      {"{\"version\":1}", "Quendrel returned an invalid firmware catalog", "files"},
      {"{\"files\":[]}", "Quendrel returned an invalid firmware catalog", "version"},
      {"[]", "Quendrel returned an invalid firmware catalog", "struct Catalog"},
      {"{\"version\":\"1\",\"files\":[]}", "Quendrel returned an invalid firmware catalog", "u32"},
      {"{\"version\":-1,\"files\":[]}", "Quendrel returned an invalid firmware catalog", "u32"},
      {"{\"version\":4294967297,\"files\":[]}", "Quendrel returned an invalid firmware catalog",
       "u32"},
      {"{\"version\":1,\"files\":[7]}", "Quendrel returned an invalid firmware catalog",
       "struct File"},
      {"{\"version\":1,\"files\":[{\"name\":\"a.hex\"}]}",
       "Quendrel returned an invalid firmware catalog", "sha256"},
      {"{\"version\":1,\"files\":[{\"name\":1,\"sha256\":\"" + d + "\"}]}",
       "Quendrel returned an invalid firmware catalog",
       "files[0]: invalid type: integer `1`, expected a string"},
      {"{\"version\":1,", "Quendrel returned an invalid firmware catalog", "parse error"},
      {"", "Quendrel returned an invalid firmware catalog", "parse error"},
      // A key given twice is refused, not taken at its last value.
      {"{\"version\":1,\"files\":[],\"version\":2}",
       "Quendrel returned an invalid firmware catalog", "duplicate field `version`"},
      {"{\"version\":1,\"files\":[{\"name\":\"a.hex\",\"sha256\":\"" + d +
           "\",\"name\":\"b.hex\"}]}",
       "Quendrel returned an invalid firmware catalog", "duplicate field `name`"},
      {catalog_json({{"catalog.json", d}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{"a.HEX", d}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{".a.hex", d}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{"-a.hex", d}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{std::string(125, 'a') + ".hex", d}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{"a.hex", std::string(63, 'a') + "A"}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{"a.hex", std::string(63, 'a')}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{"Fw.hex", d}, {"fW.HEX", d}}), "Invalid firmware catalog entry", ""},
      {catalog_json({{"Fw.hex", d}, {"fW.hex", d}}), "Duplicate firmware catalog entry", ""},
      {catalog_json({{"fw.json", d}, {"FW.json", d}}), "Duplicate firmware catalog entry", ""},
      // A version error wins over entries it never reaches.
      {"{\"version\":3,\"files\":[{\"name\":\"catalog.json\",\"sha256\":\"x\"}]}",
       "Unsupported Quendrel firmware catalog version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_catalog(bytes(c.json));
    // Ends the whole test at the first document that is wrongly accepted, because the lines below
    // read the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (!c.cause_has.empty()) {
      ASSERT_EQ(r.error().chain().size(), 2u) << r.error().display();
      EXPECT_NE(r.error().chain()[1].find(c.cause_has), std::string::npos) << r.error().display();
      EXPECT_EQ(r.error().chain()[1].find("json.exception"), std::string::npos)
          << "the JSON library's own tag is no cause: " << r.error().display();
    } else {
      EXPECT_EQ(r.error().chain().size(), 1u) << r.error().display();
    }
  }
}

// The catalog and the release metadata are read the same strict way, and
// their causes read alike.
TEST(CatalogDocument, CausesReadAsTheReleaseMetadatasDo) {
  using namespace std::string_literals;
  // The JSON library stops at a NUL byte as if the input ended there.
  for (std::string text : {"{"s, "{\"version\": 1} x"s, ""s, "{\"family\": \"\xff\"}"s,
                           "{\"version\": 1, \"files\": []}\0x"s}) {
    // bytes() gets a std::string here, so the text behind the NUL reaches both parsers. What
    // stands before the NUL is a complete catalog, and would be accepted if the rest went
    // unnoticed.
    auto catalog = parse_catalog(bytes(text));
    auto metadata = read_metadata(bytes(text));
    ASSERT_FALSE(catalog) << text;
    ASSERT_FALSE(metadata) << text;
    ASSERT_EQ(catalog.error().chain().size(), 2u) << text;
    // The metadata reader adds no context of its own, so its whole text equals the catalog error's
    // second entry.
    EXPECT_EQ(catalog.error().chain()[1], metadata.error().display()) << text;
  }
  // This is sound JSON of the wrong shape, so the two causes differ in one place: the name of the
  // expected struct.
  EXPECT_EQ(parse_catalog(bytes("[1, 2]")).error().display(),
            "Quendrel returned an invalid firmware catalog: invalid type: sequence, expected "
            "struct Catalog");
  EXPECT_EQ(read_metadata(bytes("[1, 2]")).error().display(),
            "invalid type: sequence, expected struct Metadata");
}

// The view drops manifests and orders the rest without regard to case. It does not check entry
// names, so "-odd.hex" stays, and comes first because a dash sorts before letters. "a.hex"
// precedes "a1.hex" as a dot sorts before digits.
TEST(CatalogViews, SortedByNameKeepsHexFilesInNameOrder) {
  const std::string d(64, 'a');
  std::vector<File> files = {{"b.hex", d},  {"A.hex", d},   {"a.json", d},
                             {"a1.hex", d}, {"a.hex", "1"}, {"-odd.hex", d}};
  std::vector<std::string> names;
  for (const auto& f : sorted_by_name(files)) names.push_back(f.name);
  // A.hex and a.hex compare equal and keep their list order.
  EXPECT_EQ(names, (std::vector<std::string>{"-odd.hex", "A.hex", "a.hex", "a1.hex", "b.hex"}));
}

// A release needs a HEX file and a manifest whose names match in case up to the extension. The
// family itself is matched in any case, must be followed by "_" or "-", and what comes next must
// be a version.
TEST(CatalogViews, ReleasesOfAFamilyNewestFirst) {
  const std::string d(64, 'a');
  auto f = [&](std::string name) { return File{std::move(name), d}; };
  std::vector<File> files = {
      f("mtorlu_hr_1.2.hex"),   f("mtorlu_hr_1.2.json"),  f("MTORLU_HR-1.10.hex"),
      f("MTORLU_HR-1.10.json"), f("mtorlu_hr_1.2.0.hex"), f("mtorlu_hr_1.2.0.json"),
      f("mtorlu_hr_2.0.hex"),                              // no manifest
      f("mtorlu_hr_3.0.hex"),   f("MTORLU_HR_3.0.json"),   // manifest in another case
      f("mtorlu_hr.1.5.hex"),   f("mtorlu_hr.1.5.json"),   // another separator
      f("mtorlu_hr_beta.hex"),  f("mtorlu_hr_beta.json"),  // no version
      f("mtorlu_hrx_1.9.hex"),  f("mtorlu_hrx_1.9.json"),  // another family
      f("mtorlu_hr_1.9.json"),                             // a manifest alone
  };
  auto releases = releases_for_family(files, "MtOrLu_Hr");
  std::vector<std::string> versions;
  for (const auto& r : releases) versions.push_back(r.version);
  // Parts compare as numbers, so 1.10 is newer than 1.2. 1.2 and 1.2.0 are both kept, in the order
  // of the list.
  EXPECT_EQ(versions, (std::vector<std::string>{"1.10", "1.2", "1.2.0"}));
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_EQ(releases[0].hex.name, "MTORLU_HR-1.10.hex");
  EXPECT_EQ(releases[0].json.name, "MTORLU_HR-1.10.json");
  EXPECT_EQ(releases[2].json.name, "mtorlu_hr_1.2.0.json");

  // The beginning of a family's name does not match the family.
  EXPECT_TRUE(releases_for_family(files, "mtorlu_h").empty());
  EXPECT_TRUE(releases_for_family({}, "mtorlu_hr").empty());

  // The order is true when the first release is the newer one: 1.10 beats 1.9.0 since 10 is more
  // than 9, and 1.10.1 beats 1.10. Equal versions give false both ways, which a sort needs from
  // its comparison.
  ReleaseEntry a{"1.10", {}, {}}, b{"1.9.0", {}, {}}, longer{"1.10.1", {}, {}};
  EXPECT_TRUE(catalog_version_order(a, b));
  EXPECT_FALSE(catalog_version_order(b, a));
  EXPECT_TRUE(catalog_version_order(longer, a));
  EXPECT_FALSE(catalog_version_order(a, a));
}

TEST(CatalogBuildSettings, AnUnconfiguredBuildSaysSoWithoutAsking) {
  FirmwareEndpoint settings = firmware_endpoint();
  // These are the limits a real build runs with; the fixture's endpoint sets shorter ones of its
  // own.
  EXPECT_EQ(settings.transport.connect_timeout, 8s);
  EXPECT_EQ(settings.transport.request_timeout, 25s);
  // The settings that lead the tests to a local server are empty in a real build: no root file of
  // its own and no redirected connections.
  EXPECT_TRUE(settings.transport.ca_file.empty());
  EXPECT_TRUE(settings.transport.connect_overrides.empty());
  // Only a build without a web host can show this without the network.
  if (!settings.host.empty()) GTEST_SKIP() << "this build has a web host";
  // Without an argument the build's own endpoint is used. The skip above therefore matters: with a
  // host set, this line would ask a real server.
  auto r = fetch_catalog();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "This build has no Quendrel web host");
}

TEST_F(CatalogTest, FetchCatalogSendsCredentialAndReadsTheDocument) {
  const std::string d(64, 'b');
  publish_catalog(catalog_json({{"fw_1.0.hex", d}, {"fw_1.0.json", d}}));
  start();
  auto files = fetch_catalog(endpoint());
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].name, "fw_1.0.json");

  auto seen = server->requests();
  // One request is enough: the credential goes along at once, not only after a refused first try.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/firmware/catalog.json");
  // The header names no port although the connection went to another one, since the URL stands for
  // port 443.
  EXPECT_EQ(seen[0].header("Host"), HOST);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + CREDENTIAL);
  EXPECT_EQ(seen[0].header("User-Agent"), "Tessalorn-Device-Drevan/0.1");
}

TEST_F(CatalogTest, FetchCatalogRefusesABadDocument) {
  publish_catalog("{\"version\":2,\"files\":[]}");
  start();
  auto r = fetch_catalog(endpoint());
  ASSERT_FALSE(r);
  // display() equals the parser's own message, so the fetch adds no context to a document it
  // refuses.
  EXPECT_EQ(r.error().display(), "Unsupported Quendrel firmware catalog version");
}

TEST_F(CatalogTest, FilesAreAddressedByDigestAndChecked) {
  const std::string content = "firmware bytes";
  File good = entry_for("fw_1.0.hex", content);
  publish(good, content);
  // The entry holds the digest of another text, so the server answers 200 at the right path with
  // bytes that do not belong to the entry.
  File lying{"fw_2.0.hex", sha256_hex(std::string_view("something else")).value()};
  publish(lying, content);
  start();
  auto c = client();

  auto body = download_catalog_file(c, good, 100);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, bytes(content));
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target,
            "/api/firmware/dbf1bce8c5e41be6f0c17880b1ed3033714b384b2c2232b1c7b4f3fda822b6ce/"
            "fw_1.0.hex");
  EXPECT_EQ(seen[0].header("Accept"), "application/octet-stream");

  // The answer itself is a success. The digest is compared after the download, and the caller gets
  // an error in place of the bytes.
  auto mismatch = download_catalog_file(c, lying, 100);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "Firmware download SHA-256 does not match the catalog");

  // Bad names and digests never reach the network.
  for (const File& bad : {File{"../x.hex", good.sha256}, File{"catalog.json", good.sha256},
                          File{"fw.hex", std::string(64, 'A')}, File{"fw.hex?x=1", good.sha256}}) {
    // Name and digest become parts of the URL's path, so "../" or "?x=1" would change the address
    // that is asked. Both are checked before a URL is used.
    auto r = download_catalog_file(c, bad, 100);
    ASSERT_FALSE(r) << bad.name;
    EXPECT_EQ(r.error().display(), "Invalid firmware catalog entry");
  }
  // The two are the good file and the lying one; the four bad entries added none.
  EXPECT_EQ(server->requests().size(), 2u);
}

// Each address in the list departs from an allowed one in a single way, such as the scheme, the
// host's case, a port, user data, a query or an escape. The check is exact: even "FIRMHUB.TEST" is
// refused, though host names are otherwise equal in any case.
TEST_F(CatalogTest, RequestsOutsideTheEndpointAreRefusedUnsent) {
  start();
  auto c = client();
  const std::string outside = "Firmware requests must stay within the Quendrel firmware endpoint";
  for (const char* url : {
           "http://firmhub.test/api/firmware/catalog.json",
           "https://other.test/api/firmware/catalog.json",
           "https://FIRMHUB.TEST/api/firmware/catalog.json",
           "https://firmhub.test.evil/api/firmware/catalog.json",
           "https://firmhub.test:8443/api/firmware/catalog.json",
           "https://user@firmhub.test/api/firmware/catalog.json",
           "https://user:pw@firmhub.test/api/firmware/catalog.json",
           "https://:pw@firmhub.test/api/firmware/catalog.json",
           "https://firmhub.test/api/firmware/catalog.json?x=1",
           "https://firmhub.test/api/firmware/catalog.json#top",
           "https://firmhub.test/api/news",
           "https://firmhub.test/api/firmware",
           "https://firmhub.test/api/firmware/../news",
           // Dot segments a server may decode: the path is not plainly inside.
           "https://firmhub.test/api/firmware/%2e%2e/news",
           "https://firmhub.test/api/firmware/%2E%2E/news",
           "https://firmhub.test/api/firmware/.%2e/news",
           "https://firmhub.test/api/firmware/%2e%2e%2fnews",
           "https://firmhub.test/api/firmware/a/%2e%2e/%2e%2e/news",
           "https://firmhub.test/api/firmware/%2e/catalog.json",
           "https://firmhub.test/api/firmware/..%5cnews",
           "https://firmhub.test/API/firmware/catalog.json",
           // Anything but the characters of catalog names and "/": escapes
           // decoded twice, path parameters, overlong and full-width dots.
           "https://firmhub.test/api/firmware/%252e%252e/x",
           "https://firmhub.test/api/firmware/..;/x",
           "https://firmhub.test/api/firmware/%c0%ae%c0%ae/x",
           "https://firmhub.test/api/firmware/\xEF\xBC\x8E\xEF\xBC\x8E/x",
           "https://firmhub.test/api/firmware/a%2ehex",
           "https://firmhub.test/api/firmware/a\\b.hex",
           "https://firmhub.test/api/firmware/a+b.hex",
           "https://firmhub.test/api/firmware/catalog.json?",
           "https://firmhub.test/api/firmware/catalog.json#",
       }) {
    auto r = firmware_get(c, url, "application/json", 100);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().display(), outside) << url;
  }
  // The space makes this no URL at all. That is another error than an address outside the
  // endpoint, with the reason as its second chain entry.
  auto invalid = firmware_get(c, "https://firm hub.test/api/firmware/x", "*/*", 100);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid firmware URL");
  EXPECT_EQ(invalid.error().chain().size(), 2u);
  // Connections are counted, not requests, so this also rules out a handshake that was begun and
  // then dropped.
  EXPECT_EQ(server->connections(), 0);

  // An explicit 443 is the same endpoint, the bare base path is inside it, and
  // so are names that merely hold dots.
  for (const char* url :
       {"https://firmhub.test:443/api/firmware/catalog.json", "https://firmhub.test/api/firmware/",
        "https://firmhub.test/api/firmware/..x/a.b_c-1.hex"}) {
    auto r = firmware_get(c, url, "application/json", 100);
    // No route is set for these addresses, so the server's 404 is the expected end, and its
    // message shows that the request really went out.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "The Quendrel firmware catalog or file is unavailable. Try again or choose a local "
              "HEX file.")
        << url;
  }
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(CatalogTest, StatusCodesMapToMessages) {
  const std::string rejected =
      "Quendrel rejected this build's firmware credential. Update Vexa Manager or choose a local "
      "HEX file.";
  const std::string unavailable =
      "The Quendrel firmware catalog or file is unavailable. Try again or choose a local HEX "
      "file.";
  struct Case {
    int status;
    std::string message;
  } cases[] = {
      {401, rejected},
      {403, rejected},
      {404, unavailable},
      {503, unavailable},
      {301, "Quendrel firmware request failed (HTTP 301)"},
      {302, "Quendrel firmware request failed (HTTP 302)"},
      {400, "Quendrel firmware request failed (HTTP 400)"},
      {500, "Quendrel firmware request failed (HTTP 500)"},
      {502, "Quendrel firmware request failed (HTTP 502)"},
  };
  for (const auto& c : cases) {
    // Every reply has a Location, also those that are no redirect. Each status has a path of its
    // own, for example /api/firmware/s301.
    Reply r = answer(c.status, "body");
    r.headers = {{"Location", "https://firmhub.test/api/firmware/moved.json"}};
    routes["/api/firmware/s" + std::to_string(c.status)] = r;
  }
  // The redirect's target exists and would answer 200, so following a 301 or 302 would show as a
  // success and as an extra request.
  routes["/api/firmware/moved.json"] = answer(200, "{}");
  routes["/api/firmware/empty"] = answer(204, "");
  start();
  // The local variable hides the member function of the same name, hence "this->".
  auto client = this->client();
  for (const auto& c : cases) {
    auto r = firmware_get(
        client, std::string("https://firmhub.test/api/firmware/s") + std::to_string(c.status),
        "*/*", 100);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().display(), c.message);
  }
  // Redirects were handed back, never followed.
  EXPECT_EQ(server->requests().size(), std::size(cases));
  // A 204 counts as a success with an empty body. It is asked for after the requests were counted,
  // or that count would be one too high.
  auto empty = firmware_get(client, "https://firmhub.test/api/firmware/empty", "*/*", 100);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not. The body of 400000
// bytes shows the same refusal far beyond the limit.
TEST_F(CatalogTest, BodiesAreCappedAtTheLimit) {
  routes["/api/firmware/exact"] = answer(200, std::string(1000, 'e'));
  routes["/api/firmware/over"] = answer(200, std::string(1001, 'o'));
  routes["/api/firmware/huge"] = answer(200, std::string(400000, 'h'));
  start();
  auto c = client();
  auto exact = firmware_get(c, "https://firmhub.test/api/firmware/exact", "*/*", 1000);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->size(), 1000u);
  for (const char* path : {"over", "huge"}) {
    auto r = firmware_get(c, std::string("https://firmhub.test/api/firmware/") + path, "*/*", 1000);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().display(), "Quendrel response exceeds the firmware size limit");
  }
}

TEST_F(CatalogTest, SlowAndBrokenAnswers) {
  Reply late = answer(200, "late");
  late.delay = 1500ms;
  routes["/api/firmware/late"] = late;
  Reply stalled = answer(200, std::string(100, 's'));
  // Ten of the hundred bytes arrive and then the server pauses, so the headers and the status are
  // already in when the time runs out.
  stalled.stall_after = 10;
  stalled.stall = 1500ms;
  routes["/api/firmware/stalled"] = stalled;
  start();
  FirmwareEndpoint e = endpoint();
  // The client gives up after 150 ms while the server pauses for 1500 ms, which leaves a wide
  // margin on a slow machine.
  e.transport.request_timeout = 150ms;
  auto c = firmware_http_client(e);
  ASSERT_TRUE(c);

  // This variable hides the fixture's start(), so it can only be declared once the server is
  // running.
  auto start = std::chrono::steady_clock::now();
  auto r = firmware_get(*c, "https://firmhub.test/api/firmware/late", "*/*", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), CANNOT_REACH);
  EXPECT_EQ(r.error().chain().size(), 2u);

  // A body that stops coming is the read error itself, without context.
  auto s = firmware_get(*c, "https://firmhub.test/api/firmware/stalled", "*/*", 100);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Timed out reading the server's answer");
  // Sitting through both pauses would take 3 s, so staying below 2.5 s shows that at least one was
  // cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(CatalogTest, UntrustedServersCannotBeReached) {
  TestCertificateAuthority stranger("Unknown Root");
  publish_catalog(catalog_json({}));
  // The first certificate has the right name but an unknown root, the second a trusted root but
  // the wrong name. Either fault alone must stop the connection.
  for (auto leaf : {stranger.issue(HOST), ca.issue("other.test")}) {
    start(leaf);
    auto r = fetch_catalog(endpoint());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), CANNOT_REACH);
    EXPECT_EQ(r.error().chain().size(), 2u);
    // The handshake fails before a request is sent, so the credential never reaches such a server.
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST_F(CatalogTest, MissingBuildSettingsFailBeforeAnyRequest) {
  publish_catalog(catalog_json({}));
  start();
  FirmwareEndpoint no_host = endpoint();
  no_host.host.clear();
  FirmwareEndpoint no_credential = endpoint();
  no_credential.credential.clear();
  FirmwareEndpoint bad_credential = endpoint();
  // A line break in the value would end the header and begin another one, so the credential is
  // refused before it is sent.
  bad_credential.credential = CREDENTIAL + "\r\nX-Injected: yes";

  auto r1 = fetch_catalog(no_host);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().display(), "This build has no Quendrel web host");
  auto r2 = fetch_catalog(no_credential);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "This build has no Quendrel firmware credential");
  auto r3 = fetch_catalog(bad_credential);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().display(),
            "This build's Quendrel firmware credential is not a valid header value");
  EXPECT_EQ(server->connections(), 0);

  auto auth = firmware_authorization(endpoint());
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->value, "Bearer " + CREDENTIAL);
  // The mark goes with the value, so that code which handles the header can tell that it must not
  // be shown.
  EXPECT_TRUE(auth->sensitive);
}

TEST_F(CatalogTest, CredentialNeverAppearsInErrors) {
  // The server sends the credential back in its answer, which shows that an error does not quote
  // the body.
  routes["/api/firmware/catalog.json"] = answer(401, CREDENTIAL);
  start();
  std::vector<Error> errors;
  errors.push_back(fetch_catalog(endpoint()).error());
  FirmwareEndpoint bad = endpoint();
  bad.credential += "\n";
  errors.push_back(fetch_catalog(bad).error());
  auto c = client();
  // Here the credential is part of a refused URL, so the refusal may not quote the address.
  errors.push_back(firmware_get(c, "https://x.test/api/firmware/" + CREDENTIAL, "*/*", 1).error());
  // With the server gone the client's connection fails, which adds the fourth kind of error: one
  // from the transport.
  server.reset();
  errors.push_back(firmware_get(c, "https://firmhub.test/api/firmware/x", "*/*", 1).error());
  for (const auto& e : errors) {
    // The prefix "tstbrand_" is nine characters long, so the search is for the digits alone and
    // also finds them without their prefix.
    EXPECT_EQ(e.display().find(CREDENTIAL.substr(9)), std::string::npos) << e.display();
    EXPECT_EQ(e.display().find("Bearer"), std::string::npos) << e.display();
  }
}

TEST_F(CatalogTest, FetchCatalogHexPreparesTheFirmware) {
  const std::string hex = small_hex();
  File entry = entry_for("fw_1.0.hex", hex);
  publish(entry, hex);
  // The digest is right for this content, so the download is accepted and the failure comes from
  // reading the HEX text.
  File broken = entry_for("broken.hex", "not hex");
  publish(broken, "not hex");
  start();

  auto fw = fetch_catalog_hex(entry, endpoint());
  ASSERT_TRUE(fw) << fw.error().display();
  EXPECT_EQ(fw->name, "fw_1.0.hex");
  EXPECT_EQ(fw->label, "Quendrel \u00b7 fw_1.0.hex");
  EXPECT_EQ(fw->sha256, entry.sha256);
  // The text holds 16 bytes, but the image is filled up with 0xFF to a block of 128. Byte 15 is
  // thus the last one from the file and byte 16 the first of the filling.
  ASSERT_EQ(fw->image.size(), 128u);
  EXPECT_EQ(fw->image[15], 15);
  EXPECT_EQ(fw->image[16], 0xFF);

  EXPECT_FALSE(fetch_catalog_hex(broken, endpoint()));
  auto json = fetch_catalog_hex(entry_for("fw_1.0.json", "{}"), endpoint());
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().display(), "Select a HEX firmware file");
  // Only the two HEX entries were asked for; the manifest was refused by its name.
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(CatalogTest, FirstCatalogHexProbe) {
  const std::string hex = small_hex();
  File first = entry_for("a_1.0.hex", hex);
  // This entry is never published, and its content only supplies a digest. Asking for it would end
  // in a 404.
  File second = entry_for("b_1.0.hex", "never asked for");
  File json_hex = entry_for("j_1.0.hex", "{\"not\":\"hex\"}");
  publish(first, hex);
  publish(json_hex, "{\"not\":\"hex\"}");
  start();
  File manifest = entry_for("a_1.0.json", "{}");

  // A list without a HEX file is no error: the result is a success that holds nothing, and no
  // connection is made.
  auto none = fetch_first_catalog_hex({manifest}, endpoint());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(server->connections(), 0);

  auto found = fetch_first_catalog_hex({manifest, first, second}, endpoint());
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "a_1.0.hex");
  // The size is that of the HEX text, 56 characters with both line feeds, and not the 128 bytes of
  // the image.
  EXPECT_EQ((*found)->bytes, hex.size());

  // The digest matches but the content is JSON. The probe stops with an error there and does not
  // go on to the good file behind it.
  auto not_hex = fetch_first_catalog_hex({json_hex, first}, endpoint());
  ASSERT_FALSE(not_hex);
  EXPECT_EQ(not_hex.error().display(), "Quendrel did not return an Intel HEX file");
}

}  // namespace
}  // namespace vexa
