#include "ui/app.h"

#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <variant>

#include "model/utf8.h"
#include "ui/backdrop.h"
#include "ui/device_page.h"
#include "ui/frame.h"
#include "ui/glyph_demand.h"
#include "ui/image.h"
#include "ui/keyboard.h"
#include "ui/manual_page.h"
#include "ui/pictures.h"
#include "ui/sidebar.h"
#include "ui/widgets.h"

namespace vexa {

namespace {

constexpr const char* NO_LED_IDENTIFY = ": update firmware to enable LED identification";

constexpr const char* PORT_CHANGED =
    "Selected USB port changed. Rescan and explicitly select the device again.";
constexpr const char* ANOTHER_UPDATE = "Another firmware update is already running.";

// The chosen port must still be the one port at its socket.
Status check_chosen_port(const App& app, const UsbSerialPort& chosen) {
  // The ports are listed afresh, because the choice may be older than the last plug or unplug.
  Result<std::vector<UsbSerialPort>> ports = app.services.list_ports();
  if (!ports) return fail(ports.error());
  const UsbSocket socket{chosen.location, chosen.vendor, chosen.product};
  std::vector<UsbSerialPort> at_socket;
  for (const auto& port : *ports)
    if (port_matches_socket(port, socket)) at_socket.push_back(port);
  Result<std::optional<UsbSerialPort>> unique = unique_serial_port(std::move(at_socket));
  if (!unique) return fail(unique.error());
  // A port at the same socket under another path is refused too, so the user has to choose again.
  if (!*unique || (*unique)->path != chosen.path) return fail(PORT_CHANGED);
  return {};
}

// The ids of the open tabs on the chosen port's socket, in tab order.
Result<std::vector<std::string>> tabs_on_socket(const App& app, const UsbSerialPort& chosen) {
  std::vector<std::string> ids;
  for (const auto& tab : app.tabs.tabs) {
    const auto& entry = tab.session.entry;
    if (!entry) continue;  // a demo tab
    if (is_serial_id(entry->path)) {
      // Seven is the length of "serial:", so "serial:COM3" is compared as "COM3".
      if (std::string_view(entry->path).substr(7) == chosen.path) ids.push_back(tab.id);
      continue;
    }
    Result<std::string> location = app.services.socket_location(entry->path);
    // A failed lookup matters only when vendor and product match the chosen port, since that tab
    // might then hold the very device to be flashed. Other tabs with a failed lookup are passed
    // over.
    if (location) {
      if (*location == chosen.location) ids.push_back(tab.id);
    } else if (entry->vendor == chosen.vendor && entry->product_id == chosen.product) {
      return fail(Error("Cannot associate an open settings session with the selected USB socket")
                      .caused_by(location.error()));
    }
  }
  return ids;
}

bool firmware_card_installing(const TabSet& tabs) {
  for (const auto& tab : tabs.tabs)
    if (tab.session.firmware.installing) return true;
  return false;
}

void open_listed_device(App& app, const DeviceEntry& entry) {
  DeviceSession session = new_device_session(app.sessions, entry, entry.path, entry.product);
  // The pending firmware page goes to the first device opened after the request; clearing the flag
  // keeps later devices from getting it too.
  session.firmware.firmware_section = app.pending_firmware_page;
  app.pending_firmware_page = false;
  tabs_insert(app.tabs, entry.path, std::move(session));
}

void handle_device_list(App& app, const std::vector<DeviceEntry>& entries) {
  // During an update no entry is matched or opened, though tabs of vanished devices are still
  // removed below.
  const bool busy = FIRMWARE_UPDATE_RUNNING.is_set() || firmware_card_installing(app.tabs);
  std::set<std::string> listed;
  for (const auto& e : entries) listed.insert(e.path);
  const Instant now = app_now(app);
  // Pruning comes before the entries are looked at, so a block that has just run out no longer
  // stops its device.
  prune_recently_closed(app.recently_closed, listed, now);
  // Only the initial text is replaced, so a message about a closed tab or an update survives the
  // next scan.
  if (app.status == STATUS_LOOKING) app.status = STATUS_SELECT;
  for (const auto& id : vanished_tabs(app.tabs.tabs, listed, now)) {
    tabs_remove(app.tabs, id);
    app.status = STATUS_UNPLUGGED;
  }
  for (const auto& entry : entries) {
    if (busy) continue;
    bool adopted = false;
    // A tab waiting for its device after an install claims the entry first; otherwise the same
    // device would also open a second tab.
    for (auto& tab : app.tabs.tabs)
      if (match_returned_device(tab.session.firmware, entry)) {
        adopted = true;
        break;
      }
    if (adopted) continue;
    if (find_tab(app.tabs, entry.path) || app.recently_closed.contains(entry.path)) continue;
    open_listed_device(app, entry);
  }
}

void take_discovery_results(App& app) {
  if (!app.discovery) return;
  for (;;) {
    Received<DeviceListResult> received = app.discovery->results.try_recv();
    if (!received) break;
    // A failed scan counts as finished as well, or an automatic capture would wait for it.
    app.scan_pending = false;
    if (!*received.value)
      app.status = "USB scan failed: " + received.value->error().display();
    else
      handle_device_list(app, **received.value);
  }
}

void keep_sessions_up(App& app) {
  // Requests are collected first, because removing a tab inside the loop would invalidate the
  // iteration.
  std::vector<CloseRequest> closing;
  for (auto& tab : app.tabs.tabs)
    if (auto close = update_session(tab.session, tab.id)) closing.push_back(std::move(*close));
  const Instant now = app_now(app);
  for (auto& close : closing) {
    tabs_remove(app.tabs, close.id);
    // The device may still be in the next list, and without this block its tab would reopen at
    // once. The block ends at this instant, or earlier when a list comes without the device.
    app.recently_closed[close.id] = now + REOPEN_BLOCK;
    app.status = "Tab closed: " + close.reason;
  }
}

void follow_session_ids(App& app) {
  for (auto& tab : app.tabs.tabs) {
    if (tab.id == tab.session.id) continue;
    // This has to be checked before the tab's id is overwritten. If "a" becomes "b" and the active
    // id stayed "a", active_tab would find nothing.
    if (app.tabs.active == tab.id) {
      app.tabs.active = tab.session.id;
      app.last_shown_tab = tab.session.id;  // a rename is not a newly shown device
    }
    tab.id = tab.session.id;
  }
}

void select_preferred_device(App& app) {
  if (!app.preferred_device) return;
  const Tab* match = nullptr;
  int matches = 0;
  for (const auto& tab : app.tabs.tabs)
    if (product_matches_preference(tab, *app.preferred_device)) {
      match = &tab;
      ++matches;
    }
  // With no match or several the preference is kept, as more devices may still appear or report
  // their product names.
  if (matches != 1) return;  // tried again next frame
  const std::string id = match->id;
  // The preference is spent once it is met, so it does not pull the user back to this tab later.
  app.preferred_device.reset();
  app.view = View::Device;
  tabs_activate(app.tabs, id);
  if (Tab* active = active_tab(app.tabs)) active->session.identify_on_view = true;
}

bool any_session_busy(const App& app) {
  for (const auto& tab : app.tabs.tabs)
    if (tab.session.busy) return true;
  return false;
}

void save_capture(App& app, WindowIo& io) {
  for (const RgbaImage& shot : io.screenshots) {
    if (!app.capture_path) continue;
    const std::filesystem::path path(*app.capture_path);
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    if (Status saved = save_image(*app.capture_path, shot); !saved)
      std::fprintf(stderr, "Screenshot failed: %s\n", saved.error().display().c_str());
    // Set even when saving failed, so a capture run ends either way.
    io.close = true;
  }
  const ManualFirmwarePage& page = app.manual_page;
  // The picture waits until scans, catalog and file loading, flashing and all sessions are idle,
  // so it does not show a half-filled page. Since sessions start out busy, each one must report
  // first. The flag makes the request happen once; the image arrives in io.screenshots.
  if (app.capture_path && !app.screenshot_requested && !app.scan_pending && !page.scan_running &&
      !page.catalog_running && !page.load_running && !page.flash_running &&
      !any_session_busy(app) && app_now(app) - app.started > CAPTURE_DELAY) {
    io.screenshot = true;
    app.screenshot_requested = true;
  }
}

}  // namespace

// new_app binds the address of resources, so the binding has to go before the object does.
App::~App() { unbind_ui_resources(&resources); }

void App::frame(const ImRect& area, WindowIo& io) { run_frame(*this, area, io); }

Instant app_now(const App& app) {
  return app.sessions.clock ? app.sessions.clock->now() : std::chrono::steady_clock::now();
}

std::unique_ptr<App> new_app(const UiContext& context, bool demo,
                             std::optional<std::string> capture, AppServices services) {
  auto app = std::make_unique<App>();
  app->sessions.repaint = context.repaint;
  if (services.clock) app->sessions.clock = services.clock;
  app->sessions.spawn_worker = std::move(services.spawn_worker);
  if (!services.list_ports) services.list_ports = [] { return list_serial_ports(); };
  if (!services.socket_location)
    services.socket_location = [](std::string_view path) { return hid_socket_location(path); };
  app->resources.host = context.textures;
  app->resources.repaint = context.repaint;
  bind_ui_resources(&app->resources);

  apply_theme();
  app->glyphs = std::make_unique<GlyphSupply>(context.textures, context.repaint);
  enable_keyboard_navigation();
  app->news = news_init(context, services.news_source.value_or(default_news_source()));
  if (!services.manual_jobs.clock) services.manual_jobs.clock = app->sessions.clock;
  app->manual_page = new_manual_firmware_page(context.repaint, demo, services.manual_jobs);
  app->logo = logo_texture(context.textures);

  app->status = STATUS_LOOKING;
  app->started = app_now(*app);
  app->demo_counter = 1;
  app->scan_pending = !demo;
  app->capture_path = std::move(capture);
  app->view = View::News;

  if (demo) {
    open_demo_session(*app);
    open_demo_session(*app);
  } else if (services.spawn_discovery) {
    app->discovery = services.spawn_discovery(context.repaint);
  } else {
    app->discovery = spawn_discovery_thread(context.repaint);
  }
  app->services = std::move(services);
  return app;
}

void open_demo_session(App& app) {
  std::string id = "demo:" + std::to_string(app.demo_counter);
  ++app.demo_counter;
  // The id is copied into the session and moved only in the next call, so tab and session start
  // with the same id.
  DeviceSession session = new_device_session(app.sessions, std::nullopt, id, DEMO_PRODUCT);
  tabs_insert(app.tabs, std::move(id), std::move(session));
  app.status = STATUS_DEMO;
}

void set_preferred_device(App& app, std::string_view text) {
  app.preferred_device = lower_case(text);
}

// The preference must already be in lower case, as set_preferred_device stores it, since only the
// product name is converted here. A part of the name is enough: "pro" matches "Model Pro".
bool product_matches_preference(const Tab& tab, std::string_view preference) {
  return lower_case(tab.session.product).find(preference) != std::string::npos;
}

bool busy_for_closing(const App& app) {
  return FIRMWARE_UPDATE_RUNNING.is_set() || app.manual_page.flash_running ||
         app.manual_page.pending_flash_port;
}

void run_frame_logic(App& app, WindowIo& io) {
  if (io.close_requested && busy_for_closing(app)) {
    io.cancel_close = true;
    app.status = STATUS_WAIT_FOR_UPDATE;
  }
  if (auto request = poll_manual_firmware_page(app.manual_page))
    start_manual_flash(app, std::move(*request));
  take_discovery_results(app);
  keep_sessions_up(app);
  for (const auto& tab : app.tabs.tabs) want_session_glyphs(tab.session);
  follow_session_ids(app);
  select_preferred_device(app);
  save_capture(app, io);
  app.sessions.repaint.request_after(FRAME_INTERVAL);
}

void start_manual_flash(App& app, ManualFlashRequest request) {
  // Claims the update flag in one step. From here on each path must give it back: a failed
  // preparation clears it below, and otherwise spawn_manual_flash takes it over.
  if (!FIRMWARE_UPDATE_RUNNING.try_set()) {
    set_manual_status(app.manual_page, ANOTHER_UPDATE);
    return;
  }
  // Collecting the steps in one lambda brings every failure to a single place that clears the flag
  // and shows the reason.
  auto prepare =
      [&]() -> Result<std::pair<std::vector<std::string>, std::vector<Receiver<Signal>>>> {
    VEXA_CHECK(check_chosen_port(app, request.port));
    VEXA_TRY(ids, tabs_on_socket(app, request.port));
    std::vector<Receiver<Signal>> replies;
    for (const auto& id : ids) {
      auto [reply_tx, reply_rx] = make_channel<Signal>();
      // The lookup cannot come back null: the ids were just read from these tabs and none has been
      // removed since.
      if (!find_tab(app.tabs, id)->session.worker.send(command::Release{std::move(reply_tx)}))
        return fail("Settings worker stopped; reconnect the device before forcing an update");
      replies.push_back(std::move(reply_rx));
    }
    return std::pair{std::move(ids), std::move(replies)};
  };
  auto prepared = prepare();
  if (!prepared) {
    FIRMWARE_UPDATE_RUNNING.clear();
    set_manual_status(app.manual_page, prepared.error().display());
    return;
  }
  // Tabs go only after every worker has accepted its Release. Removing one destroys its handle,
  // which sends Close after the Release.
  for (const auto& id : prepared->first) tabs_remove(app.tabs, id);
  spawn_manual_flash(app.manual_page, std::move(request), std::move(prepared->second));
}

void identify_shown_device(App& app) {
  if (app.view != View::Device) return;
  // On a change of tab the newly shown one gets the flag and the others lose it, so a device left
  // before it was ready does not blink later out of sight.
  if (app.tabs.active != app.last_shown_tab) {
    app.last_shown_tab = app.tabs.active;
    for (auto& tab : app.tabs.tabs)
      tab.session.identify_on_view = app.last_shown_tab && tab.id == *app.last_shown_tab;
  }
  Tab* shown = active_tab(app.tabs);
  if (!shown) return;
  DeviceSession& s = shown->session;
  // The flag stays set while the session is not ready, busy or released, so the blink is put off
  // and not lost.
  if (!s.identify_on_view || !s.ready || s.busy || s.firmware.released) return;
  s.identify_on_view = false;
  // Without the capability bit the status line explains the missing blink, except for a serial
  // session, which gets neither.
  if (s.snapshot && (s.snapshot->identity.capabilities & CAP_LED_IDENTIFY)) {
    // Straight down the sender: the worker answers with Identifying, not Busy.
    if (!s.worker.send(command::IdentifyLed{})) app.status = STATUS_IDENTIFY_CLOSED;
  } else if (!is_serial_id(s.id)) {
    app.status = s.product + NO_LED_IDENTIFY;
  }
}

void main_content(App& app, const Rect& area) {
  // Read once, so the disabled state stays the same for the whole page. The confirmation is drawn
  // after this function, and its answer unlocks the controls in the next frame.
  const bool locked = app.view == View::FirmwareTools && !app.developer_mode_confirmed;
  // Under the confirmation's scrim nothing takes the pointer or the keys.
  begin_disabled(locked);
  switch (app.view) {
    case View::News:
      news_page(app);
      break;
    case View::FirmwareTools: {
      section_caption("FIRMWARE TOOLS");
      space(5);
      label(styled_text("Firmware updater").size(30).strong());
      label(styled_text("Choose firmware independently of the device's installed software.")
                .color(rgb(139, 153, 173)));
      space(16);
      ImGui::BeginChild("##firmware-tools", ImVec2(0, 0), false,
                        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
      const float width = ImGui::GetContentRegionAvail().x;
      draw_card(width, [&] { manual_firmware_card(app.manual_page, width); });
      ImGui::EndChild();
      break;
    }
    case View::Device: {
      Tab* tab = active_tab(app.tabs);
      // The device view can be left without a tab, for instance when the last one was unplugged;
      // the news page then fills the area.
      if (!tab) {
        news_page(app);
        break;
      }
      // The page's scroll is kept per tab (its sections per session); the tab id is
      // hashed as bytes so no "#" in a path can reset the id.
      const ImGuiID id = ImHashData(tab->id.data(), tab->id.size(), ImGui::GetID("##device-page"));
      ImGui::BeginChild(id, ImVec2(0, 0), false,
                        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
      device_page(tab->session);
      ImGui::EndChild();
      break;
    }
  }
  end_disabled();
  (void)area;
}

void run_frame(App& app, const ImRect& area, WindowIo& io) {
  run_frame_logic(app, io);

  const FrameRects rects = frame_rects(area);
  ImGui::SetNextWindowPos(area.Min);
  ImGui::SetNextWindowSize(area.GetSize());
  // Begin reads both style values, so they are popped right after it and the child areas keep the
  // normal ones. The count in PopStyleVar must match the pushes.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  constexpr ImGuiWindowFlags root_flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##vexa-window", nullptr, root_flags);
  ImGui::PopStyleVar(2);

  const Texture wall = backdrop_texture(Rect(area), false);
  draw_window_background(area, io.maximized, wall.id());

  // The areas join the window's navigation: Tab and the arrows cross their
  // edges as if they were one list of controls.
  constexpr ImGuiWindowFlags area_flags =
      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NavFlattened;
  // A child window opens at the cursor, so the cursor is placed at each area's corner before its
  // BeginChild.
  ImGui::SetCursorScreenPos(rects.sidebar_content.Min);
  ImGui::BeginChild("##sidebar", rects.sidebar_content.GetSize(), false, area_flags);
  draw_sidebar(app, Rect(rects.sidebar_strip), Rect(area));
  ImGui::EndChild();

  ImGui::SetCursorScreenPos(rects.main_area.Min);
  ImGui::BeginChild("##main", rects.main_area.GetSize(), false, area_flags);
  main_content(app, Rect(rects.main_area));
  ImGui::EndChild();

  // The same condition as the lock in main_content, so the page is disabled exactly while the
  // question is on show.
  if (app.view == View::FirmwareTools && !app.developer_mode_confirmed) {
    const CardPainter card = [](float width, const std::function<void()>& content) {
      draw_card(width, content);
    };
    if (draw_developer_confirmation(area, io.maximized, card)) app.developer_mode_confirmed = true;
  }
  draw_title_strip(area, io.maximized, io);
  draw_resize_borders(area, io.maximized, io);
  draw_close_button(area, busy_for_closing(app), app.status, io);
  draw_outline(area, io.maximized);
  ImGui::End();
  paint_window_shadows();

  // Runs after the drawing, so a tab or view changed during this frame is already the one
  // considered.
  identify_shown_device(app);
}

}  // namespace vexa
