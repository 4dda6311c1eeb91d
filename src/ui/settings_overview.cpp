/*
 * Turns a device session and its settings snapshot into the Settings page, redrawn from that data
 * on each call. The functions under Decisions only compute texts, colours, counts and model
 * checks; the drawing half calls them and paints the result. settings_overview is the entry: it
 * fetches the product picture into the session, draws the two top cards side by side, then either
 * a notice for a serial device without parameters or the two columns of parameter cards. What it
 * keeps between frames is the picture in the session and the height of the top row in ImGui's
 * state storage.
 */
#include "ui/settings_overview.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

#include "ui/parameter_editor.h"
#include "ui/pictures.h"
#include "ui/widgets.h"
#include "ui/window/host.h"

namespace vexa {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Without a dot, find returns npos and substr then keeps the whole text.
std::string_view before_dot(std::string_view text) { return text.substr(0, text.find("·")); }

// Drops whatever follows the dot, then the outer blanks, so " mTorlu · x" is compared as "mTorlu"
// and matches.
bool rotary_name(std::string_view text) {
  text = trimmed(before_dot(text));
  return equals_ignoring_case(text, "torlu") || equals_ignoring_case(text, "mtorlu") ||
         equals_ignoring_case(text, "mtorluhr");
}

bool is_colour_kind(ParameterKind kind) {
  return kind == ParameterKind::Color3 || kind == ParameterKind::Color4;
}

// Makes the current group at least `height` tall.
void fill_min_height(float top, float height) {
  // The content's extent is its last item's bottom, without the spacing after it.
  float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y - top;
  // The Dummy is preceded by one item spacing, hence the second subtraction: with height 170, used
  // 100 and spacing 4 it is 66 tall, and 100 + 4 + 66 gives 170.
  if (used < height) ImGui::Dummy({1.0f, height - used - ImGui::GetStyle().ItemSpacing.y});
}

}  // namespace

// --- Decisions ---

bool is_rotary_model(const DeviceIdentity& identity) {
  return identity.model == 0x9209 || identity.model == 0x920B || rotary_name(identity.family) ||
         rotary_name(identity.product);
}

bool mode_is_relative(const ParameterDescriptor& parameter) {
  if (parameter.key != "core.mode" || parameter.value.size() != 2) return false;
  // The value is little-endian: bytes 0x02 0x01 give 0x0102. The size check above keeps both reads
  // in range.
  std::uint16_t code = static_cast<std::uint16_t>(parameter.value[0] | (parameter.value[1] << 8));
  for (const auto& choice : parameter.choices) {
    if (choice.code == code && equals_ignoring_case(choice.label, "relative")) return true;
  }
  return false;
}

std::uint32_t preview_led_count(const SettingsSnapshot& snapshot) {
  std::uint32_t count = 12;
  for (const auto& resource : snapshot.resources) {
    if (resource.pixels) {
      count = *resource.pixels;
      break;
    }
  }
  return count == 0 ? 1 : std::min<std::uint32_t>(count, 32);
}

std::array<std::uint8_t, 3> brighten_led(std::array<std::uint8_t, 3> colour) {
  int strongest = std::max({colour[0], colour[1], colour[2]});
  // The factor never falls below 1, so bright colours stay as they are, and black skips the
  // division by zero. {19, 10, 0} gets factor 10 and becomes {190, 100, 0}; {67, 221, 193} is left
  // unchanged because 221 already exceeds 190.
  double factor = strongest > 0 && 190.0 / strongest > 1.0 ? 190.0 / strongest : 1.0;
  std::array<std::uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    out[i] = static_cast<std::uint8_t>(std::clamp(colour[i] * factor, 0.0, 255.0));
  }
  return out;
}

std::array<std::uint8_t, 3> blink_colour(std::int64_t elapsed_ms) {
  bool even = (elapsed_ms / 600) % 2 == 0;
  return even ? std::array<std::uint8_t, 3>{64, 64, 64} : std::array<std::uint8_t, 3>{0, 0, 0};
}

// False when no blink was started. The end is exclusive: with identify_ms 3000 the blink is over
// at exactly 3000 ms.
bool identifying(const DeviceSession& session, Instant now) {
  return session.identify_started &&
         now - *session.identify_started < std::chrono::milliseconds(session.identify_ms);
}

