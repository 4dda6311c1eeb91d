/*
 * Decides and draws the page of one device session: section tabs, a header, and below them the
 * firmware card, the device details or the settings with a save bar. The functions at the top
 * derive texts, badge and status from the session without drawing; the drawing code calls them
 * anew each frame and writes clicks straight back into the session. Until a snapshot has arrived
 * only a waiting card is shown under the header. While a device is released for an update, the
 * page is held on the firmware section.
 */
#include "ui/device_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

#include "discovery/locks.h"
#include "ui/firmware_card.h"
#include "ui/keyboard.h"
#include "ui/parameter_editor.h"
#include "ui/settings_overview.h"
#include "ui/widgets.h"

namespace vexa {

// --- Decisions ---

Section current_section(const DeviceSession& session) {
  // The section is not stored as such but derived from two flags, and the firmware flag wins if
  // both are set.
  if (session.firmware.firmware_section) return Section::Firmware;
  return session.details_open ? Section::Details : Section::Settings;
}

// Writes both flags at once, so at most one is set afterwards and Settings means neither. A
// request for a disabled section changes nothing.
void choose_section(DeviceSession& session, Section section) {
  if (!section_enabled(session, section)) return;
  session.details_open = section == Section::Details;
  session.firmware.firmware_section = section == Section::Firmware;
}

bool section_enabled(const DeviceSession& session, Section section) {
  return section == Section::Firmware || !session.firmware.released;
}

HeaderTexts header_texts(const DeviceSession& session) {
  HeaderTexts texts{};
  switch (current_section(session)) {
    case Section::Firmware:
      texts.caption = "DEVICE FIRMWARE";
      texts.subtitle = "Firmware releases and updates for this device.";
      break;
    case Section::Details:
      texts.caption = "DEVICE INFORMATION";
      texts.subtitle = "Identity, capabilities, and connection details.";
      break;
    case Section::Settings:
      texts.caption = "DEVICE CONTROL";
      texts.subtitle = "Fine-tune your controls. Make them yours.";
      break;
  }
  texts.title = session.snapshot ? session.snapshot->identity.product : "Your workspace";
  return texts;
}

std::optional<Badge> header_badge(const DeviceSession& session, Instant now) {
  // No badge means busy; page_header then draws a spinner in its place.
  if (session.busy) return std::nullopt;
  bool demo = is_demo_id(session.id);
  Badge badge;
  if (identifying(session, now))
    badge.text = "IDENTIFYING";
  else if (demo)
    badge.text = "OFFLINE DEMO";
  else if (!session.ready)
    badge.text = "DISCONNECTED";
  else if (is_serial_id(session.id))
    badge.text = "SERIAL";
  else
    badge.text = "CONNECTED";
  // The colour is chosen apart from the text: an identifying demo is amber, an identifying device
  // that is ready is teal. A demo stays amber even when it is not ready.
  badge.colour = demo ? palette::amber : session.ready ? palette::teal : palette::grey_blue;
  return badge;
}

bool has_conflict(const DeviceSession& session) {
  return std::any_of(session.edits.begin(), session.edits.end(),
                     [](const auto& entry) { return entry.second.conflict; });
}

// The first match wins, so the order carries meaning. Disconnection hides everything else but
// still turns amber when edits or unsaved values exist. Serial edits wait for Save and are
// reported before any attention state. An edit in conflict on a device with unsaved values reads
// as needing attention; the EEPROM line appears only once no edits are left.
ToneLine save_status(const DeviceSession& session) {
  bool pending = !session.edits.empty();
  bool dirty = session.snapshot && session.snapshot->state.dirty;
  bool serial = is_serial_id(session.id);
  if (!session.ready)
    return {"Device disconnected", pending || dirty ? palette::amber : palette::teal};
  if (pending && serial) return {"Changes pending Save", palette::amber};
  if (pending && (session.attention || has_conflict(session)))
    return {"Live changes need attention", palette::amber};
  if (pending) return {"Updating device RAM…", palette::amber};
  if (dirty) return {"Changes are live · not saved to EEPROM", palette::amber};
  if (serial) return {"Settings match the device", palette::teal};
  return {"Your settings are saved", palette::teal};
}

const char* save_status_hint(const DeviceSession& session) {
  if (session.busy) return "Communicating with device…";
  if (is_serial_id(session.id)) return "Only Save sends legacy settings";
  return "Live changes use RAM. Save keeps them after power-off.";
}

// Throws the local edits away, then asks for a fresh read. The snapshot is not touched here, so
// the page goes on showing the one it has.
void use_device_values(DeviceSession& session) {
  session.edits.clear();
  session.attention = false;
  send_session_command(session, command::Refresh{});
}

void keep_my_edits(DeviceSession& session) {
  session.attention = false;
  if (!session.snapshot) return;
  for (auto& [key, edit] : session.edits) {
    // Moves the edit onto the device's present value, which settles the conflict while the edit
    // itself stays pending. If an edit started from 10 and the device now holds 12, its base
    // becomes 12. An edit whose key the snapshot lacks keeps its conflict mark, so the notice
    // stays up.
    if (const Bytes* current = snapshot_value(*session.snapshot, key.first, key.second)) {
      edit.base = *current;
      edit.conflict = false;
    }
  }
}

std::vector<std::pair<std::string, std::string>> identity_rows(const SettingsSnapshot& snapshot) {
  const DeviceIdentity& id = snapshot.identity;
  char model[16], schema[64];
  // Eight hex digits with leading zeros, so 0x1A2B shows as 00001A2B. Both buffers are large
  // enough for the widest 32-bit values.
  std::snprintf(model, sizeof model, "%08X", static_cast<unsigned>(id.model));
  std::snprintf(schema, sizeof schema, "%08X · revision %u", static_cast<unsigned>(id.schema),
                static_cast<unsigned>(id.schema_revision));
  return {
      {"Manufacturer", id.manufacturer},
      {"Firmware family", id.family},
      {"Firmware version", id.firmware},
      {"Hardware revision",
       id.hardware == 0 ? std::string("Unspecified") : std::to_string(id.hardware)},
      {"Model", model},
      {"Parameter schema", schema},
      {"Management protocol", "1.0 · USB HID feature reports"},
      {"Runtime revision", std::to_string(snapshot.state.revision)},
      {"Saved revision", std::to_string(snapshot.state.persisted)},
  };
}

std::vector<std::string> recent_activity(const DeviceSession& session) {
  // Takes up to eight entries from the front in stored order; the minimum keeps the end iterator
  // inside a shorter list.
  std::size_t count = std::min<std::size_t>(session.activity.size(), 8);
  return {session.activity.begin(), session.activity.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Marks the session busy and asks its worker to give up the device. On success it returns with
// busy still set, since the release is only requested at that point. On failure no release is
// under way, so every flag of the attempt is taken back here; otherwise the header would keep its
// spinner and the update would still count as running.
void request_release_for_update(DeviceSession& session) {
  session.busy = true;
  std::uint32_t revision = session.snapshot ? session.snapshot->state.revision : 0;
  // Sent directly: send_session_command would only set the generic error.
  if (session.worker.send(command::ReleaseForUpdate{revision})) return;
  FirmwarePanel& panel = session.firmware;
  panel.notice = RELEASE_FAILED_NOTICE;
  panel.awaiting_release = false;
  panel.released = false;
  panel.installing = false;
  panel.release_requested_at.reset();
  FIRMWARE_UPDATE_RUNNING.clear();
  session.busy = false;
}

// --- Drawing ---

namespace {

bool section_tab(int index, const char* text, bool selected, bool enabled) {
  auto rich = styled_text(text).size(14).color(selected ? palette::teal : palette::grey_blue);
  ImVec2 extent = measure(rich);
  ImVec2 size(std::max(110.0f, extent.x + 28.0f), std::max(32.0f, extent.y + 18.0f));
  begin_disabled(!enabled);
  // All tabs use the same button label, so the index is what keeps their ids apart.
  ImGui::PushID(index);
  bool clicked = ImGui::InvisibleButton("##section", size);
  ImGui::PopID();
  bool hovered = ImGui::IsItemHovered();
  end_disabled();
  Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  // The tab's shapes and text are painted by hand over an invisible button, so the fading of a
  // disabled tab is also applied by hand to fill, stroke and text.
  float alpha = enabled ? 1.0f : ImGui::GetStyle().DisabledAlpha;
  Color fill = selected ? premultiplied(12, 47, 46, 118) : premultiplied(7, 9, 12, 15);
  if (hovered && !selected && enabled) fill = premultiplied(25, 35, 49, 109);
  Color stroke = selected ? rgb(48, 98, 91) : palette::faint_stroke;
  auto* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(r.min, r.max, im_color(scaled(fill, alpha)), 8.0f);
  list->AddRect(r.min, r.max, im_color(scaled(stroke, alpha)), 8.0f, 0, 1.0f);
  rich.colour = scaled(*rich.colour, alpha);
  paint_text(list,
             {r.min.x + (r.width() - extent.x) * 0.5f, r.min.y + (r.height() - extent.y) * 0.5f},
             rich);
  focus_ring(8.0f);
  return clicked && enabled;
}

void section_tabs(DeviceSession& session) {
  static constexpr std::pair<Section, const char*> tabs[] = {
      {Section::Settings, "Settings"},
      {Section::Details, "Details"},
      {Section::Firmware, "Firmware update"}};
  // Read once before the loop, so a click cannot highlight two tabs in one frame. The header and
  // body drawn afterwards already follow the new choice.
  Section current = current_section(session);
  int index = 0;
  for (const auto& [section, text] : tabs) {
    if (index) ImGui::SameLine();
    if (section_tab(index, text, section == current, section_enabled(session, section))) {
      choose_section(session, section);
    }
    ++index;
  }
}

void page_header(const DeviceSession& session) {
  HeaderTexts texts = header_texts(session);
  float left = ImGui::GetCursorPosX();
  float top = ImGui::GetCursorPosY();
  float available = ImGui::GetContentRegionAvail().x;

  // The right-hand badge is measured first so a long title leaves it room.
  auto badge = header_badge(session, session.context.clock->now());
  float badge_width = 40.0f;
  if (badge) badge_width = measure(styled_text(badge->text).size(11)).x + 18.0f;

  ImGui::BeginGroup();
  section_caption(texts.caption);
  space(5);
  auto title = styled_text(texts.title).size(30).strong();
  // With 600 points available and a badge of 80, the title is cut to 504 and the badge starts at
  // 520, which leaves a gap of 16.
  title.text = elide(title, std::max(0.0f, available - badge_width - 16.0f));
  label(title);
  label(styled_text(texts.subtitle).size(13).color(palette::grey_blue));
  ImGui::EndGroup();
  float bottom = ImGui::GetCursorPosY();

  ImGui::SetCursorPos({left + std::max(0.0f, available - badge_width), top});
  if (badge) {
    status_badge(badge->text, badge->colour);
  } else {
    ImGui::SetCursorPosX(left + std::max(0.0f, available - 24.0f));
    spinner();
  }
  // Continues below whichever column is taller, so later content overlaps neither.
  ImGui::SetCursorPos({left, std::max(bottom, ImGui::GetCursorPosY())});
}

// A rounded frame behind `content`, as wide as the available width.
void notice_frame(Color fill, const std::function<void()>& content) {
  auto* list = ImGui::GetWindowDrawList();
  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 at = ImGui::GetCursorScreenPos();
  // The frame's height is known only after the content is laid out. The content therefore goes to
  // the upper channel, and the fill is added later to the lower one, so that it ends up behind.
  // ImGui does not nest splits on one draw list, so the content must not split it again.
  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({at.x + 12.0f, at.y + 12.0f});
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width - 24.0f, 50.0f));
  content();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImVec2 bottom = ImGui::GetItemRectMax();
  list->ChannelsSetCurrent(0);
  list->AddRectFilled(at, {at.x + width, bottom.y + 12.0f}, im_color(fill), 8.0f);
  list->ChannelsMerge();
  // Goes back and claims the whole frame as one item, padding included: content 40 points high
  // takes up 64. Without this the next item would overlap the lower padding.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({width, bottom.y + 12.0f - at.y});
}

void identity_card(float card_width, DeviceSession& session, const SettingsSnapshot& snapshot) {
  float width = card_content_width(card_width);
  set_content_width(width);
  section_caption("DEVICE IDENTITY");
  space(16);
  auto rows = identity_rows(snapshot);
  // All names are measured first so that the values line up 40 points right of the widest one.
  // With a width of 400 and names up to 150 wide, values wrap at 210.
  float label_width = 0.0f;
  for (const auto& [name, value] : rows) {
    label_width = std::max(label_width, measure(styled_text(name).color(palette::grey_blue)).x);
  }
  float left = ImGui::GetCursorPosX();
  float value_x = left + label_width + 40.0f;
  float value_room = std::max(width - label_width - 40.0f, 50.0f);
  // Vertical item spacing is switched off so that the gap of 13 points between rows is exact.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0.0f});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) space(13);
    float top = ImGui::GetCursorPosY();
    label(styled_text(rows[i].first).color(palette::grey_blue));
    float after_label = ImGui::GetCursorPosY();
    ImGui::SetCursorPos({value_x, top});
    label(styled_text(rows[i].second), value_room);
    ImGui::SetCursorPos({left, std::max(after_label, ImGui::GetCursorPosY())});
  }
  ImGui::PopStyleVar();
  space(20);
  if (disclosure("##connection", "Connection details", width)) {
    space(6);
    label(styled_text(session.id).size(11).mono(), width);
  }
}

void activity_card(float card_width, const DeviceSession& session) {
  float width = card_content_width(card_width);
  set_content_width(width);
  section_caption("SESSION ACTIVITY");
  space(10);
  for (const auto& line : recent_activity(session)) {
    label(styled_text(line).size(12).color(palette::grey_blue), width);
  }
}

void reading_card() {
  float card = ImGui::GetContentRegionAvail().x;
  draw_card(card, [&] {
    float width = card_content_width(card);
    set_content_width(width);
    float top = ImGui::GetCursorPosY();
    float left = ImGui::GetCursorPosX();
    space(70);
    ImGui::SetCursorPosX(left + width * 0.5f - 8.0f);
    spinner();
    auto text = styled_text("Reading device identity and settings…").size(18);
    ImGui::SetCursorPosX(left + std::max(0.0f, (width - measure(text).x) * 0.5f));
    label(text);
    float used = ImGui::GetCursorPosY() - top;
    // Fills the card up to a height of 300: if 130 points are used, 170 are added. Taller content
    // is left as it is.
    if (used < 300.0f) ImGui::Dummy({1.0f, 300.0f - used});
  });
}

// The firmware card in one card; its install request hands the device over.
void firmware_section(DeviceSession& session) {
  // Needs a snapshot; device_page_body returns before this call when there is none.
  const SettingsSnapshot& snapshot = *session.snapshot;
  // Settled means that nothing could be lost by handing the device over: no edit is pending or on
  // its way, the device is ready and idle, and it holds no unsaved values.
  const bool settled = session.edits.empty() && !session.sent_edits && !session.busy &&
                       session.ready && !snapshot.state.dirty;
  float card = ImGui::GetContentRegionAvail().x;
  bool release = false;
  draw_card(card, [&] {
    release = firmware_update_card(card, session.firmware, session.entry, snapshot.identity,
                                   settled, is_demo_id(session.id));
  });
  // Acted on only after the card is finished, because the request changes the busy flag and may
  // reset the panel the card is drawn from.
  if (release) request_release_for_update(session);
}

void save_status_lines(const DeviceSession& session, float width) {
  ToneLine status = save_status(session);
  label(styled_text(status.text).size(13).strong().color(status.colour), width);
  space(3);
  label(styled_text(save_status_hint(session)).size(11).color(palette::grey_blue), width);
}

}  // namespace

