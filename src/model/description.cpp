// Reader of the three description documents: records, field lookup, texts,
// then identity, resources and parameters. The order of the reads and checks
// decides which message a bad document gets.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "model/model.h"
#include "model/utf8.h"

namespace vexa {

namespace {

using Records = std::vector<TlvRecord>;

// Both text limits count bytes, not characters, so 63 bytes hold only 31 two-byte letters.
constexpr std::size_t MAX_METADATA_TEXT = 63;
constexpr std::size_t MAX_HELP_TEXT = 255;

// This tag may repeat within a parameter, so read_choices scans for it; the find functions would
// refuse the second one.
constexpr std::uint16_t CHOICE_TAG = 16;

// The width must match exactly: a four-byte value in a two-byte field is refused, not shortened.
Status check_size(const Bytes& value, std::size_t width) {
  if (value.size() == width) return {};
  switch (width) {
    case 1:
      return fail("Invalid byte size");
    case 2:
      return fail("Invalid word size");
    default:
      return fail("Invalid integer size");
  }
}

// Starts at the last byte, the most significant one: 34 12 gives 0x12 first and then 0x1234.
// Callers check the size beforehand, so at most four bytes arrive here.
std::uint32_t little_endian(const Bytes& value) {
  std::uint32_t v = 0;
  for (std::size_t i = value.size(); i-- > 0;) v = (v << 8) | value[i];
  return v;
}

// Only a missing field gives an empty result; one that is present with the wrong size, or present
// twice, is an error.
template <class T>
Result<std::optional<T>> optional_number(const Records& records, std::uint16_t tag) {
  VEXA_TRY(field, find_optional_field(records, tag));
  if (!field) return std::optional<T>{};
  VEXA_CHECK(check_size(*field, sizeof(T)));
  return std::optional<T>(static_cast<T>(little_endian(*field)));
}

template <class T>
Result<T> required_number(const Records& records, std::uint16_t tag) {
  VEXA_TRY(field, find_required_field(records, tag));
  VEXA_CHECK(check_size(field, sizeof(T)));
  return static_cast<T>(little_endian(field));
}

Result<std::string> required_text(const Records& records, std::uint16_t tag, std::size_t limit) {
  VEXA_TRY(field, find_required_field(records, tag));
  return decode_metadata_text(field, limit);
}

// A missing field and one of zero length both come back as an empty string.
Result<std::string> optional_text(const Records& records, std::uint16_t tag, std::size_t limit) {
  VEXA_TRY(field, find_optional_field(records, tag));
  if (!field) return std::string();
  return decode_metadata_text(*field, limit);
}

// The sort is stable, so items with equal order keep the sequence they had.
template <class T>
void sort_by_order(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.order < b.order; });
}

// Each choice is itself a nested list of records, with the code in tag 1 and the label in tag 2.
// Codes must differ within one parameter, and a repeated code is reported before its label is
// looked at. No choices at all is accepted here; check_parameter refuses that for enums.
Result<std::vector<EnumChoice>> read_choices(const Records& fields) {
  std::vector<EnumChoice> choices;
  for (const auto& record : fields) {
    if (record.tag != CHOICE_TAG) continue;
    VEXA_TRY(inner, parse_tlv_records(record.value));
    EnumChoice choice;
    VEXA_TRY(code, required_number<std::uint16_t>(inner, 1));
    const bool seen = std::any_of(choices.begin(), choices.end(),
                                  [&](const EnumChoice& c) { return c.code == code; });
    if (seen) return fail("Duplicate enum choice");
    choice.code = code;
    VEXA_TRY(label, required_text(inner, 2, MAX_METADATA_TEXT));
    choice.label = std::move(label);
    choices.push_back(std::move(choice));
  }
  return choices;
}

