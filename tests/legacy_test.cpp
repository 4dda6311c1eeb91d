// Legacy serial boards: the line parsers and command text as tables, the
// backend against a scripted port (exact timing with a manual clock) and
// against a simulated board on a real pty.
#include "legacy/legacy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <variant>

#include "support/legacy_board_sim.h"
#include "support/pty.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using sim::LegacyBoardSim;

// Turns success into a text of its own, so that a result which should have failed shows up as a
// plain mismatch in EXPECT_EQ.
std::string error_of(const auto& result) {
  return result ? std::string("(succeeded)") : result.error().display();
}

// A parameter id is unique only within its resource: 1 is the mode in 256 and the colour in 512.
// The pointer leads into snap, which must outlive it, and is null when nothing matches.
const ParameterDescriptor* find_parameter(const SettingsSnapshot& snap, std::uint16_t resource,
                                          std::uint16_t parameter) {
  for (const auto& r : snap.resources) {
    for (const auto& p : r.parameters) {
      if (r.id == resource && p.id == parameter) return &p;
    }
  }
  return nullptr;
}

// Keeps the snapshot's order, so comparing the list checks the order of the parameters as well as
// their presence.
std::vector<std::uint16_t> parameter_ids(const SettingsSnapshot& snap, std::uint16_t resource) {
  std::vector<std::uint16_t> ids;
  for (const auto& r : snap.resources) {
    if (r.id != resource) continue;
    for (const auto& p : r.parameters) ids.push_back(p.id);
  }
  return ids;
}

Bytes text_value(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- Numbers and key codes ---

TEST(LegacyNumbers, RangedNumberTable) {
  struct Case {
    std::string_view text;
    std::uint8_t min, max;
    // Holds the number when the text is accepted and the error message when it is not. The
    // messages show the order of the checks: first digits only, then whether the number fits a
    // byte, then the range. So with a range of 1 to 16, 300 would be too large for the type, while
    // 17 fits but is outside the range.
    std::variant<int, std::string_view> want;
  };
  const Case cases[] = {
      {"0", 0, 255, 0},
      {"255", 0, 255, 255},
      {"007", 0, 255, 7},
      {"16", 1, 16, 16},
      {"", 0, 255, "Invalid serial settings number"},
      {"-1", 0, 255, "Invalid serial settings number"},
      {"+5", 0, 255, "Invalid serial settings number"},
      {" 5", 0, 255, "Invalid serial settings number"},
      {"5 ", 0, 255, "Invalid serial settings number"},
      {"0x10", 0, 255, "Invalid serial settings number"},
      {"\xd9\xa3", 0, 255, "Invalid serial settings number"},  // a non-ASCII digit
      {"256", 0, 255, "number too large to fit in target type"},
      {"300", 0, 255, "number too large to fit in target type"},
      {"99999999999999999999999", 0, 255, "number too large to fit in target type"},
      {"0", 1, 16, "Serial setting is outside its range"},
      {"17", 1, 16, "Serial setting is outside its range"},
      {"128", 0, 127, "Serial setting is outside its range"},
  };
  for (const auto& c : cases) {
    auto got = parse_ranged_number(c.text, c.min, c.max);
    if (auto* n = std::get_if<int>(&c.want)) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      EXPECT_EQ(*got, *n) << c.text;
    } else {
      EXPECT_EQ(error_of(got), std::get<std::string_view>(c.want)) << c.text;
    }
  }
}

TEST(LegacyNumbers, KeyCodesAreDigitsAndPlusOnly) {
  struct Case {
    // A std::string rather than a view of a literal, because the last case holds a NUL and needs
    // its explicit length of 2.
    std::string text;
    std::string_view error;  // empty: accepted as is
  };
  const Case cases[] = {
      {"0", ""},
      {"4+30", ""},
      {"1+2+3+4+5+6+7+8", ""},
      {"224+225+226+227+228+229+230+231", ""},  // 8 codes in 31 bytes
      {"1+2+3+4+5+6+7+8+9", "Too many keyboard codes"},
      {"000000000000000000000000000000000000004", "Too many keyboard codes"},  // 39 bytes
      {"300", "number too large to fit in target type"},
      {"", "Invalid serial settings number"},
      {"4+", "Invalid serial settings number"},
      {"+4", "Invalid serial settings number"},
      {"4++5", "Invalid serial settings number"},
      {"4,5", "Invalid serial settings number"},
      {"4 5", "Invalid serial settings number"},
      {"4\nMODE_VOLUME", "Invalid serial settings number"},
      {"4\r", "Invalid serial settings number"},
      {std::string("4\0", 2), "Invalid serial settings number"},
  };
  for (const auto& c : cases) {
    auto got = parse_key_codes(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      // Accepted text comes back unchanged, not normalised. The limits are on both count and
      // length: eight three-digit codes with seven plus signs make 31 bytes and pass, while a
      // single code padded to 39 bytes is refused as too many.
      EXPECT_EQ(*got, c.text);
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.text;
    }
  }
}

// --- Status records ---