// Draws the notices and then either the details or, for any other section, the settings. Button
// presses are noted inside the notice and carried out after its frame is closed, so the edits and
// the error stay unchanged while the notice is being drawn.
void section_body(DeviceSession& session, const SettingsSnapshot& snapshot) {
  if (has_conflict(session)) {
    bool use_device = false, keep = false;
    notice_frame(rgb(54, 41, 28), [&] {
      label(
          styled_text("The device changed while you were editing.").strong().color(palette::amber));
      use_device = text_button("##use-device", "Use device values");
      ImGui::SameLine();
      keep = text_button("##keep-edits", "Keep my edits");
    });
    if (use_device)
      use_device_values(session);
    else if (keep)
      keep_my_edits(session);
    space(12);
  }
  if (session.error) {
    bool dismiss = false;
    std::string error = *session.error;
    notice_frame(rgb(57, 29, 36), [&] {
      label(styled_text("Action needs attention").strong().color(palette::coral));
      ImGui::SameLine();
      dismiss = text_button("##dismiss", "Dismiss");
      float wrap = std::max(ImGui::GetContentRegionAvail().x - 12.0f, 50.0f);
      label(styled_text(error).size(12).color(palette::light), wrap);
      // Serial devices are left out because their edits are sent by Save, not by changing a value.
      if (session.attention && !is_serial_id(session.id)) {
        label(styled_text("Change a value again to retry live settings.")
                  .size(12)
                  .color(palette::light),
              wrap);
      }
    });
    if (dismiss) session.error.reset();
    space(12);
  }
  float card = ImGui::GetContentRegionAvail().x;
  if (current_section(session) == Section::Details) {
    draw_card(card, [&] { identity_card(card, session, snapshot); });
    space(18);
    draw_card(card, [&] { activity_card(card, session); });
  } else {
    settings_overview(session, snapshot);
  }
}

