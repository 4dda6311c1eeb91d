/*
 * Draws the settings rows of one device resource and turns what the user changes into pending
 * edits and, on Save, into a device command. parameter_list hands parameter_row a copy of a row's
 * bytes; choose_editor picks the widget, the widget rewrites the copy, and a copy that differs
 * from what was shown goes to apply_row_change, which validates and records it. The session is the
 * shared state: its edits feed working_value on the next frame, set the pending and conflict
 * marks, and decide what save_enabled and save_command answer. choose_editor is also the guard for
 * the editors, which index and dereference the value without checking its size again. The drawing
 * functions need a current ImGui window, while the decisions above them use no ImGui state.
 */
#include "ui/parameter_editor.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ui/keyboard.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace vexa {

namespace {

// Decodes one UTF-8 sequence at `i`; false for a malformed one.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& out) {
  // Plain char may be signed, so a byte such as 0xE2 would compare as negative and shift wrongly
  // without this cast.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // The lead byte's top bits give the sequence length. A continuation byte (0x80 to 0xBF) in lead
  // position matches no pattern and gets 0, which is refused below.
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // Must come before the continuation bytes are read, since a sequence cut off at the end of the
  // text would otherwise be read past its end.
  if (length == 0 || i + length > text.size()) return false;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2 80
  // A2, the lead gives 2, the second byte makes 0x80 and the third makes 0x2022.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length, this refuses overlong forms: C0 80 has length 2 but decodes to 0, below
  // 0x80. The test below also refuses surrogates and values past the Unicode range.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // The index and the output change on success alone, so after a failure the caller's index still
  // points at the bad sequence.
  i += length;
  out = cp;
  return true;
}

bool valid_utf8(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!next_code_point(text, i, cp)) return false;
  }
  return true;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reads one token as a byte value, after at most one leading '+'. A lone "+" is refused because no
// digits remain.
std::optional<std::uint8_t> parse_hex_token(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : token) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + digit;
    // Testing inside the loop keeps the value at 0xFF or less before each multiplication, so a
    // long token cannot overflow it. Leading zeros are harmless: "000FF" gives 255, while "100"
    // reaches 256 and is refused.
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::string bytes_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// --- Decisions ---

Result<Bytes> parse_hex_bytes(std::string_view text) {
  Bytes out;
  std::size_t i = 0;
  std::size_t token_start = 0;
  // Converts the text from token_start up to `end`. An empty stretch is accepted and adds no byte,
  // which is how leading, trailing and repeated spaces pass.
  auto finish_token = [&](std::size_t end) -> bool {
    if (end == token_start) return true;
    auto byte = parse_hex_token(text.substr(token_start, end - token_start));
    if (!byte) return false;
    out.push_back(*byte);
    return true;
  };
  while (i < text.size()) {
    // The decoder moves `i` past the character, so its start is kept here. A space can take
    // several bytes (U+3000 takes three): the token ends at `at` and the next one starts at `i`.
    std::size_t at = i;
    char32_t cp = 0;
    if (!next_code_point(text, i, cp)) return fail("Invalid hex byte text");
    if (is_unicode_space(cp)) {
      if (!finish_token(at)) return fail("Invalid hex byte");
      token_start = i;
    }
  }
  // The last token has no space after it to close it, so it is finished here; for an empty text
  // this does nothing.
  if (!finish_token(text.size())) return fail("Invalid hex byte");
  return out;
}

std::string format_hex_bytes(ByteView bytes) {
  std::string out;
  // Two digits and a separator per byte, one character more than needed because the first byte has
  // no space before it.
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(bytes[i]));
    if (i) out += ' ';
    out += digits;
  }
  return out;
}

std::int64_t snap_to_step(std::int64_t value, std::int64_t minimum, std::int64_t step) {
  if (step <= 0) step = 1;
  // C++ gives the remainder the sign of the dividend. With minimum 5 and step 5, 17 leaves 2 and
  // becomes 15, while 3 leaves -2, corrected to 3, and becomes 0. The result can thus lie below
  // the minimum, so a caller that needs the range must clamp first.
  std::int64_t remainder = (value - minimum) % step;
  if (remainder < 0) remainder += step;  // Euclidean, so values below the minimum snap down too
  return value - remainder;
}

