/*
 * Tests the demo device from its raw records up to a whole life of writes and saves. The document
 * tests compare the writer's output with bytes assembled by hand, or parse it back into
 * descriptors. The device tests each create their own device and read it through snapshots,
 * looking values up by resource and parameter number. Writes and saves carry the revision the
 * caller last saw, so the order of calls matters within a test.
 */
#include "demo/demo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/tlv_writer.h"

namespace vexa {
namespace {

DemoDevice make_demo() {
  auto demo = DemoDevice::create();
  if (!demo) ADD_FAILURE() << demo.error().display();
  return std::move(*demo);
}

// Returns a reference into the snapshot, so the snapshot must outlive it. Passing `*demo.read()`
// works only while the result is used within the same full expression.
const ParameterDescriptor& parameter(const SettingsSnapshot& s, std::uint16_t resource,
                                     std::uint16_t id) {
  for (const auto& r : s.resources)
    if (r.id == resource)
      for (const auto& p : r.parameters)
        if (p.id == id) return p;
  // Static, so a failed lookup still returns a valid reference and the caller's comparisons run on
  // an empty descriptor after the failure is recorded.
  static const ParameterDescriptor none;
  ADD_FAILURE() << "no parameter " << resource << "/" << id;
  return none;
}

// Field bytes of a record, built by hand to check the writer against.
struct Fields {
  Bytes bytes;
  // A field is a four-byte header, then the value. Only the low length byte is filled in, so
  // values must stay under 256 bytes: tag 1 with {0x00, 0x02} becomes 1, 0, 2, 0, 0x00, 0x02.
  Fields& raw(std::uint8_t tag, Bytes value) {
    bytes.insert(bytes.end(), {tag, 0, static_cast<std::uint8_t>(value.size()), 0});
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  Fields& text(std::uint8_t tag, std::string_view s) { return raw(tag, Bytes(s.begin(), s.end())); }
  // Wraps the collected fields in a header with a two-byte tag, low byte first. The same one-byte
  // length limit holds for all fields together; the "Main ring" record below has 6 + 6 + 13 + 13 +
  // 8 = 46 bytes of fields.
  Bytes record(std::uint16_t tag) const {
    Fields outer;
    outer.bytes = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                   static_cast<std::uint8_t>(bytes.size()), 0};
    outer.bytes.insert(outer.bytes.end(), bytes.begin(), bytes.end());
    return outer.bytes;
  }
};

TEST(DemoDocuments, RecordsAreByteExact) {
  TlvWriter resources;
  demo_resource_record(resources, 0x0200, 5, "led.group", "Main ring", 12);
  // Without a pixel count the record has no field 5 at all, rather than a field holding zero.
  demo_resource_record(resources, 0x0100, 2, "core.encoder", "Encoder 1", std::nullopt);
  Bytes expected = Fields{}
                       .raw(1, {0x00, 0x02})
                       .raw(2, {5, 0})
                       .text(3, "led.group")
                       .text(4, "Main ring")
                       .raw(5, {12, 0, 0, 0})
                       .record(0x0100);
  // `auto` copies the fields out of the temporary that the chain returns a reference to; `auto&`
  // would dangle after this statement.
  auto encoder =
      Fields{}.raw(1, {0x00, 0x01}).raw(2, {2, 0}).text(3, "core.encoder").text(4, "Encoder 1");
  auto encoder_record = encoder.record(0x0100);
  expected.insert(expected.end(), encoder_record.begin(), encoder_record.end());
  EXPECT_EQ(resources.document(), expected);

  TlvWriter parameters;
  const std::uint8_t two[] = {2};
  // The call passes a range but no step or flags, yet the expected record has them: field 5 holds
  // 7 and field 9 holds 1.
  demo_parameter_record(parameters, 2, "midi.channel", "MIDI channel", ParameterKind::U8, two,
                        DemoLimits{1, 16});
  EXPECT_EQ(parameters.document(), Fields{}
                                       .raw(1, {2, 0})
                                       .text(2, "midi.channel")
                                       .text(3, "MIDI channel")
                                       .raw(4, {2})
                                       .raw(5, {7, 0})
                                       .raw(6, {2})
                                       .raw(7, {1})
                                       .raw(8, {16})
                                       .raw(9, {1})
                                       .record(0x0200));
}

// The caller hands over no choice list, so both choices must come from the record writer itself.
// The check goes through the parser instead of comparing bytes.
TEST(DemoDocuments, EnumRecordCarriesBothChoices) {
  TlvWriter document;
  const std::uint8_t zero[] = {0, 0};
  demo_parameter_record(document, 1, "core.mode", "Mode", ParameterKind::Enum, zero, std::nullopt);
  ResourceDescriptor encoder;
  encoder.id = 0x0100;
  ASSERT_TRUE(parse_parameters(encoder, document.document()));
  ASSERT_EQ(encoder.parameters.size(), 1u);
  EXPECT_EQ(encoder.parameters[0].choices,
            (std::vector<EnumChoice>{{0, "Absolute"}, {1, "Relative"}}));
  EXPECT_FALSE(encoder.parameters[0].minimum);
}

TEST(DemoDevice, FreshDeviceReadsItsSchemaAndDefaults) {
  DemoDevice demo = make_demo();
  auto s = demo.read();
  ASSERT_TRUE(s);
  const auto& id = s->identity;
  EXPECT_EQ(id.manufacturer, "Quendrel");
  EXPECT_EQ(id.product, "Drevan demo");
  EXPECT_EQ(id.family, "drevan_demo");
  EXPECT_EQ(id.firmware, "1.00");
  EXPECT_EQ(id.model, 0xFFFF0001u);
  EXPECT_EQ(id.hardware, 1);
  EXPECT_EQ(id.schema, 1u);
  EXPECT_EQ(id.schema_revision, 1u);
  EXPECT_EQ(id.capabilities, 0x0013u);
  EXPECT_EQ(id.max_batch, 8);
  // The members are current revision, saved revision and dirty flag. A new device starts with both
  // revisions at 1.
  EXPECT_EQ(s->state, (SettingsState{1, 1, false}));

  std::vector<std::string> names;
  for (const auto& r : s->resources) names.push_back(r.name);
  // The index checks below rely on this order: 0 is the device root, 1 the encoder, 2 the ring and
  // 3 the status light.
  EXPECT_EQ(names, (std::vector<std::string>{"Device", "Encoder 1", "Main ring", "Status light"}));
  EXPECT_TRUE(s->resources[0].parameters.empty());
  EXPECT_EQ(s->resources[2].pixels, 12u);
  EXPECT_EQ(s->resources[3].pixels, 2u);
  EXPECT_FALSE(s->resources[1].pixels);

  // Values are raw bytes whose length depends on the parameter: two here, one for the channel,
  // three for a colour.
  EXPECT_EQ(parameter(*s, 0x0100, 1).value, (Bytes{0, 0}));
  EXPECT_EQ(parameter(*s, 0x0100, 2).value, Bytes{2});
  EXPECT_EQ(parameter(*s, 0x0100, 3).value, Bytes{16});
  EXPECT_EQ(parameter(*s, 0x0100, 4).value, Bytes{2});
  EXPECT_EQ(parameter(*s, 0x0200, 1).value, (Bytes{25, 191, 174}));
  EXPECT_EQ(parameter(*s, 0x0201, 1).value, (Bytes{106, 142, 255}));
  EXPECT_EQ(parameter(*s, 0x0201, 2).value, Bytes{64});
  const auto& channel = parameter(*s, 0x0100, 2);
  EXPECT_EQ(channel.flags, 0x0007);
  EXPECT_EQ(channel.minimum, 1);
  EXPECT_EQ(channel.maximum, 16);
  EXPECT_EQ(channel.step, 1);
  EXPECT_EQ(parameter(*s, 0x0201, 1).name, "Indicator color");
  EXPECT_EQ(parameter(*s, 0x0201, 2).key, "drevan_demo.brightness");
}

TEST(DemoDevice, FixedAnswers) {
  DemoDevice demo = make_demo();
  EXPECT_EQ(demo.identify(), std::uint16_t{2400});
  EXPECT_EQ(demo.identify(), std::uint16_t{2400});
  // Revision 1 is current and channel 5 is in range, so the refusal comes from the kind of save
  // and not from the edit. The state check below shows that nothing changed.
  auto r = demo.legacy_save({{0x0100, 2, {5}}}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "This connection does not support legacy serial Save");
  EXPECT_EQ(demo.status(), (SettingsState{1, 1, false}));
}

// One device through a sequence of writes and saves; each step names its
// outcome: an error text, or the state afterwards.
struct EditStep {
  const char* what;
  bool save;
  std::vector<ValueEdit> edits;
  // The revision the caller claims to have seen; a step with any other than the current one is
  // refused.
  std::uint32_t revision;
  std::string error;    // empty: succeeds
  SettingsState state;  // after the step, also after a failure
  Bytes channel;        // "MIDI channel" afterwards
};

// The steps share one device, so each starts from the state the previous one left. Inserting or
// moving a step shifts the revisions of those after it.
TEST(DemoDevice, EditTable) {
  const ValueEdit ch5{0x0100, 2, {5}};
  const ValueEdit ch2{0x0100, 2, {2}};
  // A write that changes a value raises the revision by one, however many edits it holds; repeated
  // values and empty lists leave it alone. Dirty compares values, not revisions: returning to
  // channel 2 gives {3, 1, false}. A save moves only the saved revision, from {4, 1, true} to {4,
  // 4, false}. One bad edit rejects the whole list, so channel 5 survives the attempt to write 2
  // beside a colour of two bytes.
  const std::vector<EditStep> steps = {
      {"channel 5", false, {ch5}, 1, "", {2, 1, true}, {5}},
      {"back to the saved value", false, {ch2}, 2, "", {3, 1, false}, {2}},
      {"out of range",
       false,
       {{0x0100, 2, {17}}},
       3,
       "MIDI channel is outside its range",
       {3, 1, false},
       {2}},
      {"stale write", false, {ch5}, 1, "Demo settings changed; refresh", {3, 1, false}, {2}},
      {"two values, one step", false, {ch5, {0x0201, 2, {10}}}, 3, "", {4, 1, true}, {5}},
      {"repeating values", false, {ch5}, 4, "", {4, 1, true}, {5}},
      {"no edits", false, {}, 4, "", {4, 1, true}, {5}},
      {"device root has no parameters",
       false,
       {{0, 1, {1}}},
       4,
       "Unknown demo parameter",
       {4, 1, true},
       {5}},
      {"no third parameter on the ring",
       false,
       {{0x0200, 3, {1}}},
       4,
       "Unknown demo parameter",
       {4, 1, true},
       {5}},
      {"a bad edit undoes the good one",
       false,
       {ch2, {0x0200, 1, {1, 2}}},
       4,
       "Base color has the wrong size",
       {4, 1, true},
       {5}},
      {"stale save", true, {}, 3, "Demo settings changed; refresh", {4, 1, true}, {5}},
      {"save", true, {}, 4, "", {4, 4, false}, {5}},
      {"away from the new saved value", false, {ch2}, 4, "", {5, 4, true}, {2}},
      {"back to it", false, {ch5}, 5, "", {6, 4, false}, {5}},
  };
  DemoDevice demo = make_demo();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto r = step.save ? demo.save(step.revision) : demo.write(step.edits, step.revision);
    if (step.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->state, step.state);
      // The snapshot returned by a write or save must equal a fresh read, so callers need not read
      // again.
      EXPECT_EQ(*r, demo.read());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), step.error);
    }
    EXPECT_EQ(demo.status(), step.state);
    EXPECT_EQ(parameter(*demo.read(), 0x0100, 2).value, step.channel);
  }
  // Brightness 10 came from the two-value step, and must survive the refused writes and the save
  // after it.
  EXPECT_EQ(parameter(*demo.read(), 0x0201, 2).value, Bytes{10});
}

// Changing one device must move neither the values nor the revision of another, which shared
// static state would break.
TEST(DemoDevice, TwoDevicesAreIndependent) {
  DemoDevice a = make_demo();
  DemoDevice b = make_demo();
  ASSERT_TRUE(a.write({{0x0100, 3, {99}}}, 1));
  EXPECT_EQ(b.status(), (SettingsState{1, 1, false}));
  EXPECT_EQ(parameter(*b.read(), 0x0100, 3).value, Bytes{16});
}

}  // namespace
}  // namespace vexa
