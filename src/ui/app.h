// The one application state of a window run and its per-frame loop.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/discovery.h"
#include "firmware/manual.h"
#include "tabs/context.h"
#include "tabs/firmware_panel.h"
#include "tabs/tabs.h"
#include "ui/fonts.h"
#include "ui/frame.h"
#include "ui/news_page.h"
#include "ui/style.h"
#include "ui/textures.h"
#include "ui/window/host.h"

namespace vexa {

enum class View : std::uint8_t { News = 0, Device = 1, FirmwareTools = 2 };

inline constexpr const char* STATUS_LOOKING = "Looking for devices…";
inline constexpr const char* STATUS_SELECT = "Select a device to view its controls";
inline constexpr const char* STATUS_DEMO = "Offline demo · independent simulated devices";
inline constexpr const char* STATUS_UNPLUGGED = "Device unplugged · its tab was closed";
inline constexpr const char* STATUS_WAIT_FOR_UPDATE = kCloseRefusedText;
inline constexpr const char* STATUS_IDENTIFY_CLOSED =
    "Device connection closed before identification";
inline constexpr const char* DEMO_PRODUCT = "Drevan demo";
inline constexpr auto REOPEN_BLOCK = std::chrono::seconds(10);
inline constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(150);
inline constexpr auto CAPTURE_DELAY = std::chrono::seconds(3);

// The seams of an App besides the toolkit context. Empty members mean the
// program's own: the system clock, real device workers, the real discovery
// thread. Tests hand in a manual clock, fake workers and fake discovery.
struct AppServices {
  Clock* clock = nullptr;
  WorkerSpawner spawn_worker;
  std::function<DiscoveryHandle(const RepaintHandle&)> spawn_discovery;
  std::function<Result<std::vector<UsbSerialPort>>()> list_ports;
  std::function<Result<std::string>(std::string_view hid_path)> socket_location;
  ManualJobs manual_jobs;                 // the FIRMWARE TOOLS page's jobs
  std::optional<NewsSource> news_source;  // where the one news fetch goes
};

class App final : public WindowApplication {
 public:
  App() = default;
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The runner's frame callback: run_frame.
  void frame(const ImRect& area, WindowIo& io) override;

  SessionContext sessions;  // what every device session is made with
  AppServices services;     // the port and socket look-ups of a manual flash
  UiResources resources;    // texture host and backdrop cache, bound to the context
  // The glyphs devices and the news bring, added to the context's atlas.
  std::unique_ptr<GlyphSupply> glyphs;
  ManualFirmwarePage manual_page;
  NewsState news;
  Texture logo;  // "quendrel-logo"; empty when the build carries no logo
  std::optional<DiscoveryHandle> discovery;  // absent in a demo run
  TabSet tabs;
  std::string status;
  std::optional<std::string> preferred_device;
  std::optional<std::string> last_shown_tab;
  std::optional<std::string> capture_path;
  Instant started{};
  RecentlyClosed recently_closed;
  std::uint32_t demo_counter = 1;
  bool developer_mode_confirmed = false;
  bool pending_firmware_page = false;
  bool scan_pending = false;
  bool screenshot_requested = false;
  View view = View::News;
};

// Theme, fonts, logo and the first tabs (two demo tabs, or discovery). Binds
// the App's texture cache to the current toolkit context.
std::unique_ptr<App> new_app(const UiContext& context, bool demo,
                             std::optional<std::string> capture, AppServices services = {});

// One frame, between ImGui::NewFrame and ImGui::Render: the decisions, the
// drawing of the whole window, then the automatic LED identification.
void run_frame(App& app, const ImRect& area, WindowIo& io);

// The frame's decisions before anything is drawn: close guard, discovery,
// session upkeep, tab re-keying, preferred device, capture, repaint.
void run_frame_logic(App& app, WindowIo& io);

// Starts the manual flash the FIRMWARE TOOLS page asked for: takes the update
// flag, checks the port is still the one chosen, asks every session on its
// socket to release its device and closes their tabs. Errors become the page's
// status and leave every tab open.
void start_manual_flash(App& app, ManualFlashRequest request);

// The last step of a frame: ask a newly shown device to blink its LEDs.
void identify_shown_device(App& app);

// A firmware update runs or a manual flash is being prepared.
bool busy_for_closing(const App& app);

void main_content(App& app, const Rect& area);
void set_preferred_device(App& app, std::string_view text);
bool product_matches_preference(const Tab& tab, std::string_view preference);
void open_demo_session(App& app);

Instant app_now(const App& app);

}  // namespace vexa