TEST(LegacyStatusRecords, ParseTable) {
  struct Case {
    LegacyModel model;
    std::string line;
    std::optional<LegacyStatus> want;  // none: dropped
    std::string_view why = "";
  };
  LegacyStatus mtorlu8;
  // The mTorlu fields after TRZ are the mode letter, with A as 0 and R as 1, then control change,
  // channel, red, green, blue and an optional sensitivity. Green stays at its default of zero
  // here.
  mtorlu8.mode = 1, mtorlu8.cc = 20, mtorlu8.channel = 3, mtorlu8.red = 255, mtorlu8.blue = 10;
  mtorlu8.sensitivity = 5;
  LegacyStatus mtorlu7 = mtorlu8;
  // A record without the eighth field means that the sensitivity is absent, which is not the same
  // as zero.
  mtorlu7.sensitivity.reset();
  LegacyStatus bx;
  bx.cc = 64, bx.channel = 1;
  LegacyStatus torlu;
  // A Torlu record lists mode, three colour bytes, sensitivity, left keys, right keys and the
  // reverse flag. It has no control change or channel, so those keep their defaults.
  torlu.mode = TORLU_MODE_CUSTOM_KEYS, torlu.red = 1, torlu.green = 2, torlu.blue = 3;
  torlu.sensitivity = 5, torlu.left_keys = "4+30", torlu.right_keys = "5";
  LegacyStatus torlu_scroll = torlu;
  torlu_scroll.mode = TORLU_MODE_SCROLL, torlu_scroll.reverse = true;

  // White space around the line is trimmed, Unicode spaces included, but a space inside a field
  // makes the number invalid. The field count has to match exactly: a trailing comma adds an empty
  // seventh field to a BX record and it is dropped. A bad field drops the whole record, so a
  // status is never half filled.
  const Case cases[] = {
      {LegacyModel::MTorlu, "TRZ,R,20,3,255,0,10,5", mtorlu8},
      {LegacyModel::MTorlu, "TRZ,R,20,3,255,0,10", mtorlu7},
      {LegacyModel::MTorlu, "  TRZ,R,20,3,255,0,10,5\t ", mtorlu8},
      {LegacyModel::MTorlu, "\xc2\xa0TRZ,R,20,3,255,0,10\xe3\x80\x80", mtorlu7},  // Unicode spaces
      {LegacyModel::MTorlu, "TRZ,X,20,3,255,0,10", std::nullopt, "Invalid mTorlu mode"},
      {LegacyModel::MTorlu, "TRZ,A,20,0,255,0,10", std::nullopt,
       "Serial setting is outside its range"},
      {LegacyModel::MTorlu, "TRZ,A, 20,3,255,0,10", std::nullopt, "Invalid serial settings number"},
      {LegacyModel::MTorlu, "TRZ,A,20,3,255,0,10,11", std::nullopt,
       "Serial setting is outside its range"},
      {LegacyModel::MTorlu, "TRZ,A,20,3,255,0", std::nullopt, "Not an mTorlu status record"},
      {LegacyModel::MTorlu, "BX,64,1,0,0,0", std::nullopt, "Not an mTorlu status record"},
      {LegacyModel::MTorlu, "TRZ,A,20,3,255,0,\xff", std::nullopt,
       "Status line is not valid UTF-8"},
      {LegacyModel::Brenvolix, "BX,64,1,0,0,0", bx},
      {LegacyModel::Brenvolix, "BX,128,1,0,0,0", std::nullopt,
       "Serial setting is outside its range"},
      {LegacyModel::Brenvolix, "BX,64,1,0,0,0,", std::nullopt, "Not a Brenvolix status record"},
      {LegacyModel::Torlu, "SETTINGS,MODE_CUSTOM_KEYS,1,2,3,5,4+30,5,0", torlu},
      {LegacyModel::Torlu, "SETTINGS,MODE_SCROLL,1,2,3,5,4+30,5,1", torlu_scroll},
      {LegacyModel::Torlu, "SETTINGS,MODE_LOUD,1,2,3,5,4+30,5,0", std::nullopt,
       "Invalid Torlu mode"},
      {LegacyModel::Torlu, "SETTINGS,MODE_SCROLL,1,2,3,5,4+30,5,2", std::nullopt,
       "Serial setting is outside its range"},
      {LegacyModel::Torlu, "SETTINGS,MODE_SCROLL,1,2,3,5,,5,0", std::nullopt,
       "Invalid serial settings number"},
      {LegacyModel::Torlu, "SETTINGS,MODE_SCROLL,1,2,3,5,4+30,5", std::nullopt,
       "Not a Torlu status record"},
      {LegacyModel::Orvy, "anything", std::nullopt,
       "No validated settings profile for this serial model"},
  };
  for (const auto& c : cases) {
    auto got = parse_legacy_status(c.model, c.line);
    if (c.want) {
      ASSERT_TRUE(got) << c.line << ": " << got.error().display();
      EXPECT_EQ(*got, *c.want) << c.line;
    } else {
      EXPECT_EQ(error_of(got), c.why) << c.line;
    }
  }
}

// feed hands out a line only on the byte that completes it. Text without its newline stays in the
// assembler and joins the bytes of the next call, so the order of calls on one assembler matters.
std::vector<std::string> feed_all(LegacyLineAssembler& lines, std::string_view bytes) {
  std::vector<std::string> out;
  for (char c : bytes) {
    if (auto line = lines.feed(static_cast<std::uint8_t>(c))) out.push_back(*line);
  }
  return out;
}

TEST(LegacyLineAssembler, CarriageReturnsVanishAndLongLinesDropWhole) {
  LegacyLineAssembler lines;
  // A carriage return is removed wherever it stands, even in the middle of a line, and an empty
  // line still counts as a line.
  EXPECT_EQ(feed_all(lines, "TR\rZ,A\r\n\n"), (std::vector<std::string>{"TRZ,A", ""}));

  const std::string fits(255, 'x');
  EXPECT_EQ(feed_all(lines, fits + "\n"), std::vector<std::string>{fits});
  // 300 bytes: nothing of it comes out, not even its tail; the next line does.
  EXPECT_EQ(feed_all(lines, std::string(300, 'y') + "\nnext\n"), std::vector<std::string>{"next"});
  // 255 bytes are the longest line that passes and 256 the shortest that is dropped. The newline
  // that ends a dropped line does not yield an empty one.
  EXPECT_EQ(feed_all(lines, std::string(256, 'z') + "\n"), std::vector<std::string>{});

  // A flood without a newline never holds more than one line's worth.
  for (int i = 0; i < 100'000; ++i) {
    lines.feed('f');
    ASSERT_LE(lines.buffered(), LegacyLineAssembler::MAX_LINE);
  }
  // The assembler stays in its dropping state until a newline arrives. That newline only ends the
  // flood, and the line after it is read as usual.
  EXPECT_TRUE(lines.overflowed());
  EXPECT_EQ(feed_all(lines, "\nok\n"), std::vector<std::string>{"ok"});
}

// --- Command text ---

