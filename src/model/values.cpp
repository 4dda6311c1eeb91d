// The value codec: a parameter's value bytes to an integer and back, and the
// check of a value against its parameter.
#include <algorithm>
#include <limits>
#include <string_view>

#include "model/model.h"
#include "model/utf8.h"

namespace vexa {

namespace {

std::uint8_t code_of(ParameterKind kind) { return static_cast<std::uint8_t>(kind); }

// Starts at the last byte, the most significant one: {0x34, 0x12} gives 0x1234. No bytes give 0,
// so callers check the width first.
std::uint64_t little_endian(ByteView value) {
  std::uint64_t v = 0;
  for (std::size_t i = value.size(); i-- > 0;) v = (v << 8) | value[i];
  return v;
}

struct IntegerLayout {
  std::size_t width;
  bool is_signed;
};

// The one table that decides which kinds are integers, how wide they are and whether they are
// signed; size lookup, decoding and encoding all rest on it. Colours, text, bytes and undefined
// codes have no layout.
std::optional<IntegerLayout> integer_layout(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Bool:
    case ParameterKind::U8:
      return IntegerLayout{1, false};
    case ParameterKind::U16:
    case ParameterKind::Enum:
      return IntegerLayout{2, false};
    case ParameterKind::U32:
    case ParameterKind::Flags:
      return IntegerLayout{4, false};
    case ParameterKind::I8:
      return IntegerLayout{1, true};
    case ParameterKind::I16:
      return IntegerLayout{2, true};
    case ParameterKind::I32:
      return IntegerLayout{4, true};
    default:
      return std::nullopt;
  }
}

const char* size_message(std::size_t width) {
  switch (width) {
    case 1:
      return "Invalid byte size";
    case 2:
      return "Invalid word size";
    default:
      return "Invalid integer size";
  }
}

// Whether v lies on the grid minimum + k * step. Done in 128 bits so that
// directly built records with extreme limits cannot overflow; a zero step
// leaves only the minimum itself on the grid, and a negative step spans the
// same grid as its magnitude.
bool on_step(std::int64_t v, std::int64_t minimum, std::int64_t step) {
  // With minimum 5 and step 10, 25 has offset 20 and is on the grid, while 12 has offset 7 and is
  // not. A value below the minimum can also pass, so the range is a separate check.
  const __int128 offset = static_cast<__int128>(v) - minimum;
  // Widened before the minus sign, because the magnitude of the smallest 64-bit number does not
  // fit in 64 bits.
  const __int128 stride = step < 0 ? -static_cast<__int128>(step) : static_cast<__int128>(step);
  if (stride == 0) return offset == 0;
  return offset % stride == 0;
}

}  // namespace

std::optional<std::size_t> fixed_value_size(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Color3:
      return 3;
    case ParameterKind::Color4:
      return 4;
    default:
      // Integer kinds take their size from the layout table, so it is not written down twice.
      if (auto layout = integer_layout(kind)) return layout->width;
      return std::nullopt;
  }
}

bool is_integer_kind(ParameterKind kind) { return integer_layout(kind).has_value(); }

// The value must have exactly the kind's width; short values are not padded. Only the layout
// counts here: a Bool byte of 2 decodes to 2, and limiting it to 0 and 1 is left to
// `validate_value`.
Result<std::int64_t> decode_integer(ParameterKind kind, ByteView value) {
  const auto layout = integer_layout(kind);
  if (!layout) return fail("Not an integer parameter");
  if (value.size() != layout->width) return fail(size_message(layout->width));
  const std::uint64_t raw = little_endian(value);
  if (!layout->is_signed) return static_cast<std::int64_t>(raw);
  const unsigned bits = static_cast<unsigned>(layout->width * 8);
  // Flipping the sign bit and then subtracting its weight maps the upper half to negative numbers.
  // For an I8 byte FE: 254 ^ 128 = 126, and 126 - 128 = -2.
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  // Sign-extends without shifting a negative number.
  return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
}

