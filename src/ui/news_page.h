// The news page: the header, the offline notices and one card per post with
// its label, date, title, thumbnail and body text with inline links. The
// pieces are decided by pure functions first, then drawn.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "news/news.h"
#include "ui/window/host.h"

namespace vexa {

class App;

using NewsItem = NewsItemOf<Texture>;
using NewsState = NewsStateOf<Texture>;

// Shows the cached posts and starts the one fetch of the run (UI thread).
NewsState news_init(const UiContext& context, NewsSource source = default_news_source());
// Takes the fetch result when it is there; never blocks.
void news_poll(NewsState& state, TextureHost* textures);
// The post with its JPEG thumbnail uploaded, or without a picture when the
// thumbnail is not a usable JPEG data URL (or there is no texture host).
NewsItem news_item_from_post(const Post& post, TextureHost* textures);

// --- What the page shows ---

inline constexpr const char* NEWS_OFFLINE_SAVED = "Showing saved news (offline).";
inline constexpr const char* NEWS_OFFLINE_EMPTY = "News is unavailable while offline.";
inline constexpr const char* NEWS_EMPTY = "No news yet.";

// Drawn in grey-blue.
struct NewsNotice {
  std::string text;
  float size_pt = 14.0f;
  friend bool operator==(const NewsNotice&, const NewsNotice&) = default;
};

// At most one notice; none while loading (the header's spinner shows then).
std::optional<NewsNotice> news_notice(bool has_items, bool loading, bool offline);

// The picture's size in points: fits 300 × 160, never enlarged.
ImVec2 thumbnail_size(ImVec2 pixels);

// One piece of a body line: plain text, or a link showing `text` that opens `url`.
struct PostPiece {
  std::string text;
  std::optional<std::string> url;
  friend bool operator==(const PostPiece&, const PostPiece&) = default;
};

// The pieces of one line, joined without gaps. A line without any text has
// no pieces.
std::vector<PostPiece> post_line_pieces(std::string_view line);

// The body split at every line feed; an empty line stands for 8 points of space.
std::vector<std::vector<PostPiece>> post_body_lines(std::string_view body);

// --- Drawing; each returns the address of a link clicked this frame ---

void news_page(App& app);
void news_header(bool loading);
std::optional<std::string> news_panel(const std::vector<NewsItem>& items, bool loading,
                                      bool offline);
std::optional<std::string> news_post_card(const NewsItem& item, float card_width);
std::optional<std::string> draw_post_body(std::string_view body, float wrap_width);
std::optional<std::string> draw_post_line(std::string_view line, float wrap_width);

}  // namespace vexa
