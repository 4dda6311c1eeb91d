/*
 * Checks the parameter editor from its plain rules up to rows that are clicked in headless frames.
 * Tables cover hex text, step snapping, value labels, the choice of editor and when a row may be
 * edited or hidden. The session tests follow an edit: it is recorded under its resource and
 * parameter ids, decides whether Save is enabled and ends up in the command. The frame tests draw
 * a row, find a widget by its fill colour, click there and compare the value's bytes, so the
 * colours written out here must match those the editor draws.
 */
#include "ui/parameter_editor.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "support/headless_ui.h"
#include "support/page_frames.h"
#include "ui/style.h"

namespace vexa {
namespace {

// The value is given in little-endian bytes, so {1, 0} is 1 in a U16 and {0, 0, 0, 0x80} is the
// lowest I32. The limits are signed 64-bit numbers, which hold the full range of both U32 and I32.
ParameterDescriptor integer(ParameterKind kind, Bytes value, std::int64_t lo, std::int64_t hi,
                            std::int64_t step = 1) {
  ParameterDescriptor p;
  p.id = 1;
  p.key = "test.value";
  p.name = "Value";
  p.kind = kind;
  p.flags = PARAM_WRITABLE;
  p.minimum = lo;
  p.maximum = hi;
  p.step = step;
  p.value = std::move(value);
  return p;
}

// Sets no limits and does not check that the bytes suit the kind, so the tests can build malformed
// parameters. Flags of 0 make it read only.
ParameterDescriptor of_kind(ParameterKind kind, Bytes value, std::uint16_t flags = PARAM_WRITABLE) {
  ParameterDescriptor p;
  p.id = 1;
  p.key = "test.value";
  p.name = "Value";
  p.kind = kind;
  p.flags = flags;
  p.value = std::move(value);
  return p;
}

// The choices get the codes 0 to choices - 1. The current code goes into the low byte alone, so it
// must stay below 256, and it may lie outside the choices, as in enum_with(5, 9).
ParameterDescriptor enum_with(std::size_t choices, std::uint16_t code = 0) {
  ParameterDescriptor p = of_kind(ParameterKind::Enum, {static_cast<std::uint8_t>(code), 0});
  for (std::size_t i = 0; i < choices; ++i) {
    p.choices.push_back({static_cast<std::uint16_t>(i), "Choice " + std::to_string(i)});
  }
  return p;
}

TEST(ParseHexBytes, AcceptsHexTokensSeparatedByUnicodeSpace) {
  struct Case {
    const char* text;
    // No value means the text is refused; empty Bytes is a successful parse of blank text.
    std::optional<Bytes> bytes;
  };
  // A token is read as a number that must fit a byte, not as a pair of digits: "000FF" is 255 and
  // passes, "100" is 256 and fails. Some literals are split because a \x escape takes in all hex
  // digits that follow, so \xA0 and fF would otherwise merge.
  const Case cases[] = {
      {"+0a", Bytes{0x0A}},
      {"000FF", Bytes{0xFF}},
      {"100", std::nullopt},
      {"-1", std::nullopt},
      {"", Bytes{}},
      {"   \t ", Bytes{}},
      {"0a\xC2\xA0"
       "fF",
       Bytes{0x0A, 0xFF}},  // non-breaking space
      {"01\xE3\x80\x80"
       "02",
       Bytes{0x01, 0x02}},  // ideographic space
      {" 1  2\n3 ", Bytes{0x01, 0x02, 0x03}},
      {"+", std::nullopt},
      {"0x1", std::nullopt},
      {"++1", std::nullopt},
      {"0A zz", std::nullopt},
      {"\xFF", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto parsed = parse_hex_bytes(c.text);
    if (c.bytes) {
      // ASSERT ends the test here, because the next line reads the parsed value and must not do so
      // when there is none.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

TEST(FormatHexBytes, UpperCasePairsWithSingleSpaces) {
  EXPECT_EQ(format_hex_bytes(Bytes{}), "");
  EXPECT_EQ(format_hex_bytes(Bytes{0x0A, 0xFF, 0x00}), "0A FF 00");
  // What the formatter writes must be readable by the parser, since the hex field shows the one
  // and feeds the other.
  EXPECT_EQ(*parse_hex_bytes(format_hex_bytes(Bytes{1, 0xab, 0x7f})), (Bytes{1, 0xab, 0x7f}));
}

TEST(SnapToStep, SnapsDownOnTheGridAnchoredAtTheMinimum) {
  struct Case {
    std::int64_t value, minimum, step, snapped;
  };
  // 9 lies 8 above the minimum 1, two whole steps of 3 fit, and 1 + 6 is 7. With the minimum -5
  // and step 4, 0 becomes -1: the grid starts at the minimum, not at zero. A step of zero or less
  // means no grid and leaves the value as it is.
  const Case cases[] = {
      {9, 1, 3, 7},
      {16, 1, 3, 16},
      {1, 1, 3, 1},
      {0, -5, 4, -1},
      {-4, -5, 4, -5},
      {-5, -5, 4, -5},
      {5, 0, 0, 5},
      {5, 0, -2, 5},
      {4294967295LL, 0, 1, 4294967295LL},
      {-2147483648LL, -2147483648LL, 7, -2147483648LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snap_to_step(c.value, c.minimum, c.step), c.snapped)
        << c.value << " from " << c.minimum << " step " << c.step;
  }
}

TEST(ValueLabel, ScalesByTheExponentInPlainShortestDecimal) {
  struct Case {
    std::int64_t value;
    std::int8_t exponent;
    const char* unit;
    std::string text;
  };
  // The blank before the unit is there even when the unit is empty, so 3 with exponent -1 reads
  // "0.3 ". Zeros that add nothing are dropped: 40 with exponent -1 is "4 ms", not "4.0 ms".
  const Case cases[] = {
      {25, -1, "ms", "2.5 ms"},
      {3, -1, "", "0.3 "},
      {7, 0, "Hz", "7 Hz"},
      {12, 2, "ms", "1200 ms"},
      {-5, -1, "dB", "-0.5 dB"},
      {1, -3, "s", "0.001 s"},
      {1, -7, "V", "0.0000001 V"},
      {40, -1, "ms", "4 ms"},
      {0, -2, "%", "0 %"},
      // Large and tiny values: the fewest digits that read back, not the
      // double's binary expansion.
      {12345, 20, "u", "1234500000000000000000000 u"},
      {12345, -24, "u", "0.000000000000000000012345 u"},
      {-7, 30, "", "-7000000000000000000000000000000 "},
      {4294967295LL, -5, "Hz", "42949.67295 Hz"},
      // Past 10^22 a power of ten is itself inexact; the label is still the
      // double nearest to the value.
      {1, -128, "", "0." + std::string(127, '0') + "1 "},
      {1, 127, "", "1" + std::string(127, '0') + " "},
      {3, -30, "", "0." + std::string(29, '0') + "3 "},
  };
  for (const auto& c : cases) {
    const std::string text = value_label(c.value, c.exponent, c.unit);
    EXPECT_EQ(text, c.text);
    // Read back, the number is the double nearest to value × 10^exponent.
    const std::string exact = std::to_string(c.value) + "e" + std::to_string(c.exponent);
    // strtod stops at the blank before the unit, so the whole label can be passed in. For 25 and
    // -1, "2.5 ms" and "25e-1" must give the same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), std::strtod(exact.c_str(), nullptr)) << text;
  }
  // A plain number with neither exponent nor unit gets no label, which would just repeat it; an
  // exponent alone is reason enough for one.
  EXPECT_FALSE(has_value_label(integer(ParameterKind::U8, {1}, 0, 10)));
  auto with_exponent = integer(ParameterKind::U8, {1}, 0, 10);
  with_exponent.exponent = -1;
  EXPECT_TRUE(has_value_label(with_exponent));
}

TEST(ChooseEditor, FollowsKindAndValueSize) {
  struct Case {
    ParameterDescriptor parameter;
    EditorKind editor;
  };
  auto no_limits = integer(ParameterKind::U16, {1, 0}, 0, 10);
  no_limits.maximum.reset();
  // Kind and size decide together. Up to three choices are buttons and a fourth makes a combo box.
  // A wrong size leaves integers and flags with a label only, but makes Bool, Enum and colours
  // unsupported. The text C3 28 is not UTF-8, as C3 must be followed by a continuation byte.
  const Case cases[] = {
      {of_kind(ParameterKind::Bool, {1}), EditorKind::CheckBox},
      {of_kind(ParameterKind::Bool, {1, 0}), EditorKind::Unsupported},
      {integer(ParameterKind::U32, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 4294967295LL), EditorKind::Integer},
      {integer(ParameterKind::I32, {0, 0, 0, 0x80}, -2147483648LL, 2147483647LL),
       EditorKind::Integer},
      {integer(ParameterKind::U8, {1, 2}, 0, 10), EditorKind::LabelOnly},  // cannot decode
      {no_limits, EditorKind::LabelOnly},
      {enum_with(0), EditorKind::EnumButtons},
      {enum_with(3), EditorKind::EnumButtons},
      {enum_with(4), EditorKind::EnumCombo},
      {of_kind(ParameterKind::Enum, {0}), EditorKind::Unsupported},
      {of_kind(ParameterKind::Flags, {1, 0, 0, 0}), EditorKind::Flags},
      {of_kind(ParameterKind::Flags, {1}), EditorKind::LabelOnly},
      {of_kind(ParameterKind::Color3, {1, 2, 3}), EditorKind::Colour},
      {of_kind(ParameterKind::Color4, {1, 2, 3, 4}), EditorKind::Colour},
      {of_kind(ParameterKind::Color4, {1, 2}), EditorKind::Unsupported},
      {of_kind(ParameterKind::Text, {'h', 'i'}), EditorKind::Text},
      {of_kind(ParameterKind::Text, {0xC3, 0x28}), EditorKind::LabelOnly},
      {of_kind(ParameterKind::Bytes, {}), EditorKind::HexBytes},
      {of_kind(static_cast<ParameterKind>(0x0C), {1, 2}), EditorKind::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_editor(c.parameter, c.parameter.value), c.editor)
        << "kind " << static_cast<int>(c.parameter.kind);
  }
  EXPECT_EQ(unsupported_label(of_kind(static_cast<ParameterKind>(0x0C), {1, 2}), Bytes{1, 2}),
            "Unsupported type 0C · 2 bytes");
}

TEST(RowRules, EditableHiddenAndLabel) {
  auto writable = integer(ParameterKind::U8, {1}, 0, 10);
  auto read_only = of_kind(ParameterKind::U8, {1}, 0);
  auto odd_kind = of_kind(static_cast<ParameterKind>(0x0C), {1});
  struct Case {
    RowState state;
    bool editable;
  };
  // The second flag is busy, the third says that the work is the live Write. With both set the row
  // stays editable, so the user can go on changing a value while the last change is being sent.
  const Case cases[] = {
      {{true, false, false, false}, true},
      {{true, true, true, false}, true},    // busy with the live Write only
      {{true, true, false, false}, false},  // busy with another command
      {{false, false, false, false}, false},
      {{true, false, false, true}, false},  // handed over to an install
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_editable(c.state, writable), c.editable);
  }
  // An idle device is not enough: the parameter needs the writable flag and a kind that has an
  // editor. The second one is writable and fails for its kind.
  EXPECT_FALSE(row_editable({true, false, false, false}, read_only));
  EXPECT_FALSE(row_editable({true, false, false, false}, odd_kind));

  auto sensitivity = writable;
  sensitivity.key = "core.absolute_sensitivity";
  // The second argument hides rows that cannot be edited. The third concerns the absolute
  // sensitivity alone and has no effect without the second, as the last case shows.
  EXPECT_FALSE(row_hidden(read_only, false, false));
  EXPECT_TRUE(row_hidden(read_only, true, false));
  EXPECT_TRUE(row_hidden(odd_kind, true, false));
  EXPECT_FALSE(row_hidden(writable, true, true));
  EXPECT_FALSE(row_hidden(sensitivity, true, false));
  EXPECT_TRUE(row_hidden(sensitivity, true, true));
  EXPECT_FALSE(row_hidden(sensitivity, false, true));

  EXPECT_EQ(row_label(writable, false), "Value");
  EXPECT_EQ(row_label(writable, true), "Value  •");
  EXPECT_EQ(row_label(read_only, true), "Value  •  (read only)");
}

// Resource 2 with parameter 1 and the value 1 matches EditKey(2, 1) and the base bytes used in the
// edits below.
SettingsSnapshot snapshot_with(std::uint32_t capabilities, bool dirty) {
  SettingsSnapshot s;
  s.identity.capabilities = capabilities;
  s.state.revision = 41;
  s.state.dirty = dirty;
  ResourceDescriptor r;
  r.id = 2;
  r.parameters.push_back(integer(ParameterKind::U8, {1}, 0, 10));
  s.resources.push_back(r);
  return s;
}

// The tests tell USB and serial sessions apart by this id alone: "serial:" at its start selects
// the legacy way of saving.
DeviceSession idle_session(std::string id) {
  DeviceSession s;
  s.id = std::move(id);
  s.ready = true;
  s.busy = false;
  return s;
}

TEST(SaveButton, EnabledOnlyWhenSavingMeansSomething) {
  auto dirty = snapshot_with(CAP_EXPLICIT_SAVE, true);
  auto clean = snapshot_with(CAP_EXPLICIT_SAVE, false);
  auto no_save = snapshot_with(0, true);

  // On this path edits go to the device as they are made and Save keeps what is already there. It
  // therefore needs the capability, unsaved changes on the device and no edit still on its way.
  auto usb = idle_session("/dev/hidraw3");
  EXPECT_TRUE(save_enabled(usb, dirty));
  EXPECT_FALSE(save_enabled(usb, clean));
  EXPECT_FALSE(save_enabled(usb, no_save));
  usb.edits[EditKey(2, 1)] = {{1}, {2}, false};
  EXPECT_FALSE(save_enabled(usb, dirty)) << "pending live edits must land first";

  auto serial = idle_session("serial:/dev/ttyACM0");
  EXPECT_FALSE(save_enabled(serial, clean)) << "nothing to send";
  // On serial the edits wait in the session until Save sends them, so a pending edit enables the
  // button although the snapshot is clean. The three parts are the base bytes, the edited bytes
  // and the conflict flag.
  serial.edits[EditKey(2, 1)] = {{1}, {2}, false};
  EXPECT_TRUE(save_enabled(serial, clean));
  serial.edits[EditKey(2, 1)].conflict = true;
  EXPECT_FALSE(save_enabled(serial, clean));
  // Each obstacle is removed before the next is set, so each of the four checks fails for one
  // reason: a conflict, a busy worker, edits already sent, or a session that is not ready.
  serial.edits[EditKey(2, 1)].conflict = false;
  serial.busy = true;
  EXPECT_FALSE(save_enabled(serial, clean));
  serial.busy = false;
  serial.sent_edits = SentEdits{};
  EXPECT_FALSE(save_enabled(serial, clean));
  serial.sent_edits.reset();
  serial.ready = false;
  EXPECT_FALSE(save_enabled(serial, clean));
}

TEST(SaveButton, BuildsSaveOrLegacySaveInKeyOrder) {
  auto snapshot = snapshot_with(CAP_EXPLICIT_SAVE, true);
  auto usb = idle_session("/dev/hidraw3");
  // std::get throws if the variant holds another command, so this line also checks which kind of
  // save was chosen.
  auto save = std::get<command::Save>(save_command(usb, snapshot));
  EXPECT_EQ(save.revision, 41u);

  auto serial = idle_session("serial:/dev/ttyACM0");
  // The edits are inserted out of order on purpose. The command must list them by resource id,
  // then by parameter id, with the new bytes and without the base.
  serial.edits[EditKey(3, 1)] = {{0}, {9}, false};
  serial.edits[EditKey(2, 7)] = {{0}, {4, 5}, false};
  serial.edits[EditKey(2, 1)] = {{0}, {1}, false};
  auto legacy = std::get<command::LegacySave>(save_command(serial, snapshot));
  EXPECT_EQ(legacy.revision, 41u);
  const std::vector<ValueEdit> expected = {{2, 1, {1}}, {2, 7, {4, 5}}, {3, 1, {9}}};
  EXPECT_EQ(legacy.edits, expected);

  EXPECT_STREQ(save_hint(serial).heading, "Legacy serial: Save sends changes.");
  EXPECT_STREQ(save_hint(usb).heading, "Changes are live. Save when ready.");
  EXPECT_STREQ(save_tooltip(usb), "Write the current live settings to EEPROM");
}

TEST(RowChange, RecordsValidValuesAndReportsRefusedOnes) {
  auto session = idle_session("demo:1");
  auto p = integer(ParameterKind::U8, {5}, 1, 10);
  p.name = "MIDI channel";
  // 11 is above the maximum of 10, so nothing is recorded and the session's error names the
  // parameter.
  apply_row_change(session, 2, p, {11});
  EXPECT_EQ(session.error, "MIDI channel is outside the device's allowed values");
  EXPECT_TRUE(session.edits.empty());
  // A valid value clears the earlier error. The edit keeps the device's 5 as its base beside the
  // new 7, and working_value then prefers the 7 to the value in the descriptor.
  apply_row_change(session, 2, p, {7});
  EXPECT_FALSE(session.error);
  ASSERT_EQ(session.edits.count(EditKey(2, 1)), 1u);
  EXPECT_EQ(session.edits[EditKey(2, 1)].edited, Bytes{7});
  EXPECT_EQ(session.edits[EditKey(2, 1)].base, Bytes{5});
  EXPECT_EQ(working_value(session, 2, p), Bytes{7});
}

// --- Rows drawn in headless frames ---

class RowFrames : public ::testing::Test {
 protected:
  testing::PageFrames frames{{600, 400}};

  // Draws the row at the window's top left and returns the bytes after it.
  Bytes draw(const ParameterDescriptor& p, Bytes value) {
    // The row writes its changes into this function's own copy, so the caller sees them through
    // the return value alone.
    frames.frame([&] { parameter_row(p, value, false, false); });
    return value;
  }
};

TEST_F(RowFrames, IdleRowsNeverChangeTheirValue) {
  // Colour floats, 64-bit sliders and texts all round-trip without an edit.
  const ParameterDescriptor rows[] = {
      of_kind(ParameterKind::Color3, {1, 128, 254}),
      of_kind(ParameterKind::Color4, {37, 91, 203, 7}),
      integer(ParameterKind::U32, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 4294967295LL),
      integer(ParameterKind::I32, {0, 0, 0, 0x80}, -2147483648LL, 2147483647LL),
      of_kind(ParameterKind::Text, {'a', 'b'}),
      of_kind(ParameterKind::Bytes, {0xDE, 0xAD}),
      enum_with(0),
      enum_with(5, 9),
  };
  // The result of one frame is fed into the next, so a small rounding drift would add up and show.
  // The code 9 in the last row matches none of its five choices and must not be replaced by one of
  // them.
  for (const auto& p : rows) {
    Bytes value = p.value;
    for (int i = 0; i < 3; ++i) value = draw(p, value);
    EXPECT_EQ(value, p.value) << "kind " << static_cast<int>(p.kind);
  }
}

TEST_F(RowFrames, PresetClickWritesOnlyTheColourBytes) {
  auto p = of_kind(ParameterKind::Color4, {1, 2, 3, 200});
  // Something must have been drawn before a swatch can be looked up by its colour.
  Bytes value = draw(p, p.value);
  auto swatch = frames.find_colour(im_color(rgb(93, 149, 255)));
  ASSERT_TRUE(swatch);
  frames.click(*swatch, [&] { parameter_row(p, value, false, false); });
  // The preset supplies three bytes, and the fourth, the alpha of 200, must survive.
  EXPECT_EQ(value, (Bytes{93, 149, 255, 200}));
}

TEST_F(RowFrames, EnumButtonWritesTheChoiceCode) {
  auto p = enum_with(3, 0);
  // A code that differs from the choice's index and needs both bytes shows that the code is
  // written, not the index, and low byte first: 0x0102 becomes 02 01.
  p.choices[2].code = 0x0102;
  Bytes value = draw(p, p.value);
  // The two buttons not selected share the plain fill; the second is the third choice.
  auto third = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)), 1);
  ASSERT_TRUE(third);
  ASSERT_TRUE(frames.find_colour(im_color(rgb(52, 116, 103)))) << "the first choice is selected";
  frames.click(*third, [&] { parameter_row(p, value, false, false); });
  EXPECT_EQ(value, (Bytes{0x02, 0x01}));
  EXPECT_NE(frames.texts().find("Choice 2"), std::string::npos);
}

TEST_F(RowFrames, ComboShowsADeviceLabelWhole) {
  // The toolkit's own preview would stop at "##"; device texts are never ids.
  auto p = enum_with(5, 4);
  // The "%s" also shows that the label is drawn as it stands and not used as a format string.
  p.choices[4].label = "Mode##%s";
  draw(p, p.value);
  EXPECT_NE(frames.texts().find("Mode##%s"), std::string::npos);
}

TEST_F(RowFrames, UnsupportedValueShowsItsLabel) {
  // A Color3 needs three bytes, so two make it unsupported. The label gives the kind's number in
  // hex.
  auto p = of_kind(ParameterKind::Color3, {1, 2});
  draw(p, p.value);
  EXPECT_NE(frames.texts().find("Unsupported type 0A · 2 bytes"), std::string::npos);
}

// A rotary device's resource: an absolute sensitivity shown as three buttons,
// then a plain writable value.
class ListFrames : public ::testing::Test {
 protected:
  ListFrames() {
    session.id = "/dev/hidraw0";
    session.ready = true;
    session.busy = false;
    resource.id = 3;
    resource.name = "Encoder";
    auto sensitivity = enum_with(3, 0);
    // Both builders give the id 1, and edits are keyed by resource and parameter id, so the two
    // rows need different ids or they would share one edit.
    sensitivity.id = 1;
    sensitivity.key = "core.absolute_sensitivity";
    sensitivity.name = "Sensitivity";
    auto level = integer(ParameterKind::U8, {4}, 0, 10);
    level.id = 2;
    level.name = "Level";
    resource.parameters = {sensitivity, level};
  }

