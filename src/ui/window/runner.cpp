#include "ui/window/runner.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/heap.h"
#include "platform/process_end.h"
#include "ui/fonts.h"
#include "ui/geometry_store.h"
#include "ui/keyboard.h"
#include "ui/window/key_queue.h"
#include "ui/window/placement.h"
#include "ui/window/present.h"
#include "ui/window/window_manager.h"

namespace vexa {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kGeometrySaveInterval = std::chrono::seconds(30);

std::mutex g_error_mutex;
std::string g_last_error;

void on_glfw_error(int, const char* description) {
  std::lock_guard lock(g_error_mutex);
  g_last_error = description ? description : "unknown GLFW error";
}

std::string last_glfw_error(const char* fallback) {
  std::lock_guard lock(g_error_mutex);
  return g_last_error.empty() ? fallback : g_last_error;
}

// Textures live in the GL context; whatever the application still holds when
// the window closes is freed here, before the context goes.
class GlTextures final : public TextureHost {
 public:
  ImTextureID create(const RgbaImage& image, TextureFilter filter) override {
    if (!alive_ || image.width <= 0 || image.height <= 0) return ImTextureID{};
    const GLuint id = new_texture(filter == TextureFilter::Linear ? GL_LINEAR : GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image.pixels.data());
    return keep(id);
  }

  // One channel, sampled as white with that alpha where the context can
  // swizzle (GL 3.3); four channels made from it where it cannot.
  ImTextureID create_alpha(int width, int height, const unsigned char* alpha) override {
    if (!alive_ || width <= 0 || height <= 0 || width > max_size() || height > max_size())
      return ImTextureID{};
    const GLuint id = new_texture(GL_LINEAR);
    if (can_swizzle()) {
      const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    } else {
      std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 255);
      for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i)
        rgba[i * 4 + 3] = alpha[i];
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   rgba.data());
    }
    return keep(id);
  }

  std::vector<std::uint8_t> read_alpha(ImTextureID texture, int width, int height) override {
    const auto id = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(texture));
    if (!alive_ || !live_.contains(id) || width <= 0 || height <= 0) return {};
    glBindTexture(GL_TEXTURE_2D, id);
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    if (w != width || h != height) return {};  // GL would write past the buffer
    const std::size_t count = static_cast<std::size_t>(width) * height;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (can_swizzle()) {
      std::vector<std::uint8_t> alpha(count);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, alpha.data());
      return alpha;
    }
    std::vector<std::uint8_t> rgba(count * 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    std::vector<std::uint8_t> alpha(count);
    for (std::size_t i = 0; i < count; ++i) alpha[i] = rgba[i * 4 + 3];
    return alpha;
  }

  void destroy(ImTextureID texture) override {
    auto id = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(texture));
    if (alive_ && live_.erase(id)) glDeleteTextures(1, &id);
    ++changes_;
  }

  // Counts uploads and deletions: GL hands a freed name out again, so a
  // texture id alone does not tell a new picture from the old one.
  [[nodiscard]] std::uint64_t changes() const { return changes_; }

  void release_all() {
    for (GLuint id : live_) glDeleteTextures(1, &id);
    live_.clear();
    alive_ = false;
  }

 private:
  // A bound texture of one level, clamped at its edges, for bytes packed tight.
  static GLuint new_texture(GLint filter) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    return id;
  }

  ImTextureID keep(GLuint id) {
    live_.insert(id);
    ++changes_;
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(id));
  }

  static int max_size() {
    GLint size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    return size;
  }

  static bool can_swizzle() {
    int major = 0, minor = 0;
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2) return false;
    return major > 3 || (major == 3 && minor >= 3);
  }

  std::unordered_set<GLuint> live_;
  bool alive_ = true;
  std::uint64_t changes_ = 0;
};

// Other threads wake the loop through this; it goes quiet before GLFW ends so
// a late repaint request never touches a terminated library.
struct Waker {
  std::shared_mutex mutex;
  bool alive = true;

  void wake() {
    std::shared_lock lock(mutex);
    if (alive) glfwPostEmptyEvent();
  }
  void stop() {
    std::unique_lock lock(mutex);
    alive = false;
  }
};

