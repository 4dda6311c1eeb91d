// One headless frame with two demo sessions, and a backdrop regeneration at
// the window's default size. The frame loop runs every 150 ms while idle and
// the backdrop is regenerated on every resize step.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "demo/demo.h"
#include "ui/app.h"
#include "ui/backdrop.h"

namespace vexa {
namespace {

// Workers that have connected and then stay quiet; their ends are kept alive.
struct QuietWorkers {
  std::vector<Receiver<DeviceCommand>> commands;
  std::vector<Sender<DeviceEvent>> events;
};

void BM_HeadlessFrameWithTwoDemoSessions(benchmark::State& state) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  HeadlessTextureHost textures;
  auto workers = std::make_shared<QuietWorkers>();
  SettingsSnapshot demo = DemoDevice::create()->read().value();

  AppServices services;
  services.spawn_worker = [workers, demo](const RepaintHandle&, const std::optional<DeviceEntry>&,
                                          const std::string& name) {
    auto [command_tx, command_rx] = make_channel<DeviceCommand>();
    auto [event_tx, event_rx] = make_channel<DeviceEvent>();
    event_tx.send(event::Snapshot{demo, name, true});
    event_tx.send(event::Info{"Offline demo. No USB device is being changed."});
    event_tx.send(event::Busy{false});
    workers->commands.push_back(std::move(command_rx));
    workers->events.push_back(std::move(event_tx));
    return WorkerChannels{std::move(command_tx), std::move(event_rx)};
  };
  services.news_source = NewsSource{};  // no host: nothing leaves the machine
  auto app = new_app(UiContext{RepaintHandle::create(), &textures}, true, std::nullopt, services);
  ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  app->view = View::Device;

  const ImRect window(0, 0, 1220, 900);
  auto one_frame = [&] {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = window.GetSize();
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    WindowIo exchange;
    run_frame(*app, window, exchange);
    ImGui::Render();
  };
  for (int i = 0; i < 3; ++i) one_frame();  // windows settle, backdrops exist
  for (auto _ : state) one_frame();

  app.reset();
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_HeadlessFrameWithTwoDemoSessions)->Unit(benchmark::kMicrosecond);

void BM_BackdropRegeneration(benchmark::State& state) {
  const bool frosted = state.range(0) != 0;
  for (auto _ : state) {
    BackdropPixels pixels = generate_backdrop(1220, 900, frosted);
    benchmark::DoNotOptimize(pixels.rgba.data());
  }
  state.SetLabel(frosted ? "frosted-room" : "sharp-room");
}
BENCHMARK(BM_BackdropRegeneration)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
