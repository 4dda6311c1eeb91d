/*
 * Checks the news feature from raw feed text to drawn cards, in the order a feed travels. Small
 * builders make JSON, base64 and pictures, and the tests pass these through parsing, thumbnail
 * decoding, the cache on disk, the fetch and its state, and the page. The state tests put an int
 * in place of a texture, so they need no texture host. The server tests run a real fetch over TLS
 * against a local server, with a home folder and certificate authority made for each test. Work
 * done by another thread or process is waited for with a poll and a deadline, so a hang becomes a
 * failed check.
 */
#include "news/news.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/browser.h"
#include "support/headless_ui.h"
#include "support/https_server.h"
#include "support/jpeg.h"
#include "support/temp_dir.h"
#include "ui/app.h"
#include "ui/news_page.h"

namespace vexa {
namespace {

using test::read_file;
using test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::drew;
using testing::HeadlessUi;

// --- Fixtures ---

std::string post_json(std::string_view extra = "", std::string_view id = "a") {
  // The id and the extra text are pasted in without escaping, so a caller can build faulty posts
  // on purpose: an extra of "id":"b" gives an object with the key id twice.
  std::string s =
      R"({"id":")" + std::string(id) + R"(","date":"12 May 2026","title":"Title","body":"Body")";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// Joins the posts as they are, without checking them, so "{}" can stand in as an invalid post. An
// empty list gives {"posts":[]}, which is a valid feed.
std::string feed_json(const std::vector<std::string>& posts) {
  std::string s = R"({"posts":[)";
  for (std::size_t i = 0; i < posts.size(); ++i) s += (i ? "," : "") + posts[i];
  return s + "]}";
}

// Encodes independently of the decoder under test. Each three bytes become four characters, and a
// short last group is padded with '='. For "hi", the bytes 0x68 0x69 make the group 0x686900,
// whose six-bit parts are 26, 6 and 36, so the result is "aGk=".
std::string base64(std::span<const std::uint8_t> bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes missing from the last group count as zero bits. The strict decoder refuses leftover
    // bits that are not zero, so this matters for every length that is not a multiple of three.
    std::uint32_t group = bytes[i] << 16;
    if (i + 1 < bytes.size()) group |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

// Write callback for stb_image_write. The encoder may hand over its output in several chunks, so
// each call adds to the end of the vector passed as context and never replaces it.
void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data),
              static_cast<std::uint8_t*>(data) + size);
}

// Encodes a uniform light grey RGB image in memory, as a JPEG unless png is set. The pixel buffer
// is w * h * 3 bytes with no padding between rows, which is why the PNG writer gets a stride of w
// * 3.
std::vector<std::uint8_t> picture(int w, int h, bool png = false) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 200);
  std::vector<std::uint8_t> out;
  if (png)
    stbi_write_png_to_func(append, &out, w, h, 3, pixels.data(), w * 3);
  else
    stbi_write_jpg_to_func(append, &out, w, h, 3, pixels.data(), 80);
  return out;
}

// Labels any bytes as a JPEG without looking at them, which lets the tests wrap damaged pictures
// as well as good ones.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  return std::string(JPEG_DATA_URL) + base64(jpeg);
}

std::string jpeg_url(int w, int h) { return jpeg_data_url(picture(w, h)); }

// --- Feed reading ---

TEST(NewsFeed, ReadsPostsInOrderWithDefaults) {
  // The author key is one the parser does not know, and it is passed over without an error. The
  // thumbnail "x" is kept as plain text, because parsing does not judge whether it is a usable
  // picture.
  auto posts =
      parse_feed(feed_json({post_json(R"("important":-1,"thumbnail":"x","author":"Ann")", "one"),
                            post_json("", "two")}));
  ASSERT_TRUE(posts);
  ASSERT_EQ(posts->size(), 2u);
  EXPECT_EQ((*posts)[0], (Post{"one", "12 May 2026", "Title", "Body", -1, "x"}));
  EXPECT_EQ((*posts)[1], (Post{"two", "12 May 2026", "Title", "Body", 0, ""}));
  // White space around the document is accepted, and an empty list is a successful parse with no
  // posts, which differs from a failed one.
  EXPECT_EQ(parse_feed(std::string_view(R"( {"posts":[]} )")), std::vector<Post>{});
}

