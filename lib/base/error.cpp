/*
 * Implements errors as handles to shared, unchanging nodes, linked by cause into a chain that
 * find() and wraps() walk from the outside in. An empty handle means no error and reads as empty
 * text and code 0.
 */
#include "lib/base/error.h"

namespace lib {

namespace {
// The accessors return references, so an empty error needs a string that outlives the call.
const std::string kEmpty;
}

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), {}, 0, {}, nullptr})) {}

Error::Error(std::string text, std::string kind)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), std::move(kind), 0, {}, nullptr})) {}

Error Error::wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<Impl>(Impl{std::move(text), {}, 0, {}, cause.impl_}));
}

const std::string& Error::text() const { return impl_ ? impl_->text : kEmpty; }
const std::string& Error::kind() const { return impl_ ? impl_->kind : kEmpty; }
int Error::code() const { return impl_ ? impl_->code : 0; }
const std::string& Error::detail() const { return impl_ ? impl_->detail : kEmpty; }
Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

Error Error::withKind(std::string kind, int code, std::string detail) const {
  if (!impl_) return {};
  // Other handles may share the node, so a copy is changed instead; it keeps the text and cause
  // but is no longer same() as the original.
  auto copy = std::make_shared<Impl>(*impl_);
  copy->kind = std::move(kind);
  copy->code = code;
  copy->detail = std::move(detail);
  return Error(std::move(copy));
}

bool Error::is(std::string_view kind) const { return static_cast<bool>(find(kind)); }

Error Error::find(std::string_view kind) const {
  for (auto p = impl_; p; p = p->cause) {
    if (p->kind == kind) return Error(p);
  }
  return {};
}

bool Error::wraps(const Error& sentinel) const {
  if (!sentinel.impl_) return false;
  for (auto p = impl_; p; p = p->cause) {
    // Compares nodes, not texts: an equal message created separately does not match.
    if (p == sentinel.impl_) return true;
  }
  return false;
}

}  // namespace lib
