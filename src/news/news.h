// The maker's news posts: the feed document, its disk cache, the one fetch
// per run and the state the news page draws. Pictures are the UI's business:
// the state is generic over the picture type the page uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/repaint.h"
#include "base/thread.h"
#include "platform/https_client.h"

namespace vexa {

inline constexpr std::size_t NEWS_FEED_LIMIT = 8388608;  // 8 MiB
inline constexpr std::size_t NEWS_MAX_DEPTH = 128;
inline constexpr std::size_t THUMBNAIL_BASE64_LIMIT = 200000;
inline constexpr std::string_view NEWS_PATH = "/api/news";
inline constexpr std::string_view JPEG_DATA_URL = "data:image/jpeg;base64,";
inline constexpr const char* INVALID_NEWS_FEED = "Invalid news feed";
inline constexpr const char* NO_NEWS_HOST = "No news host is set in this build";

struct Post {
  std::string id;
  std::string date;  // shown as it is, never parsed
  std::string title;
  std::string body;
  std::int32_t important = 0;
  std::string thumbnail;

  friend bool operator==(const Post&, const Post&) = default;
};

// None when the bytes are not a valid feed (more than 8 MiB, not JSON, a
// repeated key, nesting deeper than 128, a missing or mistyped field, or any
// invalid post).
std::optional<std::vector<Post>> parse_feed(std::span<const std::uint8_t> bytes);
std::optional<std::vector<Post>> parse_feed(std::string_view text);

// HOME/Library/Caches/Quendrel/Morva/news.json; none when HOME is unset or empty.
std::optional<std::filesystem::path> news_cache_path();
std::optional<std::filesystem::path> news_cache_path_under(const char* home);

// The cached posts; none when the file is missing, unreadable or invalid.
std::optional<std::vector<Post>> read_news_cache(const std::filesystem::path& path);

// Creates the folders, then replaces the file with `body` byte for byte; a
// reader sees the old file or the new one, never a part.
Status write_news_cache(const std::filesystem::path& path, std::span<const std::uint8_t> body);

// Strict standard Base64: '+' and '/', canonical '=' padding, no white space,
// no trailing bits.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The JPEG bytes of a "data:image/jpeg;base64," thumbnail of at most 200000
// Base64 characters; none for anything else.
std::optional<std::vector<std::uint8_t>> thumbnail_jpeg(std::string_view thumbnail);

// Where the one fetch goes. The program's own: the build's web host, the
// cache under HOME and the system's roots; tests point it at a local server.
struct NewsSource {
  std::string host;
  std::optional<std::filesystem::path> cache;
  std::string ca_file;  // empty: the system's trusted roots
  std::vector<ConnectOverride> connect_overrides;
};

NewsSource default_news_source();

// The posts, or the outermost message of the fetch's error.
using NewsResult = std::expected<std::vector<Post>, std::string>;

// GET https://host/api/news (8 s, no redirects, no headers of our own), the
// size cap, the parse, then the cache write (its errors are dropped).
Result<std::vector<Post>> fetch_news(const NewsSource& source);

// The fetch thread's body: one fetch, one message, one repaint.
void news_fetch_thread(const Sender<NewsResult>& results, const RepaintHandle& repaint,
                       const NewsSource& source);

// --- The state the page draws, over the UI's picture type ---

template <class Picture>
struct NewsItemOf {
  std::optional<Picture> thumbnail;  // released with the item
  Post post;
};

template <class Picture>
struct NewsStateOf {
  Receiver<NewsResult> results;
  std::vector<NewsItemOf<Picture>> items;  // in the feed's order
  bool loading = true;                     // until the fetch result is taken
  bool offline = false;                    // the fetch failed
};

// Shows the cached posts, then starts the fetch thread. `make_item` turns a
// post into an item on the calling (UI) thread.
template <class Picture, class MakeItem>
NewsStateOf<Picture> start_news(NewsSource source, const RepaintHandle& repaint,
                                MakeItem&& make_item) {
  NewsStateOf<Picture> state;
  if (source.cache)
    if (auto posts = read_news_cache(*source.cache))
      for (const Post& post : *posts) state.items.push_back(make_item(post));
  auto [sender, receiver] = make_channel<NewsResult>();
  state.results = std::move(receiver);
  spawn_detached([sender = std::move(sender), repaint, source = std::move(source)] {
    news_fetch_thread(sender, repaint, source);
  });
  return state;
}

// Takes at most one result without blocking; true when one was taken.
template <class Picture, class MakeItem>
bool poll_news(NewsStateOf<Picture>& state, MakeItem&& make_item) {
  Received<NewsResult> received = state.results.try_recv();
  if (!received) return false;
  state.loading = false;
  if (!*received.value) {
    // The reason is never shown: the page has its own offline notices.
    state.offline = true;
    return true;
  }
  std::vector<NewsItemOf<Picture>> items;
  items.reserve(received.value->value().size());
  for (const Post& post : received.value->value()) items.push_back(make_item(post));
  state.items = std::move(items);
  state.offline = false;
  return true;
}

}  // namespace vexa
