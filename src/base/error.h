// Errors are values: a message plus the chain of context added on the way up,
// outermost first. Nothing here throws.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer message, as a caller who knows more adds it.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e;
    e.chain_.reserve(chain_.size() + 1);
    e.chain_.push_back(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // Makes `cause` the inner part of this error's chain.
  [[nodiscard]] Error caused_by(const Error& cause) && {
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    return std::move(*this);
  }

  // The outermost message alone.
  [[nodiscard]] const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  // The whole chain on one line, each further cause after ": ".
  [[nodiscard]] std::string display() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Adds context to a failed result; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace vexa

// Propagates a failed expression's error out of the enclosing function.
#define VEXA_TRY(var, expr)                                                  \
  auto var##_result_ = (expr);                                               \
  if (!var##_result_) return ::vexa::fail(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

#define VEXA_CHECK(expr)                                                                 \
  do {                                                                                   \
    auto vexa_check_result_ = (expr);                                                    \
    if (!vexa_check_result_) return ::vexa::fail(std::move(vexa_check_result_.error())); \
  } while (0)