TEST(LegacyCommandText, ExactBytesPerModelAndMode) {
  LegacyStatus s;
  s.cc = 20, s.channel = 3, s.red = 255, s.green = 0, s.blue = 10;
  s.sensitivity = 5, s.left_keys = "4+30", s.right_keys = "5", s.reverse = true;
  // All cases start from the same status, so differences in the text come from the model and mode
  // alone. A Torlu is sent sensitivity and scroll direction only in scroll mode, and key codes
  // only in custom-key mode.
  auto with_mode = [&](std::uint16_t mode) {
    LegacyStatus t = s;
    t.mode = mode;
    return t;
  };
  LegacyStatus no_sensitivity = with_mode(0);
  // The unset sensitivity has to leave the field out altogether, giving a command of the same
  // length as the record such a board reports.
  no_sensitivity.sensitivity.reset();

  struct Case {
    LegacyModel model;
    LegacyStatus target;
    std::string want;
  };
  const Case cases[] = {
      {LegacyModel::MTorlu, with_mode(1), "TRZ,R,20,3,255,0,10,5\n"},
      {LegacyModel::MTorlu, no_sensitivity, "TRZ,A,20,3,255,0,10\n"},
      {LegacyModel::Brenvolix, with_mode(0), "VexaPYD,20,3,255,0,10\n"},
      {LegacyModel::Torlu, with_mode(TORLU_MODE_VOLUME), "MODE_VOLUME\nRGB,255,0,10\n"},
      {LegacyModel::Torlu, with_mode(TORLU_MODE_ARROWS), "MODE_ARROWS\nRGB,255,0,10\n"},
      {LegacyModel::Torlu, with_mode(TORLU_MODE_SCROLL),
       "MODE_SCROLL\nRGB,255,0,10\nSENSITIVITY,5\nSCROLL_DIRECTION,1\n"},
      {LegacyModel::Torlu, with_mode(TORLU_MODE_CUSTOM_KEYS),
       "MODE_CUSTOM_KEYS\nRGB,255,0,10\nKEYS,4+30,5\n"},
  };
  for (const auto& c : cases) {
    auto got = legacy_command_text(c.model, c.target);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }

  // Key texts are checked again right before they reach the wire.
  LegacyStatus injected = with_mode(TORLU_MODE_CUSTOM_KEYS);
  // The newline would end the KEYS line early and turn the rest into a command of its own. Setting
  // the field directly skips the checks made on edits, so this shows that building the text checks
  // the keys again.
  injected.left_keys = "4\nMODE_VOLUME";
  EXPECT_EQ(error_of(legacy_command_text(LegacyModel::Torlu, injected)),
            "Invalid serial settings number");
  EXPECT_EQ(error_of(legacy_command_text(LegacyModel::Hesto, s)),
            "No writable legacy settings profile");
}

// --- Snapshot ---

DeviceEntry entry_for(LegacyModel model, std::string path = "serial:/dev/null") {
  // The product id is the first legacy id plus the model's enum value, so the order of the enum
  // has to follow the ids. product_id must be set before the name is looked up from it.
  DeviceEntry e;
  e.path = std::move(path);
  e.manufacturer = "Quendrel";
  e.vendor = LEGACY_VENDOR;
  e.product_id = static_cast<std::uint16_t>(LEGACY_FIRST_PRODUCT + static_cast<int>(model));
  e.product = std::string(*legacy_model_name(e.product_id)) + " · serial";
  return e;
}

TEST(LegacySnapshot, FixedSchemaPerModel) {
  const auto status = *parse_legacy_status(LegacyModel::MTorlu, "TRZ,R,20,3,255,0,10,5");
  // The 7 passed as the change counter comes back in both number fields of the state, and the last
  // field stays false.
  const auto snap = legacy_snapshot(LegacyModel::MTorlu, entry_for(LegacyModel::MTorlu), status, 7);

  EXPECT_EQ(snap.identity.product, "mTorlu · serial");
  EXPECT_EQ(snap.identity.manufacturer, "Quendrel");
  // The family is built from the product id in hexadecimal, as 0x920c for the Orvy shows further
  // down.
  EXPECT_EQ(snap.identity.family, "legacy_9209");
  EXPECT_EQ(snap.identity.firmware, "Not reported");
  EXPECT_EQ(snap.identity.model, 0x9209u);
  EXPECT_EQ(snap.identity.capabilities, CAP_EXPLICIT_SAVE);
  EXPECT_EQ(snap.identity.max_batch, 8);
  EXPECT_EQ(snap.state, (SettingsState{7, 7, false}));
  ASSERT_EQ(snap.resources.size(), 3u);
  EXPECT_EQ(snap.resources[0].key, "core.device");
  EXPECT_TRUE(snap.resources[0].parameters.empty());
  EXPECT_EQ(snap.resources[1].id, 256);
  EXPECT_EQ(snap.resources[1].kind, 2);
  EXPECT_EQ(snap.resources[1].name, "Controls");
  EXPECT_EQ(snap.resources[2].id, 512);
  EXPECT_EQ(snap.resources[2].key, "led.group");
  EXPECT_FALSE(snap.resources[2].pixels);

  EXPECT_EQ(parameter_ids(snap, 256), (std::vector<std::uint16_t>{1, 2, 3, 4}));
  const auto& mode = *find_parameter(snap, 256, 1);
  EXPECT_EQ(mode.kind, ParameterKind::Enum);
  // Enum values are two bytes with the low byte first, so relative mode, 1, is {1, 0}. Channel and
  // control change are single bytes.
  EXPECT_EQ(mode.value, (Bytes{1, 0}));
  EXPECT_EQ(mode.choices, (std::vector<EnumChoice>{{0, "Absolute"}, {1, "Relative"}}));
  const auto& channel = *find_parameter(snap, 256, 2);
  EXPECT_EQ(channel.name, "MIDI channel");
  EXPECT_EQ(channel.value, Bytes{3});
  // The default equals the value just reported, 3, and not some fixed factory value.
  EXPECT_EQ(channel.default_value, Bytes{3});
  EXPECT_EQ(channel.minimum, 1);
  EXPECT_EQ(channel.maximum, 16);
  EXPECT_EQ(channel.flags, 0x0003);
  EXPECT_EQ(channel.order, 2);
  EXPECT_EQ(find_parameter(snap, 256, 3)->name, "Control Change");
  EXPECT_EQ(find_parameter(snap, 256, 4)->key, "core.absolute_sensitivity");
  const auto& colour = *find_parameter(snap, 512, 1);
  EXPECT_EQ(colour.kind, ParameterKind::Color3);
  EXPECT_EQ(colour.value, (Bytes{255, 0, 10}));
  EXPECT_EQ(colour.name, "Base color");

  auto no_sens = status;
  // Without a reported sensitivity the parameter is missing from the snapshot, rather than shown
  // with a made-up value.
  no_sens.sensitivity.reset();
  EXPECT_EQ(
      parameter_ids(
          legacy_snapshot(LegacyModel::MTorlu, entry_for(LegacyModel::MTorlu), no_sens, 1), 256),
      (std::vector<std::uint16_t>{1, 2, 3}));

  // A Brenvolix has no mode, but its channel and control change keep ids 2 and 3. Ids are not
  // renumbered when a parameter is missing, so the same id means the same setting on both models.
  const auto bx = *parse_legacy_status(LegacyModel::Brenvolix, "BX,64,1,0,0,0");
  EXPECT_EQ(
      parameter_ids(
          legacy_snapshot(LegacyModel::Brenvolix, entry_for(LegacyModel::Brenvolix), bx, 1), 256),
      (std::vector<std::uint16_t>{2, 3}));

  // A model without a settings profile has no status to show. Its snapshot holds only the device
  // resource and no capabilities.
  const auto orvy =
      legacy_snapshot(LegacyModel::Orvy, entry_for(LegacyModel::Orvy), std::nullopt, 1);
  ASSERT_EQ(orvy.resources.size(), 1u);
  EXPECT_EQ(orvy.resources[0].name, "Device");
  EXPECT_EQ(orvy.identity.capabilities, 0u);
  EXPECT_EQ(orvy.identity.family, "legacy_920c");
}