std::array<std::uint8_t, 3> led_preview_colour(const DeviceSession& session,
                                               const SettingsSnapshot& snapshot, Instant now) {
  if (identifying(session, now)) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *session.identify_started);
    return blink_colour(elapsed.count());
  }
  for (const auto& resource : snapshot.resources) {
    for (const auto& parameter : resource.parameters) {
      if (!is_colour_kind(parameter.kind)) continue;
      Bytes value = working_value(session, resource.id, parameter);
      // A colour with fewer than three bytes is passed over and the search goes on with the next
      // parameter; a fourth byte is ignored.
      if (value.size() >= 3) return {value[0], value[1], value[2]};
    }
  }
  return {67, 221, 193};
}

ConfigurationTexts configuration_texts(const DeviceSession& session,
                                       const SettingsSnapshot& snapshot) {
  // The headline's branches are ordered: pending edits outrank the device's dirty flag, and the
  // wording for pending edits depends on whether the session is serial. The footer ignores the
  // dirty flag altogether.
  bool pending = !session.edits.empty();
  bool serial = is_serial_id(session.id);
  ConfigurationTexts texts;
  if (pending && serial)
    texts.headline = {"Changes pending Save", palette::amber};
  else if (pending)
    texts.headline = {"Updating live settings", palette::amber};
  else if (snapshot.state.dirty)
    texts.headline = {"Live · not saved", palette::amber};
  else
    texts.headline = {"All changes saved", palette::teal};

  // Resources without parameters are not counted as groups: three resources with 3, 0 and 4
  // parameters give "7 settings · 2 control groups".
  std::size_t parameters = 0, groups = 0;
  for (const auto& resource : snapshot.resources) {
    parameters += resource.parameters.size();
    if (!resource.parameters.empty()) ++groups;
  }
  texts.summary =
      std::to_string(parameters) + " settings · " + std::to_string(groups) + " control groups";

  if (!pending)
    texts.footer = "Read directly from your device";
  else if (serial)
    texts.footer = "Legacy serial · sent only on Save";
  else
    texts.footer = "Updating device RAM · EEPROM unchanged";
  return texts;
}

const char* controller_status(const DeviceSession& session) {
  return is_demo_id(session.id) ? "Simulated device" : "Ready to configure";
}

bool serial_without_profile(const DeviceSession& session, const SettingsSnapshot& snapshot) {
  if (!is_serial_id(session.id)) return false;
  for (const auto& resource : snapshot.resources) {
    if (!resource.parameters.empty()) return false;
  }
  return true;
}

// --- Drawing ---

void led_ring_preview(std::array<std::uint8_t, 3> colour, std::uint32_t leds, float size) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({size, size});
  auto* list = ImGui::GetWindowDrawList();
  ImVec2 c(at.x + size * 0.5f, at.y + size * 0.5f);
  // The radii hang on size. At 120, r is 40.8, the LED centres lie 47.8 from the middle and the
  // dark disc ends at 53.8, inside the half width of 60.
  float r = 0.34f * size;

  list->AddCircleFilled({c.x, c.y + 8}, r + 18, IM_COL32(0, 0, 0, 50), 48);
  list->AddCircleFilled(c, r + 13, im_color(rgb(9, 13, 19)), 48);
  list->AddCircle(c, r + 13, im_color(rgb(43, 54, 68)), 48, 1.0f);

  std::uint32_t k = leds == 0 ? 1 : std::min<std::uint32_t>(leds, 32);
  auto lit = brighten_led(colour);
  for (std::uint32_t i = 0; i < k; ++i) {
    // The quarter turn subtracted puts LED 0 at the top; as y grows downwards, the following ones
    // run clockwise, 30 degrees apart for twelve.
    float angle = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / static_cast<float>(k) -
                  std::numbers::pi_v<float> / 2.0f;
    ImVec2 p(c.x + (r + 7) * std::cos(angle), c.y + (r + 7) * std::sin(angle));
    // Four discs from wide and faint to small and opaque make the glow. Later shapes cover earlier
    // ones, so the order matters.
    list->AddCircleFilled(p, 9.0f, IM_COL32(lit[0], lit[1], lit[2], 10), 20);
    list->AddCircleFilled(p, 6.0f, IM_COL32(lit[0], lit[1], lit[2], 20), 16);
    list->AddCircleFilled(p, 4.0f, IM_COL32(lit[0], lit[1], lit[2], 45), 12);
    list->AddCircleFilled(p, 2.5f, IM_COL32(lit[0], lit[1], lit[2], 255), 10);
  }

  list->AddCircleFilled(c, r, im_color(rgb(37, 43, 54)), 48);
  list->AddCircleFilled({c.x, c.y + 1}, r - 2, im_color(rgb(22, 27, 36)), 48);
  list->AddCircle(c, r - 4, im_color(rgb(46, 54, 66)), 48, 1.0f);
  for (int j = 0; j < 48; ++j) {
    float angle = static_cast<float>(j) * 2.0f * std::numbers::pi_v<float> / 48.0f;
    ImVec2 dir(std::cos(angle), std::sin(angle));
    list->AddLine({c.x + (r - 4) * dir.x, c.y + (r - 4) * dir.y},
                  {c.x + (r - 8) * dir.x, c.y + (r - 8) * dir.y}, im_color(rgb(52, 60, 73)), 1.0f);
  }
  list->AddLine({c.x, c.y - r + 14}, {c.x, c.y - r + 25}, im_color(rgb(192, 207, 222)), 2.5f);
  list->AddCircleFilled(c, 1.0f, im_color(rgb(54, 64, 80)), 8);
}

