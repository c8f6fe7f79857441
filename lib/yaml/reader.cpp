#include "lib/yaml/reader.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::yaml {

namespace {

// Raised inside the event handler to stop yaml-cpp; caught in parseYaml.
struct BuildError {
  std::string text;
};

// yaml-cpp decodes the escapes \N and \_ (U+0085, U+00A0) to a single byte
// each instead of their UTF-8 encoding. In a document that is valid UTF-8 a
// lone 0x85 or 0xA0 byte in a value can only come from those escapes, so it
// is put back as the character it stands for.
std::string repairLoneEscapes(const std::string& v) {
  if (lib::validUtf8(v)) return v;
  std::string out;
  out.reserve(v.size() + 4);
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      out += v[i++];
      continue;
    }
    auto [r, n] = lib::decodeRune(std::string_view(v).substr(i));
    if (r == lib::kRuneError && n == 1 && (b == 0x85 || b == 0xA0)) out += '\xC2';
    out.append(v, i, n);
    i += n;
  }
  return out;
}

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(bool validText) : validText_(validText) {}
  YamlNodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = newNode(YamlNode::Kind::Null, mark, "", anchor);
    add(n);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw BuildError{lib::format("yaml: line %d: unknown anchor referenced", mark.line + 1)};
    }
    for (const auto& open : stack_) {
      if (open.get() == it->second.get()) {
        throw BuildError{lib::format("yaml: line %d: anchor '%s' value contains itself", mark.line + 1, open->anchor)};
      }
    }
    add(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = newNode(YamlNode::Kind::Scalar, mark, tag, anchor);
    n->value = validText_ ? repairLoneEscapes(value) : value;
    add(n);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(newNode(YamlNode::Kind::Sequence, mark, tag, anchor), mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(newNode(YamlNode::Kind::Mapping, mark, tag, anchor), mark);
  }
  void OnMapEnd() override { close(); }

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingAnchor_ = name; }

 private:
  std::shared_ptr<YamlNode> newNode(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
                                    YAML::anchor_t anchor) {
    auto n = std::make_shared<YamlNode>();
    n->kind = kind;
    n->tag = tag;
    n->line = mark.line + 1;
    if (anchor != YAML::NullAnchor) {
      n->anchor = std::move(pendingAnchor_);
      anchors_[anchor] = n;
    }
    pendingAnchor_.clear();
    return n;
  }

  void add(YamlNodePtr n) {
    if (stack_.empty()) {
      if (!root_) root_ = std::move(n);
      return;
    }
    stack_.back()->children.push_back(std::move(n));
  }

  void open(std::shared_ptr<YamlNode> n, const YAML::Mark& mark) {
    if (static_cast<int>(stack_.size()) >= kMaxYamlDepth) {
      throw BuildError{lib::format("yaml: line %d: exceeded max depth of %d", mark.line + 1, kMaxYamlDepth)};
    }
    add(n);
    stack_.push_back(std::move(n));
  }

  void close() {
    auto n = std::move(stack_.back());
    stack_.pop_back();
    int h = 0;
    for (const auto& c : n->children) h = std::max(h, c->height);
    n->height = h + 1;
    // Aliases can stack shallow subtrees into a deep one; bound the result too.
    if (n->height > kMaxYamlDepth) {
      throw BuildError{lib::format("yaml: line %d: exceeded max depth of %d", n->line, kMaxYamlDepth)};
    }
  }

  bool validText_;
  std::vector<std::shared_ptr<YamlNode>> stack_;
  std::unordered_map<YAML::anchor_t, std::shared_ptr<YamlNode>> anchors_;
  std::string pendingAnchor_;
  YamlNodePtr root_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The float syntax the decoder accepts for digit-led scalars.
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == s.size();
}

// strconv.ParseUint(s, 0, 64): no sign; 0x/0o/0b prefixes or a leading 0 for octal.
bool parseUintBase0(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (isDigit(c))
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = (c | 0x20) - 'a' + 10;
    else
      return false;
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

YamlScalar makeString(std::string_view s) {
  YamlScalar v;
  v.kind = YamlScalar::Kind::String;
  v.s = std::string(s);
  return v;
}

YamlScalar makeInt(int64_t i) {
  YamlScalar v;
  v.kind = YamlScalar::Kind::Int;
  v.i = i;
  return v;
}

YamlScalar makeFloat(double f) {
  YamlScalar v;
  v.kind = YamlScalar::Kind::Float;
  v.f = f;
  return v;
}

YamlScalar resolveNumber(std::string_view in) {
  std::string plain;
  for (char c : in) {
    if (c != '_') plain += c;
  }
  if (auto i = lib::parseInt(plain, 0, 64)) return makeInt(*i);
  uint64_t u;
  if (parseUintBase0(plain, u)) {
    YamlScalar v;
    v.kind = YamlScalar::Kind::Uint;
    v.u = u;
    return v;
  }
  if (yamlStyleFloat(plain)) {
    if (auto f = lib::parseFloat(plain)) return makeFloat(*f);
  }
  // Prefixed binary and octal forms with a sign.
  for (std::string_view prefix : {"-0b", "-0o"}) {
    if (plain.starts_with(prefix)) {
      int base = prefix[2] == 'b' ? 2 : 8;
      if (auto i = lib::parseInt("-" + plain.substr(3), base, 64)) return makeInt(*i);
    }
  }
  return makeString(in);
}

}  // namespace