// Checks only that the number fits the kind's width; the parameter's own limits, step and choices
// are not known here.
Result<Bytes> encode_integer(ParameterKind kind, std::int64_t value) {
  const auto layout = integer_layout(kind);
  if (!layout) return fail("Not an integer parameter");
  const unsigned bits = static_cast<unsigned>(layout->width * 8);
  std::int64_t low = 0;
  // Widths are at most 4 bytes, so the shift is at most 32 and stays within 64 bits.
  std::int64_t high = static_cast<std::int64_t>((std::uint64_t{1} << bits) - 1);
  if (layout->is_signed) {
    high = static_cast<std::int64_t>((std::uint64_t{1} << (bits - 1)) - 1);
    // One further from zero than the top, as in two's complement: an I8 runs from -128 to 127.
    low = -high - 1;
  }
  if (value > high) return fail("number too large to fit in target type");
  if (value < low) return fail("number too small to fit in target type");
  // Converting to unsigned keeps the two's complement bits, so the low bytes are right for
  // negative numbers too: -2 as I16 becomes FE FF.
  const auto raw = static_cast<std::uint64_t>(value);
  Bytes out(layout->width);
  for (std::size_t i = 0; i < layout->width; ++i)
    out[i] = static_cast<std::uint8_t>(raw >> (8 * i));
  return out;
}

// Sizes are checked before contents, and the first rule broken gives the error. The descriptor's
// own consistency, such as a minimum above its maximum, is not examined.
Status validate_value(const ParameterDescriptor& parameter, ByteView value) {
  const ParameterKind kind = parameter.kind;
  const auto fixed = fixed_value_size(kind);
  // `max_length` counts only for kinds without a fixed size, and it counts bytes, not characters.
  const std::size_t expected = fixed.value_or(parameter.max_length);
  if (value.size() > expected) return fail(parameter.name + " is too long");
  // Text and bytes may be shorter than their limit, even empty. For the rest the exact size is
  // what lets the Bool case read `value[0]`.
  if (kind != ParameterKind::Text && kind != ParameterKind::Bytes && value.size() != expected) {
    return fail(parameter.name + " has the wrong size");
  }
  switch (kind) {
    case ParameterKind::Bool:
      if (value[0] > 1) return fail("Invalid boolean");
      return {};
    case ParameterKind::U8:
    case ParameterKind::U16:
    case ParameterKind::U32:
    case ParameterKind::I8:
    case ParameterKind::I16:
    case ParameterKind::I32: {
      VEXA_TRY(v, decode_integer(kind, value));
      // Both limits are inclusive, and an unset one does not restrict.
      if ((parameter.minimum && v < *parameter.minimum) ||
          (parameter.maximum && v > *parameter.maximum)) {
        return fail(parameter.name + " is outside its range");
      }
      // The grid starts at the minimum, or at 0 when there is none.
      if (!on_step(v, parameter.minimum.value_or(0), parameter.step)) {
        return fail(parameter.name + " is not on a valid step");
      }
      return {};
    }
    case ParameterKind::Enum: {
      VEXA_TRY(code, decode_integer(kind, value));
      // Choices need not be contiguous or sorted. With an empty list no value passes.
      const bool known = std::any_of(parameter.choices.begin(), parameter.choices.end(),
                                     [&](const EnumChoice& c) { return c.code == code; });
      if (!known) return fail("Unknown enum value");
      return {};
    }
    case ParameterKind::Flags: {
      // For flags `maximum` is a mask of allowed bits, not an upper bound: with 0x05, the value
      // 0x04 passes but the smaller 0x02 is refused. Without a mask nothing can be accepted, not
      // even 0.
      if (!parameter.maximum) return fail("Bitmask has no allowed-bit mask");
      VEXA_TRY(bits, decode_integer(kind, value));
      // Cut to the 32 bits a flags value has; a maximum of -1 thus allows every bit.
      const auto allowed = static_cast<std::uint64_t>(*parameter.maximum) & 0xFFFFFFFFu;
      if ((static_cast<std::uint64_t>(bits) & ~allowed) != 0) return fail("Unsupported flag bits");
      return {};
    }
    case ParameterKind::Color3:
    case ParameterKind::Color4:
    case ParameterKind::Bytes:
      return {};
    case ParameterKind::Text: {
      const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
      if (auto cause = utf8_error(text)) {
        return fail(Error("Invalid UTF-8 setting").caused_by(Error(*cause)));
      }
      return {};
    }
    default:
      return fail("Unsupported parameter type " + std::to_string(code_of(kind)));
  }
}

}  // namespace vexa