// Draws picture or ring on the left and the text group beside it. min_height is the height of the
// content, without the card's margins. The reduced vertical spacing stays pushed until after
// fill_min_height, which reads it from the style.
void device_picture_panel(float card_width, float min_height, DeviceSession& session,
                          const SettingsSnapshot& snapshot, bool has_picture) {
  float width = card_content_width(card_width);
  set_content_width(width);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 4.0f});
  float top = ImGui::GetCursorPosY();
  float left = ImGui::GetCursorPosX();

  float picture_width = 120.0f;
  ImVec2 texture_size = session.picture ? session.picture->size() : ImVec2(0, 0);
  if (has_picture && session.picture && texture_size.x > 0 && texture_size.y > 0) {
    float tw = texture_size.x;
    float th = texture_size.y;
    const auto bound =
        ImVec2(static_cast<float>(PICTURE_BOUND.width), static_cast<float>(PICTURE_BOUND.height));
    // Fits the picture into the width left beside the text, held between 120 and 200 points, and
    // into the bound's height, keeping its proportions. For a 400 by 340 texture in a 400 point
    // card, the width limit is 173, s is min(0.4325, 0.5) and the picture is 173 points wide.
    float s = std::min(std::clamp(card_width - 227.0f, 120.0f, bound.x) / tw, bound.y / th);
    picture_width = tw * s;
    ImGui::Image(session.picture->id(), {tw * s, th * s});
  } else {
    auto now = session.context.clock->now();
    led_ring_preview(led_preview_colour(session, snapshot, now), preview_led_count(snapshot),
                     120.0f);
  }
  ImGui::SameLine(0.0f, 10.0f);

  // Names longer than this are elided, so they do not run past the card; the 10 is the gap given
  // to SameLine.
  float text_room = std::max(0.0f, width - picture_width - 10.0f);
  ImGui::BeginGroup();
  space(4);
  section_caption("YOUR CONTROLLER");
  space(8);
  auto product = styled_text(snapshot.identity.product).size(21).strong();
  product.text = elide(product, text_room);
  label(product);
  space(4);
  auto firmware =
      styled_text("Firmware " + snapshot.identity.firmware).size(13).color(palette::grey_blue);
  firmware.text = elide(firmware, text_room);
  label(firmware);
  space(6);
  ImVec2 dot_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({8.0f, 14.0f});
  ImGui::GetWindowDrawList()->AddCircleFilled({dot_at.x + 4.0f, dot_at.y + 7.0f}, 1.5f,
                                              im_color(palette::teal), 8);
  ImGui::SameLine();
  label(styled_text(controller_status(session)).size(12).color(palette::teal));
  ImGui::EndGroup();

  ImGui::SetCursorPosX(left);
  fill_min_height(top, min_height);
  ImGui::PopStyleVar();
}

void configuration_card(float card_width, float min_height, const DeviceSession& session,
                        const SettingsSnapshot& snapshot) {
  float width = card_content_width(card_width);
  set_content_width(width);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 4.0f});
  float top = ImGui::GetCursorPosY();
  ConfigurationTexts texts = configuration_texts(session, snapshot);
  section_caption("CONFIGURATION");
  space(12);
  label(styled_text(texts.headline.text).size(17).strong().color(texts.headline.colour), width);
  space(9);
  label(styled_text(texts.summary).size(12).color(palette::grey_blue), width);
  space(8);
  separator(width);
  space(7);
  label(styled_text(texts.footer).size(11).color(palette::grey_blue), width);
  fill_min_height(top, min_height);
  ImGui::PopStyleVar();
}

