/*
 * Turns feed bytes into posts, keeps the raw bytes in a cache file and decodes thumbnails. Fresh
 * and cached bytes take the same path through `parse_feed`: size and NUL checks, a first pass that
 * looks only at the shape, a second that builds the document, and then the copying of fields into
 * posts. A failure at any step yields no feed at all, never a partial one. A thumbnail stays text
 * in its post until `thumbnail_jpeg` is called on it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <unordered_set>

#include "base/files.h"
#include "news/news.h"

namespace vexa {

namespace {

using nlohmann::json;

// The reader's own rules before the document is built: no key twice in one
// object, no nesting deeper than 128. Stops at the first breach, so a hostile
// document never grows a deep tree.
class FeedShapeCheck final : public nlohmann::json_sax<json> {
 public:
  // Single values cannot break either rule, so they all pass; returning false from a handler is
  // what stops the reader.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Each open object gets its own key set, so the same key may recur in a nested or neighbouring
  // object. Arrays count towards the depth but need no set.
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return enter();
  }
  // `insert` reports false when the key is already in the innermost open object, and that ends the
  // parse.
  bool key(string_t& name) override { return keys_.back().insert(name).second; }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Malformed JSON ends the pass as a plain false instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Counts first, then compares: a container exactly at the limit passes, the next one inside it
  // does not.
  bool enter() { return ++depth_ <= NEWS_MAX_DEPTH; }

  std::size_t depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;
};

// An absent optional field succeeds and leaves `out` as it was. A present one must be text even if
// optional, so null is refused; an empty text is accepted.
bool text_field(const json& object, const char* name, std::string& out, bool required) {
  auto it = object.find(name);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool important_field(const json& object, std::int32_t& out) {
  auto it = object.find("important");
  if (it == object.end()) return true;
  // Must come before the signed branch: the library also calls unsigned numbers integers, and
  // reading 18446744073709551615 as signed would give -1 and pass the range check. Here 3000000000
  // is refused for exceeding 32 bits.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;  // floats, booleans, texts
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// Members other than the ones read here are ignored, so a feed may carry extra ones.
std::optional<Post> read_post(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Post post;
  if (!text_field(value, "id", post.id, true) || !text_field(value, "date", post.date, true) ||
      !text_field(value, "title", post.title, true) ||
      !text_field(value, "body", post.body, true) || !important_field(value, post.important) ||
      !text_field(value, "thumbnail", post.thumbnail, false))
    return std::nullopt;
  return post;
}

// One unreadable post rejects the whole list. An empty `posts` array is a valid feed with no
// posts, which callers can tell from nullopt.
std::optional<std::vector<Post>> read_feed(const json& document) {
  if (!document.is_object()) return std::nullopt;
  auto posts = document.find("posts");
  if (posts == document.end() || !posts->is_array()) return std::nullopt;
  std::vector<Post> out;
  out.reserve(posts->size());
  for (const json& value : *posts) {
    auto post = read_post(value);
    if (!post) return std::nullopt;
    out.push_back(std::move(*post));
  }
  return out;
}

// Only the standard alphabet has values; -1 stands for everything else, `=` included.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<Post>> parse_feed(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > NEWS_FEED_LIMIT) return std::nullopt;
  // The reader takes a NUL byte for the end of the input, so whatever follows
  // one would go unread; JSON text has no place for a raw NUL anywhere.
  if (std::ranges::find(bytes, std::uint8_t{0}) != bytes.end()) return std::nullopt;
  try {
    // A separate pass is needed because the ordinary parse accepts a repeated key without
    // complaint. It holds only the key sets of the objects still open, and the final `true`
    // refuses anything but white space after the document.
    FeedShapeCheck check;
    if (!json::sax_parse(bytes.begin(), bytes.end(), &check, json::input_format_t::json, true))
      return std::nullopt;
    // With exceptions turned off, a syntax error gives a discarded value; the catch below is for
    // what can still be thrown, such as running out of memory.
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return read_feed(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<Post>> parse_feed(std::string_view text) {
  return parse_feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::filesystem::path> news_cache_path_under(const char* home) {
  // An empty HOME would put the cache under the working folder.
  if (!home || !*home) return std::nullopt;
  // Only composes the path; no folder is created or looked for.
  return std::filesystem::path(home) / "Library" / "Caches" / "Quendrel" / "Morva" / "news.json";
}

std::optional<std::filesystem::path> news_cache_path() {
  return news_cache_path_under(std::getenv("HOME"));
}

std::optional<std::vector<Post>> read_news_cache(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // One byte past the limit is enough to know the file is too large.
  std::vector<std::uint8_t> bytes(NEWS_FEED_LIMIT + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail flags on a normal read, so only `bad()`
  // marks a real read error.
  if (file.bad()) return std::nullopt;
  // Drops the unread rest of the buffer, whose zero bytes would otherwise make `parse_feed` refuse
  // the file.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return parse_feed(std::span<const std::uint8_t>(bytes));
}

// The bytes are stored as given, without parsing; the checks run when the cache is read back.
Status write_news_cache(const std::filesystem::path& path, std::span<const std::uint8_t> body) {
  if (path.parent_path().empty()) return fail("The news cache path has no folder");
  // Replaced whole, so a crash leaves the old feed.
  return write_file_atomically(path, body);
}

// Strict decoding: no white space, no missing padding, and only one accepted spelling for each
// byte string. Empty text gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Padding is recognised only in the last group. A `=` anywhere else reaches `base64_value` and
    // is refused there.
    if (last) padding = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    // Places taken by padding stay 0, so they add no bits to the group.
    std::array<int, 4> v{};
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      v[k] = base64_value(text[i + k]);
      if (v[k] < 0) return std::nullopt;  // '=' inside, white space, other alphabets
    }
    const std::uint32_t group =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding == 2) {
      // Bits that belong to no output byte must be zero: "TQ==" gives 4D, while "TR==" leaves
      // 0x1000 over and is refused.
      if (group & 0xFFFF) return std::nullopt;  // trailing bits
      break;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding == 1) {
      if (group & 0xFF) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> thumbnail_jpeg(std::string_view thumbnail) {
  // Has to come first, since the subtraction in the next check would wrap around for a shorter
  // text.
  if (thumbnail.size() < JPEG_DATA_URL.size()) return std::nullopt;
  // The limit applies to the encoded text, so an oversized thumbnail is turned away before
  // anything is decoded.
  if (thumbnail.size() - JPEG_DATA_URL.size() > THUMBNAIL_BASE64_LIMIT) return std::nullopt;
  if (!thumbnail.starts_with(JPEG_DATA_URL)) return std::nullopt;
  // Only the prefix and the base64 are checked; whether the bytes really form a JPEG is left open.
  return decode_base64(thumbnail.substr(JPEG_DATA_URL.size()));
}

}  // namespace vexa
