#include "ui/news_page.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/browser.h"
#include "ui/app.h"
#include "ui/glyph_demand.h"
#include "ui/image.h"
#include "ui/widgets.h"

namespace vexa {

namespace {

// The height that an empty line in a post's body takes.
constexpr float BODY_GAP = 8.0f;

// The text in runs that each end after their spaces, so a row breaks between words.
std::vector<std::string_view> words_of(std::string_view text) {
  // The runs are views into `text` and joined together give it back unchanged: "a  b c" becomes "a
  // ", "b " and "c". Leading spaces form a run of their own.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    end = end == std::string_view::npos ? text.size() : text.find_first_not_of(' ', end);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// The longest start of `word` (whole code points, at least one) within `width`.
std::size_t fitting_prefix(std::string_view word, float width) {
  std::size_t fit = 0;
  std::size_t at = 0;
  while (at < word.size()) {
    std::size_t next = at + 1;
    while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xC0) == 0x80) ++next;
    // The first code point is taken without measuring, so the result is 0 only for an empty word
    // and the caller's loop gets shorter each time. The mask above skips UTF-8 continuation bytes,
    // so no character is cut in half.
    if (fit > 0 && measure(styled_text(std::string(word.substr(0, next)))).x > width) break;
    fit = next;
    at = next;
  }
  return fit;
}

// Left-to-right placement of words that wraps at the row's right edge.
class WrappedRow {
 public:
  // right_ is computed from left_, which works because left_ is declared first. The minimum of 1
  // keeps the row from having no width or a negative one.
  explicit WrappedRow(float width)
      : left_(ImGui::GetCursorScreenPos().x),
        right_(left_ + std::max(width, 1.0f)),
        pen_(ImGui::GetCursorScreenPos()) {}

  // Draws one piece's words; true when it is a link and was clicked.
  bool piece(const PostPiece& piece) {
    const std::vector<TextRun> runs = place(piece.text);
    ImGui::PushID(serial_++);
    bool clicked = false;
    if (piece.url) {
      clicked = hyperlink("link", runs);  // one control, however many lines it takes
    } else {
      for (const TextRun& run : runs) {
        ImGui::SetCursorScreenPos(run.pos);
        label(styled_text(run.text));
      }
    }
    ImGui::PopID();
    return clicked;
  }

 private:
  // Where each word of `text` goes (a word wider than the row in pieces);
  // moves the pen past them.
  std::vector<TextRun> place(std::string_view text) {
    std::vector<TextRun> runs;
    for (std::string_view word : words_of(text)) {
      while (!word.empty()) {
        std::string_view part = word;
        ImVec2 extent = measure(styled_text(std::string(part)));
        if (pen_.x + extent.x > right_ && pen_.x > left_) {
          new_line();
          continue;
        }
        if (extent.x > right_ - left_) {
          // A word wider than the row is cut where it meets the edge.
          part = word.substr(0, fitting_prefix(word, right_ - left_));
          extent = measure(styled_text(std::string(part)));
        }
        runs.push_back({std::string(part), pen_});
        line_height_ = std::max(line_height_, extent.y);
        // Whole points, so glyphs of neighbouring words never share a pixel.
        pen_.x = std::ceil(pen_.x + extent.x);
        word.remove_prefix(part.size());
      }
    }
    return runs;
  }

  void new_line() {
    pen_.x = left_;
    pen_.y += line_height_ + ImGui::GetStyle().ItemSpacing.y;
  }

  float left_;
  float right_;
  ImVec2 pen_;
  float line_height_ = 0.0f;
  int serial_ = 0;
};

}  // namespace

// --- State ---

NewsItem news_item_from_post(const Post& post, TextureHost* textures) {
  want_post_glyphs(post);
  NewsItem item{std::nullopt, post};
  auto jpeg = thumbnail_jpeg(post.thumbnail);
  if (!jpeg || !textures) return item;
  // Uploaded at the size the post's card draws it, decoded at the decoder's
  // smallest scale that still covers that: the header says how large it is.
  Result<ImageSize> full = probe_jpeg(*jpeg);
  if (!full) return item;
  const ImVec2 drawn =
      thumbnail_size(ImVec2(static_cast<float>(full->width), static_cast<float>(full->height)));
  const int width = std::max(1, static_cast<int>(std::lround(drawn.x)));
  const int height = std::max(1, static_cast<int>(std::lround(drawn.y)));
  Result<RgbaImage> image = decode_jpeg(*jpeg, {width, height});
  if (!image) return item;
  if (width != image->width || height != image->height)
    *image = resize_lanczos3(*image, width, height);
  Texture texture(*textures, *image, TextureFilter::Linear);
  if (texture) item.thumbnail = std::move(texture);
  return item;
}

NewsState news_init(const UiContext& context, NewsSource source) {
  TextureHost* textures = context.textures;
  return start_news<Texture>(std::move(source), context.repaint,
                             [&](const Post& post) { return news_item_from_post(post, textures); });
}

void news_poll(NewsState& state, TextureHost* textures) {
  poll_news(state, [&](const Post& post) { return news_item_from_post(post, textures); });
}

// --- View model ---

std::optional<NewsNotice> news_notice(bool has_items, bool loading, bool offline) {
  // Offline comes first, with or without saved items. An empty list that is still loading gets no
  // notice, since the header shows a spinner then.
  if (offline) return NewsNotice{has_items ? NEWS_OFFLINE_SAVED : NEWS_OFFLINE_EMPTY, 12.0f};
  if (!loading && !has_items) return NewsNotice{NEWS_EMPTY, 14.0f};
  return std::nullopt;
}

