/*
 * Checks what the settings overview derives from a device's identity, snapshot and session: the
 * picture, the rotary and relative-mode tests, the LED preview and the card's texts. Most tests
 * hand small made-up structures straight to one function and compare the result, with times passed
 * in, so nothing waits on a real clock. The last one draws the whole overview twice through
 * PageFrames, because the picture is made while drawing and then kept in the session.
 */
#include "ui/settings_overview.h"

#include <gtest/gtest.h>

#include "base/embedded.h"
#include "support/page_frames.h"
#include "ui/image.h"
#include "ui/pictures.h"

namespace vexa {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// The model defaults to 0, so a case that leaves it out rests on the family and product texts
// alone.
DeviceIdentity identity(std::string family, std::string product, std::uint32_t model = 0) {
  DeviceIdentity id;
  id.family = std::move(family);
  id.product = std::move(product);
  id.model = model;
  return id;
}

TEST(PictureChoice, MatchesFamilyOrProductOfEachModel) {
  struct Case {
    DeviceIdentity identity;
    std::optional<std::string_view> picture;
  };
  // The rows require names to match without regard to case or separators, so "o-r v_y" counts as
  // orvy, and to ignore what follows the dot in a product, as in "mTorlu HR · v2". A longer name
  // that only begins with a known one must not match: "torlux" and "mTorlu plus" give no picture.
  const Case cases[] = {
      {identity("legacy_920b", "Torlu · serial"), "torlu-mtorlu-representation"},
      {identity("mtorlu_hr", "Knob"), "torlu-mtorlu-representation"},
      {identity("x", "mTorlu HR · v2"), "torlu-mtorlu-representation"},
      {identity("legacy_9209", "mTorlu · serial"), "torlu-mtorlu-representation"},
      {identity("legacy_920a", "Brenvolix · serial"), "brenvolix-representation"},
      {identity("", "BRENVOLIX"), "brenvolix-representation"},
      {identity("legacy_920d", "Hesto · serial"), "hesto-representation"},
      {identity("legacy_920c", "ORVY · serial"), "orvy-representation"},
      {identity("o-r v_y", ""), "orvy-representation"},
      {identity("drevan_demo", "Drevan demo"), std::nullopt},
      {identity("legacy_920e", "Other"), std::nullopt},
      {identity("torlux", "mTorlu plus"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_picture(c.identity), c.picture)
        << c.identity.family << " / " << c.identity.product;
  }
}

TEST(PictureChoice, EveryPictureIsEmbeddedAndFitsTheBound) {
  for (auto name : {"torlu-mtorlu-representation", "brenvolix-representation",
                    "hesto-representation", "orvy-representation"}) {
    auto image = decode_image(embedded_file(std::string(name) + ".png"));
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->width, image->height) << name;
    // The picture was just found to be square, so its height can stand for its width here.
    EXPECT_GE(image->height, PICTURE_BOUND.width) << name << ": never enlarged";
    // Pixels are stored as four bytes in RGBA order, so index 3 is the alpha of the top left
    // pixel.
    EXPECT_EQ(image->pixels[3], 0) << name << ": the corner is transparent";
  }
  auto logo = decode_image(embedded_file("quendrel-logo.png"));
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 1254);
  EXPECT_EQ(logo->height, 1254);
  EXPECT_EQ(logo->pixels[3], 0) << "the logo's corners are transparent";

  // Scaling is the same for all four; one is enough. A square picture is
  // bounded by the panel's height.
  RgbaImage fitted = load_picture("hesto-representation");
  EXPECT_EQ(fitted.width, PICTURE_BOUND.height);
  EXPECT_EQ(fitted.height, PICTURE_BOUND.height);
  // 170 by 170 pixels of four bytes make 115,600 bytes. Together with the two checks above, this
  // fixes the bound's height at 170.
  EXPECT_EQ(fitted.pixels.size(), static_cast<std::size_t>(170 * 170 * 4));
}

TEST(RotaryModel, ModelIdsAndNames) {
  EXPECT_TRUE(is_rotary_model(identity("legacy_920b", "Torlu · serial")));
  // With both names empty, the model number alone has to be enough. The next two rows do the same
  // for the product, with stray spaces and capitals, and for the family.
  EXPECT_TRUE(is_rotary_model(identity("", "", 0x9209)));
  EXPECT_TRUE(is_rotary_model(identity("x", " MTorluHR ")));
  EXPECT_TRUE(is_rotary_model(identity("mtorlu", "Knob")));
  EXPECT_FALSE(is_rotary_model(identity("legacy_920a", "Brenvolix · serial", 0x920A)));
  EXPECT_FALSE(is_rotary_model(identity("drevan_demo", "Drevan demo", 0xFFFF0001)));
}