TEST(LegacySnapshot, TorluModeDecidesWhatIsEditable) {
  struct Case {
    std::string_view mode;
    bool sensitivity, keys;  // writable
  };
  const Case cases[] = {
      {"MODE_VOLUME", false, false},
      {"MODE_SCROLL", true, false},
      {"MODE_ARROWS", false, false},
      {"MODE_CUSTOM_KEYS", false, true},
  };
  for (const auto& c : cases) {
    const auto status = *parse_legacy_status(
        LegacyModel::Torlu, "SETTINGS," + std::string(c.mode) + ",1,2,3,5,4+30,5,0");
    const auto snap = legacy_snapshot(LegacyModel::Torlu, entry_for(LegacyModel::Torlu), status, 1);
    // All five parameters are listed in every mode; only their writable flag changes. Sensitivity
    // (4) and direction (7) open up in scroll mode, the key codes (5 and 6) in custom-key mode,
    // and the mode itself always can be changed, as otherwise there would be no way out.
    EXPECT_EQ(parameter_ids(snap, 256), (std::vector<std::uint16_t>{1, 4, 5, 6, 7}));
    EXPECT_TRUE(find_parameter(snap, 256, 1)->writable());
    EXPECT_EQ(find_parameter(snap, 256, 4)->writable(), c.sensitivity) << c.mode;
    EXPECT_EQ(find_parameter(snap, 256, 7)->writable(), c.sensitivity) << c.mode;
    EXPECT_EQ(find_parameter(snap, 256, 5)->writable(), c.keys) << c.mode;
    EXPECT_EQ(find_parameter(snap, 256, 6)->writable(), c.keys) << c.mode;
    EXPECT_EQ(find_parameter(snap, 256, 5)->flags, c.keys ? 0x0003 : 0x0001) << c.mode;
    // The keys keep showing the reported value even in modes where they cannot be edited.
    EXPECT_EQ(find_parameter(snap, 256, 5)->value, text_value("4+30"));
    EXPECT_EQ(find_parameter(snap, 256, 6)->name, "Right key codes (+ separated)");
    EXPECT_EQ(find_parameter(snap, 256, 7)->kind, ParameterKind::Bool);
    EXPECT_EQ(find_parameter(snap, 256, 1)->choices.back().label, "Custom keys");
  }
}

// --- The backend against a scripted port ---

// Reads come from a script; an empty script times out and moves the manual
// clock by the read time-out, as the real port would have waited.
struct Script {
  // Served in order. A text entry may be taken in several reads, while a failure is used up by
  // one.
  std::deque<std::variant<std::string, SerialReadFailure>> reads;
  std::string written;
  std::vector<std::string> calls;
  int read_calls = 0;
  bool destroyed = false;
  bool fail_rts = false;
  // Must be set before a read finds the script empty, because that read moves the clock.
  ManualClock* clock = nullptr;
  // Runs inside write_all after the bytes are recorded, so it can look at written and queue the
  // board's reply in reads.
  std::function<void(Script&)> on_write;  // the board answering
};