// The placement's window system: the GLFW window and its monitors.
class GlfwWindowSystem final : public WindowSystem {
 public:
  // GLFW asks whether a window manager maximizes once, when it starts, and
  // maximizes through one only if it did.
  explicit GlfwWindowSystem(GLFWwindow* window)
      : window_(window), manager_at_start_(window_manager_maximizes()) {}

  WindowRect rect() const override {
    WindowRect r;
    glfwGetWindowPos(window_, &r.x, &r.y);
    glfwGetWindowSize(window_, &r.w, &r.h);
    return r;
  }

  void set_rect(const WindowRect& r) override {
    const WindowRect now = rect();
    if (r.x != now.x || r.y != now.y) glfwSetWindowPos(window_, r.x, r.y);
    if (r.w != now.w || r.h != now.h) glfwSetWindowSize(window_, r.w, r.h);
  }

  std::optional<WindowRect> work_area(const WindowRect& r) const override {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    GLFWmonitor* best = glfwGetPrimaryMonitor();
    const int cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    for (int i = 0; i < count; ++i) {
      int mx, my;
      const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
      glfwGetMonitorPos(monitors[i], &mx, &my);
      if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height)
        best = monitors[i];
    }
    if (!best) return std::nullopt;
    WindowRect area;
    glfwGetMonitorWorkarea(best, &area.x, &area.y, &area.w, &area.h);
    return area;
  }

  bool manager_maximizes() const override {
    return manager_at_start_ && window_manager_maximizes();
  }
  bool manager_maximized() const override {
    return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) == GLFW_TRUE;
  }
  void manager_maximize(bool on) override {
    if (on) {
      glfwMaximizeWindow(window_);
    } else {
      glfwRestoreWindow(window_);
    }
  }

  Point pointer() const override {
    Point p;
    int wx, wy;
    glfwGetWindowPos(window_, &wx, &wy);
    glfwGetCursorPos(window_, &p.x, &p.y);
    return {p.x + wx, p.y + wy};
  }
  bool primary_down() const override {
    return glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS;
  }

 private:
  GLFWwindow* window_;
  bool manager_at_start_;
};

class Runner final : FrameOutput {
 public:
  explicit Runner(const WindowSettings& settings) : settings_(settings) {}

  Status run(const ApplicationFactory& make_application);

 private:
  void start_baking();
  Status open_window();
  Status start_toolkit();
  void upload_fonts();
  WindowRect restore_geometry();
  void store_geometry();
  void frame_loop();
  void wait_for_work();
  void present(ImDrawData& data, bool capture) override;
  void apply(const WindowIo& io);
  RgbaImage read_back() const;
  void show_diagonal_cursor();
  bool take_icon();
  void set_icon(const RgbaImage& icon);
  void shut_down();

  const WindowSettings& settings_;
  GeometryStore store_;
  GLFWwindow* window_ = nullptr;
  GLFWcursor* cursor_nwse_ = nullptr;
  GLFWcursor* cursor_nesw_ = nullptr;
  bool imgui_ready_ = false;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  RepaintHandle repaint_;
  GlTextures textures_;
  std::unique_ptr<ImFontAtlas> fonts_ = std::make_unique<ImFontAtlas>();
  std::jthread baking_;  // joined before the atlas goes
  std::unique_ptr<WindowApplication> app_;
  Presenter presenter_{*this};

  std::optional<GlfwWindowSystem> system_;
  std::optional<WindowPlacement> placement_;
  ImGuiMouseCursor gesture_cursor_ = ImGuiMouseCursor_Arrow;
  bool close_asked_ = false;
  bool icon_pending_ = false;
  bool started_ = false;  // the first frame is shown and the icon set
  std::optional<Error> icon_error_;
  std::vector<RgbaImage> screenshots_;
  SteadyClock::time_point next_geometry_save_;
  std::optional<WindowGeometry> last_stored_;
};