TEST(NewsFeed, OneFaultMakesTheWholeFeedInvalid) {
  // The feed, its list and the post are three levels already.
  const std::string nested_128 = std::string(125, '[') + std::string(125, ']');
  // With the three outer levels, 125 brackets reach level 128 and 126 reach level 129, so the two
  // strings sit on either side of the limit.
  const std::string nested_129 = std::string(126, '[') + std::string(126, ']');
  // The text is a std::string, not a C string, so the rows with a NUL keep their full length and
  // the parser sees what follows it. The number rows sit at the edges of a 32-bit signed integer:
  // 2147483648 is one above the maximum, while -2147483648 is exactly the minimum.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"no date", R"({"posts":[{"id":"a","title":"t","body":"b"}]})", false},
      {"important true", feed_json({post_json(R"("important":true)")}), false},
      {"important 1.5", feed_json({post_json(R"("important":1.5)")}), false},
      {"important text", feed_json({post_json(R"("important":"1")")}), false},
      {"important above i32", feed_json({post_json(R"("important":2147483648)")}), false},
      {"important i32 min", feed_json({post_json(R"("important":-2147483648)")}), true},
      {"thumbnail null", feed_json({post_json(R"("thumbnail":null)")}), false},
      {"title a number", R"({"posts":[{"id":"a","date":"d","title":3,"body":"b"}]})", false},
      {"repeated key in a post", feed_json({post_json(R"("id":"b")")}), false},
      {"repeated posts", R"({"posts":[],"posts":[]})", false},
      {"repeated key deep inside", feed_json({post_json(R"("x":{"k":1,"k":2})")}), false},
      {"one invalid post among valid", feed_json({post_json(), "{}", post_json()}), false},
      {"posts not a list", R"({"posts":{}})", false},
      {"no posts", R"({})", false},
      {"document a list", R"([[]])", false},
      {"text after the document", feed_json({}) + "x", false},
      {"second document", feed_json({}) + "{}", false},
      {"white space after", feed_json({}) + " \n\t\r", true},
      {"a NUL and text after", feed_json({}) + std::string(1, '\0') + "anything", false},
      {"a NUL after", feed_json({}) + std::string(1, '\0'), false},
      {"not UTF-8", feed_json({post_json("\"x\":\"\xff\"")}), false},
      {"nesting 128 deep", feed_json({post_json("\"x\":" + nested_128)}), true},
      {"nesting 129 deep", feed_json({post_json("\"x\":" + nested_129)}), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_feed(c.text).has_value(), c.valid) << c.name;
}

TEST(NewsFeed, EightMebibytesIsTheLimit) {
  std::string body = feed_json({post_json()});
  // Padding with spaces keeps the feed valid at any size, so the one extra space added below can
  // fail for its length alone.
  body.resize(NEWS_FEED_LIMIT, ' ');
  EXPECT_TRUE(parse_feed(body));
  body.push_back(' ');
  EXPECT_FALSE(parse_feed(body));
  // Deep nesting is refused as it is met, even at the size limit.
  std::string deep = R"({"posts":[],"x":)" + std::string(NEWS_FEED_LIMIT - 20, '[');
  // The opening text is 16 characters long, so the whole string is four bytes under the limit. The
  // size check therefore lets it through, and the nesting check has to refuse it.
  EXPECT_FALSE(parse_feed(deep));
}

// --- Thumbnails ---