std::string value_label(std::int64_t value, std::int8_t exponent, std::string_view unit) {
  // The double nearest to value × 10^exponent: reading the decimal text rounds
  // once, where scaling by a power of ten beyond 10^22 (itself inexact) would not.
  std::array<char, 32> text{};
  // Writes 25 with exponent -1 as "25e-1". The longest text, a 20-character number with "e-128",
  // takes 25 characters and fits the buffer with its terminator.
  const int length = std::snprintf(text.data(), text.size(), "%llde%d",
                                   static_cast<long long>(value), static_cast<int>(exponent));
  double scaled = 0.0;
  // An eight-bit exponent on a 64-bit integer stays far inside the range of a double, so this
  // parse can neither overflow nor fall to zero for a non-zero value.
  std::from_chars(text.data(), text.data() + length, scaled);
  std::string number = plain_decimal(scaled);
  number += ' ';
  number += unit;
  return number;
}

std::string plain_decimal(double value) {
  // The shortest digits that read back come from the scientific form; the
  // fixed form would print the double's whole binary expansion instead.
  std::array<char, 64> buffer{};
  // Without a precision argument, to_chars writes the fewest digits that read back to the same
  // double, for example "1.2345e+24". The rest of the function only moves the decimal point in
  // that text.
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  if (ec != std::errc{}) return "?";
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // inf, nan
  std::string sign, digits;
  for (char c : text.substr(0, e)) {
    if (c == '-')
      sign = "-";
    else if (c != '.')
      digits += c;
  }
  int exponent10 = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // to_chars writes a plus sign on positive exponents, but from_chars does not accept one and
  // would leave the exponent at 0.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent10);
  // Negative zero keeps its sign and reads "-0".
  if (digits == "0") return sign + digits;
  // The decimal point goes after `point` digits.
  const long point = static_cast<long>(exponent10) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= count)
    return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

bool has_value_label(const ParameterDescriptor& parameter) {
  return !parameter.unit.empty() || parameter.exponent != 0;
}

// Looks at the bytes as well as the kind, because a value of the wrong length must not reach an
// editor. Any new editor that indexes or decodes the value needs its size condition here.
EditorKind choose_editor(const ParameterDescriptor& parameter, ByteView value) {
  switch (parameter.kind) {
    case ParameterKind::Bool:
      return value.size() == 1 ? EditorKind::CheckBox : EditorKind::Unsupported;
    case ParameterKind::U8:
    case ParameterKind::U16:
    case ParameterKind::U32:
    case ParameterKind::I8:
    case ParameterKind::I16:
    case ParameterKind::I32:
      // A slider needs both ends of a range in the right order. integer_editor dereferences all
      // three optionals tested here and passes the limits to std::clamp, which requires them
      // ordered.
      if (!decode_integer(parameter.kind, value) || !parameter.minimum || !parameter.maximum ||
          *parameter.minimum > *parameter.maximum) {
        return EditorKind::LabelOnly;
      }
      return EditorKind::Integer;
    case ParameterKind::Enum:
      if (value.size() != 2) return EditorKind::Unsupported;
      // Fewer than four choices share the row as buttons. This includes an empty list, for which
      // enum_buttons draws nothing.
      return parameter.choices.size() < 4 ? EditorKind::EnumButtons : EditorKind::EnumCombo;
    case ParameterKind::Flags:
      return decode_integer(ParameterKind::U32, value) ? EditorKind::Flags : EditorKind::LabelOnly;
    case ParameterKind::Color3:
    case ParameterKind::Color4:
      // Three bytes are enough for both colour kinds; a Color4 value without its fourth byte is
      // edited without the white box.
      return value.size() >= 3 ? EditorKind::Colour : EditorKind::Unsupported;
    case ParameterKind::Text:
      // Text that is not valid UTF-8 gets no field, so its bytes stay as they are.
      return valid_utf8(value) ? EditorKind::Text : EditorKind::LabelOnly;
    case ParameterKind::Bytes:
      return EditorKind::HexBytes;
  }
  // Reached when the kind holds a number that none of the cases lists.
  return EditorKind::Unsupported;
}

std::string unsupported_label(const ParameterDescriptor& parameter, ByteView value) {
  char text[64];
  std::snprintf(text, sizeof text, "Unsupported type %02X · %zu bytes",
                static_cast<unsigned>(parameter.kind), value.size());
  return text;
}