// GLFW 3.3 has no diagonal resize cursors: a 15 by 15 double arrow of our
// own, white with a black rim, from top-left to bottom-right (or mirrored).
GLFWcursor* diagonal_cursor(bool north_west) {
  constexpr int n = 15;
  auto filled = [](int x, int y) {
    if (x < 1 || y < 1 || x > 13 || y > 13) return false;
    return x + y <= 7 || x + y >= 21 || x == y;
  };
  unsigned char pixels[n * n * 4] = {};
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int sx = north_west ? x : n - 1 - x;
      bool rim = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) rim |= filled(sx + dx, y + dy);
      unsigned char* p = &pixels[(y * n + x) * 4];
      if (filled(sx, y)) {
        p[0] = p[1] = p[2] = p[3] = 255;
      } else if (rim) {
        p[3] = 255;
      }
    }
  GLFWimage image{n, n, pixels};
  return glfwCreateCursor(&image, n / 2, n / 2);
}

std::atomic<std::uint64_t> g_input_events{0};

// Counts input so the loop knows to draw a follow-up frame (ImGui settles
// hover and click states one frame late). ImGui's backend chains these.
void count_input() { g_input_events.fetch_add(1, std::memory_order_relaxed); }
void on_cursor(GLFWwindow* window, double x, double y) {
  count_input();
  if (auto* placement = static_cast<WindowPlacement*>(glfwGetWindowUserPointer(window)))
    placement->pointer_moved(x, y);
}
void on_button(GLFWwindow* window, int button, int action, int) {
  count_input();
  auto* placement = static_cast<WindowPlacement*>(glfwGetWindowUserPointer(window));
  if (placement && button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS)
    placement->primary_pressed();
}
void on_scroll(GLFWwindow*, double, double) { count_input(); }
// The keyboard reaches ImGui only through the queue, not through the backend.
KeyQueue g_key_queue;  // the UI thread's, as every GLFW callback
void on_key(GLFWwindow*, int key, int, int action, int mods) {
  g_key_queue.on_key(key, action, mods);
  count_input();
}
void on_char(GLFWwindow*, unsigned codepoint) {
  g_key_queue.on_char(codepoint);
  count_input();
}
void on_focus(GLFWwindow*, int) { count_input(); }
void on_enter(GLFWwindow*, int) { count_input(); }
void on_size(GLFWwindow*, int, int) { count_input(); }

// Set when the screen may have lost what the window showed.
std::atomic<bool> g_damaged{false};
void on_damage(GLFWwindow*) {
  g_damaged = true;
  count_input();
}
void on_moved(GLFWwindow* window, int, int) { on_damage(window); }

Status Runner::run(const ApplicationFactory& make_application) {
  start_baking();
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return fail(last_glfw_error("GLFW could not start"));
  if (auto opened = open_window(); !opened) {
    shut_down();
    return opened;
  }

  auto waker = waker_;
  repaint_ = RepaintHandle::create([waker] { waker->wake(); });
  UiContext services{repaint_, &textures_};
  try {
    app_ = make_application(services);
  } catch (const std::exception& e) {
    shut_down();
    return fail(std::string("Could not start the application: ") + e.what());
  }
  if (!app_) {
    shut_down();
    return fail("Could not start the application");
  }

  frame_loop();
  store_geometry();
  glfwHideWindow(window_);
  shut_down();
  if (icon_error_) return fail(*icon_error_);
  return {};
}