ParameterDescriptor mode(std::uint16_t code, std::string key = "core.mode") {
  ParameterDescriptor p;
  p.key = std::move(key);
  p.kind = ParameterKind::Enum;
  p.choices = {{0, "Absolute"}, {1, "Relative"}};
  // The value is two bytes with the low one first. The high byte is fixed at 0, so this helper can
  // only express codes up to 255.
  p.value = {static_cast<std::uint8_t>(code), 0};
  return p;
}

TEST(RelativeMode, TheSelectedChoiceMustBeLabelledRelative) {
  EXPECT_TRUE(mode_is_relative(mode(1)));
  EXPECT_FALSE(mode_is_relative(mode(0)));
  // Code 7 belongs to neither choice, so there is no label to compare and the answer is no.
  EXPECT_FALSE(mode_is_relative(mode(7)));
  EXPECT_FALSE(mode_is_relative(mode(1, "core.other")));
  auto short_value = mode(1);
  // One byte is too short for a two-byte code. It must count as not relative, even though that
  // byte equals the code of the relative choice.
  short_value.value = {1};
  EXPECT_FALSE(mode_is_relative(short_value));
  auto shouted = mode(1);
  shouted.choices[1].label = "RELATIVE";
  EXPECT_TRUE(mode_is_relative(shouted));
}