// The backend owns the port and destroys it, while the test goes on looking at what happened. The
// script is therefore shared, and the port's destructor leaves its mark there.
class ScriptedPort final : public SerialPort {
 public:
  explicit ScriptedPort(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~ScriptedPort() override { s_->destroyed = true; }
  SerialReadResult read(std::span<std::uint8_t> buffer) override {
    ++s_->read_calls;
    if (s_->reads.empty()) {
      // Every empty read costs 50 ms of manual time, the read timeout the backend asks for when it
      // opens the port. This is how its waiting loops reach their deadlines without real waiting,
      // and why the tests can state durations exactly.
      s_->clock->advance(50ms);
      return std::unexpected(SerialReadError{SerialReadFailure::TimedOut, Error("timed out")});
    }
    auto& next = s_->reads.front();
    if (auto* kind = std::get_if<SerialReadFailure>(&next)) {
      // All scripted failures carry the same text, so Failed also reads as a hang-up in the
      // expected messages. The kind is what the backend has to tell apart.
      SerialReadError e{*kind, Error("Serial port hung up")};
      s_->reads.pop_front();
      return std::unexpected(e);
    }
    auto& text = std::get<std::string>(next);
    const std::size_t n = std::min(buffer.size(), text.size());
    std::copy_n(text.begin(), n, buffer.begin());
    text.erase(0, n);
    // A used-up entry must go, or the next read would return zero bytes instead of moving on or
    // timing out.
    if (text.empty()) s_->reads.pop_front();
    return n;
  }
  Status write_all(std::span<const std::uint8_t> bytes) override {
    s_->written.append(bytes.begin(), bytes.end());
    s_->calls.push_back("write");
    if (s_->on_write) s_->on_write(*s_);
    return {};
  }
  Status flush() override {
    s_->calls.push_back("flush");
    return {};
  }
  Status set_dtr(bool on) override {
    s_->calls.push_back(on ? "dtr on" : "dtr off");
    return {};
  }
  Status set_rts(bool on) override {
    // Recorded before the failure is returned, so a refused RTS still appears among the calls.
    s_->calls.push_back(on ? "rts on" : "rts off");
    if (s_->fail_rts) return fail("Cannot set RTS");
    return {};
  }
  Status set_read_timeout(std::chrono::milliseconds) override { return {}; }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedBackend : public ::testing::Test {
 protected:
  // The options point to the fixture's clock, and their opener captures the fixture itself. It
  // notes the path and settings asked for, then hands out a new port on the same script.
  LegacyOptions options() {
    LegacyOptions o;
    o.clock = &clock;
    o.open_port = [this](const std::string& path,
                         const SerialSettings& settings) -> Result<std::unique_ptr<SerialPort>> {
      opened_path = path;
      opened_settings = settings;
      return std::unique_ptr<SerialPort>(std::make_unique<ScriptedPort>(script));
    };
    return o;
  }
  Result<std::unique_ptr<LegacyBackend>> open(LegacyModel model) {
    return open_legacy_device(entry_for(model, "serial:/dev/cu.board"), options());
  }
  // Opens a device whose first line is already waiting, then clears the records so that a test
  // sees only the traffic after opening. The change counter stands at 1 from that first status,
  // which is why the tests pass 1 as the revision they expect.
  std::unique_ptr<LegacyBackend> open_with(LegacyModel model, std::string first_line) {
    script->reads.push_back(std::move(first_line));
    auto b = open(model);
    EXPECT_TRUE(b) << b.error().display();
    script->written.clear();
    script->calls.clear();
    script->read_calls = 0;
    return b ? std::move(*b) : nullptr;
  }

  ManualClock clock;
  // The initialiser takes the clock's address, so clock is declared above it.
  std::shared_ptr<Script> script = [this] {
    auto s = std::make_shared<Script>();
    s->clock = &clock;
    return s;
  }();
  std::string opened_path;
  SerialSettings opened_settings;
};

TEST_F(ScriptedBackend, OpensWithTheModelsLineSettingsAndWaitsForAStatus) {
  // The status is split over two reads and follows a line that is no status. Opening has to skip
  // the garbage and join the pieces.
  script->reads.push_back("garbage\r\nTRZ,A,1,");
  script->reads.push_back("1,0,0,0\r\n");
  auto b = open(LegacyModel::MTorlu);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(opened_path, "/dev/cu.board");
  EXPECT_EQ(opened_settings.baud, 115200u);
  EXPECT_EQ(opened_settings.read_timeout, 50ms);
  EXPECT_EQ(script->calls, (std::vector<std::string>{"dtr on", "rts on"}));
  // An mTorlu reports by itself and is only listened to; the Torlu below has to be asked with a
  // command of its own.
  EXPECT_EQ(script->written, "");
  ASSERT_TRUE((*b)->last_status());
  EXPECT_EQ((*b)->last_status()->cc, 1);
  EXPECT_EQ((*b)->change_counter(), 1u);

  script->reads.push_back("SETTINGS,MODE_VOLUME,1,2,3,5,0,0,0\n");
  auto torlu = open(LegacyModel::Torlu);
  ASSERT_TRUE(torlu) << torlu.error().display();
  EXPECT_EQ(opened_settings.baud, 9600u);
  EXPECT_EQ(script->written, "say TORLU\n");
}

TEST_F(ScriptedBackend, OpenFailuresCarryTheirMessages) {
  // With an empty script each read takes 50 ms, so the 4000 ms wait is used up after 80 reads. The
  // upper bound allows two more.
  const auto start = clock.now();
  EXPECT_EQ(error_of(open(LegacyModel::Brenvolix)),
            "No valid legacy status received. This firmware may use another serial protocol.");
  EXPECT_GE(clock.now() - start, 4000ms);
  EXPECT_LE(clock.now() - start, 4100ms);

  script->fail_rts = true;
  // Reset by hand, because closing the port of the attempt above has already set it.
  script->destroyed = false;
  EXPECT_EQ(error_of(open(LegacyModel::MTorlu)), "Cannot set RTS");
  EXPECT_TRUE(script->destroyed);  // the port is closed again
  script->fail_rts = false;

  script->reads.push_back(SerialReadFailure::HungUp);
  EXPECT_EQ(error_of(open(LegacyModel::MTorlu)), "Legacy serial read failed: Serial port hung up");

  auto entry = entry_for(LegacyModel::MTorlu, "/dev/cu.board");
  EXPECT_EQ(error_of(open_legacy_device(entry, options())), "Not a serial device");
  // The prefix must include its colon; the bare word is not a path.
  entry.path = "serial";
  EXPECT_EQ(error_of(open_legacy_device(entry, options())), "Not a serial device");
  // The entry still has its bad path, yet the product is what gets reported: the product id is
  // checked before the path.
  entry.product_id = 0x920E;
  EXPECT_EQ(error_of(open_legacy_device(entry, options())), "Unknown legacy product");
  entry.product_id = 0x9208;
  EXPECT_EQ(error_of(open_legacy_device(entry, options())), "Unknown legacy product");

  auto o = options();
  o.open_port = [](const std::string&,
                   const SerialSettings&) -> Result<std::unique_ptr<SerialPort>> {
    return fail("/dev/cu.board is in use by another program");
  };
  EXPECT_EQ(error_of(open_legacy_device(entry_for(LegacyModel::MTorlu, "serial:/dev/cu.board"), o)),
            "Cannot open legacy serial port; close other serial tools and retry: /dev/cu.board is "
            "in use by another program");
}

TEST_F(ScriptedBackend, ModelsWithoutAProfileNeverTouchAPort) {
  for (auto model : {LegacyModel::Orvy, LegacyModel::Hesto}) {
    // The invalid path does not matter here, since models without a profile open without parsing
    // it. The empty opened_path shows that the opener was not called.
    auto b = open_legacy_device(entry_for(model, "not even a serial path"), options());
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_FALSE((*b)->has_port());
    EXPECT_EQ(opened_path, "");
    auto snap = (*b)->read();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->resources.size(), 1u);
    EXPECT_EQ(error_of((*b)->legacy_save({}, 1)), "No writable legacy settings profile");
  }
}

TEST_F(ScriptedBackend, UnsupportedOperationsSayWhy) {
  auto b = open_with(LegacyModel::MTorlu, "TRZ,A,1,1,0,0,0\n");
  EXPECT_EQ(error_of(b->identify()), "LED identification is not supported");
  // Every command is stored by the firmware at once, so single writes are refused and legacy_save
  // is the one way to change a setting.
  EXPECT_EQ(error_of(b->write({{256, 2, {5}}}, 1)),
            "Legacy firmware auto-saves serial commands. Changes are sent only with Save.");
  // The plain save succeeds as a no-op, without even reading: the revision stays at 1 and the port
  // sees no call.
  auto saved = b->save(1);  // nothing goes out
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.revision, 1u);
  EXPECT_TRUE(script->calls.empty());
  EXPECT_EQ(script->read_calls, 0);
}