Status Runner::open_window() {
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, settings_.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, settings_.transparent ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, settings_.application_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, settings_.application_id.c_str());

  window_ = glfwCreateWindow(settings_.width, settings_.height, settings_.title.c_str(), nullptr,
                             nullptr);
  if (!window_) return fail(last_glfw_error("The window could not be created"));
  glfwSetWindowSizeLimits(window_, settings_.min_width, settings_.min_height, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  set_icon(settings_.icon);
  icon_pending_ = static_cast<bool>(settings_.icon_later);

  store_ =
      GeometryStore::open(settings_.application_id, !settings_.keep_geometry, std::getenv("HOME"));
  system_.emplace(window_);
  placement_.emplace(*system_, SizeLimits{settings_.min_width, settings_.min_height},
                     restore_geometry());
  glfwSetWindowUserPointer(window_, &*placement_);
  // Before the window shows, so a window manager maps it maximized.
  const bool opens_maximized =
      last_stored_ && (last_stored_->maximized || last_stored_->fullscreen);
  if (opens_maximized) placement_->set_maximized(true);
  // A window manager gives a maximized window its size only when it maps it.
  if (settings_.on_size_known && !opens_maximized) {
    int width = 0, height = 0;
    glfwGetWindowSize(window_, &width, &height);
    settings_.on_size_known(width, height);
  }

  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);

  glfwSetCursorPosCallback(window_, on_cursor);
  glfwSetMouseButtonCallback(window_, on_button);
  glfwSetScrollCallback(window_, on_scroll);
  glfwSetKeyCallback(window_, on_key);
  glfwSetCharCallback(window_, on_char);
  glfwSetWindowFocusCallback(window_, on_focus);
  glfwSetCursorEnterCallback(window_, on_enter);
  glfwSetFramebufferSizeCallback(window_, on_size);
  glfwSetWindowRefreshCallback(window_, on_damage);
  glfwSetWindowPosCallback(window_, on_moved);

  if (auto started = start_toolkit(); !started) return started;
  cursor_nwse_ = diagonal_cursor(true);
  cursor_nesw_ = diagonal_cursor(false);

  glfwShowWindow(window_);
  next_geometry_save_ = SteadyClock::now() + kGeometrySaveInterval;
  return {};
}

void Runner::start_baking() {
  // No toolkit context exists until the bake ends (the toolkit counts
  // allocations in the current context unguarded).
  try {
    baking_ = std::jthread([fonts = fonts_.get()] { bake_fonts(*fonts); });
  } catch (const std::system_error&) {
    bake_fonts(*fonts_);  // no thread to spare: bake before the window
  }
}

Status Runner::start_toolkit() {
  if (baking_.joinable()) baking_.join();
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(fonts_.get());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no UI memory between runs
  io.LogFilename = nullptr;
  if (!ImGui_ImplGlfw_InitForOpenGL(window_, true) || !ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui::DestroyContext();
    return fail("The OpenGL renderer could not start");
  }
  // The backend put its own key and character callbacks in front of ours;
  // ours alone feed the toolkit, through the queue.
  glfwSetKeyCallback(window_, on_key);
  glfwSetCharCallback(window_, on_char);
  imgui_ready_ = true;
  upload_fonts();
  return {};
}

// The backend uploads the atlas as four channels when it makes its shader: it
// gets a one-texel stand-in for that. The real atlas goes up as one channel,
// and its pixels are freed once uploaded.
void Runner::upload_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas stand_in;
  stand_in.TexWidth = stand_in.TexHeight = 1;
  stand_in.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(4));
  *stand_in.TexPixelsRGBA32 = 0xFFFFFFFF;
  io.Fonts = &stand_in;
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts = fonts_.get();

  unsigned char* alpha = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&alpha, &width, &height);
  io.Fonts->SetTexID(textures_.create_alpha(width, height, alpha));
  io.Fonts->ClearTexData();
}

WindowRect Runner::restore_geometry() {
  WindowRect opened;
  glfwGetWindowPos(window_, &opened.x, &opened.y);
  glfwGetWindowSize(window_, &opened.w, &opened.h);
  auto stored = store_.load({settings_.min_width, settings_.min_height});
  if (!stored) return opened;
  last_stored_ = stored;
  // The position only where a monitor shows the top of the window, so it can
  // be grabbed; the size no larger than that monitor (or the primary one).
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  GLFWmonitor* home = glfwGetPrimaryMonitor();
  bool visible = false;
  for (int i = 0; i < count && !visible; ++i) {
    int mx, my, mw, mh;
    glfwGetMonitorWorkarea(monitors[i], &mx, &my, &mw, &mh);
    visible = stored->x + stored->width > mx + 64 && stored->x < mx + mw - 64 &&
              stored->y >= my - 8 && stored->y < my + mh - 38;
    if (visible) home = monitors[i];
  }
  opened.w = stored->width, opened.h = stored->height;
  if (home) {
    WindowRect area;
    glfwGetMonitorWorkarea(home, &area.x, &area.y, &area.w, &area.h);
    if (area.w > 0 && area.h > 0) {
      opened.w = std::max(settings_.min_width, std::min(opened.w, area.w));
      opened.h = std::max(settings_.min_height, std::min(opened.h, area.h));
    }
  }
  glfwSetWindowSize(window_, opened.w, opened.h);
  if (visible) {
    opened.x = stored->x, opened.y = stored->y;
    glfwSetWindowPos(window_, opened.x, opened.y);
  }
  return opened;
}