TEST(LedPreview, CountAndBrightening) {
  SettingsSnapshot s;
  // Without any resources the preview falls back to 12 LEDs.
  EXPECT_EQ(preview_led_count(s), 12u);
  s.resources.resize(3);
  // The count comes from the second resource and is kept within 1 to 32: its 0 becomes 1 although
  // the third resource has 7, and its 40 becomes 32.
  s.resources[1].pixels = 0;
  s.resources[2].pixels = 7;
  EXPECT_EQ(preview_led_count(s), 1u);
  s.resources[1].pixels = 40;
  EXPECT_EQ(preview_led_count(s), 32u);

  struct Case {
    Rgb in, out;
  };
  // A colour whose strongest channel is under 190 is scaled until that channel reaches 190, and
  // fractions are dropped. {100, 50, 25} is multiplied by 1.9, and 47.5 becomes 47. Colours
  // already at 190 or above stay as they are, and so does black, which has no channel to scale by.
  const Case cases[] = {
      {{0, 0, 10}, {0, 0, 190}}, {{200, 10, 10}, {200, 10, 10}}, {{0, 0, 0}, {0, 0, 0}},
      {{95, 0, 0}, {190, 0, 0}}, {{100, 50, 25}, {190, 95, 47}}, {{190, 1, 2}, {190, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(brighten_led(c.in), c.out);

  // One blink lasts 1200 ms, grey for the first 600 and black for the rest. The values on both
  // sides of each edge pin where it switches.
  EXPECT_EQ(blink_colour(0), (Rgb{64, 64, 64}));
  EXPECT_EQ(blink_colour(599), (Rgb{64, 64, 64}));
  EXPECT_EQ(blink_colour(600), (Rgb{0, 0, 0}));
  EXPECT_EQ(blink_colour(1199), (Rgb{0, 0, 0}));
  EXPECT_EQ(blink_colour(1200), (Rgb{64, 64, 64}));
}

TEST(LedPreview, ColourFromEditsSnapshotOrBlink) {
  // The session keeps a pointer to the clock, so the clock is declared first and outlives it.
  ManualClock clock;
  DeviceSession session;
  session.context.clock = &clock;
  SettingsSnapshot s;
  s.resources.resize(2);
  s.resources[0].id = 1;
  s.resources[1].id = 2;
  ParameterDescriptor short_colour;
  short_colour.id = 1;
  short_colour.kind = ParameterKind::Color3;
  // A three-channel colour with two bytes is unusable, so the preview shows its default colour.
  // Once the second resource has a complete colour, the search must get past this one to reach it.
  short_colour.value = {9, 9};
  s.resources[0].parameters.push_back(short_colour);
  Instant now = clock.now();
  EXPECT_EQ(led_preview_colour(session, s, now), (Rgb{67, 221, 193}));

  ParameterDescriptor colour = short_colour;
  colour.id = 4;
  colour.kind = ParameterKind::Color4;
  // Of a four-channel colour, the first three bytes are the preview colour and the fourth is left
  // out.
  colour.value = {1, 2, 3, 4};
  s.resources[1].parameters.push_back(colour);
  EXPECT_EQ(led_preview_colour(session, s, now), (Rgb{1, 2, 3}));
  // Edits are keyed by resource id and parameter id, here 2 and 4. The edited value takes
  // precedence over the snapshot's and comes back as it is, without brightening.
  session.edits[{2, 4}] = {{1, 2, 3, 4}, {0, 0, 10, 0}, false};
  EXPECT_EQ(led_preview_colour(session, s, now), (Rgb{0, 0, 10}));

  // While identify runs, the blink covers the edited colour: grey at 100 ms, black at 700 ms. The
  // end is exclusive, so at exactly 2400 ms the edit shows again.
  session.identify_started = now;
  session.identify_ms = 2400;
  EXPECT_EQ(led_preview_colour(session, s, now + std::chrono::milliseconds(100)),
            (Rgb{64, 64, 64}));
  EXPECT_EQ(led_preview_colour(session, s, now + std::chrono::milliseconds(700)), (Rgb{0, 0, 0}));
  EXPECT_EQ(led_preview_colour(session, s, now + std::chrono::milliseconds(2400)), (Rgb{0, 0, 10}));
}

TEST(ConfigurationCard, HeadlineSummaryAndFooter) {
  SettingsSnapshot s;
  s.resources.resize(3);
  // The resources hold 4, 0 and 3 parameters. That makes 7 settings but only 2 control groups, as
  // the empty resource is not counted.
  s.resources[0].parameters.resize(4);
  s.resources[2].parameters.resize(3);
  struct Case {
    const char* id;
    bool pending, dirty;
    ToneText headline;
    const char* footer;
  };
  // A pending edit decides the headline even when the device is dirty too, as the second row
  // shows. The wording then depends on the id: a serial device waits for Save, while a hidraw one
  // is updated live.
  const Case cases[] = {
      {"serial:/dev/ttyUSB0",
       true,
       false,
       {"Changes pending Save", palette::amber},
       "Legacy serial · sent only on Save"},
      {"/dev/hidraw0",
       true,
       true,
       {"Updating live settings", palette::amber},
       "Updating device RAM · EEPROM unchanged"},
      {"/dev/hidraw0",
       false,
       true,
       {"Live · not saved", palette::amber},
       "Read directly from your device"},
      {"demo:1",
       false,
       false,
       {"All changes saved", palette::teal},
       "Read directly from your device"},
  };
  for (const auto& c : cases) {
    DeviceSession session;
    session.id = c.id;
    // An entry in the edits is enough to count as pending, even one with empty values.
    if (c.pending) session.edits[{1, 1}] = {};
    s.state.dirty = c.dirty;
    auto texts = configuration_texts(session, s);
    EXPECT_EQ(texts.headline, c.headline) << c.id;
    EXPECT_EQ(texts.summary, "7 settings · 2 control groups");
    EXPECT_EQ(texts.footer, c.footer);
  }
  DeviceSession demo;
  demo.id = "demo:2";
  EXPECT_STREQ(controller_status(demo), "Simulated device");
  demo.id = "/dev/hidraw0";
  EXPECT_STREQ(controller_status(demo), "Ready to configure");
}

TEST(ConfigurationCard, SerialBoardWithoutProfile) {
  DeviceSession session;
  session.id = "serial:/dev/ttyACM1";
  SettingsSnapshot s;
  s.resources.resize(1);
  // Both conditions are needed, a serial id and no parameters. The checks below break one at a
  // time: first a parameter appears, then the id is no longer serial.
  EXPECT_TRUE(serial_without_profile(session, s));
  s.resources[0].parameters.resize(1);
  EXPECT_FALSE(serial_without_profile(session, s));
  session.id = "/dev/hidraw1";
  s.resources[0].parameters.clear();
  EXPECT_FALSE(serial_without_profile(session, s));
}

TEST(OverviewFrames, ALegacyBoardWithoutProfileShowsItsPictureAndANotice) {
  testing::PageFrames frames({900, 700});
  DeviceSession session;
  session.id = "serial:/dev/ttyACM0";
  session.ready = true;
  session.busy = false;
  SettingsSnapshot snapshot;
  snapshot.identity = identity("legacy_920c", "ORVY · serial", 0x920C);
  snapshot.resources.resize(1);
  frames.frame([&] { settings_overview(session, snapshot); });
  ASSERT_TRUE(session.picture);
  EXPECT_EQ(session.picture->size().x, PICTURE_BOUND.height);
  // The second frame must find the same texture and create no other. The count is compared as
  // well, since it would also reveal a texture made and dropped in between.
  const Texture* first = session.picture.get();
  int textures = frames.textures.created();
  frames.frame([&] { settings_overview(session, snapshot); });
  EXPECT_EQ(session.picture.get(), first) << "a session makes its picture once";
  EXPECT_EQ(frames.textures.created(), textures);
  EXPECT_NE(frames.texts().find("Serial device recognized"), std::string::npos);
  // Without parameters there is nothing to control, so the notice takes the place of the control
  // section.
  EXPECT_EQ(frames.texts().find("CONTROL & LIGHTING"), std::string::npos);
  EXPECT_NE(frames.texts().find("Ready to configure"), std::string::npos);
}

}  // namespace
}  // namespace vexa