lib::Result<YamlNodePtr> parseYaml(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(lib::validUtf8(text));
    parser.HandleNextDocument(builder);
    return builder.root();
  } catch (const BuildError& e) {
    return lib::fail(lib::Error(e.text));
  } catch (const YAML::DeepRecursion& e) {
    return lib::fail(
        lib::Error(lib::format("yaml: line %d: exceeded max depth of %d", e.mark.line + 1, kMaxYamlDepth)));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return lib::fail(lib::Error("yaml: " + e.msg));
    return lib::fail(lib::Error(lib::format("yaml: line %d: %s", e.mark.line + 1, e.msg)));
  } catch (const std::exception& e) {
    return lib::fail(lib::Error(std::string("yaml: ") + e.what()));
  } catch (...) {
    return lib::fail(lib::Error("yaml: unexpected parser failure"));
  }
}

YamlScalar resolvePlainScalar(std::string_view in) {
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return YamlScalar{};
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" || in == "FALSE") {
    YamlScalar v;
    v.kind = YamlScalar::Kind::Bool;
    v.b = in[0] == 't' || in[0] == 'T';
    return v;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") return makeFloat(std::numeric_limits<double>::quiet_NaN());
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") {
    return makeFloat(std::numeric_limits<double>::infinity());
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") return makeFloat(-std::numeric_limits<double>::infinity());
  char c = in[0];
  if (c == '.') {
    if (auto f = lib::parseFloat(in)) return makeFloat(*f);
    return makeString(in);
  }
  if (isDigit(c) || c == '+' || c == '-') return resolveNumber(in);
  return makeString(in);
}

lib::Result<YamlScalar> resolveScalar(const YamlNode& node) {
  if (node.isNull()) return YamlScalar{};
  const std::string& tag = node.tag;
  if (tag == "?") return resolvePlainScalar(node.value);
  if (tag == "!" || !tag.starts_with(kStdTagPrefix)) return makeString(node.value);
  std::string_view name = std::string_view(tag).substr(kStdTagPrefix.size());
  if (name == "str" || name == "binary" || name == "timestamp") return makeString(node.value);
  if (name == "null") {
    YamlScalar v = resolvePlainScalar(node.value);
    if (v.kind == YamlScalar::Kind::Null) return v;
    return makeString(node.value);
  }
  YamlScalar v = resolvePlainScalar(node.value);
  bool ok = (name == "int" && (v.kind == YamlScalar::Kind::Int || v.kind == YamlScalar::Kind::Uint)) ||
            (name == "bool" && v.kind == YamlScalar::Kind::Bool) ||
            (name == "float" && v.kind == YamlScalar::Kind::Float);
  if (name == "float" && v.kind == YamlScalar::Kind::Int) return makeFloat(static_cast<double>(v.i));
  if (name == "float" && v.kind == YamlScalar::Kind::Uint) return makeFloat(static_cast<double>(v.u));
  if (!ok && (name == "int" || name == "bool" || name == "float")) {
    YamlNode plain;
    plain.kind = YamlNode::Kind::Scalar;
    plain.tag = "?";
    plain.value = node.value;
    return lib::fail(lib::Error(lib::format("yaml: line %d: cannot decode %s `%s` as a !!%s", node.line,
                                            yamlShortTag(plain), node.value, name)));
  }
  if (ok) return v;
  // Other standard tags (!!seq on a scalar, !!merge...) decode as text.
  return makeString(node.value);
}

std::string yamlKindName(const YamlScalar& v) {
  switch (v.kind) {
    case YamlScalar::Kind::Null:
      return "<nil>";
    case YamlScalar::Kind::Bool:
      return "bool";
    case YamlScalar::Kind::Int:
      return "int";
    case YamlScalar::Kind::Uint:
      return "uint64";
    case YamlScalar::Kind::Float:
      return "float64";
    case YamlScalar::Kind::String:
      return "string";
  }
  return "<nil>";
}

std::string yamlKindName(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::Sequence:
      return "[]interface {}";
    case YamlNode::Kind::Mapping: {
      // Text keys make a string-keyed map; any other key kind a general one.
      for (size_t i = 0; i < node.children.size(); i += 2) {
        const YamlNode& k = *node.children[i];
        if (isMergeKey(k)) continue;
        if (!k.isScalar()) return "map[interface {}]interface {}";
        auto r = resolveScalar(k);
        if (!r || r->kind != YamlScalar::Kind::String) return "map[interface {}]interface {}";
      }
      return "map[string]interface {}";
    }
    default: {
      auto r = resolveScalar(node);
      return r ? yamlKindName(*r) : "string";
    }
  }
}

std::string yamlShortTag(const YamlNode& node) {
  const std::string& tag = node.tag;
  if (tag.starts_with(kStdTagPrefix)) return "!!" + tag.substr(kStdTagPrefix.size());
  if (tag != "?" && tag != "!" && !tag.empty()) return tag;
  switch (node.kind) {
    case YamlNode::Kind::Sequence:
      return "!!seq";
    case YamlNode::Kind::Mapping:
      return "!!map";
    case YamlNode::Kind::Null:
      return "!!null";
    case YamlNode::Kind::Scalar:
      break;
  }
  if (tag == "!") return "!!str";
  switch (resolvePlainScalar(node.value).kind) {
    case YamlScalar::Kind::Null:
      return "!!null";
    case YamlScalar::Kind::Bool:
      return "!!bool";
    case YamlScalar::Kind::Int:
    case YamlScalar::Kind::Uint:
      return "!!int";
    case YamlScalar::Kind::Float:
      return "!!float";
    case YamlScalar::Kind::String:
      break;
  }
  return "!!str";
}

bool isMergeKey(const YamlNode& key) {
  return key.isScalar() && key.value == "<<" && (key.tag == "?" || key.tag == std::string(kStdTagPrefix) + "merge");
}

}  // namespace lib::yaml