void Runner::store_geometry() {
  if (!store_.enabled() || !placement_) return;
  placement_->update();
  const WindowGeometry g = placement_->geometry();
  if (last_stored_ && *last_stored_ == g) return;
  if (auto saved = store_.save(g); !saved) return;  // keeping geometry is a courtesy
  last_stored_ = g;
}

void Runner::frame_loop() {
  std::uint64_t seen_input = g_input_events.load();
  bool first = true;
  while (true) {
    if (!first) wait_for_work();
    first = false;
    placement_->update();

    std::uint64_t input = g_input_events.load();
    if (input != seen_input) {
      seen_input = input;
      repaint_.request_after(std::chrono::milliseconds(0));
    }

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // The backend reads the pointer as it is now; a press and the moves after
    // it that arrived together are seen where the press was.
    if (auto press = placement_->take_press(); press && ImGui::IsMousePosValid())
      ImGui::GetIO().MousePos = ImVec2(static_cast<float>(press->x), static_cast<float>(press->y));
    show_diagonal_cursor();
    if (g_key_queue.before_frame(ImGui::GetIO(), focus_settled())) repaint_.request();
    ImGui::NewFrame();

    WindowIo io;
    io.maximized = placement_->maximized();
    io.close_requested = close_asked_ || glfwWindowShouldClose(window_);
    glfwSetWindowShouldClose(window_, GLFW_FALSE);
    close_asked_ = false;
    io.screenshots = std::move(screenshots_);
    screenshots_.clear();
    const ImVec2 size = ImGui::GetIO().DisplaySize;

    app_->frame(ImRect(0, 0, size.x, size.y), io);
    if (placement_->following()) ImGui::SetMouseCursor(gesture_cursor_);
    ImGui::Render();

    // Every frame runs; only one that differs from the screen is drawn.
    if (g_damaged.exchange(false)) presenter_.invalidate();
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window_, &fb_w, &fb_h);
    const ImVec4 clear = app_->clear_color();
    presenter_.finish(*ImGui::GetDrawData(),
                      {textures_.changes(), static_cast<std::uint64_t>(fb_w),
                       static_cast<std::uint64_t>(fb_h), ImGui::ColorConvertFloat4ToU32(clear)},
                      io.screenshot);
    // After the first present: setting the icon is a large round trip.
    if (!take_icon()) return;
    if (!started_ && !icon_pending_) {
      started_ = true;
      release_freed_memory();  // the start's scratch buffers are all gone now
    }

    if (io.close_requested && !io.cancel_close) return;
    apply(io);
    if (store_.enabled() && SteadyClock::now() >= next_geometry_save_) {
      store_geometry();
      next_geometry_save_ = SteadyClock::now() + kGeometrySaveInterval;
    }
  }
}

void Runner::wait_for_work() {
  if (placement_->following()) {
    // Pointer motion wakes us; the timeout keeps the gesture alive if the
    // button is released outside any window.
    glfwWaitEventsTimeout(0.05);
    return;
  }
  auto deadline = repaint_.take_deadline();
  if (!deadline) {
    glfwWaitEvents();
    return;
  }
  auto now = SteadyClock::now();
  if (*deadline <= now) {
    glfwPollEvents();
    return;
  }
  glfwWaitEventsTimeout(std::chrono::duration<double>(*deadline - now).count());
  // Woken early by an event: the requested frame is still owed.
  now = SteadyClock::now();
  if (*deadline > now) repaint_.request_after(*deadline - now);
}

