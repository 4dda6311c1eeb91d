/*
 * Runs one GET at a time on libcurl's multi interface, driven by a loop in get that keeps its own
 * deadlines. create starts the library and checks the default headers; get parses the URL, builds
 * the header lists, sets up an easy handle and pumps it. Meanwhile on_header and on_body, called
 * by curl on the same thread, fill a Transfer on get's stack. What that Transfer holds at the end
 * decides between an error, a response with body_error, and a full or capped response. The multi
 * handle belongs to the client and outlives single requests.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/https_client.h"

namespace vexa {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop looks at its own deadlines.
constexpr std::chrono::milliseconds POLL_SLICE{20};

Status init_curl() {
  // curl_global_init runs once for the process, and other threads wait in call_once until it is
  // done. The code is kept, so a failed start fails every later call too and is not tried again.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK)
    return fail(std::string("TLS stack failed to start: ") + curl_easy_strerror(code));
  return {};
}

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

Result<UrlHandle> parse_curl_url(std::string_view url) {
  VEXA_CHECK(init_curl());
  // c_str below would end at a NUL, so curl would parse a shorter text than the one the caller
  // passed.
  if (url.find('\0') != std::string_view::npos) return fail("URL holds a NUL byte");
  UrlHandle h(curl_url());
  if (!h) return fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return h;
}

// A part the URL does not have is nothing; any other failure is an error.
Result<std::optional<std::string>> url_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  // With no flags a part comes back without percent-decoding, and a port only when the URL names
  // one. curl allocates the buffer, so it is copied and then freed with curl_free.
  CURLUcode rc = curl_url_get(h, part, &out, 0);
  if (rc == CURLUE_OK) {
    std::string value(out);
    curl_free(out);
    return std::optional<std::string>(std::move(value));
  }
  switch (rc) {
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
      return std::optional<std::string>();
    default:
      return fail(curl_url_strerror(rc));
  }
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Keeps line breaks out of names and values, and colons out of names, so that one header cannot
// turn into two. The error texts never hold the value, which may be sensitive.
Status check_header(const HttpHeader& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      }))
    return fail("Invalid HTTP header name");
  if (!is_valid_header_value(header.value))
    return fail("Invalid value for HTTP header " + header.name);
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// What the callbacks fill in while curl runs.
struct Transfer {
  std::size_t body_cap = 0;
  HttpResponse response;
  bool headers_done = false;
  bool capped = false;
  SteadyClock::time_point last_activity;
};

// curl calls this for each header line and aborts the transfer unless all n bytes are reported as
// taken, so even a skipped line returns n.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.last_activity = SteadyClock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim answers (1xx) leave nothing behind.
    t.response.headers.clear();
    t.headers_done = false;
    return n;
  }
  if (line.empty()) {
    t.headers_done = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value), false});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.last_activity = SteadyClock::now();
  // The body never exceeds the cap, so this cannot wrap. With a cap of 10 and 8 bytes held, a
  // piece of 5 has room for 2: those are kept and the transfer stops. A body that ends exactly at
  // the cap is not marked as capped.
  std::size_t room = t.body_cap - t.response.body.size();
  std::size_t take = std::min(room, n);
  t.response.body.insert(t.response.body.end(), data, data + take);
  if (take < n) {
    // Stop reading: the caller has all it will accept.
    t.capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed and count as a
    // control character; bytes from 0x80 up are allowed.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

Result<UrlParts> parse_url(std::string_view url) {
  VEXA_TRY(h, parse_curl_url(url));
  UrlParts parts;
  VEXA_TRY(scheme, url_part(h.get(), CURLUPART_SCHEME));
  VEXA_TRY(user, url_part(h.get(), CURLUPART_USER));
  VEXA_TRY(password, url_part(h.get(), CURLUPART_PASSWORD));
  VEXA_TRY(host, url_part(h.get(), CURLUPART_HOST));
  VEXA_TRY(port, url_part(h.get(), CURLUPART_PORT));
  VEXA_TRY(path, url_part(h.get(), CURLUPART_PATH));
  VEXA_TRY(query, url_part(h.get(), CURLUPART_QUERY));
  VEXA_TRY(fragment, url_part(h.get(), CURLUPART_FRAGMENT));
  parts.scheme = scheme.value_or("");
  parts.user = std::move(user);
  parts.password = std::move(password);
  parts.host = host.value_or("");
  parts.port = std::move(port);
  parts.path = path.value_or("");
  parts.query = std::move(query);
  parts.fragment = std::move(fragment);
  return parts;
}

struct HttpsClient::Impl {
  HttpsClientOptions options;
  MultiHandle multi;
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

Result<HttpsClient> HttpsClient::create(HttpsClientOptions options) {
  VEXA_CHECK(init_curl());
  for (const auto& header : options.default_headers) VEXA_CHECK(check_header(header));
  auto impl = std::make_unique<Impl>();
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return fail("TLS stack failed to start");
  impl->options = std::move(options);
  return HttpsClient(std::move(impl));
}

Result<HttpResponse> HttpsClient::get(std::string_view url, std::span<const HttpHeader> headers,
                                      std::size_t body_cap) {
  const HttpsClientOptions& opt = impl_->options;
  VEXA_TRY(parsed, with_context(parse_curl_url(url), "Invalid URL"));
  VEXA_TRY(scheme, url_part(parsed.get(), CURLUPART_SCHEME));
  if (scheme != "https") return fail("Only HTTPS URLs are allowed");
  for (const auto& header : headers) VEXA_CHECK(check_header(header));

  // Request headers first, then the defaults they do not replace.
  HeaderList list;
  auto add = [&](const HttpHeader& h) -> Status {
    // "Name;" is curl's spelling of a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // Append returns the head of the list, which is the same pointer once the list has an entry.
    // Ownership is therefore released before reset, which would otherwise free the very list it is
    // about to hold. When append fails, the old list is still owned and gets freed.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail("out of memory");
    (void)list.release();
    list.reset(next);
    return {};
  };
  for (const auto& h : headers) VEXA_CHECK(add(h));
  for (const auto& d : opt.default_headers) {
    // Names match in any letter case, so a request's "accept" drops a default "Accept".
    bool replaced = std::any_of(headers.begin(), headers.end(),
                                [&](const HttpHeader& h) { return same_name(h.name, d.name); });
    if (!replaced) VEXA_CHECK(add(d));
  }

  HeaderList overrides;
  for (const auto& o : opt.connect_overrides) {
    std::string line =
        o.host + ":" + std::to_string(o.port) + ":" + o.address + ":" + std::to_string(o.to_port);
    curl_slist* next = curl_slist_append(overrides.get(), line.c_str());
    if (!next) return fail("out of memory");
    (void)overrides.release();
    overrides.reset(next);
  }

  // Declared after parsed and both lists so that it is destroyed before them: curl keeps pointers
  // to the URL handle and the lists and does not copy them.
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("TLS stack failed to start");
  CURL* e = easy.get();
  Transfer t;
  t.body_cap = body_cap;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file.c_str());
    // Only the given roots, not those of the system's folder as well.
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  if (overrides) curl_easy_setopt(e, CURLOPT_CONNECT_TO, overrides.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

  CURLM* m = impl_->multi.get();
  if (curl_multi_add_handle(m, e) != CURLM_OK) return fail("TLS stack failed to start");

  // Our own loop, so that the wait for the answer and for each piece of the
  // body is bounded by the request timeout and not by curl's 1 s ticks.
  bool connected = false;
  bool timed_out = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  const auto started = SteadyClock::now();
  t.last_activity = started;
  // Each round lets curl move what data it can, looks for the end of the transfer and only then
  // checks the deadlines, so an answer that has just finished is not turned into a timeout.
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    auto now = SteadyClock::now();
    if (!connected) {
      curl_off_t tls_done = 0;
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls_done);
      // The clock for the answer starts when the handshake is seen to be done, so a slow connect
      // does not eat into it. Until then curl's own connect timeout applies.
      if (tls_done > 0) {
        connected = true;
        t.last_activity = now;
      }
    } else if (now - t.last_activity > opt.request_timeout) {
      timed_out = true;
      break;
    }
    // Should the handshake time never show, the whole wait is still bounded.
    if (!connected && now - started > opt.connect_timeout + opt.request_timeout) {
      timed_out = true;
      break;
    }
    // Sleeps until a socket is ready or 20 ms have passed, so a deadline is noticed soon after it
    // falls even when the server is silent.
    curl_multi_poll(m, nullptr, 0, static_cast<int>(POLL_SLICE.count()), nullptr);
  }
  // Must come before easy is freed at the end of the scope, as the multi handle still refers to it
  // until then.
  curl_multi_remove_handle(m, e);

  // Before the headers have ended a failure is returned as an error. After that the status and the
  // bytes read so far are kept, and the failure goes into body_error. A write error with capped
  // set is on_body's own stop at the cap and counts as success.
  if (timed_out) {
    if (!t.headers_done) return fail("Timed out waiting for the server's answer");
    t.response.body_error = Error("Timed out reading the server's answer");
  } else if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.capped)) {
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    if (!t.headers_done) return fail(std::move(detail));
    t.response.body_error = Error("Reading the server's answer failed").caused_by(Error(detail));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace vexa
