// Builds tag-length-value documents: the demo device writes its schema with it,
// tests write their fixtures with it.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/model.h"

namespace vexa {

// Each record is a two-byte tag, a two-byte length and the value, low byte first and without
// padding. `u16(0x0100, 0x1234)` appends 00 01 02 00 34 12. Every writing call returns the writer,
// so calls chain, and records stand in call order.
class TlvWriter {
 public:
  TlvWriter& bytes(std::uint16_t tag, ByteView value) {
    put16(tag);
    put16(static_cast<std::uint16_t>(value.size()));
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
  }
  TlvWriter& u8(std::uint16_t tag, std::uint8_t v) { return bytes(tag, ByteView(&v, 1)); }
  TlvWriter& u16(std::uint16_t tag, std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return bytes(tag, b);
  }
  TlvWriter& u32(std::uint16_t tag, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    return bytes(tag, b);
  }
  TlvWriter& text(std::uint16_t tag, std::string_view s) {
    return bytes(tag, ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Copies the inner document as it is now; records added to `inner` later do not appear here.
  TlvWriter& nested(std::uint16_t tag, const TlvWriter& inner) { return bytes(tag, inner.out_); }

  // A reference into the writer: later calls change it, and it must be copied to outlive the
  // writer.
  [[nodiscard]] const Bytes& document() const { return out_; }

 private:
  void put16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  Bytes out_;
};

}  // namespace vexa
