/*
 * Fetches the news feed once over HTTPS, checks it, caches the raw bytes and hands the posts to
 * the page. A failed fetch, read or parse ends fetch_news early, so the cache is touched only once
 * the feed has parsed. The thread body turns the outcome into one message, posts or error text,
 * for the UI to poll.
 */
#include <chrono>
#include <string>

#include "news/news.h"

namespace vexa {

namespace {

constexpr auto NEWS_TIMEOUT = std::chrono::milliseconds(8000);

}  // namespace

NewsSource default_news_source() {
  NewsSource source;
  source.host = VEXA_WEB_HOST;
  source.cache = news_cache_path();
  return source;
}

Result<std::vector<Post>> fetch_news(const NewsSource& source) {
  if (source.host.empty()) return fail(NO_NEWS_HOST);

  HttpsClientOptions options;
  // The client's connect wait is bounded by the same 8 s as the response.
  options.connect_timeout = NEWS_TIMEOUT;
  options.request_timeout = NEWS_TIMEOUT;
  options.ca_file = source.ca_file;
  options.connect_overrides = source.connect_overrides;
  Result<HttpsClient> client = HttpsClient::create(std::move(options));
  if (!client) return fail(std::move(client.error()).context("Could not start the news client"));

  const std::string url = "https://" + source.host + std::string(NEWS_PATH);
  // One byte over the limit is asked for so that a feed that is too big shows: a 9 MiB answer
  // arrives as 8388609 bytes, which parse_feed refuses.
  Result<HttpResponse> response = client->get(url, {}, NEWS_FEED_LIMIT + 1);
  if (!response) return fail(std::move(response.error()).context("Could not fetch the news"));
  if (response->status >= 400 && response->status <= 599)
    return fail("The news server answered with status " + std::to_string(response->status));
  if (response->body_error)
    return fail(std::move(*response->body_error).context("Could not read the news"));

  auto posts = parse_feed(std::span<const std::uint8_t>(response->body));
  if (!posts) return fail(INVALID_NEWS_FEED);
  // A cache that cannot be written only costs the next offline start.
  if (source.cache) (void)write_news_cache(*source.cache, response->body);
  return std::move(*posts);
}

void news_fetch_thread(const Sender<NewsResult>& results, const RepaintHandle& repaint,
                       const NewsSource& source) {
  Result<std::vector<Post>> posts = fetch_news(source);
  NewsResult result =
      posts ? NewsResult(std::move(*posts)) : NewsResult(std::unexpect, posts.error().message());
  (void)results.send(std::move(result));  // the application may be gone
  // The result is sent first; a repaint ahead of it could poll an empty channel and leave the
  // posts unseen.
  repaint.request();
}

}  // namespace vexa
