/*
 * Tests the readers, value codec, validator and JSON writers of the device model against exact
 * results and exact error texts. Small builders first produce a well-formed record, which a test
 * then alters in one or two places, so the reported error shows which check ran first. Most tests
 * are tables: each row is turned into "ok" or an error message by error_of and compared with the
 * expected string. The JSON tests share one snapshot built directly in memory and compare both
 * output forms with stored texts and with each other. Tests keep no state between them; the
 * outside inputs are the golden files and the environment variable that rewrites them.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "model/tlv_writer.h"

namespace vexa {
namespace {

// Each int is cut to its low 8 bits by the cast, so 0xFF becomes 255 and no element needs a cast
// at the call.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
// Low byte first: 300 is 0x012C and gives 2C 01. The operands promote to int, so the braces do not
// narrow.
Bytes le16(std::uint16_t v) { return b({v & 0xFF, v >> 8}); }
// The int casts are required: unsigned 32-bit values inside an initializer list of int would be a
// narrowing error. 70000 is 0x00011170 and gives 70 11 01 00.
Bytes le32(std::uint32_t v) {
  return b({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}
// Copies the bytes without a terminator. A literal converts to string_view up to its first zero
// byte, so data holding zeros has to go through b().
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The fields of one record, editable before it is written: tests start from a
// valid record and break one thing.
class Fields {
 public:
  // Replaces the first field with this tag where it stands, so the order of the record is kept; a
  // tag not yet present is appended. After add() has made a duplicate, only the first copy
  // changes.
  Fields& set(std::uint16_t tag, Bytes value) {
    for (auto& f : fields_) {
      if (f.tag == tag) {
        f.value = std::move(value);
        return *this;
      }
    }
    return add(tag, std::move(value));
  }
  // Appends without looking for the tag, which is how tests make duplicate fields and repeated
  // choice records.
  Fields& add(std::uint16_t tag, Bytes value) {
    fields_.push_back({tag, std::move(value)});
    return *this;
  }
  // Removes every field with the tag, duplicates included, and does nothing if there is none. A
  // later set() of the same tag puts it at the end.
  Fields& drop(std::uint16_t tag) {
    std::erase_if(fields_, [&](const TlvRecord& f) { return f.tag == tag; });
    return *this;
  }
  // Writes the fields in their stored order with no check, so an invalid record comes out just as
  // the test built it.
  [[nodiscard]] Bytes document() const {
    TlvWriter w;
    for (const auto& f : fields_) w.bytes(f.tag, f.value);
    return w.document();
  }

 private:
  // Kept in writing order; tags may repeat.
  std::vector<TlvRecord> fields_;
};

// Wraps each record's document as the value of one outer field with the given tag. An empty list
// gives a document with no fields.
Bytes nest(std::uint16_t tag, const std::vector<Fields>& records) {
  TlvWriter w;
  for (const auto& r : records) w.bytes(tag, r.document());
  return w.document();
}

// A description that parses. Tags 1 to 4 are texts, 5 to 9 and 16 are little-endian integers of 2
// or 4 bytes; the order matches the members of DeviceIdentity as compared in ReadsEveryField.
Fields description() {
  Fields f;
  f.set(1, str("Quendrel")).set(2, str("Knob One")).set(3, str("knob_one")).set(4, str("1.2.0"));
  f.set(5, le32(7)).set(6, le16(2)).set(7, le32(3)).set(8, le32(4)).set(9, le32(0x13));
  f.set(16, le16(8));
  return f;
}

// A resource with just its four required fields. Tags 5 (pixels) and 6 (order) are left out, so
// tests that want them add them. Id 0 makes it the root that a resource list must contain.
Fields resource(std::uint16_t id) {
  Fields f;
  f.set(1, le16(id)).set(2, le16(1)).set(3, str("core.device")).set(4, str("Device"));
  return f;
}

// One enum choice, to be used as the value of tag 16 in a parameter. Both fields are required, and
// tests drop tag 2 to see whether the code is checked before the label.
Fields choice(std::uint16_t code, std::string_view label) {
  Fields f;
  f.set(1, le16(code)).set(2, str(label));
  return f;
}

// A U8 parameter from 0 to 100.
Fields u8_param(std::uint16_t id = 1) {
  // Kind 2 is U8, the default is 10 and the limits are 0 and 100. Tags 9 to 15 are absent, so
  // step, maximum length, unit, exponent, group, order and help take the reader's defaults.
  Fields f;
  f.set(1, le16(id)).set(2, str("core.level")).set(3, str("Level")).set(4, b({2}));
  f.set(5, le16(0x0002)).set(6, b({10})).set(7, b({0})).set(8, b({100}));
  return f;
}

// Takes a number of records, not of bytes. All share tag 9, which shows that splitting accepts
// repeated tags and leaves duplicates to the field lookup.
Bytes records_of_size(std::size_t count) {
  TlvWriter w;
  for (std::size_t i = 0; i < count; ++i) w.u8(9, 0);
  return w.document();
}

// Reduces success to "ok", so one expected column in a table covers both outcomes. display()
// includes the cause as well as the message.
std::string error_of(const Status& s) { return s ? "ok" : s.error().display(); }
// Same reduction for results that carry a value; the value is dropped, so tests that need it check
// it separately.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// A record is a 2-byte tag, a 2-byte length and then the value. The cases cut the input inside the
// header, inside the value and right after a full record, and try the record count at 1024 and one
// above it.
TEST(TlvRecords, SplitsOrFailsWithTheRightMessage) {
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;  // "ok" or the message
    // Compared only when parsing succeeds, so the failing rows leave it at 0.
    std::size_t count = 0;
  };
  Bytes one = TlvWriter().u16(3, 0x1234).document();
  Bytes two = TlvWriter().u8(1, 5).bytes(2, {}).document();
  const Case cases[] = {
      {"empty", {}, "ok", 0},
      {"one record", one, "ok", 1},
      {"empty value", two, "ok", 2},
      {"one header byte", b({1}), "Truncated 16-bit field"},
      {"two header bytes", b({1, 0}), "Truncated 16-bit field"},
      {"three header bytes", b({1, 0, 1}), "Truncated 16-bit field"},
      {"header after a record",
       [&] {
         // One whole record followed by a single byte: the reader must start a second header and
         // fail there, not ignore the tail.
         auto d = one;
         d.push_back(7);
         return d;
       }(),
       "Truncated 16-bit field"},
      {"length past the end", b({1, 0, 3, 0, 9, 9}), "Truncated metadata value"},
      {"1024 records", records_of_size(1024), "ok", 1024},
      {"1025 records", records_of_size(1025), "Too many metadata records"},
  };
  // The row's name is printed on failure because the loop gives every row the same source line.
  for (const auto& c : cases) {
    auto r = parse_tlv_records(c.input);
    EXPECT_EQ(error_of(r), c.expected) << c.name;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.name;
    }
  }
  // The value stays as raw bytes: u16 0x1234 was written low byte first, so it reads back as 34 12
  // under tag 3.
  auto r = parse_tlv_records(one);
  EXPECT_EQ((*r)[0], (TlvRecord{3, b({0x34, 0x12})}));
}

TEST(TlvRecords, FieldLookupReportsDuplicatesBeforeAbsence) {
  // Tag 1 occurs twice and tag 2 has an empty value, while tag 300 is absent. A duplicate is an
  // error even for an optional field, and an empty value counts as present, not as missing.
  std::vector<TlvRecord> records = {{1, b({1})}, {2, b({})}, {1, b({2})}};
  EXPECT_EQ(error_of(find_optional_field(records, 1)), "Duplicate metadata field 1");
  EXPECT_EQ(error_of(find_required_field(records, 1)), "Duplicate metadata field 1");
  EXPECT_EQ(error_of(find_required_field(records, 300)), "Missing metadata field 300");
  EXPECT_EQ(find_optional_field(records, 300).value(), std::nullopt);
  EXPECT_EQ(find_required_field(records, 2).value(), Bytes{});
}

TEST(MetadataText, ChecksLengthThenUtf8ThenControlCharacters) {
  struct Case {
    Bytes input;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts bytes and is inclusive. The row FF 09 with limit 1 is too long, not UTF-8 and
  // holds a control character, yet must report the length. The later rows cover an overlong form
  // (C0 80), a surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80), and sequences cut
  // off by the end or by a wrong byte, which have different messages.
  const Case cases[] = {
      {str(""), 63, "ok"},
      {str("  padded  "), 63, "ok"},
      {str("12345"), 5, "ok"},
      {str("123456"), 5, "Metadata text is too long"},
      {b({0xFF, 0x09}), 1, "Metadata text is too long"},
      {str("a\tb"), 63, "Control character in device description"},
      {str("a\x7f"), 63, "Control character in device description"},
      {b({'a', 0xC2, 0x85}), 63, "Control character in device description"},  // U+0085
      {b({0xC2, 0xA0}), 63, "ok"},                                            // U+00A0
      {str("Grün ✓ 🎛"), 63, "ok"},
      {b({'a', 0xFF}), 63,
       "Invalid UTF-8 in device description: invalid utf-8 sequence of 1 bytes from index 1"},
      {b({0xC0, 0x80}), 63,
       "Invalid UTF-8 in device description: invalid utf-8 sequence of 1 bytes from index 0"},
      {b({0xE2, 0x9C}), 63,
       "Invalid UTF-8 in device description: incomplete utf-8 byte sequence from index 0"},
      {b({0xED, 0xA0, 0x80}), 63,
       "Invalid UTF-8 in device description: invalid utf-8 sequence of 1 bytes from index 0"},
      {b({0xF4, 0x90, 0x80, 0x80}), 63,
       "Invalid UTF-8 in device description: invalid utf-8 sequence of 1 bytes from index 0"},
      {b({0xE2, 0x9C, 'x'}), 63,
       "Invalid UTF-8 in device description: invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_metadata_text(c.input, c.limit);
    EXPECT_EQ(error_of(r), c.expected) << std::string(c.input.begin(), c.input.end());
    // Accepted text must come back byte for byte, so the padded row also proves that spaces are
    // not trimmed.
    if (r) {
      EXPECT_EQ(*r, std::string(c.input.begin(), c.input.end()));
    }
  }
  // message() gives the outer text alone, while display() in the table above also appends the
  // cause; the chain therefore has two entries. The assert stops the test before error() is read
  // from a success.
  auto bad = decode_metadata_text(b({0xFF}), 63);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid UTF-8 in device description");
  EXPECT_EQ(bad.error().chain().size(), 2u);
}

TEST(Description, ReadsEveryField) {
  auto id = parse_description(description().document());
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id,
            (DeviceIdentity{"Quendrel", "Knob One", "knob_one", "1.2.0", 7, 2, 3, 4, 0x13, 8}));
}

// Rows with two faults fix which one is reported. For instance, field 4 holding a newline and
// field 5 holding no bytes must give the text error, because texts are read before the integers.
TEST(Description, FaultsInCheckOrder) {
  struct Case {
    const char* name;
    Fields doc;
    std::string expected;
  };
  // set() and the others return a reference to the temporary record; copying it into the row
  // happens within the same expression, before the temporary is gone. Capabilities 0x13 pass and
  // 0x11 fail, so bit 0x02 is the one that matters for revisions.
  const Case cases[] = {
      {"no manufacturer", description().drop(1), "Missing metadata field 1"},
      {"duplicate product beats missing family", description().add(2, str("x")).drop(3),
       "Duplicate metadata field 2"},
      {"long family", description().set(3, Bytes(64, 'a')), "Metadata text is too long"},
      {"63-byte firmware", description().set(4, Bytes(63, 'a')), "ok"},
      {"short model", description().set(5, le16(1)), "Invalid integer size"},
      {"text fault comes before size fault", description().set(4, str("\n")).set(5, b({})),
       "Control character in device description"},
      {"hardware of 4 bytes", description().set(6, le32(1)), "Invalid word size"},
      {"no max_batch", description().drop(16), "Missing metadata field 16"},
      {"batch 0", description().set(16, le16(0)), "Invalid device batch limit"},
      {"batch 9", description().set(16, le16(9)), "Invalid device batch limit"},
      {"batch 1", description().set(16, le16(1)), "ok"},
      {"batch checked before revisions", description().set(16, le16(9)).set(9, le32(1)),
       "Invalid device batch limit"},
      {"no revisions", description().set(9, le32(0x11)),
       "Device does not support settings revisions"},
      {"unknown tags ignored", description().add(99, b({1})).add(99, b({2})), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_description(c.doc.document())), c.expected) << c.name;
  }
  // A document that cannot be split fails before any field is looked up, so no missing field is
  // reported.
  EXPECT_EQ(error_of(parse_description(b({1, 0}))), "Truncated 16-bit field");
}

// Each record is checked as it is met: the second record in the "seen id" row has no kind, but its
// repeated id is reported first. A missing root is reported for an otherwise acceptable list.
TEST(Resources, FaultsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<Fields> resources;
    std::string expected;
  };
  std::vector<Fields> many;
  // Ids 0 to 127 are distinct and include the root, so this list is exactly at the limit. The
  // extra id 500 is new too, which makes the count the sole reason for refusal.
  for (int i = 0; i < 128; ++i) many.push_back(resource(static_cast<std::uint16_t>(i)));
  auto too_many = many;
  too_many.push_back(resource(500));
  const Case cases[] = {
      {"empty", {}, "Device root is missing"},
      {"no root", {resource(1)}, "Device root is missing"},
      {"double id", {resource(0).add(1, le16(0))}, "Duplicate metadata field 1"},
      {"no kind", {resource(0).drop(2)}, "Missing metadata field 2"},
      {"3-byte id", {resource(0).set(1, b({0, 0, 0}))}, "Invalid word size"},
      {"seen id", {resource(0), resource(0).drop(2)}, "Duplicate or excessive resources"},
      {"128 resources", many, "ok"},
      {"129 resources", too_many, "Duplicate or excessive resources"},
      {"bad pixels", {resource(0).set(5, le16(3))}, "Invalid integer size"},
      {"bad order", {resource(0).set(6, b({1}))}, "Invalid word size"},
      {"key too long", {resource(0).set(3, Bytes(64, 'k'))}, "Metadata text is too long"},
      {"nested garbage", {Fields().add(1, b({0}))}, "Invalid word size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_resources(nest(TAG_RESOURCE, c.resources))), c.expected) << c.name;
  }
  // The outer document is well formed but the nested one ends inside its header, so the splitting
  // error has to come up from the inner level. Fields cannot build this, hence the raw bytes.
  TlvWriter broken;
  broken.bytes(TAG_RESOURCE, b({1, 0, 9}));
  EXPECT_EQ(error_of(parse_resources(broken.document())), "Truncated 16-bit field");
}

TEST(Resources, SortStablyByOrderDefaultingToId) {
  TlvWriter doc;
  doc.u8(7, 1);  // other tags of the document are ignored
  // The braces form an initializer list of Fields copies, so the references returned by set() are
  // not used after their temporaries end.
  for (auto r : {resource(0).set(6, le16(5)), resource(1).set(6, le16(1)),
                 resource(2).set(6, le16(5)).set(5, le32(24)), resource(3)}) {
    doc.bytes(TAG_RESOURCE, r.document());
  }
  auto list = parse_resources(doc.document());
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::uint16_t> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  // The orders by id are 0:5, 1:1, 2:5 and 3:3, the last taken from the id because tag 6 is
  // absent. Sorting gives 1, 3, 0, 2, with 0 before 2 because equal orders keep document order.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 3, 0, 2}));
  EXPECT_EQ((*list)[1].order, 3);
  EXPECT_EQ((*list)[3].pixels, 24u);
  EXPECT_EQ((*list)[0].pixels, std::nullopt);
  EXPECT_TRUE((*list)[0].parameters.empty());
}

// Parses into a throwaway resource, for tests that need only the status.
Status parse_params(const std::vector<Fields>& params) {
  ResourceDescriptor r;
  return parse_parameters(r, nest(TAG_PARAMETER, params));
}

// Pins the order of checks for one parameter: id, kind, maximum length, choices, key and so on to
// the default value, then the duplicate check. Changing the order in the reader changes which
// message a doubly faulty record gives, and rows here will fail.
TEST(Parameters, FaultsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<Fields> params;
    std::string expected;
  };
  auto enum_param = [] {
    // Kind 8 is Enum, whose value is 2 bytes wide, so the default is replaced as well. The limits
    // go because they were written as single U8 bytes, and the one choice has the same code as the
    // default.
    return u8_param()
        .set(4, b({8}))
        .set(6, le16(3))
        .drop(7)
        .drop(8)
        .add(16, choice(3, "Three").document());
  };
  // Ids start at 1 because id 0 is refused. 256 parameters fill a resource, and the added id 1000
  // is unused, so the last row fails by count and not by duplicate.
  std::vector<Fields> full;
  for (int i = 1; i <= 256; ++i) full.push_back(u8_param(static_cast<std::uint16_t>(i)));
  auto over = full;
  over.push_back(u8_param(1000));
  // Numbers worth tracing: a default of 10 with minimum 0 and step 4 leaves remainder 2 and is off
  // step; an I8 step of 0xFF decodes to -1 and is refused. Choice codes must be unique within one
  // parameter but may recur in another. Kind 12 is accepted with a 50-byte default, though the
  // same length would be too long for a known kind.
  const Case cases[] = {
      {"valid", {u8_param()}, "ok"},
      {"no id", {u8_param().drop(1)}, "Missing metadata field 1"},
      {"id read before kind", {u8_param().drop(4).set(1, b({1}))}, "Invalid word size"},
      {"no kind", {u8_param().drop(4)}, "Missing metadata field 4"},
      {"kind before name", {u8_param().drop(3).set(4, le16(2))}, "Invalid byte size"},
      {"max_length 39", {u8_param().set(10, le16(39))}, "Invalid parameter limits"},
      {"max_length 0", {u8_param().set(10, le16(0))}, "ok"},
      {"max_length size before choices",
       {u8_param().set(10, b({1})).add(16, Bytes{1})},
       "Invalid word size"},
      {"choices before key",
       {u8_param().drop(2).add(16, choice(1, "a").drop(2).document())},
       "Missing metadata field 2"},
      {"duplicate choice",
       {enum_param().add(16, choice(3, "Again").document())},
       "Duplicate enum choice"},
      {"duplicate choice before its label",
       {enum_param().add(16, choice(3, "x").drop(2).document())},
       "Duplicate enum choice"},
      {"same code in two parameters", {enum_param(), enum_param().set(1, le16(2))}, "ok"},
      {"no key", {u8_param().drop(2)}, "Missing metadata field 2"},
      {"key before name", {u8_param().drop(2).drop(3)}, "Missing metadata field 2"},
      {"no flags", {u8_param().drop(5)}, "Missing metadata field 5"},
      {"no default", {u8_param().drop(6)}, "Missing metadata field 6"},
      {"2-byte minimum of U8", {u8_param().set(7, le16(0))}, "Invalid byte size"},
      {"minimum of a colour",
       {u8_param().set(4, b({10})).set(6, b({1, 2, 3}))},
       "Not an integer parameter"},
      {"bad step size", {u8_param().set(9, le16(1))}, "Invalid byte size"},
      {"bad exponent size", {u8_param().set(12, le16(1))}, "Invalid byte size"},
      {"help of 255", {u8_param().set(15, Bytes(255, 'h'))}, "ok"},
      {"help of 256", {u8_param().set(15, Bytes(256, 'h'))}, "Metadata text is too long"},
      {"unit with control",
       {u8_param().set(11, str("\x01"))},
       "Control character in device description"},
      {"id 0", {u8_param(0)}, "Invalid parameter limits"},
      {"id 0 before missing limits", {u8_param(0).drop(8)}, "Invalid parameter limits"},
      {"U16 without maximum",
       {u8_param().set(4, b({3})).set(6, le16(1)).set(7, le16(0)).drop(8)},
       "Numeric limits missing"},
      {"min above max", {u8_param().set(7, b({10})).set(8, b({5}))}, "Invalid numeric range"},
      {"step 0", {u8_param().set(9, b({0}))}, "Invalid numeric range"},
      {"negative I8 step",
       {u8_param().set(4, b({5})).set(7, b({0x80})).set(8, b({0x7F})).set(9, b({0xFF}))},
       "Invalid numeric range"},
      {"bool needs no limits", {u8_param().set(4, b({1})).set(6, b({1})).drop(7).drop(8)}, "ok"},
      {"enum without choices", {enum_param().drop(16)}, "Enum has no choices"},
      {"default outside range", {u8_param().set(6, b({101}))}, "Level is outside its range"},
      {"default off step",
       {u8_param().set(9, b({4})).set(6, b({10}))},
       "Level is not on a valid step"},
      {"default too long", {u8_param().set(6, le16(1))}, "Level is too long"},
      {"empty default", {u8_param().set(6, b({}))}, "Level has the wrong size"},
      {"kind 12 skips default check",
       {u8_param().set(4, b({12})).drop(7).drop(8).set(6, Bytes(50, 0xFF))},
       "ok"},
      {"text default too long",
       {u8_param().set(4, b({16})).drop(7).drop(8).set(10, le16(2)).set(6, str("abc"))},
       "Level is too long"},
      {"text default not UTF-8",
       {u8_param().set(4, b({16})).drop(7).drop(8).set(6, b({0xFF}))},
       "Invalid UTF-8 setting: invalid utf-8 sequence of 1 bytes from index 0"},
      {"duplicate id", {u8_param(4), u8_param(4)}, "Duplicate or excessive parameters"},
      {"validation before duplicate",
       {u8_param(4), u8_param(4).set(6, b({200}))},
       "Level is outside its range"},
      {"256 parameters", full, "ok"},
      {"257 parameters", over, "Duplicate or excessive parameters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_params(c.params)), c.expected) << c.name;
}

TEST(Parameters, ReadDefaultsAndSortByOrder) {
  TlvWriter doc;
  doc.u8(1, 0);  // ignored: not a parameter record
  doc.bytes(TAG_PARAMETER, u8_param(9).document());
  // Sets the optional tags that the plain record omits. Exponent is a signed byte, so 0xFE must
  // read as -2.
  doc.bytes(TAG_PARAMETER, u8_param(2)
                               .set(14, le16(9))
                               .set(11, str("ms"))
                               .set(12, b({0xFE}))
                               .set(13, str("Timing"))
                               .set(15, str("How long"))
                               .set(9, b({5}))
                               .document());
  doc.bytes(TAG_PARAMETER, u8_param(3).set(14, le16(1)).document());
  ResourceDescriptor r;
  ASSERT_TRUE(parse_parameters(r, doc.document()));
  // Asserted before indexing, since the lines below read three elements.
  ASSERT_EQ(r.parameters.size(), 3u);
  EXPECT_EQ(r.parameters[0].id, 3);
  EXPECT_EQ(r.parameters[1].id, 9);  // order 9 by its id, before id 2 with order 9 too
  EXPECT_EQ(r.parameters[2].id, 2);
  const auto& first = r.parameters[1];
  EXPECT_EQ(first.step, 1);
  EXPECT_EQ(first.max_length, 38u);
  EXPECT_EQ(first.unit, "");
  EXPECT_EQ(first.exponent, 0);
  EXPECT_EQ(first.minimum, 0);
  EXPECT_EQ(first.maximum, 100);
  // The reader fills default_value only; the current value stays empty after parsing.
  EXPECT_TRUE(first.value.empty());
  EXPECT_EQ(first.default_value, b({10}));
  const auto& second = r.parameters[2];
  EXPECT_EQ(second.step, 5);
  EXPECT_EQ(second.exponent, -2);
  EXPECT_EQ(second.unit, "ms");
  EXPECT_EQ(second.group, "Timing");
  EXPECT_EQ(second.help, "How long");

  // The first parameter is valid and the second has id 0. The resource must stay empty, so a
  // failed parse may not leave behind the parameters read before the fault.
  ResourceDescriptor untouched;
  EXPECT_FALSE(parse_parameters(untouched, nest(TAG_PARAMETER, {u8_param(1), u8_param(0)})));
  EXPECT_TRUE(untouched.parameters.empty());
}

// Every truncation and many single-byte corruptions of valid documents: the
// readers answer with a value or an error, never a crash (run under ASan).
TEST(Readers, SurviveCorruptedDocuments) {
  // Kept in a variable because two choices are added in a separate statement; it has the enum
  // shape used above, with codes 3 and 4.
  auto enum_param = u8_param(2).set(4, b({8})).set(6, le16(3)).drop(7).drop(8);
  enum_param.add(16, choice(3, "Three").document()).add(16, choice(4, "Four").document());
  const Bytes docs[] = {
      description().document(),
      nest(TAG_RESOURCE, {resource(0), resource(1).set(5, le32(8))}),
      nest(TAG_PARAMETER, {u8_param(), enum_param, u8_param(3).set(4, b({16})).drop(7).drop(8)}),
  };
  std::size_t accepted = 0;
  // For each prefix length, each byte in turn is overwritten with five values, and the result goes
  // to all three readers whatever document it came from. Length 0 runs no inner pass, as there is
  // no byte to change.
  for (const auto& doc : docs) {
    for (std::size_t cut = 0; cut <= doc.size(); ++cut) {
      for (std::size_t at = 0; at < cut; ++at) {
        for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
          Bytes bad(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(cut));
          bad[at] = v;
          ResourceDescriptor r;
          accepted += parse_description(bad).has_value();
          accepted += parse_resources(bad).has_value();
          // A fresh resource is used each time, so parameters from an earlier input cannot count
          // as duplicates. has_value() adds 0 or 1.
          accepted += parse_parameters(r, bad).has_value();
        }
      }
    }
  }
  // Guards against a loop that tests nothing but failures: where a byte already holds one of the
  // five values, the full-length copy is the unchanged valid document and must be accepted.
  EXPECT_GT(accepted, 0u);
}

TEST(Codec, DecodesAndEncodesEveryIntegerKind) {
  using K = ParameterKind;
  struct Case {
    K kind;
    Bytes bytes;
    std::int64_t value;
  };
  // The rows sit at the edges of each width and sign: 0x80 is -128 as I8, and FF FF is 65535 as
  // Enum since that kind is unsigned. Each row is used in both directions.
  const Case cases[] = {
      {K::Bool, b({1}), 1},
      {K::U8, b({255}), 255},
      {K::U16, b({0x34, 0x12}), 0x1234},
      {K::Enum, b({0xFF, 0xFF}), 65535},
      {K::U32, b({0xFF, 0xFF, 0xFF, 0xFF}), 4294967295},
      {K::Flags, le32(5), 5},
      {K::I8, b({0x80}), -128},
      {K::I8, b({0x7F}), 127},
      {K::I16, b({0x00, 0x80}), -32768},
      {K::I16, b({0xFE, 0xFF}), -2},
      {K::I32, b({0, 0, 0, 0x80}), -2147483648LL},
      {K::I32, b({0xFF, 0xFF, 0xFF, 0x7F}), 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_integer(c.kind, c.bytes).value(), c.value) << int(c.kind);
    EXPECT_EQ(encode_integer(c.kind, c.value).value(), c.bytes) << int(c.kind);
  }
  struct Fault {
    K kind;
    std::int64_t value;
    const char* expected;
  };
  // One step outside each range must give an error and not wrap: 128 as I8 would otherwise become
  // the byte 0x80, which reads as -128.
  const Fault faults[] = {
      {K::I8, -129, "number too small to fit in target type"},
      {K::I8, 128, "number too large to fit in target type"},
      {K::U8, -1, "number too small to fit in target type"},
      {K::U16, 65536, "number too large to fit in target type"},
      {K::U32, 4294967296LL, "number too large to fit in target type"},
      {K::I32, std::numeric_limits<std::int64_t>::min(), "number too small to fit in target type"},
      {K::Color3, 0, "Not an integer parameter"},
      {K::Text, 0, "Not an integer parameter"},
  };
  for (const auto& f : faults) EXPECT_EQ(error_of(encode_integer(f.kind, f.value)), f.expected);
  // Encoding checks the width and not the meaning, so a Bool of 2 is encoded; refusing it is left
  // to validate_value.
  EXPECT_EQ(encode_integer(K::Bool, 2).value(), b({2}));
  // The message names the width that was wanted: byte for 1, word for 2, integer for 4. Color4 is
  // also 4 bytes but is refused because of its kind, not its size.
  EXPECT_EQ(error_of(decode_integer(K::U8, b({}))), "Invalid byte size");
  EXPECT_EQ(error_of(decode_integer(K::I16, b({1}))), "Invalid word size");
  EXPECT_EQ(error_of(decode_integer(K::Flags, b({1, 2, 3}))), "Invalid integer size");
  EXPECT_EQ(error_of(decode_integer(K::Color4, le32(0))), "Not an integer parameter");
  EXPECT_EQ(error_of(decode_integer(static_cast<K>(12), b({1}))), "Not an integer parameter");
  EXPECT_EQ(fixed_value_size(K::Color3), 3u);
  EXPECT_EQ(fixed_value_size(K::Text), std::nullopt);
  EXPECT_TRUE(is_integer_kind(K::Flags));
  EXPECT_FALSE(is_integer_kind(K::Color4));
}

// A bare parameter with no limits, choices or mask; "Speed" is the name that appears in the
// expected messages. Tests add what the kind needs.
ParameterDescriptor param(ParameterKind kind) {
  ParameterDescriptor p;
  p.id = 1;
  p.name = "Speed";
  p.kind = kind;
  return p;
}

TEST(Codec, ValidatesValuesByKind) {
  using K = ParameterKind;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  auto ranged = [](K kind, std::int64_t min, std::int64_t max, std::int64_t step) {
    auto p = param(kind);
    p.minimum = min;
    p.maximum = max;
    p.step = step;
    return p;
  };
  // For Flags, maximum is the mask of allowed bits. 0x05 allows bits 0 and 2, so 0x04 passes and
  // 0x02 fails.
  auto flags = param(K::Flags);
  flags.maximum = 0x05;
  auto enumeration = param(K::Enum);
  enumeration.choices = {{1, "One"}, {7, "Seven"}};
  auto text = param(K::Text);
  text.max_length = 4;
  // With no minimum the steps count from 0, so with step 3 the value 9 is accepted and 10 is not.
  auto unbounded = param(K::U8);
  unbounded.step = 3;
  auto wide_mask = param(K::Flags);
  wide_mask.maximum = -1;  // every bit, sign-extended
  struct Case {
    const char* name;
    ParameterDescriptor p;
    Bytes value;
    std::string expected;
  };
  // Steps count from the minimum: with 10 and step 5, 15 fits and 17 does not. The limits at the
  // ends of int64 need an offset wider than int64: from the lowest minimum to 0 is 2^63, which is
  // one whole lowest step, so 0 passes and 1 fails. An unknown kind reaches the type message with
  // 38 bytes, but an empty value already stops at the size check.
  const Case cases[] = {
      {"bool 1", param(K::Bool), b({1}), "ok"},
      {"bool 2", param(K::Bool), b({2}), "Invalid boolean"},
      {"bool empty", param(K::Bool), b({}), "Speed has the wrong size"},
      {"bool long", param(K::Bool), b({0, 0}), "Speed is too long"},
      {"on step", ranged(K::U8, 10, 100, 5), b({15}), "ok"},
      {"off step", ranged(K::U8, 10, 100, 5), b({17}), "Speed is not on a valid step"},
      {"below", ranged(K::U8, 10, 100, 5), b({5}), "Speed is outside its range"},
      {"above", ranged(K::U8, 10, 100, 5), b({105}), "Speed is outside its range"},
      {"steps from 0 without minimum", unbounded, b({9}), "ok"},
      {"off step without minimum", unbounded, b({10}), "Speed is not on a valid step"},
      {"signed range", ranged(K::I16, -300, 300, 100), le16(static_cast<std::uint16_t>(-200)),
       "ok"},
      {"signed off step", ranged(K::I16, -300, 300, 100), le16(static_cast<std::uint16_t>(-250)),
       "Speed is not on a valid step"},
      {"u32 wrong size", ranged(K::U32, 0, 10, 1), le16(1), "Speed has the wrong size"},
      // Records built directly may carry what no document can.
      {"step 0 at minimum", ranged(K::U8, 10, 100, 0), b({10}), "ok"},
      {"step 0 elsewhere", ranged(K::U8, 10, 100, 0), b({11}), "Speed is not on a valid step"},
      {"negative step", ranged(K::U8, 10, 100, -5), b({20}), "ok"},
      {"negative step off grid", ranged(K::U8, 10, 100, -5), b({21}),
       "Speed is not on a valid step"},
      {"extreme limits", ranged(K::I32, lo, hi, hi), le32(0x7FFFFFFF),
       "Speed is not on a valid step"},
      {"extreme step of one", ranged(K::I32, lo, hi, 1), le32(0x80000000), "ok"},
      {"lowest step", ranged(K::I32, lo, hi, lo), le32(0), "ok"},
      {"lowest step off grid", ranged(K::I32, lo, hi, lo), le32(1), "Speed is not on a valid step"},
      {"enum known", enumeration, le16(7), "ok"},
      {"enum unknown", enumeration, le16(2), "Unknown enum value"},
      {"flags inside mask", flags, le32(0x04), "ok"},
      {"flags outside mask", flags, le32(0x02), "Unsupported flag bits"},
      {"flags without mask", param(K::Flags), le32(0), "Bitmask has no allowed-bit mask"},
      {"flags all bits", wide_mask, le32(0xFFFFFFFF), "ok"},
      {"color3 2 bytes", param(K::Color3), b({1, 2}), "Speed has the wrong size"},
      {"color4", param(K::Color4), b({1, 2, 3, 4}), "ok"},
      {"text empty", text, b({}), "ok"},
      {"text 4", text, str("abcd"), "ok"},
      {"text 5", text, str("abcde"), "Speed is too long"},
      {"text bad UTF-8", text, b({0xC3}),
       "Invalid UTF-8 setting: incomplete utf-8 byte sequence from index 0"},
      {"bytes any", param(K::Bytes), Bytes(38, 0xFF), "ok"},
      {"bytes too long", param(K::Bytes), Bytes(39, 0), "Speed is too long"},
      {"kind 12", param(static_cast<K>(12)), Bytes(38, 0), "Unsupported parameter type 12"},
      {"kind 200 short", param(static_cast<K>(200)), b({}), "Speed has the wrong size"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(validate_value(c.p, c.value)), c.expected) << c.name;
}

// A snapshot with every record and every parameter kind.
SettingsSnapshot full_snapshot() {
  using K = ParameterKind;
  SettingsSnapshot s;
  // The quotes inside the product name make the JSON output show escaping.
  s.identity = {"Quendrel", "Knob \"One\"", "knob_one", "1.2.0", 7, 2, 3, 4, 0x13, 8};
  ResourceDescriptor root;
  root.key = "core.device";
  root.name = "Device";
  root.order = 0;
  // Returns a pointer into root.parameters, which the next call may invalidate by growing the
  // vector. Use it before adding another parameter, as the lines below do.
  auto add = [&](K kind, std::string key, Bytes value) {
    auto p = param(kind);
    // Ids start at 1 and order equals id, so the parameters are already sorted; index 4, the I8
    // one, has id 5.
    p.id = static_cast<std::uint16_t>(root.parameters.size() + 1);
    p.order = p.id;
    p.key = std::move(key);
    p.name = p.key;
    p.flags = 0x0007;
    // Copied before the move on the next line; the other way round the default would be empty.
    p.default_value = value;
    p.value = std::move(value);
    root.parameters.push_back(std::move(p));
    return &root.parameters.back();
  };
  add(K::Bool, "b", b({1}));
  add(K::U8, "u8", b({5}))->minimum = 0;
  root.parameters.back().maximum = 10;
  add(K::U16, "u16", le16(300));
  add(K::U32, "u32", le32(70000));
  auto* i8 = add(K::I8, "i8", b({0xFE}));
  i8->minimum = -5;
  i8->maximum = 5;
  i8->exponent = -1;
  i8->unit = "dB";
  add(K::I16, "i16", le16(0xFFFF));
  add(K::I32, "i32", le32(0xFFFFFFFF));
  add(K::Enum, "enum", le16(1))->choices = {{1, "One"}, {2, "Two"}};
  add(K::Flags, "flags", le32(4))->maximum = 5;
  add(K::Color3, "c3", b({1, 2, 3}));
  add(K::Color4, "c4", b({1, 2, 3, 4}))->group = "LED";
  // The text holds a two-byte character and the help a tab, so the output covers both non-ASCII
  // text and an escaped control character.
  auto* text = add(K::Text, "text", str("hé"));
  text->max_length = 16;
  text->help = "tab\there";
  add(K::Bytes, "bytes", {})->step = 2;
  s.resources.push_back(std::move(root));
  ResourceDescriptor leds;
  leds.id = 1;
  leds.kind = 3;
  leds.key = "led.group";
  leds.name = "Ring";
  leds.pixels = 24;
  leds.order = 1;
  s.resources.push_back(std::move(leds));
  // In order: revision, persisted revision and dirty flag. The differing 9 and 8 reveal a swap of
  // the two numbers.
  s.state = {9, 8, true};
  return s;
}

// VEXA_UPDATE_GOLDEN=1 rewrites the file from `actual`; review the diff by hand.
std::string golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VEXA_SOURCE_DIR) + "/tests/golden/" + name;
  // Any value of the variable triggers the rewrite, even an empty one or "0", because only its
  // presence is tested. The stream is a temporary that closes at the end of this statement, so the
  // read below sees the new text.
  if (std::getenv("VEXA_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, which makes the comparison fail instead
  // of passing unnoticed. Binary mode keeps line ends as stored.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Golden texts were checked by hand against the key tables; each form covers
// every record and every parameter kind.
TEST(Json, ValueTreeGolden) {
  // This form uses nlohmann::json, whose objects keep their keys sorted by name.
  const auto text = pretty_json(serialize_snapshot_value(full_snapshot())).value();
  EXPECT_EQ(text, golden("snapshot_value_tree.json", text));
}

TEST(Json, StreamingGolden) {
  // This form keeps the keys in the order they were written, so the order itself is part of what
  // the golden file pins.
  const auto text = pretty_json(write_snapshot_json(full_snapshot())).value();
  EXPECT_EQ(text, golden("snapshot_streamed.json", text));
}

TEST(Json, EveryRecordWritesTheSameMembersInBothForms) {
  const auto snapshot = full_snapshot();
  // Parsing the ordered text into nlohmann::json sorts its keys, so the comparison ignores order
  // and checks members and values.
  EXPECT_EQ(nlohmann::json::parse(pretty_json(write_snapshot_json(snapshot)).value()),
            serialize_snapshot_value(snapshot));
  EXPECT_EQ(pretty_json(write_choice_json({3, "x"})), "{\n  \"code\": 3,\n  \"label\": \"x\"\n}");
  // The two texts are equal because code already sorts before label. State below differs between
  // the forms: revision comes first as written, dirty first when sorted.
  EXPECT_EQ(pretty_json(serialize_choice_value({3, "x"})),
            pretty_json(write_choice_json({3, "x"})));
  EXPECT_EQ(pretty_json(write_state_json({1, 0, false})),
            "{\n  \"revision\": 1,\n  \"persisted\": 0,\n  \"dirty\": false\n}");
  EXPECT_EQ(pretty_json(serialize_state_value({1, 0, false})),
            "{\n  \"dirty\": false,\n  \"persisted\": 0,\n  \"revision\": 1\n}");
  // The first characters are enough to tell the forms apart: the written order starts with id, the
  // sorted one with choices.
  const auto& p = snapshot.resources[0].parameters[4];
  EXPECT_EQ(pretty_json(write_parameter_json(p)).value().substr(0, 15), "{\n  \"id\": 5,\n  ");
  EXPECT_EQ(pretty_json(serialize_parameter_value(p)).value().substr(0, 16), "{\n  \"choices\": [");
  EXPECT_EQ(pretty_json(write_resource_json(snapshot.resources[1])).value().substr(0, 14),
            "{\n  \"id\": 1,\n ");
  EXPECT_EQ(serialize_identity_value(snapshot.identity).begin().key(), "capabilities");
  EXPECT_EQ(write_identity_json(snapshot.identity).begin().key(), "manufacturer");
}

TEST(Json, EntryFormsAndEmpties) {
  // The two ids are written in decimal: 0x1B4F is 6991 and 0x9209 is 37385. The interface is
  // signed, so -1 must stay -1.
  DeviceEntry serial{"serial:/dev/ttyACM0", "mTorlu", "Quendrel", 0x1B4F, 0x9209, -1};
  EXPECT_EQ(pretty_json(write_entry_json(serial)), R"({
  "path": "serial:/dev/ttyACM0",
  "product": "mTorlu",
  "manufacturer": "Quendrel",
  "vendor": 6991,
  "product_id": 37385,
  "interface": -1
})");
  EXPECT_EQ(pretty_json(serialize_entry_value(serial)), R"({
  "interface": -1,
  "manufacturer": "Quendrel",
  "path": "serial:/dev/ttyACM0",
  "product": "mTorlu",
  "product_id": 37385,
  "vendor": 6991
})");
  // Empty arrays and objects stay on one line, also when nested, while filled ones are spread over
  // several.
  EXPECT_EQ(pretty_json(nlohmann::json::array()), "[]");
  EXPECT_EQ(pretty_json(nlohmann::json::object()), "{}");
  EXPECT_EQ(pretty_json(OrderedJson{{"a", OrderedJson::array()}, {"b", nullptr}}),
            "{\n  \"a\": [],\n  \"b\": null\n}");
}

TEST(Json, InvalidUtf8IsReplacedNotFatal) {
  DeviceEntry entry{"serial:/dev/x", std::string("bad\xFF\xC3", 5), "ok\x01", 1, 2, 3};
  const std::string text = pretty_json(serialize_entry_value(entry)).value();
  EXPECT_NE(text.find("\"product\": \"bad\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"manufacturer\": \"ok\\u0001\""), std::string::npos) << text;
  EXPECT_NE(pretty_json(write_entry_json(entry)).value().find("bad\xEF\xBF\xBD"),
            std::string::npos);
}

// What `dump` does when memory runs out.
struct UnwritableJson {
  using error_handler_t = nlohmann::json::error_handler_t;
  // Has the parameter order of nlohmann's dump: indent, indent character, ASCII flag and error
  // handler. Throwing here lets the failure path run without exhausting memory.
  std::string dump(int, char, bool, error_handler_t) const { throw std::bad_alloc(); }
};

TEST(Json, AWriteThatFailsIsAnErrorNotAStandInText) {
  // The exception must be caught inside write_pretty_json and returned as an error with its what()
  // text as the cause. The exact wording after the colon comes from the standard library in use.
  const Result<std::string> text = write_pretty_json(UnwritableJson{});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "Could not write the report: std::bad_alloc");
}

}  // namespace
}  // namespace vexa