ImVec2 thumbnail_size(ImVec2 pixels) {
  if (pixels.x <= 0 || pixels.y <= 0) return {0, 0};
  // The tighter of the two limits decides, and the 1.0 keeps small pictures from being enlarged.
  const float scale = std::min({160.0f / pixels.y, 300.0f / pixels.x, 1.0f});
  return {pixels.x * scale, pixels.y * scale};
}

// "See [notes](U) now" gives "See ", "notes" linked to U, and " now" when U is a web address.
// Otherwise the brackets stay in the text as written.
std::vector<PostPiece> post_line_pieces(std::string_view line) {
  std::vector<PostPiece> out;
  std::string_view rest = line;
  while (!rest.empty()) {
    const std::size_t open = rest.find('[');
    // A failed search hands npos on to the next, so testing `close` alone covers a missing part
    // anywhere in the link.
    const std::size_t middle = open == std::string_view::npos ? open : rest.find("](", open + 1);
    const std::size_t close =
        middle == std::string_view::npos ? middle : rest.find(')', middle + 2);
    if (close == std::string_view::npos) {
      out.push_back({std::string(rest), std::nullopt});
      break;
    }
    const std::string_view url = rest.substr(middle + 2, close - middle - 2);
    if (is_web_url(url)) {
      if (open > 0) out.push_back({std::string(rest.substr(0, open)), std::nullopt});
      out.push_back({std::string(rest.substr(open + 1, middle - open - 1)), std::string(url)});
    } else {
      out.push_back({std::string(rest.substr(0, close + 1)), std::nullopt});
    }
    rest.remove_prefix(close + 1);
  }
  return out;
}

// A body with n line feeds gives n + 1 lines, so an empty body gives one line without pieces.
std::vector<std::vector<PostPiece>> post_body_lines(std::string_view body) {
  std::vector<std::vector<PostPiece>> out;
  for (;;) {
    const std::size_t feed = body.find('\n');
    out.push_back(post_line_pieces(body.substr(0, feed)));
    if (feed == std::string_view::npos) break;
    body.remove_prefix(feed + 1);
  }
  return out;
}

// --- Drawing ---

void news_page(App& app) {
  // Polled before anything is drawn, so the header and the list show the same state.
  news_poll(app.news, app.resources.host);
  news_header(app.news.loading);
  space(12);
  ImGui::BeginChild("##news-posts", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  std::optional<std::string> clicked =
      news_panel(app.news.items, app.news.loading, app.news.offline);
  // ImGui wants EndChild whatever BeginChild returned.
  ImGui::EndChild();
  if (clicked)
    if (Status opened = open_in_browser(*clicked); !opened)
      std::fprintf(stderr, "%s\n", opened.error().display().c_str());
}

void news_header(bool loading) {
  label(styled_text("NEWS").size(30).strong());
  if (loading) {
    ImGui::SameLine();
    spinner();
  }
}

std::optional<std::string> news_panel(const std::vector<NewsItem>& items, bool loading,
                                      bool offline) {
  if (auto notice = news_notice(!items.empty(), loading, offline))
    label(styled_text(notice->text).size(notice->size_pt).color(palette::grey_blue));
  std::optional<std::string> clicked;
  for (std::size_t i = 0; i < items.size(); ++i) {
    space(10);
    const float width = ImGui::GetContentRegionAvail().x;
    // Ids inside the cards repeat from post to post; the index keeps them apart.
    ImGui::PushID(static_cast<int>(i));
    draw_card(width, [&] {
      if (auto url = news_post_card(items[i], width)) clicked = std::move(url);
    });
    ImGui::PopID();
  }
  return clicked;
}

std::optional<std::string> news_post_card(const NewsItem& item, float card_width) {
  const float width = card_content_width(card_width);
  const Post& post = item.post;
  if (post.important != 0) label(styled_text("IMPORTANT").color(palette::teal).size(11).strong());
  label(styled_text(post.date).color(palette::grey_blue).size(12), width);
  label(styled_text(post.title).size(20).strong(), width);
  // The upload already has the drawn size, so thumbnail_size leaves it as it is: 213 by 160 gives
  // a scale of 1.
  if (item.thumbnail && *item.thumbnail)
    ImGui::Image(item.thumbnail->id(), thumbnail_size(item.thumbnail->size()));
  return draw_post_body(post.body, width);
}

std::optional<std::string> draw_post_body(std::string_view body, float wrap_width) {
  std::optional<std::string> clicked;
  int row = 0;
  for (;;) {
    const std::size_t feed = body.find('\n');
    const std::string_view line = body.substr(0, feed);
    // An empty line has no pieces and would take no room as a row, so it is drawn as a gap.
    if (line.empty()) {
      space(BODY_GAP);
    } else {
      ImGui::PushID(row);
      if (auto url = draw_post_line(line, wrap_width)) clicked = std::move(url);
      ImGui::PopID();
    }
    ++row;
    if (feed == std::string_view::npos) break;
    body.remove_prefix(feed + 1);
  }
  return clicked;
}

std::optional<std::string> draw_post_line(std::string_view line, float wrap_width) {
  std::optional<std::string> clicked;
  // WrappedRow places words by absolute position. The group makes them one item, so the next line
  // starts below all the rows this one wrapped into.
  ImGui::BeginGroup();
  WrappedRow row(wrap_width);
  int n = 0;
  for (const PostPiece& piece : post_line_pieces(line)) {
    ImGui::PushID(n++);
    // piece returns true only for a clicked link, so the url is set whenever it is copied here.
    if (row.piece(piece)) clicked = piece.url;
    ImGui::PopID();
  }
  ImGui::EndGroup();
  return clicked;
}

}  // namespace vexa