TEST_F(ScriptedBackend, ChangeCounterMovesOnlyWhenTheStatusChanges) {
  auto b = open_with(LegacyModel::MTorlu, "TRZ,A,1,1,0,0,0\n");
  // Repeating the same status must not raise the counter, or a save would be refused as stale
  // although nothing had changed.
  script->reads.push_back("TRZ,A,1,1,0,0,0\nTRZ,A,1,1,0,0,0\n");
  ASSERT_TRUE(b->read());
  EXPECT_EQ(b->change_counter(), 1u);
  // One changed status and one unreadable line move the counter by one, from 1 to 2.
  script->reads.push_back("TRZ,A,2,1,0,0,0\nnot a status\n");
  auto state = b->status();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (SettingsState{2, 2, false}));
  EXPECT_EQ(b->last_status()->cc, 2);  // the dropped line left the status alone

  script->reads.push_back(SerialReadFailure::Failed);
  EXPECT_EQ(error_of(b->read()), "Legacy serial read failed: Serial port hung up");
  // WouldBlock only means that nothing is waiting, so the read succeeds with the last known
  // status.
  script->reads.push_back(SerialReadFailure::WouldBlock);
  EXPECT_TRUE(b->read());
}

TEST_F(ScriptedBackend, StaleRevisionIsRefusedBeforeAnythingIsSent) {
  auto b = open_with(LegacyModel::MTorlu, "TRZ,A,1,1,0,0,0\n");
  // legacy_save first drains what the board has sent. This line moves the counter to 2, so the
  // caller's revision 1 no longer matches and the save stops before writing. Without the drain,
  // the new values would be overwritten unseen.
  script->reads.push_back("TRZ,A,9,1,0,0,0\n");  // someone turned the board meanwhile
  EXPECT_EQ(error_of(b->legacy_save({{256, 3, {5}}}, 1)),
            "Legacy device changed; review its current values before saving");
  EXPECT_EQ(script->written, "");
  // One read takes the line and seven time out.
  EXPECT_EQ(script->read_calls, 8);  // the drain
}

TEST_F(ScriptedBackend, SaveWithoutChangeWritesNothing) {
  auto b = open_with(LegacyModel::MTorlu, "TRZ,A,1,1,0,0,0\n");
  const auto start = clock.now();
  // Both edits repeat the current values, so the target equals the last status and no command is
  // needed. Only the drain takes time: 8 reads of 50 ms make 400 ms.
  auto snap = b->legacy_save({{256, 3, {1}}, {512, 1, {0, 0, 0}}}, 1);
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(script->written, "");
  EXPECT_EQ(script->read_calls, 8);
  EXPECT_EQ(clock.now() - start, 400ms);
  EXPECT_EQ(snap->state.revision, 1u);
}

TEST_F(ScriptedBackend, SaveSendsTheCommandAndWaitsForTheBoardToConfirm) {
  auto b = open_with(LegacyModel::MTorlu, "TRZ,A,1,1,0,0,0,3\n");
  // The first reply repeats the old status and must neither confirm the save nor end it. Reading
  // goes on until a status equals the target.
  script->on_write = [](Script& s) {
    s.reads.push_back("TRZ,A,1,1,0,0,0,3\n");  // an older line still on its way
    s.reads.push_back("TRZ,R,1,16,9,8,7,10\n");
  };
  auto snap =
      b->legacy_save({{256, 1, {1, 0}}, {256, 2, {16}}, {256, 4, {10}}, {512, 1, {9, 8, 7}}}, 1);
  ASSERT_TRUE(snap) << snap.error().display();
  // The control change was not edited and stays 1, because a command carries the full set of
  // values: the last status with the edits laid over it.
  EXPECT_EQ(script->written, "TRZ,R,1,16,9,8,7,10\n");
  EXPECT_EQ(script->calls, std::vector<std::string>{"write"});  // no flush after the command
  // The older line equalled the known status and did not count, so the confirmation alone takes
  // the revision from 1 to 2.
  EXPECT_EQ(snap->state.revision, 2u);
  EXPECT_EQ(find_parameter(*snap, 256, 2)->value, Bytes{16});
}

TEST_F(ScriptedBackend, UnconfirmedSaveGivesUpAfterTheWait) {
  auto b = open_with(LegacyModel::Brenvolix, "BX,64,1,0,0,0\n");
  const auto start = clock.now();
  // The command has gone out by the time this error is returned, so failure here does not mean
  // that the board is unchanged.
  EXPECT_EQ(error_of(b->legacy_save({{256, 3, {65}}}, 1)),
            "Save command sent, but matching settings were not confirmed. Read the device state "
            "before retrying; do not repeatedly save.");
  EXPECT_EQ(script->written, "VexaPYD,65,1,0,0,0\n");
  // 400 ms for the drain before the command, then the full 4000 ms wait for a match.
  EXPECT_GE(clock.now() - start, 400ms + 4000ms);
  EXPECT_LE(clock.now() - start, 400ms + 4100ms);
}

