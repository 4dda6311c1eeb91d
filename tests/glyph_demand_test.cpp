#include "ui/glyph_demand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_workers.h"
#include "support/headless_ui.h"
#include "support/offline_app.h"
#include "ui/app.h"
#include "ui/fonts.h"

namespace vexa {
namespace {

using testing::drew;

const ImRect WINDOW(0, 0, 1220, 900);
constexpr const char* REPLACEMENT = "\uFFFD";

// One character of each block DejaVu has and the start's fonts lack:
// Latin Extended Additional, Greek Extended, Miscellaneous Symbols, enclosed
// alphanumerics, Miscellaneous Technical, Dingbats;
constexpr const char* PRODUCT = "Độ ἀ★①⌘✈";
// Number Forms, superscripts, Cyrillic Supplement, IPA, Armenian, and a CJK
// character DejaVu lacks;
constexpr const char* RESOURCE = "Ⅻ⁴ Ԁɐ Ա 中";
// a combining mark, a spacing modifier letter, Georgian, Hebrew, Arabic.
constexpr const char* PARAMETER = "x\u0301 ˚ ა א ب";

std::size_t count(const std::string& texts, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = texts.find(needle); at != std::string::npos; at = texts.find(needle, at + 1)) ++n;
  return n;
}

// Every character of `text` has its own glyph in the face.
void expect_glyphs(std::string_view text, float size, bool strong) {
  const ImFont* font = ui_font(size, strong);
  for (const char* at = text.data(); at < text.data() + text.size();) {
    unsigned int c = 0;
    at += ImTextCharFromUtf8(&c, at, text.data() + text.size());
    if (c == ' ') continue;
    EXPECT_TRUE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)))
        << size << (strong ? " bold" : "") << ": U+" << std::hex << c;
  }
}

class DeviceAndNewsGlyphs : public ::testing::Test {
 protected:
  DeviceAndNewsGlyphs()
      : app(new_app(UiContext{repaint, &ui.textures}, false, std::nullopt,
                    testing::offline_services(clock, workers, stop, results))) {}

  std::string frame() {
    WindowIo io;
    return ui.frame([&] { run_frame(*app, WINDOW, io); });
  }

  // Frames, as the window draws them while a bake runs beside them, until
  // the App's supply has taken in what it baked: the texts of that frame.
  std::string frame_taking_the_glyphs() {
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string texts = frame();
      if (!app->glyphs->busy()) return texts;
    }
    ADD_FAILURE() << "the bake did not end within 10 s";
    return {};
  }

  testing::HeadlessUi ui{ImVec2(1220, 900), true};  // fonts as the start bakes them
  ManualClock clock;
  testing::FakeWorkers workers;
  RepaintHandle repaint = RepaintHandle::create();
  Receiver<Signal> stop;
  Sender<DeviceListResult> results;
  std::unique_ptr<App> app;
};

TEST_F(DeviceAndNewsGlyphs, ADevicesTextsDrawTheirOwnGlyphsOnceBaked) {
  results.send(std::vector<DeviceEntry>{{"/dev/hidraw1", PRODUCT, "Quendrel", 0x1209, 1, 1}});
  frame();
  ASSERT_EQ(workers.size(), 1u);
  SettingsSnapshot snapshot;
  snapshot.identity.product = PRODUCT;
  ParameterDescriptor parameter;
  parameter.id = 1;
  parameter.name = PARAMETER;
  parameter.value = {5};
  snapshot.resources.push_back(
      ResourceDescriptor{0x0100, 1, "encoder", RESOURCE, std::nullopt, 0, {parameter}});
  workers[0].send(event::Snapshot{snapshot, workers[0].name, true});
  workers[0].send(event::Busy{false});
  app->view = View::Device;

  const std::string before = frame();
  EXPECT_TRUE(drew(before, REPLACEMENT)) << "the start's fonts lack them: " << before;
  const std::string texts = frame_taking_the_glyphs();
  // The sidebar's row (14 points) and the page header (30 points, bold).
  EXPECT_GE(count(texts, PRODUCT), 2u) << texts;
  EXPECT_TRUE(drew(texts, PARAMETER)) << texts;
  EXPECT_TRUE(drew(texts, "Ⅻ⁴ Ԁɐ Ա \uFFFD")) << "DejaVu has no CJK: " << texts;
  EXPECT_EQ(count(texts, REPLACEMENT), 1u) << texts;
  for (const char* text : {PRODUCT, PARAMETER, "Ⅻ⁴ Ԁɐ Ա"}) {
    expect_glyphs(text, 14, false);
    expect_glyphs(text, 30, true);
  }
}

TEST_F(DeviceAndNewsGlyphs, ANewsPostsTitleBodyAndLinkLabelsDrawTheirOwnGlyphsOnceBaked) {
  Post post;
  post.date = "1 ⅓ 2025";
  post.title = "Bộ mã hóa ★";
  post.body = "Mới: ⌘ → Ẽ\n[Đọc thêm ♥](https://news.example/post) ①";
  app->news.items.push_back(news_item_from_post(post, &ui.textures));
  app->view = View::News;

  EXPECT_TRUE(drew(frame(), REPLACEMENT));
  const std::string texts = frame_taking_the_glyphs();
  for (const char* shown : {"1 ⅓ 2025", "Bộ mã hóa ★", "Mới: ⌘ → Ẽ", "Đọc thêm ♥", "①"})
    EXPECT_TRUE(drew(texts, shown)) << shown << " in " << texts;
  EXPECT_FALSE(drew(texts, REPLACEMENT)) << texts;
  expect_glyphs(post.title, 20, true);  // the title's face: 18 points, bold
}

}  // namespace
}  // namespace vexa
