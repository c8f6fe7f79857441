// Error values: a message, an optional wrapped cause and a kind callers can test.
// Errors travel up the call chain as values; nothing here throws. A default
// constructed Error means "no error", so `if (err)` reads like Go's `err != nil`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lib {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text);
  Error(std::string text, std::string kind);

  // A new error whose text is `text` (which normally already embeds the
  // cause's text, as "%w" does) and whose cause is `cause`.
  static Error wrap(std::string text, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  const std::string& text() const;
  // Machine-readable kind ("" for plain errors), e.g. "CatalogAPIError".
  const std::string& kind() const;
  // Numeric detail of the kind (gRPC status code, HTTP status, ...).
  int code() const;
  // Textual detail of the kind (the catalog error's `type`, ...).
  const std::string& detail() const;
  Error cause() const;

  Error withKind(std::string kind, int code = 0, std::string detail = {}) const;

  // True when this error or any error it wraps has the kind.
  bool is(std::string_view kind) const;
  // This error or the first wrapped one with the kind (empty Error if none).
  Error find(std::string_view kind) const;
  // Identity test against a sentinel created once (e.g. the already-handled error).
  bool same(const Error& other) const { return impl_ == other.impl_; }
  bool wraps(const Error& sentinel) const;

 private:
  struct Impl {
    std::string text;
    std::string kind;
    int code = 0;
    std::string detail;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace lib