TEST(NewsThumbnail, OnlyStrictBase64JpegDataUrls) {
  // The first three cover one, two and no padding-free remainder: five bytes end in one '=', two
  // bytes also in one, and a single byte in two. An empty text decodes to no bytes and is not an
  // error.
  EXPECT_EQ(decode_base64("aGVsbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(decode_base64("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decode_base64("aA=="), (std::vector<std::uint8_t>{'h'}));
  EXPECT_EQ(decode_base64("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(decode_base64(""), std::vector<std::uint8_t>{});
  // Two of these look well formed but carry leftover bits. In "aGl=", 'l' is 37, binary 100101,
  // and its last two bits belong to no byte, so they must be zero; 'k', 36, passes. "aB==" fails
  // the same way on the low four bits of 'B'. The others have missing or misplaced padding, white
  // space, or characters of the URL-safe alphabet.
  for (const char* bad : {"aGVsbG8", "aGk", "aGV\nsbG8=", "aB==", "aGl=", "a===", "====",
                          "aA==aA==", "a=A=", "aGVs bG8=", "-_-_"})
    EXPECT_FALSE(decode_base64(bad)) << bad;

  // The payload here decodes to "hi", which is no picture. This step checks only the prefix, to
  // the letter and with its case, and the base64; whether the bytes are a JPEG is found out when
  // the item is made.
  EXPECT_TRUE(thumbnail_jpeg("data:image/jpeg;base64,aGk="));
  EXPECT_FALSE(thumbnail_jpeg("data:image/png;base64,aGk="));
  EXPECT_FALSE(thumbnail_jpeg("DATA:image/jpeg;base64,aGk="));
  EXPECT_FALSE(thumbnail_jpeg("data:image/jpeg;base64"));
  // The limit counts the base64 characters without the prefix. Four more characters are added
  // below, not one, so that the length stays a whole number of groups and only the limit can
  // refuse it.
  const std::string at_limit =
      std::string(JPEG_DATA_URL) + std::string(THUMBNAIL_BASE64_LIMIT, 'A');
  EXPECT_TRUE(thumbnail_jpeg(at_limit));
  EXPECT_FALSE(thumbnail_jpeg(at_limit + "AAAA"));
}

TEST(NewsThumbnail, ItemsGetATextureOnlyForAJpeg) {
  HeadlessTextureHost host;
  Post post{"p", "d", "t", "b", 0, jpeg_url(60, 20)};
  NewsItem item = news_item_from_post(post, &host);
  ASSERT_TRUE(item.thumbnail);
  EXPECT_EQ(item.thumbnail->size().x, 60);
  EXPECT_EQ(item.thumbnail->size().y, 20);
  EXPECT_EQ(item.post, post);

  std::string wrapped = jpeg_url(60, 20);
  // The prefix is 23 characters long, so position 40 falls inside the base64 text and the line
  // break spoils the payload, not the label.
  wrapped.insert(40, "\n");
  for (const std::string& thumbnail :
       {std::string(JPEG_DATA_URL) + base64(picture(8, 8, true)),  // a PNG under a JPEG label
        wrapped, std::string(JPEG_DATA_URL) + base64(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}),
        std::string("https://example.com/a.jpg"), std::string()}) {
    NewsItem plain = news_item_from_post(Post{"q", "d", "t", "b", 0, thumbnail}, &host);
    EXPECT_FALSE(plain.thumbnail) << thumbnail.substr(0, 40);
    EXPECT_EQ(plain.post.id, "q");
  }
  // Only the first, good picture made a texture; the five refused thumbnails did not even create
  // one that was released again.
  EXPECT_EQ(host.created(), 1);
  // The item owns its texture, so overwriting it must release the texture. The host is declared
  // before the item and so outlives it.
  item = NewsItem{};
  EXPECT_EQ(host.alive(), 0);
}

// Thumbnails arrive from the network and sit in the cache that is read at
// every start: a crafted picture gives a post without a picture.
TEST(NewsThumbnail, CraftedPicturesGiveNoPicture) {
  HeadlessTextureHost host;
  for (const auto& crafted : test::crafted_jpegs()) {
    NewsItem item =
        news_item_from_post(Post{"c", "d", "t", "b", 0, jpeg_data_url(crafted.bytes)}, &host);
    EXPECT_FALSE(item.thumbnail) << crafted.damage;
    EXPECT_EQ(item.post.id, "c");
  }
  // Damaged pictures must be refused before a texture is made, not cleaned up afterwards.
  EXPECT_EQ(host.created(), 0);
}

// A large picture is decoded at a small scale, before the UI's first frame;
// one beyond the size bound is not decoded at all.
TEST(NewsThumbnail, LargePicturesCostLittle) {
  HeadlessTextureHost host;
  // Progressive: the slowest kind, every coefficient decoded at any scale.
  const std::string largest = jpeg_data_url(test::make_jpeg(4096, 2048, {.progressive = true}));
  // Shows that the picture is within the text limit, so the time measured below covers a real
  // decode and not an early refusal.
  ASSERT_LE(largest.size() - JPEG_DATA_URL.size(), THUMBNAIL_BASE64_LIMIT);
  const auto start = std::chrono::steady_clock::now();
  NewsItem item = news_item_from_post(Post{"l", "d", "t", "b", 0, largest}, &host);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_TRUE(item.thumbnail);
  // The width decides the scale: 300 / 4096 is smaller than 160 / 2048, and 2048 * 300 / 4096
  // gives the height of 150.
  EXPECT_EQ(item.thumbnail->size().x, 300);
  EXPECT_EQ(item.thumbnail->size().y, 150);

  const std::string beyond =
      jpeg_data_url(test::make_jpeg(5600, 5600, {.grey = true, .flat = true}));
  // A flat grey picture compresses well enough to stay within the text limit despite its 5600 by
  // 5600 pixels, so the refusal has to come from its dimensions.
  ASSERT_LE(beyond.size() - JPEG_DATA_URL.size(), THUMBNAIL_BASE64_LIMIT);
  EXPECT_FALSE(news_item_from_post(Post{"b", "d", "t", "b", 0, beyond}, &host).thumbnail);
}

// --- Cache ---

TEST(NewsCache, PathKeepsItsShapeUnderHome) {
  EXPECT_EQ(news_cache_path_under("/home/ann"),
            fs::path("/home/ann/Library/Caches/Quendrel/Morva/news.json"));
  // A missing or empty home gives no path at all, instead of a relative one that would depend on
  // the working directory.
  EXPECT_FALSE(news_cache_path_under(nullptr));
  EXPECT_FALSE(news_cache_path_under(""));
}

TEST(NewsCache, RoundTripIsByteForByteAndReplacesWhole) {
  TempDir home;
  const fs::path path = *news_cache_path_under(home.path().c_str());
  // The odd spacing, the 2.50, the unknown key and the CRLF would not survive parsing and writing
  // out again, so equality proves that the received bytes themselves are stored.
  const std::string body = "{ \"posts\" : [" + post_json(R"("extra" : [1, 2.50])") + "] }\r\n";
  ASSERT_TRUE(write_news_cache(
      path, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  EXPECT_EQ(read_file(path), body);
  auto posts = read_news_cache(path);
  ASSERT_TRUE(posts);
  EXPECT_EQ(posts->size(), 1u);

  // The second body is shorter on purpose: writing over the old file without cutting it off would
  // leave the tail of the first body behind.
  const std::string shorter = R"({"posts":[]})";
  ASSERT_TRUE(write_news_cache(
      path, std::span(reinterpret_cast<const std::uint8_t*>(shorter.data()), shorter.size())));
  EXPECT_EQ(read_file(path), shorter);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST(NewsCache, MissingCorruptOrOversizedCachesAreIgnored) {
  TempDir dir;
  const fs::path path = dir.path() / "news.json";
  EXPECT_FALSE(read_news_cache(path));
  // The last of these is a valid feed followed by enough spaces to pass the limit, so only its
  // size can make it fail.
  for (const std::string& bad : {std::string(R"({"posts":[)"), std::string(),
                                 feed_json({post_json()}) + std::string(NEWS_FEED_LIMIT, ' ')}) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the cache is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    EXPECT_FALSE(read_news_cache(path)) << bad.size();
  }
  EXPECT_FALSE(read_news_cache(dir.path())) << "a folder in its place";
}

TEST(NewsCache, AWriteThatCannotCreateItsFolderFails) {
  TempDir dir;
  // A plain file under the name of a parent folder makes it impossible to create the folders below
  // it, whatever rights the test runs with.
  std::ofstream(dir.path() / "Library") << "a file where a folder belongs";
  const std::uint8_t byte = '{';
  EXPECT_FALSE(write_news_cache(dir.path() / "Library" / "Caches" / "news.json", {&byte, 1}));
}

// --- State ---

using FakeItem = NewsItemOf<int>;

Post named(std::string id) { return Post{std::move(id), "d", "t", "b", 0, ""}; }

// Stands in for the step that turns a post into an item with a texture. The thumbnail is the
// length of the id, so "three" gives 5, which lets a test see that this function really built the
// item.
FakeItem fake_item(const Post& post) { return FakeItem{static_cast<int>(post.id.size()), post}; }

TEST(NewsState, CachedPostsShowAtOnceAndAFailedFetchKeepsThem) {
  TempDir home;
  NewsSource source;  // no host: the fetch fails at once, without a request
  source.cache = news_cache_path_under(home.path().c_str());
  const std::string cached = feed_json({post_json("", "one"), post_json("", "three")});
  ASSERT_TRUE(write_news_cache(
      *source.cache,
      std::span(reinterpret_cast<const std::uint8_t*>(cached.data()), cached.size())));

  // The cache is read before this returns, so the saved posts are there for the first frame while
  // the fetch runs on its own.
  auto state = start_news<int>(source, RepaintHandle(), fake_item);
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_EQ(state.items[1].post.id, "three");
  EXPECT_EQ(state.items[1].thumbnail, 5);
  // This holds even if the fetch has already failed, because the flag changes only when poll_news
  // takes the result from the channel.
  EXPECT_TRUE(state.loading);
  EXPECT_FALSE(state.offline);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!poll_news(state, fake_item) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(state.loading);
  EXPECT_TRUE(state.offline);
  EXPECT_EQ(state.items.size(), 2u);
  // The failure also leaves the shown posts in place: offline is set beside them and does not
  // empty the list.
  EXPECT_EQ(read_file(*source.cache), cached) << "a failed fetch leaves the cache alone";
  EXPECT_FALSE(poll_news(state, fake_item)) << "one result per run";
}

TEST(NewsState, AFetchedFeedReplacesTheShownPosts) {
  NewsStateOf<int> state;
  // Holding the sending end lets the test play the part of the fetch thread and decide exactly
  // when a result arrives.
  auto [sender, receiver] = make_channel<NewsResult>();
  state.results = std::move(receiver);
  state.items.push_back(fake_item(named("old")));
  // Set beforehand so that the check below proves a good result clears the flag.
  state.offline = true;
  EXPECT_FALSE(poll_news(state, fake_item));
  EXPECT_TRUE(state.loading);

  sender.send(std::vector<Post>{named("new"), named("newer")});
  ASSERT_TRUE(poll_news(state, fake_item));
  EXPECT_FALSE(state.loading);
  EXPECT_FALSE(state.offline);
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_EQ(state.items[0].post.id, "new");

  // An empty feed is still a success, so it replaces the shown posts with none, whereas a failed
  // fetch would have kept them.
  sender.send(std::vector<Post>{});
  ASSERT_TRUE(poll_news(state, fake_item));
  EXPECT_TRUE(state.items.empty());
}

TEST(NewsFetch, WithoutAHostNothingIsRequestedOrWritten) {
  TempDir home;
  NewsSource source;
  source.cache = news_cache_path_under(home.path().c_str());
  Result<std::vector<Post>> posts = fetch_news(source);
  ASSERT_FALSE(posts);
  EXPECT_EQ(posts.error().message(), NO_NEWS_HOST);
  // The refusal comes before any work on disk, so not even the folders for the cache are created.
  EXPECT_FALSE(fs::exists(home.path() / "Library"));

  auto [sender, receiver] = make_channel<NewsResult>();
  RepaintHandle repaint = RepaintHandle::create();
  // Called directly on the test's own thread, so the result is already in the channel when it
  // returns and one try_recv is enough.
  news_fetch_thread(sender, repaint, source);
  auto received = receiver.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received.value, NewsResult(std::unexpect, NO_NEWS_HOST));
  // A failure asks for a repaint as well; without it, an idle window might not draw the offline
  // notice.
  EXPECT_EQ(repaint.requests(), 1u);
}

// --- Fetch over HTTPS against a local server ---

constexpr const char* NEWS_HOST = "news.test";

// Gives each test its own certificate authority and home folder, so neither trust nor cached files
// carry over from one test to the next.
class NewsServer : public ::testing::Test {
 protected:
  NewsSource source_for(const test::HttpsServer& server) {
    NewsSource source;
    source.host = NEWS_HOST;
    source.cache = news_cache_path_under(home.path().c_str());
    source.ca_file = ca.root_file();
    source.connect_overrides.push_back({NEWS_HOST, 443, "127.0.0.1", server.port()});
    return source;
  }
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it; the test is marked
  // as failed but carries on.
  void seed_cache(const std::string& body) {
    ASSERT_TRUE(write_news_cache(
        *news_cache_path_under(home.path().c_str()),
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  }
  std::string cached() { return read_file(*news_cache_path_under(home.path().c_str())); }

  test::TestCertificateAuthority ca{"Vexa News Test Root"};
  TempDir home;
};

test::Reply reply(int status, std::string body) {
  test::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST_F(NewsServer, AValidFeedIsReturnedAndCachedAsReceived) {
  const std::string body = "{\n  \"posts\": [" +
                           post_json(R"("author": "Ann", "important": 2)", "x") +
                           "],\n \"v\": 1 }\n";
  test::HttpsServer server(ca.issue(NEWS_HOST),
                           [&](const test::ServedRequest&) { return reply(200, body); });
  // The cache starts with a different feed, so the comparison below shows that the fetch replaced
  // it.
  seed_cache(feed_json({}));
  Result<std::vector<Post>> posts = fetch_news(source_for(server));
  ASSERT_TRUE(posts) << posts.error().display();
  ASSERT_EQ(posts->size(), 1u);
  EXPECT_EQ((*posts)[0].important, 2);
  EXPECT_EQ(cached(), body);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/news");
  EXPECT_FALSE(requests[0].header("User-Agent"));
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(NewsServer, FailuresLeaveTheCacheAlone) {
  std::string exact = feed_json({post_json()});
  exact.resize(NEWS_FEED_LIMIT, ' ');
  // The 404 and 503 replies carry a valid feed, so only the status can make them fail, and their
  // message is left unchecked. The redirect is not followed and counts as an invalid feed.
  struct Case {
    const char* name;
    test::Reply reply;
    std::optional<std::string> error;  // none: a valid feed
  } cases[] = {
      {"404", reply(404, feed_json({post_json()})), std::nullopt},
      {"503", reply(503, feed_json({post_json()})), std::nullopt},
      {"redirect", reply(302, ""), INVALID_NEWS_FEED},
      {"no date", reply(200, R"({"posts":[{"id":"a","title":"t","body":"b"}]})"),
       INVALID_NEWS_FEED},
      {"8 MiB + 1", reply(200, exact + " "), INVALID_NEWS_FEED},
      {"NUL after the feed", reply(200, feed_json({}) + std::string(1, '\0') + "{x"),
       INVALID_NEWS_FEED},
  };
  // The index relies on the redirect being the third row, so a row added above it has to move this
  // number too. The target is on the same host, so following it would show up as a second request.
  cases[2].reply.headers = {{"Location", "https://news.test/elsewhere"}};
  for (Case& c : cases) {
    // The case name goes into the cached post, so a cache left over from the previous round cannot
    // pass for this one.
    const std::string before = feed_json({post_json("", c.name)});
    seed_cache(before);
    // A new server for each case starts its request count at zero. It lives inside the loop
    // because its handler refers to the current case.
    test::HttpsServer server(ca.issue(NEWS_HOST),
                             [&](const test::ServedRequest&) { return c.reply; });
    Result<std::vector<Post>> posts = fetch_news(source_for(server));
    ASSERT_FALSE(posts) << c.name;
    if (c.error) {
      EXPECT_EQ(posts.error().message(), *c.error) << c.name;
    }
    EXPECT_EQ(cached(), before) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": one request, no redirect followed";
  }

  test::HttpsServer server(ca.issue(NEWS_HOST),
                           [&](const test::ServedRequest&) { return reply(200, exact); });
  ASSERT_TRUE(fetch_news(source_for(server))) << "exactly 8 MiB is still a feed";
  EXPECT_EQ(cached(), exact);
}

TEST_F(NewsServer, AnUntrustedServerIsOffline) {
  // The certificate carries the right host name but comes from an authority the source does not
  // trust, so the issuer is the only thing wrong with it.
  test::TestCertificateAuthority stranger{"Someone Else"};
  test::HttpsServer server(stranger.issue(NEWS_HOST),
                           [&](const test::ServedRequest&) { return reply(200, feed_json({})); });
  seed_cache(feed_json({post_json()}));
  auto state = start_news<int>(source_for(server), RepaintHandle(), fake_item);
  ASSERT_EQ(state.items.size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!poll_news(state, fake_item) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(state.offline);
  EXPECT_EQ(state.items.size(), 1u);
  // The connection ends during the TLS handshake, before any HTTP request reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NewsServer, TheAppPageTakesTheFetchedPosts) {
  test::HttpsServer server(ca.issue(NEWS_HOST), [&](const test::ServedRequest&) {
    return reply(200, feed_json({post_json("", "fresh")}));
  });
  // Declared before the app so that it is destroyed after it: textures held by the app's news
  // items need their host until they are gone.
  HeadlessUi ui;
  App app;
  app.resources.host = &ui.textures;
  const RepaintHandle repaint = RepaintHandle::create();
  app.news = news_init(UiContext{repaint, &ui.textures}, source_for(server));
  EXPECT_TRUE(app.news.loading);
  std::string texts;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (app.news.loading && std::chrono::steady_clock::now() < deadline) {
    // Drawing the page is what takes the fetched result; nothing else in this loop touches the
    // news state, so without a frame the loading flag would never clear.
    texts = ui.frame([&] { news_page(app); });
    std::this_thread::sleep_for(1ms);
  }
  // One more frame after the loop makes the checked text belong to the state in which the result
  // has arrived.
  texts = ui.frame([&] { news_page(app); });
  EXPECT_FALSE(app.news.offline);
  EXPECT_TRUE(drew(texts, "NEWS"));
  EXPECT_TRUE(drew(texts, "12 May 2026\nTitle\nBody"));
  EXPECT_GE(repaint.requests(), 1u);
  EXPECT_EQ(cached(), feed_json({post_json("", "fresh")}));
}

// --- Page view model ---

TEST(NewsPage, NoticesFollowTheFlags) {
  // Shown posts get a notice only when offline. Without posts, loading holds back "No news yet.",
  // since it is not known yet whether there are any.
  struct Case {
    bool items, loading, offline;
    std::optional<NewsNotice> notice;
  } cases[] = {
      {true, false, true, NewsNotice{"Showing saved news (offline).", 12}},
      {false, false, true, NewsNotice{"News is unavailable while offline.", 12}},
      {false, false, false, NewsNotice{"No news yet.", 14}},
      {false, true, false, std::nullopt},
      {true, true, false, std::nullopt},
      {true, false, false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(news_notice(c.items, c.loading, c.offline), c.notice)
        << c.items << c.loading << c.offline;
}

TEST(NewsPage, ThumbnailsFitTheBoxAndAreNeverEnlarged) {
  // The box is 300 by 160, and the scale is the smallest of 300 / width, 160 / height and 1. For
  // 600 by 200 that is 0.5, giving 300 by 100; for 100 by 400 it is 0.4, giving 40 by 160; 50 by
  // 50 keeps its size.
  struct Case {
    ImVec2 pixels, points;
  } cases[] = {{{600, 200}, {300, 100}}, {{100, 400}, {40, 160}}, {{50, 50}, {50, 50}}};
  HeadlessTextureHost host;
  for (const Case& c : cases) {
    const ImVec2 size = thumbnail_size(c.pixels);
    EXPECT_FLOAT_EQ(size.x, c.points.x) << c.pixels.x;
    EXPECT_FLOAT_EQ(size.y, c.points.y) << c.pixels.y;
    // The texture is made at the size the card draws it.
    const int w = static_cast<int>(c.pixels.x), h = static_cast<int>(c.pixels.y);
    NewsItem item = news_item_from_post(Post{"p", "d", "t", "b", 0, jpeg_url(w, h)}, &host);
    ASSERT_TRUE(item.thumbnail) << w;
    EXPECT_EQ(item.thumbnail->size().x, c.points.x) << w;
    EXPECT_EQ(item.thumbnail->size().y, c.points.y) << w;
    // Fitting a size that already fits must change nothing, otherwise the texture would be scaled
    // a second time when drawn.
    EXPECT_EQ(thumbnail_size(item.thumbnail->size()).x, c.points.x) << w;
  }
}

TEST(NewsPage, LinesSplitIntoTextAndLinks) {
  using P = std::vector<PostPiece>;
  const std::string url = "https://example.com/a?b=c";
  // A piece with an empty address is plain text. A label runs from the first '[', so "[y [z](...)"
  // is labelled "y [z". An address ends at the first ')', which is why the javascript row leaves
  // ") tail" as a piece of its own. A refused link stays visible as written, joined to the text
  // before it, and what follows starts a new piece.
  struct Case {
    std::string line;
    P pieces;
  } cases[] = {
      {"see [the docs](" + url + ") now", {{"see ", {}}, {"the docs", url}, {" now", {}}}},
      {"[a](http://x.org)", {{"a", "http://x.org"}}},
      {"[a](HTTPS://x.org)[b](https://y.org)", {{"a", "HTTPS://x.org"}, {"b", "https://y.org"}}},
      {"get [it](ftp://x.org) or [this](" + url + ")",
       {{"get [it](ftp://x.org)", {}}, {" or ", {}}, {"this", url}}},
      {"x [y [z](" + url + ") w", {{"x ", {}}, {"y [z", url}, {" w", {}}}},
      {"a [b] c", {{"a [b] c", {}}}},
      {"a [b](https://x.org", {{"a [b](https://x.org", {}}}},
      {"[b](javascript:alert(1)) tail", {{"[b](javascript:alert(1)", {}}, {") tail", {}}}},
      {"[b](https://) tail", {{"[b](https://)", {}}, {" tail", {}}}},
      {"[b](relative/path)", {{"[b](relative/path)", {}}}},
      {"plain\r", {{"plain\r", {}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(post_line_pieces(c.line), c.pieces) << c.line;

  using L = std::vector<P>;
  // A blank line is kept as a line without pieces, which preserves the gap between paragraphs. A
  // newline at the end adds one such line, and an empty body still gives one line, not none.
  EXPECT_EQ(post_body_lines("one\n\ntwo"), (L{{{"one", {}}}, {}, {{"two", {}}}}));
  EXPECT_EQ(post_body_lines("one\n"), (L{{{"one", {}}}, {}}));
  EXPECT_EQ(post_body_lines(""), (L{{}}));
}

TEST(BrowserUrls, OnlyAbsoluteWebAddressesWithAHost) {
  for (const char* good : {"https://example.com", "HTTP://x.org:8080/p?q#f", "https://user@x.org/",
                           "https://[::1]:443/", "https://bücher.de/"})
    EXPECT_TRUE(is_web_url(good)) << good;
  for (const char* bad :
       {"ftp://x.org", "file:///etc/passwd", "javascript:alert(1)", "https://", "https:x.org",
        "https://:80/", "https://x.org:99999/", "mailto:a@b", "https://x.org\n--flag",
        " https://x.org", "http://x.org/a b", "relative/path", ""})
    EXPECT_FALSE(is_web_url(bad)) << bad;
}

TEST(BrowserOpen, TheAddressIsOneArgumentAndNoShellSeesIt) {
  TempDir dir;
  const fs::path opener = dir.path() / "opener";
  const fs::path record = dir.path() / "argv";
  // The script writes one line per argument to a side file and then renames it. The test waits for
  // the final name to appear, so writing there directly could let it read a half-written record.
  std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                               record.string() + ".part\"\nmv \"" + record.string() + ".part\" \"" +
                               record.string() + "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  // Holds characters that a shell would act on, among them a semicolon, a command substitution, a
  // quote, a backtick and an ampersand. If the address were split or expanded on the way, the
  // record would no longer be this text on a single line.
  const std::string url = "https://x.org/a;touch%20pwned$(id)'`&b=1";
  ASSERT_TRUE(open_in_browser(url, opener.string()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(read_file(record), url + "\n");

  // The opener works, so the address itself is what gets refused here; in the next check the
  // address is good and the program is missing.
  EXPECT_FALSE(open_in_browser("file:///etc/passwd", opener.string()));
  EXPECT_FALSE(open_in_browser("https://x.org", (dir.path() / "missing").string()));
}

// --- Drawing ---

class NewsFrame : public ::testing::Test {
 protected:
  // The fixed position and size, without decoration, keep screen coordinates stable, which the
  // click tests depend on. ImGui wants End called for every Begin, whatever Begin returns.
  static void in_window(const std::function<void()>& draw) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(700, 800));
    ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
  }
  std::string frame(const std::function<void()>& draw) {
    return ui.frame([&] { in_window(draw); });
  }

  HeadlessUi ui{ImVec2(800, 900)};
};

TEST_F(NewsFrame, OfflineCardsShowLabelDateTitlePictureAndBody) {
  std::vector<NewsItem> items;
  items.push_back(news_item_from_post(
      Post{"p1", "3 March 2026", "Big release", "Read [the notes](https://x.org/n) today.\n\nBye",
           1, jpeg_url(600, 200)},
      &ui.textures));
  items.push_back(
      news_item_from_post(Post{"p2", "1 March 2026", "Small fix", "", 0, ""}, &ui.textures));
  std::optional<std::string> clicked;
  const std::string texts = frame([&] { clicked = news_panel(items, false, true); });
  EXPECT_TRUE(drew(texts, "Showing saved news (offline)."));
  EXPECT_TRUE(drew(texts, "IMPORTANT\n3 March 2026\nBig release"));
  EXPECT_TRUE(drew(texts, "Read the notes today.")) << texts;
  EXPECT_TRUE(drew(texts, "Bye"));
  EXPECT_TRUE(drew(texts, "1 March 2026\nSmall fix"));
  // The first and last occurrence being the same means the label was drawn once. Were it missing,
  // both searches would also agree, so the earlier check that it was drawn is needed too.
  EXPECT_EQ(texts.find("IMPORTANT"), texts.rfind("IMPORTANT")) << "only the important post";
  EXPECT_FALSE(clicked);

  EXPECT_TRUE(
      drew(frame([&] { news_panel({}, false, true); }), "News is unavailable while offline."));
  EXPECT_TRUE(drew(frame([&] { news_panel({}, false, false); }), "No news yet."));
  EXPECT_FALSE(drew(frame([&] { news_panel({}, true, false); }), "No news"));
}

TEST_F(NewsFrame, AClickedLinkGivesItsAddress) {
  std::optional<std::string> clicked;
  // The cursor is set by hand so that the line starts at (20, 20) and the clicks below land on
  // known words. The address is stored only when a frame reports one, so a later frame without a
  // click cannot erase it.
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    if (auto url = draw_post_line("[docs](https://x.org/d) and more", 400)) clicked = url;
  };
  ui.click(ImVec2(30, 27), [&] { in_window(draw); });
  EXPECT_EQ(clicked, "https://x.org/d");

  clicked.reset();
  ui.click(ImVec2(90, 27), [&] { in_window(draw); });
  EXPECT_FALSE(clicked) << "the plain text is no link";
}

TEST_F(NewsFrame, LongLinesWrapWithinTheCard) {
  const std::string line = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu";
  const std::string texts = frame([&] { draw_post_line(line, 120); });
  EXPECT_GT(std::count(texts.begin(), texts.end(), '\n'), 3);
  EXPECT_TRUE(drew(texts, "alpha"));
  EXPECT_TRUE(drew(texts, "mu"));
  // A word without spaces offers no place to wrap, so it tests that letters are neither dropped
  // nor drawn twice when the text is wider than the card.
  const std::string long_word = frame([&] { draw_post_line(std::string(200, 'w'), 120); });
  EXPECT_EQ(std::count(long_word.begin(), long_word.end(), 'w'), 200) << "nothing is lost";
}

}  // namespace
}  // namespace vexa