void settings_overview(DeviceSession& session, const SettingsSnapshot& snapshot) {
  auto picture = choose_picture(snapshot.identity);
  if (picture && !session.picture) {
    // An empty texture is not stored, so the ring is drawn meanwhile and the next frame tries
    // again. Once stored, the picture is reused.
    if (Texture texture = picture_texture(*picture))
      session.picture = std::make_shared<Texture>(std::move(texture));
  }

  float available = ImGui::GetContentRegionAvail().x;
  // With 1000 points available the cards take 652 and 332, with a gap of 16. In a narrow window
  // the left card keeps 360 and the right one gets what remains.
  float overview_width = std::max(0.66f * available - 8.0f, 360.0f);
  // Both cards share the taller one's height of the last frame, so a wrapped
  // line in one never leaves the row ragged.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  ImGuiID row_id = ImGui::GetID("##overview-row");
  // GetFloat yields 0 on the first frame, so the fixed minimum applies then; 170 matches the
  // picture bound's height.
  float min_height = std::max(picture ? 170.0f : 121.0f, storage->GetFloat(row_id, 0.0f));
  Rect left = draw_card(overview_width, [&] {
    device_picture_panel(overview_width, min_height, session, snapshot, picture.has_value());
  });
  ImGui::SameLine(0.0f, 16.0f);
  float config_width = available - overview_width - 16.0f;
  Rect right = draw_card(config_width,
                         [&] { configuration_card(config_width, min_height, session, snapshot); });
  // Cards include a margin of 21 above and below the content, while min_height is a content
  // height. Without taking off the 42, the row would grow by that much every frame.
  storage->SetFloat(row_id, std::max(left.height(), right.height()) - 42.0f);
  space(10);

  if (serial_without_profile(session, snapshot)) {
    float card = ImGui::GetContentRegionAvail().x;
    draw_card(card, [&] {
      float width = card_content_width(card);
      set_content_width(width);
      label(styled_text("Serial device recognized").size(28).strong(), width);
      label(styled_text("There is no validated settings protocol for this model yet. Device "
                        "information remains available; no settings commands are sent."),
            width);
    });
    return;
  }

  float row_left = ImGui::GetCursorPosX();
  float row_top = ImGui::GetCursorPosY();
  section_caption("SETTINGS");
  auto note = styled_text("CONTROL & LIGHTING").size(9).color(palette::grey_blue).spacing(0.8f);
  ImVec2 note_size = measure(note);
  ImGui::SameLine();
  ImGui::SetCursorPos({row_left + std::max(0.0f, available - note_size.x), row_top});
  label(note);
  space(9);

  // These point into the snapshot and are used only within this call. Resources without parameters
  // get no card; kind 5 goes right, the others left.
  std::vector<const ResourceDescriptor*> controls, lighting;
  for (const auto& resource : snapshot.resources) {
    if (resource.parameters.empty()) continue;
    (resource.kind == 5 ? lighting : controls).push_back(&resource);
  }
  bool rotary = is_rotary_model(snapshot.identity);
  // One relative mode in any control resource sets the flag for every card below, so the search
  // has to finish before the first card is drawn. For models that are not rotary it stays false.
  bool relative = false;
  if (rotary) {
    for (const auto* resource : controls) {
      for (const auto& parameter : resource->parameters)
        relative = relative || mode_is_relative(parameter);
    }
  }

  float column = (ImGui::GetContentRegionAvail().x - 16.0f) * 0.5f;
  ImGui::BeginGroup();
  // Gives the group its full width even without cards, which keeps the right column in place.
  ImGui::Dummy({column, 0.0f});
  for (const auto* resource : controls) {
    draw_card(column, [&] { parameter_list(column, *resource, session, rotary, relative); });
    space(14);
  }
  ImGui::EndGroup();
  ImGui::SameLine(0.0f, 16.0f);
  ImGui::BeginGroup();
  ImGui::Dummy({column, 0.0f});
  for (const auto* resource : lighting) {
    draw_card(column, [&] { parameter_list(column, *resource, session, rotary, relative); });
    space(14);
  }
  draw_card(column, [&] { save_hint_content(column, session); });
  ImGui::EndGroup();
}

}  // namespace vexa