  // Draws the list; returns its height.
  float draw(bool relative) {
    float height = 0;
    frames.frame([&] {
      // The group turns the whole list into one item, whose size can be read once the group has
      // ended.
      ImGui::BeginGroup();
      parameter_list(560, resource, session, true, relative);
      ImGui::EndGroup();
      height = ImGui::GetItemRectSize().y;
    });
    return height;
  }

  testing::PageFrames frames{{600, 500}};
  DeviceSession session;
  ResourceDescriptor resource;
};

TEST_F(ListFrames, AHiddenRowKeepsItsPlaceButIsNeitherPaintedNorInteractive) {
  float shown_height = draw(false);
  EXPECT_NE(frames.texts().find("Sensitivity"), std::string::npos);
  // The button's position is taken while the row is visible, as nothing of it can be found once it
  // is hidden.
  auto third = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)), 1);
  ASSERT_TRUE(third);

  float hidden_height = draw(true);
  // Equal heights mean the rows below do not jump when the sensitivity is hidden or shown.
  EXPECT_EQ(hidden_height, shown_height);
  // Logging lays clipped items out anyway, so look at what reaches the screen:
  // the inactive fill now only under the next row's slider and drag box.
  const ImU32 inactive = im_color(premultiplied(14, 19, 29, 77));
  ASSERT_TRUE(frames.find_colour(inactive, 0)) << "the next row is drawn";
  // find_colour returns the i-th shape of that colour, and the loop ends when there are no more.
  for (int i = 0; auto shape = frames.find_colour(inactive, i); ++i)
    EXPECT_GT(shape->y, third->y + 20) << "painted in the hidden row";
  frames.click(*third, [&] { parameter_list(560, resource, session, true, true); });
  EXPECT_TRUE(session.edits.empty()) << "a hidden row took a click";

  // The same point with the row shown does record an edit, which proves that the click before it
  // was aimed right and failed because the row was hidden.
  frames.click(*third, [&] { parameter_list(560, resource, session, true, false); });
  ASSERT_EQ(session.edits.size(), 1u);
  EXPECT_EQ(session.edits.begin()->second.edited, (Bytes{2, 0}));
}

