#include "lib/yaml/writer.h"

#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace lib::yaml {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Whether the text can stand as a plain scalar in block context without
// changing its characters; whether it also keeps its type is checked apart.
bool isSafePlain(std::string_view s) {
  if (s.empty()) return false;
  if (lib::trimSpace(s).size() != s.size()) return false;
  char c = s[0];
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) return false;
  if (c == '-' && (s.size() < 2 || !(isDigit(s[1]) || s[1] == '.'))) return false;
  if (s.starts_with("...")) return false;
  for (unsigned char b : s) {
    if (b < 0x20 || b == 0x7F) return false;
  }
  if (s.back() == ':') return false;
  // Line and paragraph separators, NEL and BOM read as breaks or are dropped by some readers.
  return !containsAny(s, {": ", " #", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"});
}

std::string doubleQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += lib::format("\\x%02X", static_cast<int>(b));
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC2\x85")) {
      out += "\\u0085";  // not \N: yaml-cpp reads that back as a lone byte
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\L";
      i += 2;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\P";
      i += 2;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
  return out;
}

std::string tagText(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return "";
  if (tag.starts_with(kStdTagPrefix)) return "!!" + tag.substr(kStdTagPrefix.size());
  if (tag.starts_with("!")) return tag;
  return "!<" + tag + ">";
}

// Longer implicit keys are not allowed by YAML; such keys use the "? " form.
constexpr size_t kMaxImplicitKey = 1000;

class NodeWriter {
 public:
  explicit NodeWriter(std::string& out) : out_(out) {}

  void countRefs(const YamlNode* n) {
    if (refs_[n]++ > 0) return;
    for (const auto& c : n->children) countRefs(c.get());
  }

  // The value after "key:" (or "-", "?") at `indent`; nested blocks go to `child`.
  void value(const YamlNode* n, int child) {
    if (isRef(n)) {
      out_ += " *" + names_[n] + "\n";
      return;
    }
    std::string p = props(n);
    bool empty = n->children.empty();
    switch (n->kind) {
      case YamlNode::Kind::Null:
        out_ += " " + p + "null\n";
        return;
      case YamlNode::Kind::Scalar:
        out_ += " " + p + scalar(n) + "\n";
        return;
      case YamlNode::Kind::Sequence:
      case YamlNode::Kind::Mapping:
        if (empty) {
          out_ += " " + p + (n->isSequence() ? "[]" : "{}") + "\n";
          return;
        }
        if (!p.empty()) {
          p.pop_back();
          out_ += " " + p;
        }
        out_ += "\n";
        block(n, child, false);
        return;
    }
  }

  // A collection as block lines at `indent`; with `inline_first` the cursor
  // already stands at that column.
  void block(const YamlNode* n, int indent, bool inline_first) {
    std::string pad(static_cast<size_t>(indent), ' ');
    if (n->isSequence()) {
      for (size_t i = 0; i < n->children.size(); ++i) {
        out_ += (i == 0 && inline_first) ? "" : pad;
        out_ += "-";
        item(n->children[i].get(), indent);
      }
      return;
    }
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      out_ += (i == 0 && inline_first) ? "" : pad;
      key(n->children[i].get(), indent);
      value(n->children[i + 1].get(), indent + kYamlIndent);
    }
  }

 private:
  bool isRef(const YamlNode* n) const { return emitted_.contains(n) && names_.contains(n); }

  // Anchor and tag to write before a node's first appearance, each followed by a blank.
  std::string props(const YamlNode* n) {
    std::string p;
    emitted_.insert(n);
    if (refs_[n] > 1) {
      std::string name = n->anchor.empty() ? "a" : n->anchor;
      if (used_.contains(name)) {
        for (int k = 2;; ++k) {
          std::string candidate = name + "_" + std::to_string(k);
          if (!used_.contains(candidate)) {
            name = candidate;
            break;
          }
        }
      }
      used_.insert(name);
      names_[n] = name;
      p += "&" + name + " ";
    }
    std::string t = tagText(n->tag);
    if (!t.empty() && n->isScalar()) p += t + " ";
    if (!t.empty() && !n->isScalar() && t != "!!seq" && t != "!!map") p += t + " ";
    return p;
  }

  static std::string scalar(const YamlNode* n) {
    // Untagged quoted text must stay text; plain text and tagged text keep
    // their own reading when written plain.
    if (n->tag == "!") return yamlString(n->value);
    return isSafePlain(n->value) ? n->value : doubleQuote(n->value);
  }

  void item(const YamlNode* n, int indent) {
    bool compact = !isRef(n) && (n->isMapping() || n->isSequence()) && !n->children.empty() && refs_[n] <= 1 &&
                   tagText(n->tag).empty();
    if (compact) {
      emitted_.insert(n);
      out_ += " ";
      block(n, indent + 2, true);
      return;
    }
    value(n, indent + 2);
  }

  void key(const YamlNode* k, int indent) {
    if (isRef(k)) {
      out_ += "*" + names_[k] + " :";
      return;
    }
    // The limit counts the key as written, escapes included.
    std::string written = k->isNull() ? "null" : k->isScalar() ? scalar(k) : std::string();
    bool simple = k->isNull() || (k->isScalar() && written.size() <= kMaxImplicitKey);
    if (simple) {
      std::string p = props(k);
      out_ += p + written + ":";
      return;
    }
    out_ += "?";
    item(k, indent);
    out_ += std::string(static_cast<size_t>(indent), ' ') + ":";
  }

  std::string& out_;
  std::unordered_map<const YamlNode*, int> refs_;
  std::unordered_map<const YamlNode*, std::string> names_;
  std::unordered_set<const YamlNode*> emitted_;
  std::unordered_set<std::string> used_;
};

}  // namespace

std::string yamlString(std::string_view s) {
  if (isSafePlain(s) && s != "<<" && resolvePlainScalar(s).kind == YamlScalar::Kind::String) {
    return std::string(s);
  }
  return doubleQuote(s);
}

void appendYamlKey(std::string& out, int indent, std::string_view key) {
  std::string pad(static_cast<size_t>(indent), ' ');
  const std::string written = yamlString(key);  // the limit counts escapes too
  if (written.size() > kMaxImplicitKey) {
    out += pad + "? " + written + "\n" + pad + ":";
    return;
  }
  out += pad + written + ":";
}

void appendYamlValue(std::string& out, const YamlNodePtr& node, int indent) {
  if (!node) {
    out += " null\n";
    return;
  }
  NodeWriter w(out);
  w.countRefs(node.get());
  w.value(node.get(), indent + kYamlIndent);
}

}  // namespace lib::yaml
