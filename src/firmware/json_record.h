// The strict JSON reading that the firmware's records share: the release
// metadata, the catalog and its entries. One document with nothing after it
// but white space; a key that a record declares may come only once (the last
// one does not win); keys it does not declare are ignored, whatever they hold.
// Every record words its causes alike, without the JSON library's own tags.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa {

struct RecordShape;

// A declared key. `records`: the shape of the records its value holds (an
// object, or the objects of an array), when it holds any.
struct RecordField {
  std::string_view key;
  const RecordShape* records = nullptr;
};

struct RecordShape {
  std::string_view name;  // as causes name it: "struct Catalog"
  std::span<const RecordField> fields;
};

// The document, its top value read as a `shape` record (an object).
Result<nlohmann::json> parse_record_document(std::span<const std::uint8_t> bytes,
                                             const RecordShape& shape);

// "invalid type: sequence, expected struct Catalog" unless `value` is an object.
Status expect_record(const nlohmann::json& value, const RecordShape& shape);

// What a value is, as causes name it: "integer `7`", "string \"1\"", "sequence".
std::string describe_json(const nlohmann::json& value);

// The fields of a record; a missing one is "missing field `key`".
Result<std::string> text_field(const nlohmann::json& record, std::string_view key);
Result<const nlohmann::json*> sequence_field(const nlohmann::json& record, std::string_view key);
// An unsigned number of at most `max`, named `type` ("u32") in causes.
Result<std::uint64_t> unsigned_value(const nlohmann::json& value, std::uint64_t max,
                                     std::string_view type);

template <class T>
Result<T> number_field(const nlohmann::json& record, std::string_view key, std::string_view type) {
  auto it = record.find(key);
  if (it == record.end()) return fail("missing field `" + std::string(key) + "`");
  VEXA_TRY(value, unsigned_value(*it, std::numeric_limits<T>::max(), type));
  return static_cast<T>(value);
}

// Absent and null are both none.
template <class T>
Result<std::optional<T>> optional_number_field(const nlohmann::json& record, std::string_view key,
                                               std::string_view type) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<T>{};
  VEXA_TRY(value, unsigned_value(*it, std::numeric_limits<T>::max(), type));
  return std::optional<T>(static_cast<T>(value));
}

}  // namespace vexa
