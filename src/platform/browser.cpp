/*
 * Decides whether an address may go to the browser; open_in_browser refuses whatever is_web_url
 * rejects. The address is cut from left to right into scheme, user part, host and port, and small
 * checks then judge the host and the port. Nothing is rewritten, so the answer is about the text
 * exactly as given.
 */
#include "platform/browser.h"

#include <algorithm>
#include <cctype>

namespace vexa {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Characters no host name may hold, nor any address we pass on.
bool forbidden(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|\"`{}").find(c) != std::string_view::npos;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // An IPv6 literal: hex digits, colons and dots between the brackets.
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::none_of(host.begin(), host.end(), forbidden);
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  // At most five digits reach stoul, so it can neither throw nor overflow: 65535 passes, 65536
  // fails the range test and 100000 is stopped by its length.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return false;
  return std::stoul(std::string(port)) <= 65535;
}

}  // namespace

bool is_web_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      }))
    return false;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to the IPv6 host. In "[a::b]:80" the last colon, at 6, is past
  // the bracket at 5, so the port is 80; in "[a::b]" it is at 3 and the whole text is the host.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  return valid_host(host) && valid_port(port);
}

}  // namespace vexa
