// The legacy boards' text protocol: status records in, command lines out, and
// the fixed schema a status becomes. Pure functions only.
#include <algorithm>
#include <array>
#include <charconv>

#include "legacy/legacy.h"

namespace vexa {
namespace {

// Carries settings between the boards' text lines and the typed snapshot in both directions.
// Incoming bytes are gathered into a line, which is decoded, trimmed, split at commas and handed
// to the model's record parser; the resulting status is then laid out as resources and parameters.
// Outgoing, a target status becomes the model's command lines. Parameter ids, byte layouts and
// mode codes must agree with the code that applies edits. Only the line assembler keeps state
// between calls. The rows of this table are indexed by the `LegacyModel` value, so they must stay
// in enum order.
constexpr std::array<LegacyModelInfo, 5> MODELS{{
    {115200, ""},
    {115200, ""},
    {9600, "say TORLU\n"},
    {std::nullopt, ""},
    {std::nullopt, ""},
}};

// A word's position is its mode code. Parsing searches this table and sending indexes it, so
// reordering it would change both directions and put the labels in `legacy_choice_list` out of
// step.
constexpr std::array<std::string_view, 4> TORLU_MODE_WORDS{"MODE_VOLUME", "MODE_SCROLL",
                                                           "MODE_ARROWS", "MODE_CUSTOM_KEYS"};

constexpr std::uint16_t FLAG_READABLE = 0x0001;
constexpr std::uint16_t FLAGS_WRITABLE = FLAG_READABLE | PARAM_WRITABLE;

// Decodes strict UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t smallest = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      // `smallest` is the lowest value that really needs this many bytes; the check after the loop
      // uses it to refuse longer spellings of small values.
      length = 2, cp = b0 & 0x1F, smallest = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, cp = b0 & 0x0F, smallest = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, cp = b0 & 0x07, smallest = 0x10000;
    } else {
      return std::nullopt;
    }
    // Must come before the continuation bytes are read, or a sequence cut off by the end of the
    // line would be read past its end.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C2 A0 starts with 2 and becomes 2 * 64 + 32 = 0xA0,
      // a no-break space that `trim_line` can then remove.
      cp = (cp << 6) | (b & 0x3F);
    }
    // C0 AF, for example, decodes to 0x2F, which is below 0x80 and therefore refused.
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Unicode White_Space, which is what the boards' lines are trimmed of.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims a line already known to be valid UTF-8, on code point boundaries.
std::string_view trim_line(std::string_view line, const std::u32string& code_points) {
  // Recomputes the byte length from the value alone. That works only because the decoder accepts
  // nothing but shortest forms.
  auto width = [](char32_t c) -> std::size_t {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  };
  // `front` and `back` count bytes of `line`, while `first` and `last` count code points.
  std::size_t front = 0;
  std::size_t first = 0;
  while (first < code_points.size() && is_white_space(code_points[first])) {
    front += width(code_points[first++]);
  }
  std::size_t back = 0;
  // Stopping at `first` keeps a line of nothing but white space from being counted twice: the
  // front loop takes all of it, `back` stays 0 and the result is empty.
  std::size_t last = code_points.size();
  while (last > first && is_white_space(code_points[last - 1])) back += width(code_points[--last]);
  return line.substr(front, line.size() - front - back);
}

// Empty fields are kept, so the field count is the number of commas plus one: "BX,,5" gives three
// fields and an empty text gives one. The views point into `text` and must not outlive it.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

struct Colour {
  std::uint8_t red, green, blue;
};

// Needs `at + 2` to be a valid index; each record parser checks its field count before calling.
Result<Colour> parse_colour(const std::vector<std::string_view>& f, std::size_t at) {
  VEXA_TRY(red, parse_ranged_number(f[at], 0, 255));
  VEXA_TRY(green, parse_ranged_number(f[at + 1], 0, 255));
  VEXA_TRY(blue, parse_ranged_number(f[at + 2], 0, 255));
  return Colour{red, green, blue};
}