bool is_editable_kind(ParameterKind kind) {
  auto code = static_cast<unsigned>(kind);
  // Codes 12 to 15 and those above 17 count as read-only, even when the descriptor is marked
  // writable.
  return (code >= 1 && code <= 11) || code == 16 || code == 17;
}

bool parameter_editable(const ParameterDescriptor& parameter) {
  return parameter.writable() && is_editable_kind(parameter.kind);
}

RowState row_state(const DeviceSession& session) {
  // Filled by position, and all four fields are bool, so the compiler would not notice a swap:
  // this order must follow the fields of RowState.
  return {session.ready, session.busy, session.sent_edits.has_value(), session.firmware.released};
}

bool row_editable(const RowState& state, const ParameterDescriptor& parameter) {
  // A live Write in flight keeps the rows usable, so dragging stays smooth.
  return state.ready && (!state.busy || state.write_in_flight) && !state.released &&
         parameter_editable(parameter);
}

bool row_hidden(const ParameterDescriptor& parameter, bool rotary, bool relative) {
  if (!rotary) return false;
  if (!parameter_editable(parameter)) return true;
  return relative && parameter.key == "core.absolute_sensitivity";
}

std::string row_label(const ParameterDescriptor& parameter, bool pending) {
  std::string text = parameter.name;
  if (pending) text += "  •";
  if (!parameter_editable(parameter)) text += "  (read only)";
  return text;
}

// Returns a copy, so a row can change its bytes freely while the session keeps the old ones until
// apply_row_change is called.
Bytes working_value(const DeviceSession& session, std::uint16_t resource,
                    const ParameterDescriptor& parameter) {
  auto edit = session.edits.find({resource, parameter.id});
  return edit != session.edits.end() ? edit->second.edited : parameter.value;
}

void apply_row_change(DeviceSession& session, std::uint16_t resource,
                      const ParameterDescriptor& parameter, const Bytes& changed) {
  // A refused change sets the error and leaves any earlier edit of this parameter in place, so the
  // next working_value returns the bytes from before the change.
  if (!validate_value(parameter, changed)) {
    session.error = parameter.name + " is outside the device's allowed values";
    return;
  }
  // The descriptor's own value goes along as the base, not the bytes of an earlier edit.
  record_edit(session, resource, parameter.id, parameter.value, changed);
}

bool save_enabled(const DeviceSession& session, const SettingsSnapshot& snapshot) {
  if (!session.ready || session.busy || session.sent_edits) return false;
  for (const auto& [key, edit] : session.edits) {
    // A single conflicting edit blocks Save for the whole session.
    if (edit.conflict) return false;
  }
  if ((snapshot.identity.capabilities & CAP_EXPLICIT_SAVE) == 0) return false;
  // The two session types need opposite conditions. A serial Save carries the edits, so there must
  // be some; otherwise the edits have to be gone first, and Save is offered for a snapshot that is
  // still marked dirty.
  if (is_serial_id(session.id)) return !session.edits.empty();
  return session.edits.empty() && snapshot.state.dirty;
}

DeviceCommand save_command(const DeviceSession& session, const SettingsSnapshot& snapshot) {
  if (!is_serial_id(session.id)) return command::Save{snapshot.state.revision};
  command::LegacySave save;
  save.revision = snapshot.state.revision;
  // Copies the edits into the command and leaves session.edits as it is. Both commands carry the
  // revision of the snapshot passed in.
  for (const auto& [key, edit] : session.edits) {
    save.edits.push_back({key.first, key.second, edit.edited});
  }
  return save;
}

SaveHint save_hint(const DeviceSession& session) {
  if (is_serial_id(session.id)) {
    return {"Legacy serial: Save sends changes.",
            "This firmware writes EEPROM when settings are sent. Live preview requires newer "
            "firmware."};
  }
  return {"Changes are live. Save when ready.", "Only Save writes these settings to EEPROM."};
}

const char* save_tooltip(const DeviceSession& session) {
  return is_serial_id(session.id)
             ? "Send these settings; legacy firmware persists them automatically"
             : "Write the current live settings to EEPROM";
}

// --- Drawing ---