// Reads the fields without judging how they fit together, which is left to check_parameter. The
// kind must be known before tags 7 to 9 are read, because it decides how their bytes become
// integers. Moving a read changes which message a document with several faults gets.
Result<ParameterDescriptor> read_parameter(const Records& fields) {
  ParameterDescriptor p;
  VEXA_TRY(id, required_number<std::uint16_t>(fields, 1));
  p.id = id;
  VEXA_TRY(kind, required_number<std::uint8_t>(fields, 4));
  p.kind = static_cast<ParameterKind>(kind);
  VEXA_TRY(max_length, optional_number<std::uint16_t>(fields, 10));
  p.max_length = max_length.value_or(MAX_TEXT_LENGTH);
  VEXA_TRY(choices, read_choices(fields));
  p.choices = std::move(choices);
  VEXA_TRY(key, required_text(fields, 2, MAX_METADATA_TEXT));
  p.key = std::move(key);
  VEXA_TRY(name, required_text(fields, 3, MAX_METADATA_TEXT));
  p.name = std::move(name);
  VEXA_TRY(flags, required_number<std::uint16_t>(fields, 5));
  p.flags = flags;
  VEXA_TRY(default_value, find_required_field(fields, 6));
  p.default_value = std::move(default_value);
  // Missing limits stay empty so that check_parameter can tell them from a limit of zero; a
  // missing step becomes 1.
  VEXA_TRY(minimum, read_limit_value(fields, p.kind, 7));
  p.minimum = minimum;
  VEXA_TRY(maximum, read_limit_value(fields, p.kind, 8));
  p.maximum = maximum;
  VEXA_TRY(step, read_limit_value(fields, p.kind, 9));
  p.step = step.value_or(1);
  VEXA_TRY(unit, optional_text(fields, 11, MAX_METADATA_TEXT));
  p.unit = std::move(unit);
  VEXA_TRY(exponent, optional_number<std::uint8_t>(fields, 12));
  // The byte is taken as a signed number: 0xFE becomes -2.
  p.exponent = static_cast<std::int8_t>(exponent.value_or(0));
  VEXA_TRY(group, optional_text(fields, 13, MAX_METADATA_TEXT));
  p.group = std::move(group);
  VEXA_TRY(order, optional_number<std::uint16_t>(fields, 14));
  // Without an order of its own the parameter is placed by its id.
  p.order = order.value_or(p.id);
  VEXA_TRY(help, optional_text(fields, 15, MAX_HELP_TEXT));
  p.help = std::move(help);
  return p;
}

// Checks what holds between fields once all of them are read. Id 0 is refused for parameters,
// whereas among resources it marks the device root.
Status check_parameter(const ParameterDescriptor& p) {
  if (p.id == 0 || p.max_length > MAX_TEXT_LENGTH) return fail("Invalid parameter limits");
  const auto code = static_cast<std::uint8_t>(p.kind);
  // These kinds need both limits. Equal limits pass and allow a single value; a minimum of 5 with
  // a maximum of 4 fails, as does a step of 0 or less.
  if (code >= 2 && code <= 7) {
    if (!p.minimum || !p.maximum) return fail("Numeric limits missing");
    if (*p.minimum > *p.maximum || p.step <= 0) return fail("Invalid numeric range");
  }
  if (p.kind == ParameterKind::Enum && p.choices.empty()) return fail("Enum has no choices");
  // The default must satisfy the parameter's own rules. This comes after the range checks, so for
  // the numeric kinds validate_value sees limits that exist and are in order. For codes outside
  // these sets the default is kept as received.
  if ((code >= 1 && code <= 11) || code == 16 || code == 17) {
    VEXA_CHECK(validate_value(p, p.default_value));
  }
  return {};
}

}  // namespace

