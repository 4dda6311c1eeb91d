// Both JSON forms of the model records come from one builder per record: the
// value tree (nlohmann::json) prints its keys sorted, the streaming form
// (ordered_json) keeps them in field order. Members are added in field order.
#include <exception>

#include "model/model.h"

namespace vexa {

namespace {

// An empty byte list gives `[]`: `out` starts as an array because a default-made J is null and
// would stay null if the loop never ran. Bytes {1, 255} become `[1,255]`, plain numbers rather
// than text.
template <class J>
J bytes_json(const Bytes& bytes) {
  J out = J::array();
  for (std::uint8_t b : bytes) out.push_back(static_cast<unsigned>(b));
  return out;
}

// An unset value becomes JSON null, so the key is still printed. The test is for presence, not for
// zero: a minimum of 0 prints as 0. J appears only in the return type, so callers have to name it
// while T is deduced.
template <class J, class T>
J optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// For the ordered form the order of these statements is the printed order, as a new key goes to
// the end; moving a line changes that output but not the sorted one. Texts are copied in without a
// UTF-8 check, which is left to the writing step: the library's plain `dump()` throws on bad
// bytes, while `pretty_json` replaces them.
template <class J>
J identity_json(const DeviceIdentity& id) {
  J out = J::object();
  out["manufacturer"] = id.manufacturer;
  out["product"] = id.product;
  out["family"] = id.family;
  out["firmware"] = id.firmware;
  out["model"] = id.model;
  out["hardware"] = id.hardware;
  out["schema"] = id.schema;
  out["schema_revision"] = id.schema_revision;
  out["capabilities"] = id.capabilities;
  out["max_batch"] = id.max_batch;
  return out;
}

template <class J>
J choice_json(const EnumChoice& choice) {
  J out = J::object();
  out["code"] = choice.code;
  out["label"] = choice.label;
  return out;
}

template <class J>
J parameter_json(const ParameterDescriptor& p) {
  J out = J::object();
  out["id"] = p.id;
  out["key"] = p.key;
  out["name"] = p.name;
  // The kind is printed as its number, so a code the enum does not name still comes through
  // unchanged.
  out["kind"] = static_cast<unsigned>(p.kind);
  out["flags"] = p.flags;
  // The key here is `default`, not the field's name `default_value`. This and `value` hold the raw
  // value bytes, not a decoded number: a U16 of 0x1234 stored low byte first prints as `[52,18]`.
  out["default"] = bytes_json<J>(p.default_value);
  out["minimum"] = optional_json<J>(p.minimum);
  out["maximum"] = optional_json<J>(p.maximum);
  out["step"] = p.step;
  out["max_length"] = p.max_length;
  out["unit"] = p.unit;
  out["exponent"] = static_cast<int>(p.exponent);
  out["group"] = p.group;
  out["order"] = p.order;
  out["help"] = p.help;
  // Built apart and then moved into the parent, which spares a deep copy of the array. It starts
  // as an array so that a parameter without choices prints `[]` instead of null.
  J choices = J::array();
  for (const auto& c : p.choices) choices.push_back(choice_json<J>(c));
  out["choices"] = std::move(choices);
  out["value"] = bytes_json<J>(p.value);
  return out;
}

// Parameters keep the order of the vector; the `order` member is only printed and sorts nothing
// here.
template <class J>
J resource_json(const ResourceDescriptor& r) {
  J out = J::object();
  out["id"] = r.id;
  out["kind"] = r.kind;
  out["key"] = r.key;
  out["name"] = r.name;
  out["pixels"] = optional_json<J>(r.pixels);
  out["order"] = r.order;
  J parameters = J::array();
  for (const auto& p : r.parameters) parameters.push_back(parameter_json<J>(p));
  out["parameters"] = std::move(parameters);
  return out;
}

template <class J>
J state_json(const SettingsState& s) {
  J out = J::object();
  out["revision"] = s.revision;
  out["persisted"] = s.persisted;
  out["dirty"] = s.dirty;
  return out;
}

// Joins the other builders from the top down: identity, then each resource with its parameters and
// their choices, then the state. A member added to one of those builders therefore shows up in
// snapshots as well.
template <class J>
J snapshot_json(const SettingsSnapshot& s) {
  J out = J::object();
  out["identity"] = identity_json<J>(s.identity);
  J resources = J::array();
  for (const auto& r : s.resources) resources.push_back(resource_json<J>(r));
  out["resources"] = std::move(resources);
  out["state"] = state_json<J>(s.state);
  return out;
}

template <class J>
J entry_json(const DeviceEntry& e) {
  J out = J::object();
  out["path"] = e.path;
  out["product"] = e.product;
  out["manufacturer"] = e.manufacturer;
  out["vendor"] = e.vendor;
  out["product_id"] = e.product_id;
  // An entry whose interface was not filled in prints the field's default of -1, not null.
  out["interface"] = e.interface;
  return out;
}

}  // namespace

// These functions fix J to the sorted tree. Since the work sits in the shared templates, a change
// to a record's members belongs there and reaches both forms at once.
nlohmann::json serialize_identity_value(const DeviceIdentity& identity) {
  return identity_json<nlohmann::json>(identity);
}
nlohmann::json serialize_choice_value(const EnumChoice& choice) {
  return choice_json<nlohmann::json>(choice);
}
nlohmann::json serialize_parameter_value(const ParameterDescriptor& parameter) {
  return parameter_json<nlohmann::json>(parameter);
}
nlohmann::json serialize_resource_value(const ResourceDescriptor& resource) {
  return resource_json<nlohmann::json>(resource);
}
nlohmann::json serialize_snapshot_value(const SettingsSnapshot& snapshot) {
  return snapshot_json<nlohmann::json>(snapshot);
}
nlohmann::json serialize_state_value(const SettingsState& state) {
  return state_json<nlohmann::json>(state);
}
nlohmann::json serialize_entry_value(const DeviceEntry& entry) {
  return entry_json<nlohmann::json>(entry);
}

// The same builders with J as the ordered form; the `write_` functions return a tree and write no
// text themselves.
OrderedJson write_identity_json(const DeviceIdentity& identity) {
  return identity_json<OrderedJson>(identity);
}
OrderedJson write_choice_json(const EnumChoice& choice) { return choice_json<OrderedJson>(choice); }
OrderedJson write_parameter_json(const ParameterDescriptor& parameter) {
  return parameter_json<OrderedJson>(parameter);
}
OrderedJson write_resource_json(const ResourceDescriptor& resource) {
  return resource_json<OrderedJson>(resource);
}
OrderedJson write_snapshot_json(const SettingsSnapshot& snapshot) {
  return snapshot_json<OrderedJson>(snapshot);
}
OrderedJson write_state_json(const SettingsState& state) { return state_json<OrderedJson>(state); }
OrderedJson write_entry_json(const DeviceEntry& entry) { return entry_json<OrderedJson>(entry); }

// Two overloads, one per tree type, so that neither is converted to the other on the way, which
// would lose or fix the key order. Only failures while writing come back as an error result;
// building the tree has already happened by then.
Result<std::string> pretty_json(const nlohmann::json& value) { return write_pretty_json(value); }
Result<std::string> pretty_json(const OrderedJson& value) { return write_pretty_json(value); }

}  // namespace vexa