TEST(HelpTooltip, ShowsOnDisabledRowsUndimmed) {
  testing::HeadlessUi ui;
  auto read_only = of_kind(ParameterKind::U8, {3}, 0);  // not writable
  read_only.help = "Counts whole turns";
  auto waiting = integer(ParameterKind::U8, {3}, 0, 9);  // writable, but the device is busy
  waiting.help = "How fast it turns";
  for (const ParameterDescriptor& p : {read_only, waiting}) {
    Bytes value = p.value;
    auto draw = [&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({600, 400});
      ImGui::Begin("row", nullptr, ImGuiWindowFlags_NoDecoration);
      // Both rows are drawn disabled, where the toolkit normally suppresses hovering and lowers
      // the alpha; the help has to get past both.
      ImGui::BeginDisabled();
      parameter_row(p, value, false, false);
      ImGui::EndDisabled();
      ImGui::End();
    };
    ui.move_mouse({24, 16});  // over the label
    ui.frame(draw);
    ui.frame(draw);  // the window under the pointer, then the tooltip's first frame
    const std::string texts = ui.frame(draw);
    EXPECT_TRUE(testing::drew(texts, p.help)) << texts;
    // New windows are added at the end of the toolkit's list, so the tooltip is expected last. The
    // flag check makes sure that it is not another window.
    const ImGuiWindow* tip = GImGui->Windows.back();
    ASSERT_TRUE(tip && (tip->Flags & ImGuiWindowFlags_Tooltip));
    bool full_text = false;
    // Dimmed text would carry a lower alpha in its vertex colours, so one vertex in the exact
    // light colour shows that the tooltip is drawn at full strength.
    for (const ImDrawVert& v : tip->DrawList->VtxBuffer)
      full_text |= v.col == im_color(palette::light);
    EXPECT_TRUE(full_text) << "the tooltip is not dimmed with its row";
    // With the pointer away from the label the help must vanish, which also gives the second row a
    // clean start.
    ui.move_mouse({590, 390});
    EXPECT_FALSE(testing::drew(ui.frame(draw), p.help));
  }
}

