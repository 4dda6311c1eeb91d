/*
 * Reduces a frame to a 64-bit hash of its draw data and the caller's state, and skips the output
 * when that equals the hash of the last frame presented. The hash covers contents, not buffer
 * addresses, so a frame rebuilt identically elsewhere in memory still matches.
 */
#include "ui/window/present.h"

#include <bit>
#include <cstring>

namespace vexa {

namespace {

// Eight bytes a step; a frame's few hundred kilobytes take a fraction of a
// millisecond.
class Fingerprint {
 public:
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (; size >= 8; bytes += 8, size -= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes, 8);
      mix(word);
    }
    std::uint64_t rest = 0;
    if (size) std::memcpy(&rest, bytes, size);  // an empty buffer may have no data at all
    // The tail's length, 0 to 7, goes in the top byte, which the tail never reaches: one zero byte
    // differs from none.
    mix(rest ^ (static_cast<std::uint64_t>(size) << 56));
  }
  // Hashes the raw bytes of the value, so T must have no padding, whose contents could differ
  // between equal values.
  template <class T>
  void add(const T& value) {
    add(&value, sizeof value);
  }
  [[nodiscard]] std::uint64_t value() const {
    std::uint64_t h = hash_;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
  }

 private:
  void mix(std::uint64_t word) { hash_ = std::rotl(hash_ ^ word, 27) * 0x9E3779B97F4A7C15ull; }
  std::uint64_t hash_ = 0x243F6A8885A308D3ull;
};

}  // namespace

std::uint64_t frame_fingerprint(const ImDrawData& data,
                                std::initializer_list<std::uint64_t> state) {
  Fingerprint f;
  for (std::uint64_t value : state) f.add(value);
  f.add(data.DisplayPos);
  f.add(data.DisplaySize);
  f.add(data.FramebufferScale);
  f.add(data.CmdListsCount);
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    // Counts go in ahead of the contents, so that data shifting from one buffer to the next
    // changes the hash.
    f.add(list.VtxBuffer.Size);
    f.add(list.VtxBuffer.Data, sizeof(ImDrawVert) * static_cast<std::size_t>(list.VtxBuffer.Size));
    f.add(list.IdxBuffer.Size);
    f.add(list.IdxBuffer.Data, sizeof(ImDrawIdx) * static_cast<std::size_t>(list.IdxBuffer.Size));
    f.add(list.CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      f.add(cmd.ClipRect);
      f.add(cmd.TextureId);
      f.add(cmd.VtxOffset);
      f.add(cmd.IdxOffset);
      f.add(cmd.ElemCount);
      // Only the pointers count: a change in what they point at goes unnoticed.
      f.add(cmd.UserCallback);
      f.add(cmd.UserCallbackData);
    }
  }
  return f.value();
}

bool Presenter::finish(ImDrawData& data, std::initializer_list<std::uint64_t> state,
                       bool read_back) {
  const std::uint64_t frame = frame_fingerprint(data, state);
  // An empty `shown_` equals no hash, so the first frame and one after invalidate() go out.
  if (!read_back && shown_ == frame) return false;
  output_.present(data, read_back);
  shown_ = frame;
  return true;
}

}  // namespace vexa