namespace {

// Red, green, blue, the same order as the first three bytes of a colour value, so a preset can be
// assigned whole.
constexpr std::array<std::array<std::uint8_t, 3>, 6> COLOUR_PRESETS = {{
    {67, 221, 193},
    {93, 149, 255},
    {175, 123, 247},
    {247, 121, 156},
    {245, 181, 93},
    {225, 235, 247},
}};

// The width a row lays out in: the item width its list pushed (a group
// does not narrow ImGui's available region).
float row_width() { return std::max(ImGui::CalcItemWidth(), 1.0f); }

// Frame padding that makes a framed widget `height` points tall.
ImVec2 padding_for_height(float height) {
  // ImGui makes a framed widget as tall as the font plus twice the vertical padding: 29 points
  // with a 13-point font needs 8. A height below the font size gets no padding.
  return {ImGui::GetStyle().FramePadding.x, std::max(0.0f, (height - ImGui::GetFontSize()) * 0.5f)};
}

// Shown on disabled rows too (read-only, or the device busy or not ready),
// and not dimmed with them.
void help_tooltip(const std::string& help) {
  // Tests the item submitted last, so the call must directly follow the widget the help belongs
  // to.
  if (help.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGuiContext& g = *GImGui;
  const bool dimmed = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  // Inside a disabled scope the style alpha is already reduced. Pushing the saved alpha gives the
  // tooltip full strength, and the pop below must run under the same condition.
  if (dimmed) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, g.DisabledAlphaBackup);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24.0f);
  ImGui::TextUnformatted(help.c_str(), help.c_str() + help.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
  if (dimmed) ImGui::PopStyleVar();
}

void plain_tooltip(const char* text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text);
  ImGui::EndTooltip();
}

// A button whose (device-given) text is painted, not used as an id.
bool choice_button(int index, const std::string& text, ImVec2 size, bool selected) {
  // The position serves as the id, so two choices with the same label remain separate buttons.
  ImGui::PushID(index);
  bool clicked = ImGui::InvisibleButton("##choice", size);
  ImGui::PopID();
  Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  bool hovered = ImGui::IsItemHovered();
  bool disabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  Color fill = selected ? premultiplied(12, 47, 46, 118) : premultiplied(14, 19, 29, 77);
  if (hovered && !selected && !disabled) fill = premultiplied(25, 35, 49, 109);
  Color stroke = selected ? rgb(52, 116, 103) : palette::faint_stroke;
  Color ink = selected ? palette::teal : palette::grey_blue;
  // Colours given to a draw list do not pick up the style alpha, so a disabled button is dimmed by
  // hand.
  float alpha = disabled ? ImGui::GetStyle().DisabledAlpha : 1.0f;
  auto* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(r.min, r.max, im_color(scaled(fill, alpha)), 7.0f);
  list->AddRect(r.min, r.max, im_color(scaled(stroke, alpha)), 7.0f, 0, 1.0f);
  auto rich = styled_text(text).size(14).color(scaled(ink, alpha));
  // Leaves six points free on both sides; a longer label is shortened to fit.
  std::string shown = elide(rich, std::max(0.0f, r.width() - 12.0f));
  rich.text = shown;
  ImVec2 extent = measure(rich);
  paint_text(list,
             {r.min.x + (r.width() - extent.x) * 0.5f, r.min.y + (r.height() - extent.y) * 0.5f},
             rich);
  focus_ring(7.0f);
  return clicked;
}

// Relies on choose_editor having returned Integer: the value decodes and both limits exist, in
// order.
void integer_editor(const ParameterDescriptor& p, Bytes& value) {
  std::int64_t current = *decode_integer(p.kind, value);
  std::int64_t lo = *p.minimum, hi = *p.maximum;
  std::int64_t step = std::max<std::int64_t>(p.step, 1);
  float avail = row_width();
  // The value label gets its room too, so it never runs past the card.
  RichText unit_label =
      styled_text(has_value_label(p) ? value_label(current, p.exponent, p.unit) : "")
          .size(11)
          .color(palette::grey_blue);
  // Measured with the value from before this frame's change, because the slider's width must be
  // settled before the slider can report a new value.
  float label_room =
      has_value_label(p) ? measure(unit_label).x + ImGui::GetStyle().ItemSpacing.x : 0.0f;

  std::int64_t from_slider = current;
  // The slider gets what the drag box and the value label leave over, but never less than 70
  // points, even in a row too narrow for that.
  bool slid = slider("##slider", from_slider, lo, hi, std::max(avail - 85.0f - label_room, 70.0f));
  ImGui::SameLine();
  // The drag box starts from the slider's new value, so both show the same number in the frame in
  // which the slider moves.
  std::int64_t from_drag = slid ? from_slider : current;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding_for_height(29.0f));
  ImGui::SetNextItemWidth(62.0f);
  bool dragged =
      ImGui::DragScalar("##drag", ImGuiDataType_S64, &from_drag, static_cast<float>(step), &lo, &hi,
                        "%lld", ImGuiSliderFlags_AlwaysClamp);
  item_frame_stroke();
  ImGui::PopStyleVar();
  if (slid || dragged) {
    // If both widgets report a change, the drag box wins; it already started from the slider's
    // value.
    std::int64_t next = std::clamp(dragged ? from_drag : from_slider, lo, hi);
    // Clamping comes first so that snapping down cannot pass below the minimum. A maximum off the
    // grid cannot be reached: from 0 to 10 with step 4, 10 becomes 8.
    next = snap_to_step(next, lo, step);
    // A movement that snaps back to the current value records nothing, and a number that cannot be
    // encoded leaves the bytes untouched.
    if (next != current) {
      if (auto encoded = encode_integer(p.kind, next)) value = std::move(*encoded);
    }
  }
  if (has_value_label(p)) {
    // Decoded again so that the label shows this frame's new value, not the one read at the top.
    auto shown = decode_integer(p.kind, value);
    unit_label.text = value_label(shown ? *shown : current, p.exponent, p.unit);
    ImGui::SameLine();
    label(unit_label);
  }
}