void set_colour(LegacyStatus& s, Colour c) {
  s.red = c.red;
  s.green = c.green;
  s.blue = c.blue;
}

Result<LegacyStatus> parse_mtorlu(const std::vector<std::string_view>& f) {
  // The count is tested first, since everything below indexes `f` directly.
  if ((f.size() != 7 && f.size() != 8) || f[0] != "TRZ") return fail("Not an mTorlu status record");
  LegacyStatus s;
  if (f[1] == "A") {
    s.mode = 0;
  } else if (f[1] == "R") {
    s.mode = 1;
  } else {
    return fail("Invalid mTorlu mode");
  }
  // "TRZ,R,7,1,255,0,16,5" reads as mode 1, control change 7, channel 1, colour 255/0/16 and
  // sensitivity 5. The controller number comes before the channel.
  VEXA_TRY(cc, parse_ranged_number(f[2], 0, 127));
  VEXA_TRY(channel, parse_ranged_number(f[3], 1, 16));
  VEXA_TRY(colour, parse_colour(f, 4));
  s.cc = cc;
  s.channel = channel;
  set_colour(s, colour);
  // With seven fields the sensitivity stays empty, which later leaves it out of both the snapshot
  // and the command line.
  if (f.size() == 8) {
    VEXA_TRY(sensitivity, parse_ranged_number(f[7], 1, 10));
    s.sensitivity = sensitivity;
  }
  return s;
}

Result<LegacyStatus> parse_brenvolix(const std::vector<std::string_view>& f) {
  // Same order as the mTorlu record but without mode and sensitivity: "BX,7,1,255,0,16" is control
  // change 7 on channel 1 with colour 255/0/16.
  if (f.size() != 6 || f[0] != "BX") return fail("Not a Brenvolix status record");
  LegacyStatus s;
  VEXA_TRY(cc, parse_ranged_number(f[1], 0, 127));
  VEXA_TRY(channel, parse_ranged_number(f[2], 1, 16));
  VEXA_TRY(colour, parse_colour(f, 3));
  s.cc = cc;
  s.channel = channel;
  set_colour(s, colour);
  return s;
}

Result<LegacyStatus> parse_torlu(const std::vector<std::string_view>& f) {
  // "SETTINGS,MODE_SCROLL,0,0,255,5,0,0,1" has the nine fields: mode 1, colour 0/0/255,
  // sensitivity 5, left and right keys "0", reverse on.
  if (f.size() != 9 || f[0] != "SETTINGS") return fail("Not a Torlu status record");
  LegacyStatus s;
  const auto word = std::find(TORLU_MODE_WORDS.begin(), TORLU_MODE_WORDS.end(), f[1]);
  if (word == TORLU_MODE_WORDS.end()) return fail("Invalid Torlu mode");
  s.mode = static_cast<std::uint16_t>(word - TORLU_MODE_WORDS.begin());
  VEXA_TRY(colour, parse_colour(f, 2));
  VEXA_TRY(sensitivity, parse_ranged_number(f[5], 1, 10));
  VEXA_TRY(left, parse_key_codes(f[6]));
  VEXA_TRY(right, parse_key_codes(f[7]));
  VEXA_TRY(reverse, parse_ranged_number(f[8], 0, 1));
  set_colour(s, colour);
  s.sensitivity = sensitivity;
  s.left_keys = std::move(left);
  s.right_keys = std::move(right);
  s.reverse = reverse == 1;
  return s;
}

std::string number(unsigned value) { return std::to_string(value); }

