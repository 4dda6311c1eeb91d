/*
 * Turns a manifest and its HEX file into a ValidatedRelease, or saves a checked HEX file to disk.
 * The local and the catalog path differ in how they fetch the two files and tie them together, but
 * both read the manifest with read_metadata, before they fetch the HEX file, and finish in
 * check_release. Saving goes through the same preparation, so the bytes written are the ones whose
 * digest was compared. Failures come back as a Result, and the functions share no changing state.
 */
#include "firmware/releases.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "firmware/hex.h"
#include "firmware/json_record.h"
#include "platform/digest.h"

namespace vexa {

namespace {

Error system_error(int code) {
  return Error(std::error_code(code, std::generic_category()).message());
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes must be compared first: std::equal takes its length from `a` and would read past a
// shorter `b`.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

constexpr RecordField METADATA_FIELDS[] = {{"family"}, {"version"}, {"mcu"},   {"board"},
                                           {"file"},   {"sha256"},  {"model"}, {"hardware"}};
constexpr RecordShape METADATA_RECORD{"struct Metadata", METADATA_FIELDS};

// A SHA-256 digest has 32 bytes, written as two hex digits each.
bool is_hex_text(std::string_view digest) {
  return digest.size() == 64 &&
         std::ranges::all_of(digest, [](char c) { return hex_digit(c).has_value(); });
}

}  // namespace

bool matches_board_profile(const DeviceIdentity& identity) {
  return identity.family == BoardProfile::family && identity.model == BoardProfile::model &&
         identity.hardware == BoardProfile::hardware;
}

// Checks form only. What the values say, such as family, file name or digest, is left to
// check_release and the callers.
Result<Metadata> read_metadata(std::span<const std::uint8_t> bytes) {
  VEXA_TRY(document, parse_record_document(bytes, METADATA_RECORD));
  Metadata metadata;
  VEXA_TRY(family, text_field(document, "family"));
  VEXA_TRY(version, text_field(document, "version"));
  VEXA_TRY(mcu, text_field(document, "mcu"));
  VEXA_TRY(board, text_field(document, "board"));
  VEXA_TRY(file, text_field(document, "file"));
  VEXA_TRY(sha256, text_field(document, "sha256"));
  VEXA_TRY(model, optional_number_field<std::uint32_t>(document, "model", "u32"));
  VEXA_TRY(hardware, optional_number_field<std::uint16_t>(document, "hardware", "u16"));
  metadata.family = std::move(family);
  metadata.version = std::move(version);
  metadata.mcu = std::move(mcu);
  metadata.board = std::move(board);
  metadata.file = std::move(file);
  metadata.sha256 = std::move(sha256);
  metadata.model = model;
  metadata.hardware = hardware;
  return metadata;
}

Result<ValidatedRelease> check_release(const Metadata& metadata, std::span<const std::uint8_t> hex,
                                       const DeviceIdentity& identity, std::string label) {
  // The device is checked before the release, so an unsupported device gets this message whatever
  // the manifest holds.
  if (!matches_board_profile(identity)) return fail("Unsupported device family/hardware");
  if (metadata.family != identity.family) return fail("Firmware belongs to another device family");
  if (metadata.mcu != BoardProfile::mcu || metadata.board != BoardProfile::board) {
    return fail("Firmware targets another MCU/board");
  }
  // Both numbers are optional in a manifest: an absent one passes, a present one must match
  // exactly.
  if ((metadata.model && *metadata.model != BoardProfile::model) ||
      (metadata.hardware && *metadata.hardware != BoardProfile::hardware)) {
    return fail("Firmware targets another model/hardware revision");
  }
  VEXA_CHECK(parse_firmware_version(metadata.version));
  if (!is_hex_file_name(metadata.file)) return fail("Invalid firmware filename");
  // For family mtorlu_hr and version text 1.4.0 the file must be mtorlu_hr_1.4.0.hex or
  // mtorlu_hr-1.4.0.hex, in any mix of upper and lower case.
  const auto underscored = metadata.family + "_" + metadata.version + ".hex";
  const auto dashed = metadata.family + "-" + metadata.version + ".hex";
  if (!equal_ignoring_ascii_case(metadata.file, underscored) &&
      !equal_ignoring_ascii_case(metadata.file, dashed)) {
    return fail("Filename must identify the exact firmware family and version");
  }
  if (!is_hex_text(metadata.sha256)) return fail("Invalid SHA-256 in release metadata");
  // The digest covers the raw HEX text, not the decoded image, and is compared before parsing, so
  // the parser only sees bytes that agree with the manifest.
  VEXA_TRY(digest, sha256_hex(hex));
  if (!equal_ignoring_ascii_case(digest, metadata.sha256)) {
    return fail("Firmware SHA-256 mismatch");
  }
  VEXA_TRY(image, parse_intel_hex(hex));
  return ValidatedRelease{metadata, std::move(image), std::move(label)};
}

Result<ValidatedRelease> load_local_release(const std::string& manifest_path,
                                            const DeviceIdentity& identity) {
  VEXA_TRY(manifest, read_file_limited(manifest_path, MANIFEST_LIMIT));
  auto metadata = read_metadata(manifest);
  if (!metadata) {
    return fail(Error("Select the JSON release manifest, with its HEX file in the same folder")
                    .caused_by(metadata.error()));
  }
  // The name rule admits no separator, so the HEX file is always a sibling
  // of the manifest.
  if (!is_hex_file_name(metadata->file)) {
    // check_release tests the name again, but only after the file has been read; here the name is
    // about to become part of a path.
    return fail("Release metadata must name a HEX file in the same folder");
  }
  std::filesystem::path path(manifest_path);
  // Cuts the four characters of ".hex". The name test above has to come first: with a shorter name
  // the unsigned subtraction would wrap around.
  const std::string stem = metadata->file.substr(0, metadata->file.size() - 4);
  // For the file fw-2.hex the manifest must be called fw-2.json. The comparison is exact, so
  // fw-2.JSON is refused.
  if (path.filename().string() != stem + ".json") {
    return fail("The JSON manifest and HEX file must have the same basename");
  }
  path.replace_filename(metadata->file);
  VEXA_TRY(hex, read_file_limited(path.string(), HEX_FILE_LIMIT));
  return check_release(*metadata, hex, identity, "Local release · " + manifest_path);
}

Result<CatalogRelease> prepare_catalog_release(const ReleaseEntry& entry,
                                               const DeviceIdentity& identity,
                                               const FirmwareEndpoint& endpoint) {
  VEXA_TRY(client, firmware_http_client(endpoint));
  VEXA_TRY(manifest, download_catalog_file(client, entry.json, MANIFEST_LIMIT));
  VEXA_TRY(metadata, read_metadata(manifest));
  // Ties the manifest to the entry the user picked before the larger file is fetched; a mismatch
  // costs no HEX download.
  if (metadata.file != entry.hex.name || metadata.version != entry.version) {
    return fail("Release metadata does not match the selected firmware");
  }
  VEXA_TRY(hex, download_catalog_file(client, entry.hex, CATALOG_HEX_LIMIT));
  const std::string label = std::string(FIRMWARE_SERVICE_NAME) + " · " + entry.hex.name;
  VEXA_TRY(release, check_release(metadata, hex, identity, label));
  // The HEX text is kept beside the decoded image because save_release_to_downloads writes the
  // file as it was downloaded.
  return CatalogRelease{std::move(release), std::move(hex)};
}

Result<std::string> save_release_to_downloads(const ReleaseEntry& entry,
                                              const DeviceIdentity& identity,
                                              const FirmwareEndpoint& endpoint) {
  VEXA_TRY(prepared, prepare_catalog_release(entry, identity, endpoint));
  return write_to_downloads(std::getenv("HOME"), prepared.release.metadata.file, prepared.hex);
}

Result<std::string> write_to_downloads(const char* home, const std::string& file,
                                       std::span<const std::uint8_t> hex) {
  // An empty HOME would put Downloads in whatever folder the program runs in.
  if (home == nullptr || *home == '\0') return fail("Cannot locate your Downloads folder");
  // Must come before the path is joined: a name with separators could lead out of the folder, and
  // an absolute one would replace it altogether.
  if (!is_hex_file_name(file)) return fail("Invalid firmware filename");
  const std::filesystem::path folder = std::filesystem::path(home) / "Downloads";
  std::error_code ec;
  // A folder that is already there is no error; missing parents are created too.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error("Cannot open your Downloads folder").caused_by(Error(ec.message())));
  const std::string path = (folder / file).string();

  // O_EXCL also refuses a symbolic link standing under that name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(Error("Cannot create " + path + ". An existing file is never overwritten.")
                    .caused_by(system_error(errno)));
  }
  // Holds the first error only: a write error ends the loop and is not replaced by a later one
  // from close.
  int failure = 0;
  for (std::size_t at = 0; at < hex.size() && failure == 0;) {
    // A write may take only part of the data. Of 10,000 bytes with 4,096 taken, the next round
    // starts at 4,096 and offers the remaining 5,904. An interrupted call is repeated from the
    // same place.
    const ssize_t n = ::write(fd, hex.data() + at, hex.size() - at);
    if (n < 0) {
      if (errno != EINTR) failure = errno;
    } else if (n == 0) {
      // Without this, a write that takes nothing and reports no error would keep the loop going
      // forever.
      failure = EIO;
    } else {
      at += static_cast<std::size_t>(n);
    }
  }
  // Some file systems report a full disk only when the file is closed.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // O_EXCL guarantees that this call created the file, so removing it cannot hit one that was
  // there before. Leaving the partial file would also make the next attempt fail on the existing
  // name.
  if (failure != 0) {
    ::unlink(path.c_str());
    return fail(Error("Cannot write " + path).caused_by(system_error(failure)));
  }
  return path;
}

Result<std::vector<ReleaseEntry>> list_device_releases(const DeviceIdentity& identity,
                                                       const FirmwareEndpoint& endpoint) {
  // Tested before the catalog is fetched, so an unsupported device causes no network request.
  if (!matches_board_profile(identity)) {
    return fail("No AVR109 board profile is configured for this firmware family/hardware");
  }
  VEXA_TRY(files, fetch_catalog(endpoint));
  return releases_for_family(files, identity.family);
}

}  // namespace vexa