void Runner::present(ImDrawData& data, bool capture) {
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(window_, &fb_w, &fb_h);
  glViewport(0, 0, fb_w, fb_h);
  const ImVec4 clear = app_->clear_color();
  // The framebuffer holds premultiplied colour for the compositor.
  glClearColor(clear.x * clear.w, clear.y * clear.w, clear.z * clear.w, clear.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(&data);
  if (capture) {
    screenshots_.push_back(read_back());
    repaint_.request();
  }
  glfwSwapBuffers(window_);
}

void Runner::apply(const WindowIo& io) {
  if (io.close) {
    close_asked_ = true;
    repaint_.request();
  }
  if (io.set_maximized) {
    placement_->set_maximized(*io.set_maximized);
    repaint_.request();
  }
  if (io.resize) {
    static constexpr ImGuiMouseCursor cursors[] = {
        ImGuiMouseCursor_ResizeNS,   ImGuiMouseCursor_ResizeNS,   ImGuiMouseCursor_ResizeEW,
        ImGuiMouseCursor_ResizeEW,   ImGuiMouseCursor_ResizeNESW, ImGuiMouseCursor_ResizeNWSE,
        ImGuiMouseCursor_ResizeNWSE, ImGuiMouseCursor_ResizeNESW};
    placement_->begin_resize(*io.resize);
    gesture_cursor_ = cursors[static_cast<int>(*io.resize)];
  } else if (io.start_drag) {
    placement_->begin_drag();
    gesture_cursor_ = ImGuiMouseCursor_Arrow;
  }
}

RgbaImage Runner::read_back() const {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  if (w <= 0 || h <= 0) return {};
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
  // GL rows run bottom-up.
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  for (int y = 0; y < h / 2; ++y)
    std::swap_ranges(image.pixels.begin() + y * row, image.pixels.begin() + (y + 1) * row,
                     image.pixels.begin() + (h - 1 - y) * row);
  // Back from the framebuffer's premultiplied colour to the picture's own.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const unsigned a = image.pixels[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c)
      image.pixels[i + c] =
          static_cast<std::uint8_t>(std::min(255u, (image.pixels[i + c] * 255u + a / 2) / a));
  }
  return image;
}

bool Runner::take_icon() {
  if (!icon_pending_) return true;
  auto icon = settings_.icon_later();
  if (!icon) return true;
  icon_pending_ = false;
  if (!*icon) {
    icon_error_ = icon->error();
    return false;
  }
  set_icon(**icon);
  return true;
}

void Runner::set_icon(const RgbaImage& icon) {
  if (icon.width <= 0 || icon.height <= 0) return;
  GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.pixels.data())};
  glfwSetWindowIcon(window_, 1, &image);
}

void Runner::show_diagonal_cursor() {
  // The backend has just applied last frame's cursor, with an arrow for the
  // diagonals it lacks.
  const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
  GLFWcursor* cursor = wanted == ImGuiMouseCursor_ResizeNWSE   ? cursor_nwse_
                       : wanted == ImGuiMouseCursor_ResizeNESW ? cursor_nesw_
                                                               : nullptr;
  if (cursor) glfwSetCursor(window_, cursor);
}

void Runner::shut_down() {
  // The application first: its textures and sessions go while the context
  // and the UI thread are still there.
  app_.reset();
  if (baking_.joinable()) baking_.join();
  textures_.release_all();
  waker_->stop();
  repaint_.detach();
  if (imgui_ready_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    imgui_ready_ = false;
  }
  fonts_.reset();
  if (cursor_nwse_) glfwDestroyCursor(cursor_nwse_);
  if (cursor_nesw_) glfwDestroyCursor(cursor_nesw_);
  cursor_nwse_ = cursor_nesw_ = nullptr;
  if (window_) glfwDestroyWindow(window_);
  window_ = nullptr;
  keep_libraries_for_leak_check();  // the GL driver would go with the display
  glfwTerminate();
}

}  // namespace

Status run_window(const WindowSettings& settings, const ApplicationFactory& make_application) {
  Runner runner(settings);
  return runner.run(make_application);
}

}  // namespace vexa