// Splits a document into records of a two-byte tag, a two-byte length and the value, both numbers
// little-endian. The bytes 05 00 02 00 34 12 give tag 5 with the value 34 12, and the offset moves
// on by 6. An empty document gives an empty list. Values are copied, so the records do not depend
// on the document's memory.
Result<std::vector<TlvRecord>> parse_tlv_records(ByteView document) {
  std::vector<TlvRecord> records;
  const std::size_t n = document.size();
  std::size_t o = 0;
  while (o < n) {
    // The four header bytes must be there before they are read, and the length they give is
    // checked against the end before the value is copied.
    if (o + 4 > n) return fail("Truncated 16-bit field");
    const auto tag = static_cast<std::uint16_t>(document[o] | (document[o + 1] << 8));
    const std::size_t length = document[o + 2] | (document[o + 3] << 8);
    if (o + 4 + length > n) return fail("Truncated metadata value");
    records.push_back({tag, Bytes(document.begin() + o + 4, document.begin() + o + 4 + length)});
    o += 4 + length;
    // Tested only while bytes remain, so a document with exactly MAX_DOCUMENT_RECORDS records is
    // accepted and one more is refused.
    if (o < n && records.size() >= MAX_DOCUMENT_RECORDS) return fail("Too many metadata records");
  }
  return records;
}

// Looks past the first match on purpose: a tag that appears twice is an error rather than a silent
// choice of one value.
Result<std::optional<Bytes>> find_optional_field(const std::vector<TlvRecord>& records,
                                                 std::uint16_t tag) {
  auto has_tag = [tag](const TlvRecord& r) { return r.tag == tag; };
  auto first = std::find_if(records.begin(), records.end(), has_tag);
  if (first == records.end()) return std::optional<Bytes>{};
  if (std::any_of(std::next(first), records.end(), has_tag)) {
    return fail("Duplicate metadata field " + std::to_string(tag));
  }
  return std::optional<Bytes>(first->value);
}

Result<Bytes> find_required_field(const std::vector<TlvRecord>& records, std::uint16_t tag) {
  VEXA_TRY(field, find_optional_field(records, tag));
  if (!field) return fail("Missing metadata field " + std::to_string(tag));
  return std::move(*field);
}

Result<std::string> decode_metadata_text(ByteView bytes, std::size_t limit) {
  if (bytes.size() > limit) return fail("Metadata text is too long");
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Validity is settled before the loop below, which can then step through whole characters.
  if (auto cause = utf8_error(text)) {
    return fail(Error("Invalid UTF-8 in device description").caused_by(Error(*cause)));
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    // Refuses the control ranges on both sides of printable ASCII, with tab, newline and DEL among
    // them. The test works on code points, since a continuation byte such as the 0x80 in C3 80
    // would look like a control character although the text is U+00C0.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return fail("Control character in device description");
    }
  }
  return text;
}

// Every field here is required, and the first one that is missing or malformed decides the
// message. Tag numbers belong to their own record list: 16 is the batch limit here but a choice
// inside a parameter.
Result<DeviceIdentity> parse_description(ByteView document) {
  VEXA_TRY(records, parse_tlv_records(document));
  DeviceIdentity id;
  VEXA_TRY(manufacturer, required_text(records, 1, MAX_METADATA_TEXT));
  id.manufacturer = std::move(manufacturer);
  VEXA_TRY(product, required_text(records, 2, MAX_METADATA_TEXT));
  id.product = std::move(product);
  VEXA_TRY(family, required_text(records, 3, MAX_METADATA_TEXT));
  id.family = std::move(family);
  VEXA_TRY(firmware, required_text(records, 4, MAX_METADATA_TEXT));
  id.firmware = std::move(firmware);
  VEXA_TRY(model, required_number<std::uint32_t>(records, 5));
  id.model = model;
  VEXA_TRY(hardware, required_number<std::uint16_t>(records, 6));
  id.hardware = hardware;
  VEXA_TRY(schema, required_number<std::uint32_t>(records, 7));
  id.schema = schema;
  VEXA_TRY(schema_revision, required_number<std::uint32_t>(records, 8));
  id.schema_revision = schema_revision;
  VEXA_TRY(capabilities, required_number<std::uint32_t>(records, 9));
  id.capabilities = capabilities;
  VEXA_TRY(max_batch, required_number<std::uint16_t>(records, 16));
  id.max_batch = max_batch;
  // Both ends are allowed, so a limit of 1 or 8 passes while 0 and 9 fail.
  if (id.max_batch < 1 || id.max_batch > 8) return fail("Invalid device batch limit");
  if ((id.capabilities & CAP_SETTINGS_REVISIONS) == 0) {
    return fail("Device does not support settings revisions");
  }
  return id;
}