TEST_F(ListFrames, RowsWaitWhileTheWorkerIsBusyWithAnotherCommand) {
  draw(false);
  auto third = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)), 1);
  ASSERT_TRUE(third);
  // Busy without sent_edits means that some other command is running, so the row must ignore the
  // click.
  session.busy = true;
  frames.click(*third, [&] { parameter_list(560, resource, session, false, false); });
  EXPECT_TRUE(session.edits.empty());
  session.sent_edits = SentEdits{};  // busy with the live Write only
  // The click is the same and the session is still busy, so sent_edits alone makes the difference.
  frames.click(*third, [&] { parameter_list(560, resource, session, false, false); });
  EXPECT_EQ(session.edits.size(), 1u);
}

TEST_F(RowFrames, ATextLongerThanAllowedIsRefused) {
  auto p = of_kind(ParameterKind::Text, {'a', 'b'});
  p.max_length = 4;
  Bytes value = draw(p, p.value);
  auto field = frames.find_colour(im_color(theme::sunken_fill));
  ASSERT_TRUE(field);
  auto row = [&] { parameter_row(p, value, false, false); };
  frames.click(*field, row);
  // One character goes in per frame, as typing would deliver them. "ab" is there already, so c and
  // d fill the four bytes, and e and f are refused.
  for (char c : std::string("cdef")) {
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    frames.frame(row);
  }
  EXPECT_EQ(value, (Bytes{'a', 'b', 'c', 'd'})) << "the fifth byte is refused";
  // This point is outside the 600 by 400 area. Losing the focus must not bring in a longer text
  // that the field may still hold.
  frames.click({590, 490}, row);  // the field loses focus
  frames.frame(row);
  EXPECT_EQ(value, (Bytes{'a', 'b', 'c', 'd'}));
}

TEST_F(RowFrames, AHexTextIsParsedAndLimited) {
  auto p = of_kind(ParameterKind::Bytes, {0x01});
  p.max_length = 2;
  Bytes value = draw(p, p.value);
  auto field = frames.find_colour(im_color(theme::sunken_fill));
  ASSERT_TRUE(field);
  auto row = [&] { parameter_row(p, value, false, false); };
  frames.click(*field, row);
  // The field starts with "01". After " aB" it reads as 01 AB; the 3 would make a third byte, so
  // that text is not taken over and the value stays at two bytes.
  for (char c : std::string(" aB 3")) {
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    frames.frame(row);
  }
  EXPECT_EQ(value, (Bytes{0x01, 0xAB})) << "a third byte is over the limit";
}

}  // namespace
}  // namespace vexa
