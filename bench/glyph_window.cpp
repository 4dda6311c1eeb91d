// glyph-window COUNT [OPTION...]: the program's window with one device in place of the
// demo's two, shown on its page, whose parameter names bring COUNT
// characters DejaVu carries and the start's fonts lack (20 to a name; with
// COUNT 0 the names are as many and plain ASCII). bench/window_bench reads
// its resident memory once they are drawn. The program's window options
// follow (--capture FILE to look at it).
#include <stb/stb_truetype.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/embedded.h"
#include "main/window_start.h"
#include "platform/heap.h"
#include "ui/backdrop.h"
#include "ui/fonts.h"
#include "ui/window/runner.h"

namespace vexa {
namespace {

constexpr int PER_NAME = 20;

// Carried by both weights, lacking in the start's fonts: from Latin
// Extended Additional on, as a Vietnamese or Greek device would bring them.
std::vector<unsigned> new_characters(int count) {
  stbtt_fontinfo regular{}, bold{};
  const auto r = embedded_file("DejaVuSans.ttf"), b = embedded_file("DejaVuSans-Bold.ttf");
  if (r.empty() || b.empty() || !stbtt_InitFont(&regular, r.data(), 0) ||
      !stbtt_InitFont(&bold, b.data(), 0))
    return {};
  std::vector<unsigned> out;
  for (unsigned c = 0x1E00; c < 0xFFFD && static_cast<int>(out.size()) < count; ++c)
    if (stbtt_FindGlyphIndex(&regular, static_cast<int>(c)) &&
        stbtt_FindGlyphIndex(&bold, static_cast<int>(c)) &&
        !ui_font(14)->FindGlyphNoFallback(static_cast<ImWchar>(c)))
      out.push_back(c);
  return out;
}

SettingsSnapshot device(int count) {
  SettingsSnapshot s;
  s.identity.product = "Glyph bench";
  s.identity.capabilities = CAP_LED_IDENTIFY;
  ResourceDescriptor names{0x0100, 1, "names", "Names", std::nullopt, 0, {}};
  const std::vector<unsigned> chars = new_characters(count);
  const int parameters = (std::max(count, 500) + PER_NAME - 1) / PER_NAME;
  for (int i = 0; i < parameters; ++i) {
    ParameterDescriptor p;
    p.id = static_cast<std::uint16_t>(i + 1);
    p.kind = ParameterKind::U8;
    p.value = {5};
    for (int k = 0; k < PER_NAME; ++k) {
      const std::size_t at = static_cast<std::size_t>(i * PER_NAME + k);
      if (at < chars.size()) {
        char utf8[5];
        p.name += ImTextCharToUtf8(utf8, chars[at]);
      } else {
        p.name += static_cast<char>('a' + k);
      }
    }
    names.parameters.push_back(std::move(p));
  }
  s.resources.push_back(std::move(names));
  return s;
}

// The far ends of the one device's channels, kept for the run.
std::vector<Receiver<DeviceCommand>> commands;
std::vector<Sender<DeviceEvent>> events;
std::vector<Sender<DeviceListResult>> listings;

AppServices one_device(int count) {
  AppServices services;
  services.spawn_discovery = [](const RepaintHandle&) {
    auto [stop_tx, stop_rx] = make_channel<Signal>();
    auto [list_tx, list_rx] = make_channel<DeviceListResult>();
    list_tx.send(
        std::vector<DeviceEntry>{{"/dev/hidraw9", "Glyph bench", "Quendrel", 0x1209, 1, 1}});
    listings.push_back(std::move(list_tx));
    (void)stop_rx;
    return DiscoveryHandle{std::move(stop_tx), std::move(list_rx)};
  };
  services.spawn_worker = [count](const RepaintHandle&, const std::optional<DeviceEntry>&,
                                  const std::string& name) -> WorkerChannels {
    auto [command_tx, command_rx] = make_channel<DeviceCommand>();
    auto [event_tx, event_rx] = make_channel<DeviceEvent>();
    event_tx.send(event::Snapshot{device(count), name, true});
    event_tx.send(event::Busy{false});
    commands.push_back(std::move(command_rx));
    events.push_back(std::move(event_tx));
    return {std::move(command_tx), std::move(event_rx)};
  };
  services.news_source = NewsSource{};
  return services;
}

}  // namespace
}  // namespace vexa

int main(int argc, char** argv) {
  using namespace vexa;
  if (argc < 2) {
    std::fputs("usage: glyph-window COUNT [OPTION...]\n", stderr);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  std::vector<std::string> args{"glyph-window", "--device", "glyph bench"};
  args.insert(args.end(), argv + 2, argv + argc);
  return_freed_memory_promptly();
  WindowSettings settings;
  settings.title = "Vexa Manager";
  settings.application_id = "com.quendrel.vexa-manager.preview";
  settings.keep_geometry = false;
  settings.on_size_known = [](int width, int height) {
    prepare_backdrops(static_cast<float>(width), static_cast<float>(height));
  };
  const Status ran = run_window(settings, [&](const UiContext& context) {
    LaunchOptions options = launch_options(args);
    return create_app(context, std::move(options), one_device(count));
  });
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().display().c_str());
  std::fflush(nullptr);
  std::_Exit(ran ? 0 : 1);
}