Result<std::vector<ResourceDescriptor>> parse_resources(ByteView document) {
  VEXA_TRY(records, parse_tlv_records(document));
  std::vector<ResourceDescriptor> resources;
  for (const auto& record : records) {
    // Records with other tags are skipped without an error, though they still count towards the
    // record limit of parse_tlv_records.
    if (record.tag != TAG_RESOURCE) continue;
    VEXA_TRY(fields, parse_tlv_records(record.value));
    ResourceDescriptor r;
    VEXA_TRY(id, required_number<std::uint16_t>(fields, 1));
    const bool seen = std::any_of(resources.begin(), resources.end(),
                                  [&](const ResourceDescriptor& other) { return other.id == id; });
    // The count is taken before the new resource is added, so exactly MAX_RESOURCES fit. A
    // repeated id and an overfull list share one message.
    if (seen || resources.size() >= MAX_RESOURCES) return fail("Duplicate or excessive resources");
    r.id = id;
    VEXA_TRY(kind, required_number<std::uint16_t>(fields, 2));
    r.kind = kind;
    VEXA_TRY(key, required_text(fields, 3, MAX_METADATA_TEXT));
    r.key = std::move(key);
    VEXA_TRY(name, required_text(fields, 4, MAX_METADATA_TEXT));
    r.name = std::move(name);
    VEXA_TRY(pixels, optional_number<std::uint32_t>(fields, 5));
    r.pixels = pixels;
    VEXA_TRY(order, optional_number<std::uint16_t>(fields, 6));
    r.order = order.value_or(r.id);
    resources.push_back(std::move(r));
  }
  // The root is the resource with id 0. It may stand anywhere in the document, so the search waits
  // until all are read.
  const bool has_root = std::any_of(resources.begin(), resources.end(),
                                    [](const ResourceDescriptor& r) { return r.id == 0; });
  if (!has_root) return fail("Device root is missing");
  sort_by_order(resources);
  return resources;
}

// Collects the parameters in a local list and touches the resource only after the whole document
// has passed, so a failure leaves the resource as it was.
Status parse_parameters(ResourceDescriptor& resource, ByteView document) {
  VEXA_TRY(records, parse_tlv_records(document));
  std::vector<ParameterDescriptor> parameters;
  for (const auto& record : records) {
    if (record.tag != TAG_PARAMETER) continue;
    VEXA_TRY(fields, parse_tlv_records(record.value));
    VEXA_TRY(parameter, read_parameter(fields));
    VEXA_CHECK(check_parameter(parameter));
    const bool seen =
        std::any_of(parameters.begin(), parameters.end(),
                    [&](const ParameterDescriptor& other) { return other.id == parameter.id; });
    if (seen || parameters.size() >= MAX_PARAMETERS) {
      return fail("Duplicate or excessive parameters");
    }
    parameters.push_back(std::move(parameter));
  }
  sort_by_order(parameters);
  // The new parameters join those the resource already has, and the second sort merges the two
  // groups; at equal order the earlier ones stay in front.
  resource.parameters.insert(resource.parameters.end(), std::make_move_iterator(parameters.begin()),
                             std::make_move_iterator(parameters.end()));
  sort_by_order(resource.parameters);
  return {};
}

// An absent limit is an empty optional, not an error. Whether the kind needs one is decided in
// check_parameter.
Result<std::optional<std::int64_t>> read_limit_value(const std::vector<TlvRecord>& records,
                                                     ParameterKind kind, std::uint16_t tag) {
  VEXA_TRY(field, find_optional_field(records, tag));
  if (!field) return std::optional<std::int64_t>{};
  VEXA_TRY(value, decode_integer(kind, *field));
  return std::optional<std::int64_t>(value);
}

}  // namespace vexa