// Low byte first, the order in which `apply_edit` puts a mode back together: 3 becomes 3, 0.
Bytes u16_bytes(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The ids 1 to 7 are the ones `apply_edit` switches on, so a new or renumbered parameter has to
// change in both places.
std::vector<ParameterDescriptor> control_parameters(LegacyModel model, const LegacyStatus& s) {
  const bool mtorlu = model == LegacyModel::MTorlu;
  const bool brenvolix = model == LegacyModel::Brenvolix;
  const bool torlu = model == LegacyModel::Torlu;
  std::vector<ParameterDescriptor> out;
  if (mtorlu || torlu) {
    auto mode =
        make_parameter_descriptor(1, "core.mode", "Mode", ParameterKind::Enum, u16_bytes(s.mode));
    mode.choices = legacy_choice_list(model);
    out.push_back(std::move(mode));
  }
  if (mtorlu || brenvolix) {
    out.push_back(make_parameter_descriptor(2, "midi.channel", "MIDI channel", ParameterKind::U8,
                                            {s.channel}, 1, 16));
    out.push_back(make_parameter_descriptor(3, "midi.cc", "Control Change", ParameterKind::U8,
                                            {s.cc}, 0, 127));
  }
  // Depends on the status, not the model. When the board did not report a sensitivity there is no
  // parameter 4, and an edit to it is refused as unknown.
  if (s.sensitivity) {
    out.push_back(make_parameter_descriptor(4, "core.absolute_sensitivity", "Sensitivity",
                                            ParameterKind::U8, {*s.sensitivity}, 1, 10));
  }
  if (torlu) {
    out.push_back(make_parameter_descriptor(5, "legacy.left_keys", "Left key codes (+ separated)",
                                            ParameterKind::Text, text_bytes(s.left_keys)));
    out.push_back(make_parameter_descriptor(6, "legacy.right_keys", "Right key codes (+ separated)",
                                            ParameterKind::Text, text_bytes(s.right_keys)));
    out.push_back(make_parameter_descriptor(7, "legacy.reverse_scroll", "Reverse scroll",
                                            ParameterKind::Bool,
                                            {s.reverse ? std::uint8_t{1} : std::uint8_t{0}}));
    // The Torlu firmware only honours these in the mode that uses them.
    for (auto& p : out) {
      const bool scroll_only = p.id == 4 || p.id == 7;
      const bool keys_only = p.id == 5 || p.id == 6;
      if ((scroll_only && s.mode != TORLU_MODE_SCROLL) ||
          (keys_only && s.mode != TORLU_MODE_CUSTOM_KEYS)) {
        // Replaces the flags without the writable bit, which makes `legacy_save_settings` refuse
        // the edit. In scroll mode 4 and 7 stay writable and 5 and 6 do not; in volume mode all
        // four are read-only.
        p.flags = FLAG_READABLE;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<LegacyModel> legacy_model_for_product(std::uint16_t product_id) {
  const auto index = legacy_model_index(product_id);
  // The bound keeps the cast inside the enum and `legacy_model_info` inside its table.
  if (!index || *index >= MODELS.size()) return std::nullopt;
  return static_cast<LegacyModel>(*index);
}

const LegacyModelInfo& legacy_model_info(LegacyModel model) {
  return MODELS[static_cast<std::size_t>(model)];
}

std::optional<std::string> LegacyLineAssembler::feed(std::uint8_t byte) {
  // Dropped wherever it appears and before the length test, so CR LF and plain LF end a line alike
  // and a CR never uses up space.
  if (byte == '\r') return std::nullopt;
  if (byte == '\n') {
    std::optional<std::string> line;
    // After an overflow the LF yields no line and only resets the state, so the next line starts
    // fresh. A blank line does yield a value, an empty string, which the status parser then
    // refuses.
    if (!overflow_) line = std::move(buffer_);
    // A moved-from string has unspecified contents, so it is cleared before the next line is
    // collected.
    buffer_.clear();
    overflow_ = false;
    return line;
  }
  if (overflow_) return std::nullopt;
  // A line of exactly 255 bytes still fits; the 256th byte discards what was collected and the
  // rest is skipped up to the LF.
  if (buffer_.size() >= MAX_LINE) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    overflow_ = true;
    return std::nullopt;
  }
  buffer_.push_back(static_cast<char>(byte));
  return std::nullopt;
}

Result<std::uint8_t> parse_ranged_number(std::string_view text, std::uint8_t minimum,
                                         std::uint8_t maximum) {
  // Digits only, so signs, spaces and an empty field fail. Leading zeros pass: "007" is 7.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("Invalid serial settings number");
  }
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps `value` at no more than 255 before the next multiplication,
    // so the largest intermediate is 2559 and a long digit string cannot wrap round into the
    // range.
    if (value > 255) return fail("number too large to fit in target type");
  }
  if (value < minimum || value > maximum) return fail("Serial setting is outside its range");
  return static_cast<std::uint8_t>(value);
}

Result<std::string> parse_key_codes(std::string_view text) {
  // Seven separators make eight codes, the most allowed.
  if (text.size() > MAX_TEXT_LENGTH || std::count(text.begin(), text.end(), '+') > 7) {
    return fail("Too many keyboard codes");
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // For the last piece `npos` is passed as the length, which takes the rest of the text.
    const auto piece = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    // An empty piece fails here, so "", "+4" and "4++5" are all refused, while "4+5" gives the
    // pieces "4" and "5".
    VEXA_CHECK(parse_ranged_number(piece, 0, 255));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // The spelling is kept, not normalised. A save is confirmed by comparing this text, so "04" does
  // not match a board that reports "4".
  return std::string(text);
}

Result<LegacyStatus> parse_legacy_status(LegacyModel model, std::string_view line) {
  const auto code_points = decode_utf8(line);
  if (!code_points) return fail("Status line is not valid UTF-8");
  // The fields are views into `line`; the parsers copy what they keep, so the returned status does
  // not depend on the caller's buffer.
  const auto fields = split_fields(trim_line(line, *code_points));
  switch (model) {
    case LegacyModel::MTorlu:
      return parse_mtorlu(fields);
    case LegacyModel::Brenvolix:
      return parse_brenvolix(fields);
    case LegacyModel::Torlu:
      return parse_torlu(fields);
    case LegacyModel::Orvy:
    case LegacyModel::Hesto:
      break;
  }
  return fail("No validated settings profile for this serial model");
}

Result<std::string> legacy_command_text(LegacyModel model, const LegacyStatus& t) {
  const std::string colour = number(t.red) + "," + number(t.green) + "," + number(t.blue);
  switch (model) {
    case LegacyModel::MTorlu: {
      // Mirrors the field order of the status record, so mode 1, control change 7, channel 1,
      // colour 255/0/16 and sensitivity 5 give "TRZ,R,7,1,255,0,16,5".
      std::string text = std::string("TRZ,") + (t.mode == 1 ? "R" : "A") + "," + number(t.cc) +
                         "," + number(t.channel) + "," + colour;
      if (t.sensitivity) text += "," + number(*t.sensitivity);
      return text + "\n";
    }
    case LegacyModel::Brenvolix:
      // The command starts with a different word from the "BX" of the status record; the values
      // after it keep the same order.
      return "VexaPYD," + number(t.cc) + "," + number(t.channel) + "," + colour + "\n";
    case LegacyModel::Torlu: {
      // Guards the table index below, since a mode is a 16-bit value and the table has four words.
      if (t.mode >= TORLU_MODE_WORDS.size()) return fail("Invalid Torlu mode");
      std::string text = std::string(TORLU_MODE_WORDS[t.mode]) + "\nRGB," + colour + "\n";
      if (t.mode == TORLU_MODE_CUSTOM_KEYS) {
        // Only digits and "+" may reach this line, or a key text could carry
        // command lines of its own.
        VEXA_TRY(left, parse_key_codes(t.left_keys));
        VEXA_TRY(right, parse_key_codes(t.right_keys));
        text += "KEYS," + left + "," + right + "\n";
      }
      // Like the keys, these go out only in their own mode, in line with the flags set in
      // `control_parameters`. Reverse scroll with sensitivity 5 adds the lines "SENSITIVITY,5" and
      // "SCROLL_DIRECTION,1".
      if (t.mode == TORLU_MODE_SCROLL) {
        if (t.sensitivity) text += "SENSITIVITY," + number(*t.sensitivity) + "\n";
        text += std::string("SCROLL_DIRECTION,") + (t.reverse ? "1" : "0") + "\n";
      }
      return text;
    }
    case LegacyModel::Orvy:
    case LegacyModel::Hesto:
      break;
  }
  return fail("No writable legacy settings profile");
}

std::vector<EnumChoice> legacy_choice_list(LegacyModel model) {
  std::vector<std::string> labels;
  if (model == LegacyModel::MTorlu) labels = {"Absolute", "Relative"};
  if (model == LegacyModel::Torlu) labels = {"Volume", "Scroll", "FF / REV", "Custom keys"};
  std::vector<EnumChoice> choices;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The choice value is the label's position, so labels must stay in mode code order. Models
    // without a mode get an empty list.
    choices.push_back({static_cast<std::uint16_t>(i), std::move(labels[i])});
  }
  return choices;
}

ParameterDescriptor make_parameter_descriptor(std::uint16_t id, std::string key, std::string name,
                                              ParameterKind kind, Bytes value,
                                              std::optional<std::int64_t> minimum,
                                              std::optional<std::int64_t> maximum) {
  ParameterDescriptor p;
  p.id = id;
  p.key = std::move(key);
  p.name = std::move(name);
  p.kind = kind;
  // Everything starts out writable; `control_parameters` takes that away again where the Torlu's
  // mode calls for it.
  p.flags = FLAGS_WRITABLE;
  // The current value doubles as the default. This copy must come before `value` is moved from
  // below, or the default could end up empty.
  p.default_value = value;
  p.minimum = minimum;
  p.maximum = maximum;
  p.step = 1;
  p.max_length = MAX_TEXT_LENGTH;
  p.exponent = 0;
  p.order = id;
  p.value = std::move(value);
  return p;
}

SettingsSnapshot legacy_snapshot(LegacyModel model, const DeviceEntry& entry,
                                 const std::optional<LegacyStatus>& status,
                                 std::uint32_t change_counter) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string family = "legacy_";
  // Takes four hex digits from the highest down: product id 0x920B gives "legacy_920b", and
  // leading zeros are kept.
  for (int shift = 12; shift >= 0; shift -= 4) family += HEX[(entry.product_id >> shift) & 0xF];

  SettingsSnapshot snap;
  snap.identity.manufacturer = entry.manufacturer;
  snap.identity.product = entry.product;
  snap.identity.family = std::move(family);
  snap.identity.firmware = "Not reported";
  snap.identity.model = entry.product_id;
  snap.identity.hardware = 0;
  snap.identity.schema = 0;
  snap.identity.schema_revision = 0;
  // Saving is offered only once a status exists, in step with `legacy_save_settings`, which
  // refuses to work without one.
  snap.identity.capabilities = status ? CAP_EXPLICIT_SAVE : 0;
  snap.identity.max_batch = 8;
  snap.state = {change_counter, change_counter, false};

  ResourceDescriptor root;
  root.id = 0;
  root.kind = 1;
  root.key = "core.device";
  root.name = "Device";
  root.order = 0;
  snap.resources.push_back(std::move(root));
  // Before the first valid status there are no values to show, so the snapshot has the device
  // resource alone.
  if (!status) return snap;

  ResourceDescriptor controls;
  controls.id = LEGACY_CONTROLS_RESOURCE;
  controls.kind = 2;
  controls.key = "core.encoder";
  controls.name = "Controls";
  controls.order = 1;
  controls.parameters = control_parameters(model, *status);
  snap.resources.push_back(std::move(controls));

  ResourceDescriptor lighting;
  lighting.id = LEGACY_LIGHTING_RESOURCE;
  lighting.kind = 5;
  lighting.key = "led.group";
  lighting.name = "Lighting";
  lighting.order = 2;
  // Id 1 is also the mode's id among the controls; ids are unique only within a resource, so
  // lookups need both numbers. The bytes are red, green, blue, as `apply_edit` reads them.
  lighting.parameters.push_back(
      make_parameter_descriptor(1, "led.base_color", "Base color", ParameterKind::Color3,
                                {status->red, status->green, status->blue}));
  snap.resources.push_back(std::move(lighting));
  return snap;
}

}  // namespace vexa
