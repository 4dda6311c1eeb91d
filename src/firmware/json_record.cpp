/*
 * Parses a JSON document while watching for repeated keys, which the finished value would no
 * longer show, and reads typed fields out of the result. During parsing, a callback keeps a stack
 * of the open objects and arrays, each tied to the record shape that applies to it. The field
 * readers then work on the finished value and share one function that words what was found. Array
 * fields are returned as pointers into the record, so the document must outlive them.
 */
#include "firmware/json_record.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace vexa {

namespace {

using nlohmann::json;

// One open object or array while the document is read: the shape of the
// record it is (an object) or of the records it holds (an array), none for
// ignored content.
struct Open {
  const RecordShape* shape = nullptr;
  bool object = false;
  std::vector<std::string> keys;            // the declared keys seen so far
  const RecordShape* next_value = nullptr;  // an object: the shape for its last key's value
};

// The result points into the shape's own field list; null means the key is not declared.
const RecordField* declared(const RecordShape& shape, std::string_view key) {
  auto it = std::ranges::find(shape.fields, key, &RecordField::key);
  return it == shape.fields.end() ? nullptr : &*it;
}

// "[json.exception.parse_error.101] parse error at …" without its tag.
std::string untagged(std::string_view message) {
  if (message.starts_with('[')) {
    if (auto end = message.find("] "); end != std::string_view::npos)
      message.remove_prefix(end + 2);
  }
  return std::string(message);
}

}  // namespace

Result<json> parse_record_document(std::span<const std::uint8_t> bytes, const RecordShape& shape) {
  // The JSON library stops at a NUL byte as if the input ended there, so
  // whatever followed one would go unread; JSON text has no place for it.
  if (auto nul = std::ranges::find(bytes, std::uint8_t{0}); nul != bytes.end())
    return fail("parse error at byte " + std::to_string(nul - bytes.begin() + 1) +
                ": a NUL byte is not JSON text");
  // The first repeated key. It is reported after parsing, so a syntax error anywhere in the
  // document takes precedence.
  std::optional<std::string> repeated;
  std::vector<Open> open;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        const bool object = event == json::parse_event_t::object_start;
        const RecordShape* inner = object ? &shape : nullptr;
        // A value inside an object takes the shape its key announced; one inside an array takes
        // the array's shape. For a declared key holding [{…}, {…}], both objects get the same
        // shape, each with its own empty key list. A top-level array gets none and is refused
        // after parsing.
        if (!open.empty()) inner = open.back().object ? open.back().next_value : open.back().shape;
        open.push_back({inner, object, {}, nullptr});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        // Inside ignored content no keys are tracked, so repeats there pass.
        if (open.empty() || !open.back().shape) break;
        Open& record = open.back();
        // Cleared before the lookup; otherwise an undeclared key would hand its value the shape of
        // the declared key before it.
        record.next_value = nullptr;
        const auto key = parsed.get<std::string>();
        const RecordField* field = declared(*record.shape, key);
        if (!field) break;
        record.next_value = field->records;
        if (std::ranges::find(record.keys, key) != record.keys.end()) {
          if (!repeated) repeated = key;
        } else {
          record.keys.push_back(key);
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    // True tells the parser to keep the value; the callback only watches and filters nothing.
    return true;
  };
  try {
    json document = json::parse(bytes.begin(), bytes.end(), watch);
    if (repeated) return fail("duplicate field `" + *repeated + "`");
    VEXA_CHECK(expect_record(document, shape));
    return document;
  } catch (const json::exception& e) {
    // Errors thrown by the JSON library arrive here, their tag removed; other exceptions keep
    // their text as it is.
    return fail(untagged(e.what()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status expect_record(const json& value, const RecordShape& shape) {
  if (value.is_object()) return {};
  return fail("invalid type: " + describe_json(value) + ", expected " + std::string(shape.name));
}

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // The dump supplies the quotes and escapes the content.
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    // Objects land here, as would the library's binary and discarded kinds.
    default:
      return "map";
  }
}

Result<std::string> text_field(const json& record, std::string_view key) {
  // The library's find also returns the end for a value that is no object, so such a value reads
  // as a missing field.
  auto it = record.find(key);
  if (it == record.end()) return fail("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return fail("invalid type: " + describe_json(*it) + ", expected a string");
  return it->get<std::string>();
}

Result<const json*> sequence_field(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) return fail("missing field `" + std::string(key) + "`");
  if (!it->is_array()) return fail("invalid type: " + describe_json(*it) + ", expected a sequence");
  return &*it;
}

Result<std::uint64_t> unsigned_value(const json& value, std::uint64_t max, std::string_view type) {
  // The parser stores non-negative integers as unsigned and negative ones as signed. With a
  // maximum of 255, 300 and -1 are both an "invalid value", while 1.0 is an "invalid type". A
  // number above the 64-bit range is parsed as floating point and is an "invalid type" as well.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max)
    return value.get<std::uint64_t>();
  const char* problem = value.is_number_integer() ? "invalid value: " : "invalid type: ";
  return fail(problem + describe_json(value) + ", expected " + std::string(type));
}

}  // namespace vexa