void enum_buttons(const ParameterDescriptor& p, Bytes& value) {
  std::size_t count = p.choices.size();
  if (count == 0) return;  // nothing to choose, and no width to share out
  // Enum codes are stored low byte first: bytes 02 01 mean 0x0102, or 258. A code that matches no
  // choice leaves every button unselected.
  std::uint16_t code = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8.0f, ImGui::GetStyle().ItemSpacing.y});
  // The 8 here must equal the item spacing pushed above. Three buttons in 316 points lose 16 to
  // the gaps and get 100 each.
  float width = (row_width() - 8.0f * static_cast<float>(count - 1)) / static_cast<float>(count);
  width = std::max(width, 1.0f);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) ImGui::SameLine();
    const auto& choice = p.choices[i];
    if (choice_button(static_cast<int>(i), choice.label, {width, 35.0f}, choice.code == code)) {
      // Clicking the button already selected writes the same two bytes, which parameter_list does
      // not see as a change.
      value = {static_cast<std::uint8_t>(choice.code & 0xFF),
               static_cast<std::uint8_t>(choice.code >> 8)};
    }
  }
  ImGui::PopStyleVar();
}

void enum_combo(const ParameterDescriptor& p, Bytes& value) {
  std::uint16_t code = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
  // Stays as the preview when the stored code is not among the choices; the bytes are kept until
  // the user picks an entry.
  const char* preview = "Unknown";
  for (const auto& choice : p.choices) {
    if (choice.code == code) {
      preview = choice.label.c_str();
      break;
    }
  }
  auto guard = popup_style();
  // The row's own id scope already names the parameter.
  if (text_combo("##choices", preview, row_width())) {
    for (std::size_t i = 0; i < p.choices.size(); ++i) {
      const auto& choice = p.choices[i];
      if (combo_entry(i, choice.label, choice.code == code)) {
        value = {static_cast<std::uint8_t>(choice.code & 0xFF),
                 static_cast<std::uint8_t>(choice.code >> 8)};
      }
    }
    // Called only when the combo is open, as ImGui requires.
    ImGui::EndCombo();
  }
}

void flags_editor(const ParameterDescriptor& p, Bytes& value) {
  std::uint32_t bits = static_cast<std::uint32_t>(*decode_integer(ParameterKind::U32, value));
  std::uint32_t lo = 0;
  // The maximum is 64 bits wide, so it is clamped before the cast; otherwise a negative or larger
  // number would wrap to an unrelated limit.
  std::uint32_t hi =
      p.maximum ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(*p.maximum, 0, 0xFFFFFFFF))
                : 0;
  ImGui::SetNextItemWidth(120.0f);
  const bool changed = ImGui::DragScalar("##flags", ImGuiDataType_U32, &bits, 0.25f, &lo, &hi, "%u",
                                         ImGuiSliderFlags_AlwaysClamp);
  item_frame_stroke();
  if (changed) {
    auto encoded = encode_integer(ParameterKind::U32, bits);
    // Dragging counts through numbers that may not be valid flag combinations. Those are dropped
    // here, so they do not reach apply_row_change and raise its error message.
    if (encoded && validate_value(p, *encoded)) value = std::move(*encoded);
  }
}