TEST_F(ScriptedBackend, TimingIsInjectable) {
  script->reads.push_back("BX,64,1,0,0,0\n");
  auto o = options();
  o.status_wait = 200ms;
  o.drain_reads = 2;
  auto b = open_legacy_device(entry_for(LegacyModel::Brenvolix, "serial:/dev/cu.board"), o);
  ASSERT_TRUE(b);
  script->read_calls = 0;
  const auto start = clock.now();
  EXPECT_FALSE((*b)->legacy_save({{256, 3, {65}}}, 1));
  // Two drain reads of 50 ms plus the 200 ms wait. Opening used no time, as its status was already
  // scripted.
  EXPECT_EQ(clock.now() - start, 100ms + 200ms);
}

TEST_F(ScriptedBackend, EditsAreCheckedAgainstTheSchema) {
  // Volume mode, in which sensitivity, direction and keys are all locked.
  auto b = open_with(LegacyModel::Torlu, "SETTINGS,MODE_VOLUME,1,2,3,5,4+30,5,0\n");
  struct Case {
    ValueEdit edit;
    std::string_view error;
  };
  // An unknown resource or parameter is reported first, then one that is locked in the current
  // mode. Resource 0 exists but has no parameters, so any id in it is unknown. The locked cases
  // carry values that would otherwise fit, so the mode must be what refuses them.
  const Case cases[] = {
      {{256, 2, {5}}, "Unknown legacy setting"},  // a Torlu has no MIDI channel
      {{300, 1, {5}}, "Unknown legacy setting"},
      {{0, 1, {5}}, "Unknown legacy setting"},
      {{256, 4, {3}}, "This setting is not editable in the current device mode"},
      {{256, 5, text_value("4")}, "This setting is not editable in the current device mode"},
      {{256, 7, {1}}, "This setting is not editable in the current device mode"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(b->legacy_save({c.edit}, 1)), c.error);
  }
  // The value check of the parameter model refuses what does not fit.
  EXPECT_FALSE(b->legacy_save({{256, 1, {9, 0}}}, 1));  // no such mode
  EXPECT_FALSE(b->legacy_save({{512, 1, {1, 2}}}, 1));  // a colour is three bytes
  EXPECT_EQ(script->written, "");
}

TEST_F(ScriptedBackend, KeyTextsThatCouldInjectCommandsNeverReachTheWire) {
  auto b = open_with(LegacyModel::Torlu, "SETTINGS,MODE_CUSTOM_KEYS,1,2,3,5,4+30,5,0\n");
  // Line breaks would end the KEYS line and start a new command, and a comma would shift its
  // fields. The others break the limit of eight codes or are empty. Each text is tried on both the
  // left and the right keys.
  const std::string attempts[] = {"4\nMODE_VOLUME",    "4,5", "4\r\nRGB,0,0,0", "4+5\n",
                                  "1+2+3+4+5+6+7+8+9", ""};
  for (const auto& text : attempts) {
    EXPECT_FALSE(b->legacy_save({{256, 5, text_value(text)}}, 1)) << text;
    EXPECT_FALSE(b->legacy_save({{256, 6, text_value(text)}}, 1)) << text;
  }
  EXPECT_EQ(script->written, "");

  script->on_write = [](Script& s) {
    // Answers only once the status request has gone out, since a Torlu reports when asked. Testing
    // the end of written works however the bytes are divided among writes.
    if (s.written.ends_with("say TORLU\n")) {
      s.reads.push_back("SETTINGS,MODE_CUSTOM_KEYS,1,2,3,5,224+4,5,0\r\n");
    }
  };
  ASSERT_TRUE(b->legacy_save({{256, 5, text_value("224+4")}}, 1));
  // The mode line goes first and the request last, so the status read back already reflects the
  // whole command. Colour and right keys are repeated from the last status.
  EXPECT_EQ(script->written, "MODE_CUSTOM_KEYS\nRGB,1,2,3\nKEYS,224+4,5\nsay TORLU\n");
}

// --- Against a simulated board on a pty ---

LegacyOptions pty_options(std::shared_ptr<sim::ModemLines> lines = nullptr) {
  LegacyOptions o;
  o.drain_reads = 2;
  o.open_port = sim::modem_lines_stand_in(std::move(lines));
  return o;
}

TEST(LegacyBoard, RealPortsRefuseModemLinesOnAPty) {
  // The entry is opened without options, so the backend uses its own opener and stops at the first
  // modem line it sets.
  auto board = LegacyBoardSim::start({});
  // The real layer reports the pty's ENOTTY; it is not papered over.
  EXPECT_EQ(error_of(open_legacy_device(board->entry())),
            std::string("Cannot set DTR: ") + std::strerror(ENOTTY));
}

TEST(LegacyBoard, OpensEveryModelAndReadsItsStatus) {
  for (auto model : {LegacyModel::MTorlu, LegacyModel::Brenvolix, LegacyModel::Torlu}) {
    auto board =
        LegacyBoardSim::start({.model = model, .initial = LegacyBoardSim::default_status(model)});
    auto lines = std::make_shared<sim::ModemLines>();
    auto b = open_legacy_device(board->entry(), pty_options(lines));
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_TRUE(lines->dtr);
    EXPECT_TRUE(lines->rts);
    // Opening alone must already have brought in the board's status, before any read.
    EXPECT_EQ((*b)->last_status(), board->status());
    auto snap = (*b)->read();
    ASSERT_TRUE(snap) << snap.error().display();
    EXPECT_EQ(find_parameter(*snap, 512, 1)->value, (Bytes{10, 20, 30}));
    EXPECT_EQ(snap->identity.product, board->entry().product);

    // The port is held for exclusive use while the backend lives.
    EXPECT_EQ(error_of(open_legacy_device(board->entry(), pty_options())),
              "Cannot open legacy serial port; close other serial tools and retry: " +
                  board->port_path() + " is in use by another program");
  }
}

