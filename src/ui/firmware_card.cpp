/*
 * Turns a firmware panel's state into a card of facts, release choices and an install button, and
 * turns clicks into jobs on that panel. A pure decision step computes texts and button states; the
 * drawing step takes these as its snapshot of the frame. Buttons can change the panel halfway
 * through a frame, so later parts read it again or derive the view anew. A checked release in the
 * panel opens the install block, whose click travels back as the return value so that the page can
 * get the device released. Scroll following during an install lives in ImGui's window storage,
 * outside the panel.
 */
#include "ui/firmware_card.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "firmware/hex.h"
#include "platform/browser.h"
#include "platform/file_chooser.h"
#include "ui/widgets.h"

namespace vexa {

namespace {

constexpr const char* SITE_URL = "https://" VEXA_WEB_HOST;
constexpr Color WARNING = rgb(244, 191, 99);
constexpr Color NOTICE = rgb(250, 130, 138);

std::string version_text(const std::string& version) { return "Version " + version; }

}  // namespace

// --- Decisions ---

bool updatable_identity(const DeviceIdentity& identity) {
  return identity.family == BoardProfile::family && identity.model == BoardProfile::model &&
         identity.hardware == BoardProfile::hardware;
}

// An unreadable device version yields false at once, so such a device is never asked to consent to
// a downgrade.
bool release_is_older(std::string_view device_firmware, std::string_view release_version) {
  Result<FirmwareVersion> device = parse_firmware_version(device_firmware);
  if (!device) return false;
  Result<FirmwareVersion> release = parse_firmware_version(release_version);
  // The order matters: an unreadable release counts as older before it could be dereferenced.
  // Equal versions are not older, so reinstalling the same one needs no consent.
  return !release || *release < *device;
}

FirmwareCardView firmware_card_view(const FirmwarePanel& panel, const DeviceIdentity& identity,
                                    bool settled, bool demo, bool update_running) {
  FirmwareCardView view;
  const bool updatable = updatable_identity(identity);
  // One warning at most, and demo wins: a demo device without a profile shows the demo text.
  if (demo)
    view.warning = DEMO_FIRMWARE_WARNING;
  else if (!updatable)
    view.warning = NO_PROFILE_WARNING;
  // Gates the check, download, browse and load buttons. A released device also blocks them, which
  // leaves the prepared release as the one thing to act on until the release is undone or the
  // install ends.
  view.can_act = !demo && updatable && !panel.job_running && !panel.installing && !panel.released;
  for (const auto& release : panel.releases) view.versions.push_back(version_text(release.version));
  // The path is judged after trimming, so one that trims to nothing does not enable loading.
  view.load_enabled = view.can_act && !trimmed_manifest_path(panel.manifest_path).empty();

  if (panel.prepared) {
    const ValidatedRelease& release = panel.prepared->release;
    ReadyView ready;
    ready.title = "Ready: " + identity.firmware + " → " + release.metadata.version;
    ready.label = release.label;
    ready.facts = "Family, board, SHA-256 and HEX checked · " +
                  std::to_string(release.image.size()) + " bytes";
    ready.socket = "Selected USB socket: " + panel.prepared->target.location;
    ready.sha256 = "HEX SHA-256: " + release.metadata.sha256;
    ready.older = release_is_older(identity.firmware, release.metadata.version);
    // Once the device is released, unsettled edits no longer hold up an install, so the advice to
    // wait is dropped too.
    ready.wait_warning = !settled && !panel.released && !panel.installing;
    ready.install_text = panel.released ? std::string("Retry firmware installation")
                                        : "Install version " + release.metadata.version;
    // Released stands in for settled so that a retry stays possible. With settled false and
    // released true the button is enabled, unless this is a demo, an install or update is running,
    // or the release is older and allow_older is unset.
    ready.install_enabled = !demo && !panel.installing && !update_running &&
                            (settled || panel.released) && (!ready.older || panel.allow_older);
    view.ready = std::move(ready);
  }
  view.spinner = panel.job_running || panel.installing;
  // Progress above zero keeps the bar after installing has ended, so a stopped install still shows
  // how far it got.
  view.progress_bar = panel.installing || panel.progress > 0.0f;
  view.recovery_hint = panel.notice && panel.released && !panel.installing;
  // The running flag comes from outside the panel and does not say whose update it is; this panel
  // not installing is what marks it as another device's.
  view.another_updating = update_running && !panel.installing;
  return view;
}

// --- Drawing ---

namespace {

// Lays out two columns by hand. The value column starts 24 points after the widest name: with left
// at 10 and a widest name of 120, values start at 154.
void facts_grid(const DeviceIdentity& identity) {
  const std::array<const char*, 3> names = {"Installed version", "Firmware family",
                                            "Firmware source"};
  float name_width = 0.0f;
  for (const char* name : names)
    name_width = std::max(name_width, measure(styled_text(name).color(palette::grey_blue)).x);
  const float left = ImGui::GetCursorPosX();
  const float value_x = left + name_width + 24.0f;
  // With vertical item spacing at zero, the space(8) between rows is the gap, and the cursor read
  // after a label is the label's own bottom.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0.0f});
  for (std::size_t row = 0; row < names.size(); ++row) {
    if (row) space(8);
    const float top = ImGui::GetCursorPosY();
    label(styled_text(names[row]).color(palette::grey_blue));
    const float after = ImGui::GetCursorPosY();
    ImGui::SetCursorPos({value_x, top});
    if (row == 0) label(styled_text(identity.firmware).strong());
    if (row == 1) label(styled_text(identity.family));
    // The row test must come first, because calling hyperlink is also what draws the link.
    if (row == 2 && hyperlink("##site", FIRMWARE_SERVICE_NAME)) {
      (void)open_in_browser(SITE_URL);  // nothing to tell: the link just stays put
    }
    // The next row starts below the taller of the two cells, so neither a tall name nor a tall
    // value is overlapped.
    ImGui::SetCursorPos({left, std::max(after, ImGui::GetCursorPosY())});
  }
  ImGui::PopStyleVar();
}

// The drop-down of releases; item texts come from the catalog and are never
// labels or ids.
void release_picker(FirmwarePanel& panel, const FirmwareCardView& view, float width) {
  // A new catalog can be shorter than the last: index 5 in a list of 3 falls back to 0. The list
  // must not be empty, since index 0 is read next; the caller checks that.
  if (panel.selected >= view.versions.size()) panel.selected = 0;
  auto guard = popup_style();
  if (text_combo("##release", view.versions[panel.selected], std::min(width, 280.0f))) {
    for (std::size_t i = 0; i < view.versions.size(); ++i) {
      if (combo_entry(i, view.versions[i], i == panel.selected)) panel.selected = i;
    }
    // EndCombo belongs inside the branch: ImGui allows it only when the combo was opened.
    ImGui::EndCombo();
  }
}

void local_release(FirmwarePanel& panel, const FirmwareCardView& view,
                   const std::optional<DeviceEntry>& device, const DeviceIdentity& identity,
                   float width) {
  if (!disclosure("##local", "Install from a local release", width)) return;
  label(styled_text("Choose the release JSON manifest. Its matching HEX file must be in the same "
                    "folder.")
            .size(13)
            .color(palette::grey_blue),
        width);
  ImGui::SetNextItemWidth(width);
  // The path stays visible when nothing may be done, but cannot be edited.
  const ImGuiInputTextFlags flags = view.can_act ? 0 : ImGuiInputTextFlags_ReadOnly;
  text_field("##manifest", "Path to firmware release .json", panel.manifest_path, flags);
  if (action_button("##browse", "Browse…", false, view.can_act)) {
    // Three outcomes: an error becomes the notice, a chosen file replaces the path, and a chooser
    // closed without a choice leaves both as they were.
    Result<std::optional<std::string>> chosen = choose_file(CHOOSER_PROMPT);
    if (!chosen)
      panel.notice = chosen.error().display();
    else if (*chosen)
      panel.manifest_path = **chosen;
  }
  ImGui::SameLine();
  // Re-derived: the chooser may just have filled the path.
  const bool load = view.can_act && !trimmed_manifest_path(panel.manifest_path).empty();
  if (action_button("##load-local", "Load and check local release", false, load))
    start_local_release(panel, identity, device);
}

// Returns the page's release request.
bool ready_block(FirmwarePanel& panel, const ReadyView& ready, float width) {
  separator(width);
  space(10);
  label(styled_text(ready.title).strong(), width);
  label(styled_text(ready.label).size(13).color(palette::grey_blue), width);
  label(styled_text(ready.facts).size(12).color(palette::grey_blue), width);
  if (disclosure("##details", "Release details", width)) {
    label(styled_text(ready.socket).size(12).color(palette::grey_blue), width);
    label(styled_text(ready.sha256).size(12).color(palette::grey_blue), width);
  }
  // The box writes to the panel after this frame's view was made, so ticking it enables the
  // install button from the next frame.
  if (ready.older) check_box("Install this older firmware version##older", panel.allow_older);
  if (ready.wait_warning) label(styled_text(WAIT_TO_INSTALL).size(13).color(WARNING), width);
  label(styled_text("Keep this device connected to the same USB socket until the update finishes.")
            .size(13)
            .color(palette::grey_blue),
        width);
  if (action_button("##install", ready.install_text, true, ready.install_enabled))
    return request_install(panel);
  return false;
}

// From the frame an install starts, its status and progress are kept in view
// of the page's scroll area, until the user scrolls it elsewhere. Kept with
// the toolkit's state of this card: whether it follows, and the scroll it
// left the area at (none in the frame after it asked for a scroll).
void follow_install(bool installing, const ImRect& shown) {
  // LEFT lasts until the install ends: scrolling back to the progress does not resume following.
  // The next install starts again from IDLE.
  enum : int { IDLE, FOLLOWING, LEFT };
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Both ids are hashed under the card's pushed serial, so another session drawn in the same
  // window has its own follow state.
  const ImGuiID state_id = ImGui::GetID("##install-follow");
  const ImGuiID scroll_id = ImGui::GetID("##install-scroll");
  int state = storage->GetInt(state_id, IDLE);
  // NAN means there is no position to compare with. Compared directly it would differ from every
  // scroll, hence the isnan test below.
  const float left_at = storage->GetFloat(scroll_id, NAN);
  if (!installing) {
    storage->SetInt(state_id, IDLE);
    return;
  }
  // The first frame of an install does not look at the stored scroll, which may be left over from
  // an earlier install.
  if (state == IDLE) {
    state = FOLLOWING;
  } else if (state == FOLLOWING && !std::isnan(left_at) && left_at != window->Scroll.y) {
    state = LEFT;  // a scroll the card did not ask for
  }
  storage->SetInt(state_id, state);
  if (state != FOLLOWING) return;
  const bool in_view =
      shown.Min.y >= window->InnerRect.Min.y && shown.Max.y <= window->InnerRect.Max.y;
  if (!in_view)
    ImGui::ScrollToRect(window, shown,
                        ImGuiScrollFlags_KeepVisibleEdgeY | ImGuiScrollFlags_NoScrollParent);
  // A requested scroll takes effect in a later frame, so today's position would then look like the
  // user's doing; NAN skips that one comparison. When in view, a stored 120 met by 180 next frame
  // counts as a user scroll.
  storage->SetFloat(scroll_id, in_view ? window->Scroll.y : NAN);
}

}  // namespace

bool firmware_update_card(float width, FirmwarePanel& panel,
                          const std::optional<DeviceEntry>& device, const DeviceIdentity& identity,
                          bool settled, bool demo) {
  // Takes 42 points off for the card's surroundings, but keeps at least 50: a width of 400 gives
  // 358, and a width of 80 gives 50 rather than 38.
  const float content = std::max(width - 42.0f, 50.0f);
  set_content_width(content);
  // Open headers and the like belong to this session, not to the place its
  // tab has: a new session there starts with them closed.
  ImGui::PushID(static_cast<int>(panel.serial));
  const FirmwareCardView view =
      firmware_card_view(panel, identity, settled, demo, panel.services.update_running->is_set());
  bool release_request = false;

  label(styled_text("Firmware update").size(18).strong(), content);
  label(styled_text("Install firmware for this device. It stays in the device list while it "
                    "restarts.")
            .size(13)
            .color(palette::grey_blue),
        content);
  space(14);
  facts_grid(identity);
  space(16);
  if (view.warning) label(styled_text(*view.warning).size(13).color(WARNING), content);

  if (action_button("##check", "Check for updates", true, view.can_act))
    start_update_check(panel, identity);

  // The view was made before the check button ran, so the live list is tested too: starting a
  // check may have emptied it.
  if (!view.versions.empty() && !panel.releases.empty()) {
    space(10);
    release_picker(panel, view, content);
    const bool download = action_button("##download", "Download and check firmware", false,
                                        view.can_act && !panel.job_running);
    ImGui::SameLine();
    // Download is excluded so that one frame starts at most one of the two jobs; the live
    // job_running also covers a check started just above.
    const bool save = action_button("##save", "Save verified HEX to Downloads", false,
                                    view.can_act && !download && !panel.job_running);
    // Bounds are checked against the live releases, because the picker clamped the index against
    // the view's versions.
    if ((download || save) && panel.selected < panel.releases.size())
      start_catalog_release(panel, panel.releases[panel.selected], identity, device, save);
  }

  space(12);
  local_release(panel, view, device, identity, content);

  space(18);
  if (panel.prepared) {
    // Re-derived: a job started above drops the prepared release.
    const FirmwareCardView now =
        firmware_card_view(panel, identity, settled, demo, panel.services.update_running->is_set());
    if (now.ready) release_request = ready_block(panel, *now.ready, content);
  }

  // Read from the panel, not the view, so that a job or install begun by a click above shows in
  // this same frame.
  if (panel.job_running || panel.installing) spinner();
  space(12);
  // Taken before the status is drawn, as the top of the area to keep in view. Its bottom is the
  // last item drawn: the progress bar if there is one, else the status label.
  const ImVec2 status_at = ImGui::GetCursorScreenPos();
  label(styled_text(panel.status).strong(), content);
  if (panel.installing || panel.progress > 0.0f) {
    auto sunken = sunken_fill();
    ImGui::ProgressBar(panel.progress, {content, 6.0f}, "");
  }
  follow_install(panel.installing, ImRect(status_at, ImGui::GetItemRectMax()));
  if (panel.notice) {
    space(10);
    label(styled_text(*panel.notice).size(13).color(NOTICE), content);
    if (panel.released && !panel.installing)
      label(styled_text(RECOVERY_HINT).size(13).color(palette::grey_blue), content);
  }
  if (panel.services.update_running->is_set() && !panel.installing)
    label(styled_text(ANOTHER_DEVICE_UPDATING).size(13).color(palette::grey_blue), content);
  // Pairs with the PushID of the serial; an early return added in between would leave the ID stack
  // unbalanced.
  ImGui::PopID();
  return release_request;
}

}  // namespace vexa