// A small caption centred on the height of the box beside it.
void channel_label(const char* text, float top, float box_height) {
  auto rich = styled_text(text).size(11).color(palette::grey_blue);
  // Moves the vertical cursor and does not put it back, so callers reset it to `top` before
  // drawing the box beside the caption.
  ImGui::SetCursorPosY(top + std::max(0.0f, (box_height - measure(rich).y) * 0.5f));
  label(rich);
}

bool byte_drag(const char* id, std::uint8_t& byte, float width, float height) {
  std::uint8_t lo = 0, hi = 255;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding_for_height(height));
  ImGui::SetNextItemWidth(width);
  bool changed = ImGui::DragScalar(id, ImGuiDataType_U8, &byte, 1.0f, &lo, &hi, "%u",
                                   ImGuiSliderFlags_AlwaysClamp);
  item_frame_stroke();
  ImGui::PopStyleVar();
  return changed;
}

void colour_editor(const ParameterDescriptor& p, Bytes& value) {
  // The picker, the channel boxes and the presets all write to this copy, which is compared once
  // with `before` at the end. At least three bytes are needed, as choose_editor ensures.
  std::array<std::uint8_t, 3> rgb_bytes{value[0], value[1], value[2]};
  const auto before = rgb_bytes;

  // Row 1: the swatch opens a picker; only a real change in bytes is kept, so
  // the float round trip never invents an edit.
  ImVec4 swatch(rgb_bytes[0] / 255.0f, rgb_bytes[1] / 255.0f, rgb_bytes[2] / 255.0f, 1.0f);
  if (ImGui::ColorButton("##swatch", swatch,
                         ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_NoAlpha,
                         {44.0f, 34.0f})) {
    ImGui::OpenPopup("##picker");
  }
  item_frame_stroke();
  plain_tooltip("Choose a color");
  if (ImGui::BeginPopup("##picker")) {
    float picked[3] = {swatch.x, swatch.y, swatch.z};
    if (ImGui::ColorPicker3("##picker3", picked,
                            ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_NoSidePreview |
                                ImGuiColorEditFlags_DisplayRGB | ImGuiColorEditFlags_Uint8)) {
      for (int i = 0; i < 3; ++i) {
        // Rounds instead of truncating, because a byte divided by 255 and multiplied back can land
        // just below itself and would lose one.
        rgb_bytes[i] =
            static_cast<std::uint8_t>(std::lround(std::clamp(picked[i], 0.0f, 1.0f) * 255.0f));
      }
    }
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  ImGui::BeginGroup();
  char hex[8];
  // Shows the colour from the start of the frame, so a change made in the picker appears here one
  // frame later.
  std::snprintf(hex, sizeof hex, "#%02X%02X%02X", before[0], before[1], before[2]);
  label(styled_text(hex).size(16));
  label(styled_text("Click the swatch to choose").size(11).color(palette::grey_blue));
  ImGui::EndGroup();

  space(10);
  static constexpr const char* channel_names[3] = {"R", "G", "B"};
  static constexpr const char* channel_ids[3] = {"##r", "##g", "##b"};
  float channels_top = ImGui::GetCursorPosY();
  for (int i = 0; i < 3; ++i) {
    if (i) ImGui::SameLine();
    channel_label(channel_names[i], channels_top, 27.0f);
    ImGui::SameLine();
    ImGui::SetCursorPosY(channels_top);
    // The result is ignored because the comparison with `before` further down catches any change.
    byte_drag(channel_ids[i], rgb_bytes[i], 51.0f, 27.0f);
  }

  space(12);
  for (std::size_t i = 0; i < COLOUR_PRESETS.size(); ++i) {
    if (i) ImGui::SameLine();
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::InvisibleButton("##preset", {27.0f, 27.0f})) {
      // The presets run after the picker and the channel boxes, so a click here replaces whatever
      // they wrote in the same frame.
      rgb_bytes = COLOUR_PRESETS[i];
    }
    ImVec2 centre((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f,
                  (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f);
    auto* list = ImGui::GetWindowDrawList();
    const auto& c = COLOUR_PRESETS[i];
    list->AddCircleFilled(centre, 9.0f, im_color(rgb(c[0], c[1], c[2])), 24);
    if (ImGui::IsItemHovered()) list->AddCircle(centre, 12.0f, im_color(palette::light), 24, 1.0f);
    focus_ring(13.5f);
    ImGui::PopID();
  }

  // Overwrites the first three bytes and leaves the rest, so a white byte survives a colour
  // change.
  if (rgb_bytes != before) std::copy(rgb_bytes.begin(), rgb_bytes.end(), value.begin());

  // The size is checked again because a Color4 value with three bytes also gets this editor.
  if (p.kind == ParameterKind::Color4 && value.size() >= 4) {
    float white_top = ImGui::GetCursorPosY();
    channel_label("White", white_top, 27.0f);
    ImGui::SameLine();
    ImGui::SetCursorPosY(white_top);
    std::uint8_t white = value[3];
    if (byte_drag("##white", white, 51.0f, 27.0f)) value[3] = white;
  }
}

void text_editor(const ParameterDescriptor& p, Bytes& value) {
  // An over-long text can be typed, and is then refused.
  std::string edited = bytes_text(value);
  ImGui::SetNextItemWidth(row_width());
  // The limit counts bytes, not characters: "é" uses two of them in UTF-8.
  if (text_field("##text", nullptr, edited) && edited.size() <= p.max_length)
    value = text_bytes(edited);
}

void hex_editor(const ParameterDescriptor& p, Bytes& value) {
  std::string edited = format_hex_bytes(value);
  ImGui::SetNextItemWidth(row_width());
  if (text_field("##bytes", nullptr, edited)) {
    auto parsed = parse_hex_bytes(edited);
    // Text that does not parse leaves the value alone. A half-typed byte can already count: "0a f"
    // is accepted as 0A 0F.
    if (parsed && parsed->size() <= p.max_length) value = std::move(*parsed);
  }
}

void resource_icon(bool led_group) {
  // Read before the Dummy, which reserves the space in the layout and moves the cursor on.
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({27.0f, 27.0f});
  auto* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(at, {at.x + 27, at.y + 27}, im_color(rgb(32, 47, 54)), 7.0f);
  ImVec2 c(at.x + 13.5f, at.y + 13.5f);
  if (led_group) {
    list->AddCircle(c, 6.0f, im_color(palette::teal), 24, 1.5f);
  } else {
    list->AddCircle(c, 7.0f, im_color(palette::teal), 24, 1.5f);
    list->AddLine(c, {c.x + 3, c.y - 5}, im_color(palette::teal), 1.6f);
  }
}

}  // namespace

void parameter_row(const ParameterDescriptor& parameter, Bytes& value, bool pending,
                   bool conflict) {
  Color ink = pending || conflict ? palette::amber : palette::light;
  label(styled_text(row_label(parameter, pending)).size(13).color(ink));
  help_tooltip(parameter.help);
  space(3);
  switch (choose_editor(parameter, value)) {
    case EditorKind::CheckBox: {
      // Any non-zero byte counts as on. A stored 2 stays 2 until the user clicks, after which the
      // byte is 0 or 1.
      bool on = value[0] != 0;
      if (check_box("Enabled##value", on)) value = {static_cast<std::uint8_t>(on ? 1 : 0)};
      break;
    }
    case EditorKind::Integer:
      integer_editor(parameter, value);
      break;
    case EditorKind::EnumButtons:
      enum_buttons(parameter, value);
      break;
    case EditorKind::EnumCombo:
      enum_combo(parameter, value);
      break;
    case EditorKind::Flags:
      flags_editor(parameter, value);
      break;
    case EditorKind::Colour:
      colour_editor(parameter, value);
      break;
    case EditorKind::Text:
      text_editor(parameter, value);
      break;
    case EditorKind::HexBytes:
      hex_editor(parameter, value);
      break;
    // The name line above is all this row shows; the value itself is not displayed.
    case EditorKind::LabelOnly:
      break;
    case EditorKind::Unsupported:
      label(styled_text(unsupported_label(parameter, value)).size(12).color(palette::grey_blue));
      break;
  }
}

void parameter_list(float card_width, const ResourceDescriptor& resource, DeviceSession& session,
                    bool rotary, bool relative) {
  float width = card_content_width(card_width);
  set_content_width(width);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 3.0f});
  // row_width reads this pushed width, so it must stay in place until the last row is drawn.
  ImGui::PushItemWidth(width);

  // Header: icon, name, LED count on the right.
  float header_top = ImGui::GetCursorPosY();
  float header_left = ImGui::GetCursorPosX();
  resource_icon(resource.kind == 5);
  ImGui::SameLine();
  auto name = styled_text(resource.name).size(16);
  if (resource.pixels) {
    auto count =
        styled_text(std::to_string(*resource.pixels) + " LEDs").size(11).color(palette::grey_blue);
    ImVec2 extent = measure(count);
    // Leaves room for the icon, the spacing, the count and an 8-point gap: in 300 points with
    // spacing 8 and a count 40 wide, the name gets 217.
    float name_room =
        std::max(0.0f, width - 27.0f - ImGui::GetStyle().ItemSpacing.x - extent.x - 8.0f);
    name.text = elide(name, name_room);
    ImGui::SetCursorPosY(header_top + (27.0f - measure(name).y) * 0.5f);
    label(name);
    ImGui::SameLine();
    // Places the count from the left edge of the header, so it ends at the right edge whatever the
    // length of the name.
    ImGui::SetCursorPos(
        {header_left + std::max(0.0f, width - extent.x), header_top + (27.0f - extent.y) * 0.5f});
    label(count);
  } else {
    name.text = elide(name, std::max(0.0f, width - 27.0f - ImGui::GetStyle().ItemSpacing.x));
    ImGui::SetCursorPosY(header_top + (27.0f - measure(name).y) * 0.5f);
    label(name);
  }
  // Puts the rows at least 30 points below the header's top, because the cursor was moved to
  // centre the text and may stand higher than the icon's bottom edge.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), header_top + 27.0f + 3.0f));
  space(8);
  separator(width);

  // Taken once for the whole list, so a change recorded by one row does not enable or disable the
  // rows after it in the same frame.
  RowState state = row_state(session);
  for (std::size_t i = 0; i < resource.parameters.size(); ++i) {
    const auto& parameter = resource.parameters[i];
    space(i == 0 ? 8.0f : 9.0f);
    Bytes working = working_value(session, resource.id, parameter);
    // Kept for the comparison after the row is drawn, since the widgets change `working` in place.
    const Bytes shown = working;
    auto edit = session.edits.find({resource.id, parameter.id});
    // Both flags are copied out of the map entry here, so nothing depends on the iterator once
    // apply_row_change has worked on the session.
    bool pending = edit != session.edits.end();
    bool conflict = pending && edit->second.conflict;
    bool editable = row_editable(state, parameter);
    bool hidden = row_hidden(parameter, rotary, relative);

    // Joins both ids so that the same parameter id in another resource gets its own widget state:
    // resource 2 with parameter 5 gives 0x20005.
    ImGui::PushID(static_cast<int>((static_cast<unsigned>(resource.id) << 16) | parameter.id));
    if (hidden) {
      // Laid out as usual, but clipped to nothing: keeps its place, paints nothing,
      // and no widget can be hovered or focused.
      ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::PushClipRect(at, at, true);
    }
    begin_disabled(!editable || hidden);
    ImGui::BeginGroup();
    parameter_row(parameter, working, pending, conflict);
    ImGui::EndGroup();
    end_disabled();
    if (hidden) ImGui::PopClipRect();
    ImGui::PopID();

    // A row that is disabled or hidden cannot record an edit, whatever its widget did to the
    // working copy.
    if (working != shown && editable && !hidden)
      apply_row_change(session, resource.id, parameter, working);
  }
  space(3);
  ImGui::PopItemWidth();
  ImGui::PopStyleVar();
}

void save_hint_content(float card_width, const DeviceSession& session) {
  float width = card_content_width(card_width);
  set_content_width(width);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 4.0f});
  SaveHint hint = save_hint(session);
  label(styled_text(hint.heading).size(14).strong(), width);
  label(styled_text(hint.detail).size(12).color(palette::grey_blue), width);
  ImGui::PopStyleVar();
}

void save_button(DeviceSession& session, const SettingsSnapshot& snapshot) {
  // Evaluated once, so the button's look and the check on the click below use the same answer.
  bool enabled = save_enabled(session, snapshot);
  bool clicked = action_button("##save", "Save", true, enabled);
  // The hover flag lets the tooltip appear on a disabled button as well.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(save_tooltip(session));
    ImGui::EndTooltip();
  }
  if (clicked && enabled) send_session_command(session, save_command(session, snapshot));
}

}  // namespace vexa