namespace {

void device_page_body(DeviceSession& session) {
  section_tabs(session);
  space(18);
  page_header(session);
  space(16);

  if (!session.snapshot) {
    reading_card();
    return;
  }
  if (current_section(session) == Section::Firmware) {
    ImGui::BeginChild("##firmware-scroll", {0, 0}, false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
    firmware_section(session);
    ImGui::EndChild();
    return;
  }

  // Nothing drawn here replaces the snapshot; events are drained only by the
  // frame loop.
  const SettingsSnapshot& snapshot = *session.snapshot;
  // Keeps 82 points for the save bar, so 600 leave 518 for the scrolling part. It never gets less
  // than 120, so on a very low window the bar moves down past the visible area.
  float height = std::max(ImGui::GetContentRegionAvail().y - 82.0f, 120.0f);
  ImGui::BeginChild("##section-scroll", {0, height}, false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  section_body(session, snapshot);
  ImGui::EndChild();
  // Comes after the body so that changes made in this frame are included, and before the status
  // lines and Save button are drawn from the session.
  flush_live_edits(session);
  // The bar below is measured in points, without the theme's item spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0.0f});
  space(10);
  ImGui::Separator();
  space(12);

  float left = ImGui::GetCursorPosX();
  float top = ImGui::GetCursorPosY();
  float available = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  // The text stops 140 points from the right edge while the button starts 112 from it, which
  // leaves 28 between them.
  save_status_lines(session, std::max(available - 140.0f, 50.0f));
  ImGui::EndGroup();
  float bottom = ImGui::GetCursorPosY();
  ImGui::SetCursorPos({left + std::max(0.0f, available - 112.0f), top});
  save_button(session, snapshot);
  ImGui::SetCursorPosY(std::max(bottom, ImGui::GetCursorPosY()));
  ImGui::PopStyleVar();
}

}  // namespace

void device_page(DeviceSession& session) {
  // Once released, the other sections are disabled, so a page left on Settings or Details would
  // show a section the user could not have chosen.
  if (session.firmware.released) session.firmware.firmware_section = true;
  // Open sections belong to the session: a tab made again for the same device
  // (after a manual flash) starts with them closed.
  ImGui::PushID(static_cast<int>(session.firmware.serial));
  device_page_body(session);
  ImGui::PopID();
}

}  // namespace vexa