TEST(LegacyBoard, APortAnotherProgramHasOpenIsNotShared) {
  auto board = LegacyBoardSim::start({});
  // A terminal program that opened the port first, without locking it.
  sim::PlainPortHolder terminal(board->port_path());
  EXPECT_EQ(error_of(open_legacy_device(board->entry(), pty_options())),
            "Cannot open legacy serial port; close other serial tools and retry: " +
                board->port_path() + " is in use by another program: Process " +
                std::to_string(terminal.pid()) + " (sleep) has it open");
}

TEST(LegacyBoard, SaveReachesTheBoardByteForByte) {
  struct Case {
    LegacyModel model;
    std::uint16_t mode;  // of the starting status
    std::vector<ValueEdit> edits;
    // All the bytes the board should receive from the save, including the status request that
    // follows a Torlu command.
    std::string wire;
  };
  // In the last case the mode changes from volume to custom keys. The command follows the new
  // mode, and its KEYS line takes 4+30 and 5 from the last status, although they were locked
  // before the change.
  const Case cases[] = {
      {LegacyModel::MTorlu, 0, {{256, 1, {1, 0}}, {256, 3, {64}}}, "TRZ,R,64,1,10,20,30\n"},
      {LegacyModel::Brenvolix,
       0,
       {{256, 2, {16}}, {512, 1, {0, 0, 255}}},
       "VexaPYD,7,16,0,0,255\n"},
      {LegacyModel::Torlu,
       TORLU_MODE_VOLUME,
       {{512, 1, {1, 2, 3}}},
       "MODE_VOLUME\nRGB,1,2,3\nsay TORLU\n"},
      {LegacyModel::Torlu,
       TORLU_MODE_SCROLL,
       {{256, 4, {9}}, {256, 7, {1}}},
       "MODE_SCROLL\nRGB,10,20,30\nSENSITIVITY,9\nSCROLL_DIRECTION,1\nsay TORLU\n"},
      {LegacyModel::Torlu,
       TORLU_MODE_CUSTOM_KEYS,
       {{256, 6, text_value("40+41")}},
       "MODE_CUSTOM_KEYS\nRGB,10,20,30\nKEYS,4+30,40+41\nsay TORLU\n"},
      {LegacyModel::Torlu,
       TORLU_MODE_VOLUME,
       {{256, 1, {3, 0}}},
       "MODE_CUSTOM_KEYS\nRGB,10,20,30\nKEYS,4+30,5\nsay TORLU\n"},
  };
  for (const auto& c : cases) {
    auto initial = LegacyBoardSim::default_status(c.model);
    initial.mode = c.mode;
    auto board = LegacyBoardSim::start({.model = c.model, .initial = initial});
    auto b = open_legacy_device(board->entry(), pty_options());
    ASSERT_TRUE(b) << b.error().display();
    board->set_status_interval(0ms);
    // Opening a Torlu has already sent a status request, which must not be counted as part of the
    // save.
    board->clear_received();

    // Read from the backend rather than assumed to be 1, as the revision has to match at the
    // moment of saving.
    const auto revision = (*b)->change_counter();
    auto snap = (*b)->legacy_save(c.edits, revision);
    ASSERT_TRUE(snap) << c.wire << ": " << snap.error().display();
    EXPECT_EQ(board->received(), c.wire);
    EXPECT_EQ((*b)->last_status(), board->status());
    // One save is one change of status, so the counter moves by exactly one.
    EXPECT_EQ(snap->state.revision, revision + 1);
  }
}

TEST(LegacyBoard, BoardThatIgnoresTheCommandIsNotConfirmed) {
  // The board takes in the command but keeps its old settings, so no status can match the target.
  auto board = LegacyBoardSim::start({.apply_commands = false});
  auto o = pty_options();
  o.status_wait = 150ms;
  auto b = open_legacy_device(board->entry(), o);
  ASSERT_TRUE(b) << b.error().display();
  auto saved = (*b)->legacy_save({{256, 3, {99}}}, (*b)->change_counter());
  EXPECT_EQ(error_of(saved).substr(0, 63),
            "Save command sent, but matching settings were not confirmed. Re");
  // The line did arrive. The failure reports a missing confirmation, not a failed transmission.
  EXPECT_TRUE(board->wait_for_received("TRZ,A,99,1,10,20,30\n", 1s));
}

TEST(LegacyBoard, HostileLinesAreDroppedWithoutLosingTheLastStatus) {
  auto board = LegacyBoardSim::start({.status_interval = 0ms});
  auto o = pty_options();
  board->set_status(board->status());
  auto b = open_legacy_device(board->entry(), o);
  ASSERT_TRUE(b) << b.error().display();
  const auto before = *(*b)->last_status();

  board->send_raw(std::string(100'000, 'A'));                    // a flood without newline
  board->send_raw("\nTRZ,A,1,\xff,0,0,0\n");                     // invalid UTF-8
  board->send_raw(std::string(300, 'B') + "TRZ,A,5,5,5,5,5\n");  // its tail parses, but is dropped
  board->send_raw("TRZ,A,\r3,2,1,1,1\r\n");                      // CR in mid-line
  // One read need not take in the whole flood, so reading repeats until control change 3, the mark
  // of the last line, appears. The limit of 5000 ends the loop if it never does, and the check
  // below then fails.
  for (int i = 0; i < 5000 && (*b)->last_status()->cc != 3; ++i) ASSERT_TRUE((*b)->read());
  auto now = *(*b)->last_status();
  EXPECT_EQ(now.cc, 3);
  EXPECT_EQ(now.channel, 2);
  EXPECT_NE(now, before);
  EXPECT_EQ((*b)->change_counter(), 2u);  // only the good line counted
}

TEST(LegacyBoard, UnpluggedBoardFailsTheRead) {
  auto board = LegacyBoardSim::start({});
  auto b = open_legacy_device(board->entry(), pty_options());
  ASSERT_TRUE(b) << b.error().display();
  board->hang_up();
  // Starts out as a success so that the loop is entered. Reads may still succeed on bytes buffered
  // before the hang-up, and the first failure ends the loop.
  Result<SettingsSnapshot> r;
  for (int i = 0; i < 100 && r; ++i) r = (*b)->read();  // drain what was already buffered
  EXPECT_EQ(error_of(r), "Legacy serial read failed: Serial port hung up");
}

}  // namespace
}  // namespace vexa
