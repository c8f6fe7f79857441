/*
 * Loads a project from YAML, changes its parameters in memory, resolves them with the values given
 * for a run, and writes the project back. On loading, text becomes a node tree, one Decoder
 * flattens merges and checks keys, and the decode functions build typed records, converting a
 * default once its type is known. The records are built in a fresh object, so a failed load leaves
 * the current one alone. Edits reach the disk through SaveToFile, while run resolution works on
 * copies. Saving writes from the records, with parameter names in natural order.
 */
#include "cli/common/projectmanager/projectmanager.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/base/float_format.h"
#include "lib/base/format.h"
#include "lib/base/utf8.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "lib/yaml/writer.h"

namespace keldra::projectmanager {

using lib::yaml::appendYamlKey;
using lib::yaml::appendYamlValue;
using lib::yaml::isMergeKey;
using lib::yaml::kYamlIndent;
using lib::yaml::parseYaml;
using lib::yaml::resolveScalar;
using lib::yaml::yamlKindName;
using lib::yaml::YamlNode;
using lib::yaml::YamlNodePtr;
using lib::yaml::YamlScalar;
using lib::yaml::yamlShortTag;
using lib::yaml::yamlString;

namespace {

// Merge keys can fan out through aliases; a legitimate file stays far below this.
constexpr int kMaxDecodeSteps = 1'000'000;

// Text over 10 bytes is cut to its first 7 and three dots, so "abcdefghijk" is shown as
// "abcdefg..." while ten bytes appear whole. A collection has no text, so its tag stands alone.
lib::Error unmarshalError(const YamlNode& n, std::string_view target) {
  std::string shown;
  if (n.isScalar()) {
    shown = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
  }
  return lib::Error(
      lib::format("yaml: line %d: cannot unmarshal %s%s into %s", n.line, yamlShortTag(n), shown, target));
}

// One effective entry of a mapping after merges. Entries are told apart by the text of the key
// alone.
struct Field {
  std::string name;
  const YamlNode* key;
  YamlNodePtr value;
};

// Decodes the file's mappings into records the way the original decoder did:
// known fields of records, any text keys of maps, "<<" merges where explicit
// keys win over merged ones, duplicate keys refused.
class Decoder {
 public:
  // The effective fields of a mapping. With `known`, it decodes a record and
  // only those field names must be unique; otherwise every key must be.
  lib::Result<std::vector<Field>> fields(const YamlNode& m, const std::unordered_set<std::string_view>* known) {
    std::vector<Field> out;
    std::unordered_set<std::string> seen;
    if (auto e = collect(m, known, out, seen)) return lib::fail(e);
    return out;
  }

  // Checks a value the way decoding it into an untyped value would: tags that
  // contradict their text, duplicate or collection keys, malformed merges.
  lib::Error checkUntyped(const YamlNode& n, std::unordered_set<const YamlNode*>& visited) {
    // A node reached again through an alias is not walked twice. Marking it before the descent
    // also ends the walk on a tree that refers back to itself.
    if (!visited.insert(&n).second) return {};
    if (auto e = step()) return e;
    if (n.isNull() || n.isScalar()) {
      auto r = resolveScalar(n);
      return r ? lib::Error() : r.error();
    }
    if (n.isMapping()) {
      if (auto e = checkMapping(n, nullptr)) return e;
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        if (!n.children[i]->isScalar() && !n.children[i]->isNull()) {
          return lib::Error(lib::format("yaml: line %d: invalid map key", n.children[i]->line));
        }
      }
    }
    // The children of a mapping are its keys and values in turn, so the tags of keys are checked
    // too.
    for (const auto& c : n.children) {
      if (auto e = checkUntyped(*c, visited)) return e;
    }
    return {};
  }

 private:
  // The counter belongs to the Decoder, and decodeProjectFile uses one for the whole file, so the
  // limit covers all mappings together.
  lib::Error step() {
    if (++steps_ > kMaxDecodeSteps) return lib::Error("yaml: document contains excessive aliasing");
    return {};
  }

  // Duplicate keys and the shape of a merge value.
  lib::Error checkMapping(const YamlNode& m, const std::unordered_set<std::string_view>* known) {
    // Holds the line where each key was first used, for the error text. Keys compare by text, so 1
    // and "1" are duplicates.
    std::unordered_map<std::string, int> lines;
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const YamlNode& k = *m.children[i];
      const YamlNode& v = *m.children[i + 1];
      if (isMergeKey(k)) {
        // One mapping or a sequence of mappings will do; an empty sequence passes and adds
        // nothing.
        bool ok = v.isMapping();
        if (v.isSequence()) {
          ok = true;
          for (const auto& s : v.children) ok = ok && s->isMapping();
        }
        if (!ok) {
          return lib::Error(
              lib::format("yaml: line %d: map merge requires map or sequence of maps as the value", v.line));
        }
        // In a record the merge key is exempt from the uniqueness check. In a map it is counted
        // like other keys, so a second "<<" is refused.
        if (known != nullptr) continue;
      }
      // Collection keys are left to collect and checkUntyped, which refuse them with their own
      // messages.
      if (!k.isScalar() && !k.isNull()) continue;
      if (known != nullptr && !known->contains(k.value)) continue;
      auto [it, fresh] = lines.emplace(k.value, k.line);
      if (!fresh) return lib::Error(lib::format("mapping key %q already defined at line %d", k.value, it->second));
    }
    return {};
  }

  // Takes explicit keys first and merged ones after. The set seen is shared by the whole
  // recursion, so the first value found for a name stays: a: 3 beside a merge of {a: 1, b: 2}
  // gives a = 3 and b = 2.
  lib::Error collect(const YamlNode& m, const std::unordered_set<std::string_view>* known, std::vector<Field>& out,
                     std::unordered_set<std::string>& seen) {
    if (auto e = checkMapping(m, known)) return e;
    const YamlNode* merge = nullptr;
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      if (auto e = step()) return e;
      const YamlNode& k = *m.children[i];
      if (isMergeKey(k)) {
        // Only noted here and applied after the loop, so explicit keys win even when written below
        // the merge.
        merge = m.children[i + 1].get();
        continue;
      }
      if (!k.isScalar() && !k.isNull()) return unmarshalError(k, "string");
      if (k.isScalar()) {
        if (auto r = resolveScalar(k); !r) return r.error();
      }
      if (seen.insert(k.value).second) out.push_back(Field{k.value, &k, m.children[i + 1]});
    }
    if (merge == nullptr) return {};
    if (merge->isMapping()) return collect(*merge, known, out, seen);
    // Each source brings its own nested merges before the next is read, so an earlier source wins
    // over a later one.
    for (const auto& source : merge->children) {
      if (auto e = collect(*source, known, out, seen)) return e;
    }
    return {};
  }

  int steps_ = 0;
};

// Returns the scalar's text, not its resolved value, so name: 123 gives "123"; resolving serves to
// reject a bad tag. Null becomes empty text, which decodeProject then reports for a missing id.
lib::Result<std::string> decodeString(const YamlNode& n) {
  if (n.isNull()) return std::string();
  if (!n.isScalar()) return lib::fail(unmarshalError(n, "string"));
  if (auto r = resolveScalar(n); !r) return lib::fail(r.error());
  return n.value;
}

// Keeps null apart from empty text: null leaves the field unset, "" is a value.
lib::Result<std::optional<std::string>> decodeOptionalString(const YamlNode& n) {
  if (n.isNull()) return std::optional<std::string>();
  auto s = decodeString(n);
  if (!s) return lib::fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Booleans, plus the older yes/no/on/off/y/n words a boolean field accepts.
lib::Result<std::optional<bool>> decodeOptionalBool(const YamlNode& n) {
  if (n.isNull()) return std::optional<bool>();
  if (!n.isScalar()) return lib::fail(unmarshalError(n, "bool"));
  auto r = resolveScalar(n);
  if (!r) return lib::fail(r.error());
  if (r->kind == YamlScalar::Kind::Null) return std::optional<bool>();
  if (r->kind == YamlScalar::Kind::Bool) return std::optional<bool>(r->b);
  if (r->kind == YamlScalar::Kind::String) {
    // Spellings are matched exactly: "yes", "Yes" and "YES" pass, "yEs" ends in the error below.
    static const std::unordered_set<std::string_view> yes = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static const std::unordered_set<std::string_view> no = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    if (yes.contains(r->s)) return std::optional<bool>(true);
    if (no.contains(r->s)) return std::optional<bool>(false);
  }
  return lib::fail(unmarshalError(n, "bool"));
}

lib::Result<Project> decodeProject(Decoder& d, const YamlNode& n) {
  Project p;
  // A null project passes as an empty record; loadFromFile then refuses its empty ID.
  if (n.isNull()) return p;
  if (!n.isMapping()) return lib::fail(unmarshalError(n, "Project"));
  static const std::unordered_set<std::string_view> known = {"id", "name", "description"};
  auto fields = d.fields(n, &known);
  if (!fields) return lib::fail(fields.error());
  for (const Field& f : *fields) {
    std::string* target = f.name == "id"            ? &p.ID
                          : f.name == "name"        ? &p.Name
                          : f.name == "description" ? &p.Description
                                                    : nullptr;
    // Unknown fields are ignored on load, so ToYaml has nothing to write back for them.
    if (target == nullptr) continue;
    auto s = decodeString(*f.value);
    if (!s) return lib::fail(s.error());
    *target = std::move(*s);
  }
  if (p.ID.empty()) return lib::fail(lib::Error(lib::format("project.id at line %d is must have a value", n.line)));
  // Blanks are refused and not trimmed away, so the ID in memory is the one in the file. It
  // matters because the ID becomes part of the text encrypted for a secret.
  if (lib::trimSpace(p.ID) != p.ID) {
    return lib::fail(lib::Error(
        lib::format("project.id at line %d must not have leading or trailing spaces, got %q", n.line, p.ID)));
  }
  return p;
}

// The declared default checked against the type and stored as the type's value.
lib::Result<ParameterValue> convertDefault(const YamlNode& value, const YamlScalar* scalar, const std::string& type,
                                           int line) {
  using K = YamlScalar::Kind;
  // The kind is used in error text alone. A mapping or sequence arrives with a null scalar, which
  // no type accepts.
  std::string kind = scalar != nullptr ? yamlKindName(*scalar) : yamlKindName(value);
  K k = scalar != nullptr ? scalar->kind : K::Null;
  bool isScalar = scalar != nullptr;
  if (type == kTypeInt) {
    // Uint has no case for this type, so such a number is refused and not wrapped into int64.
    if (isScalar && k == K::Int) return ParameterValue(scalar->i);
    if (isScalar && k == K::Float) {
      // The upper bound is exclusive because 9223372036854775808 is 2^63, one above the largest
      // int64, while -2^63 itself fits. So 1000.0 is stored as 1000 and 1.5 is refused.
      double f = scalar->f;
      // Integral and inside int64 (checked before converting, which would be undefined otherwise).
      if (std::isfinite(f) && f == std::trunc(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        return ParameterValue(static_cast<int64_t>(f));
      }
    }
    return lib::fail(ParameterUnmarshalTypeError(line, type, "integer", kind));
  }
  if (type == kTypeFloat) {
    // Whole numbers are accepted at double precision: 9007199254740993 becomes 9007199254740992.
    if (isScalar && k == K::Int) return ParameterValue(static_cast<double>(scalar->i));
    if (isScalar && k == K::Uint) return ParameterValue(static_cast<double>(scalar->u));
    if (isScalar && k == K::Float) return ParameterValue(scalar->f);
    return lib::fail(ParameterUnmarshalTypeError(line, type, "float", kind));
  }
  if (type == kTypeBool) {
    if (isScalar && k == K::Bool) return ParameterValue(scalar->b);
    return lib::fail(ParameterUnmarshalTypeError(line, type, "bool", kind));
  }
  if (type == kTypeStr || type == kTypeSecret || type == kTypeVault) {
    // Nothing is turned into text here: default: 5 under type str is an error until the 5 is
    // quoted.
    if (!isScalar || k != K::String) return lib::fail(ParameterUnmarshalTypeError(line, type, "string", kind));
    // A secret's text is taken as ciphertext already and stored unchanged.
    if (type != kTypeVault) return ParameterValue(scalar->s);
    auto uri = validateVaultParameter(scalar->s);
    if (!uri) {
      return lib::fail(lib::Error(
          lib::format("invalid value for parameter of type %q at line %d: %v", type, line, uri.error().text())));
    }
    return ParameterValue(std::move(*uri));
  }
  // Reached only when a default is present; without one, decodeParameter keeps an unknown type as
  // written.
  return lib::fail(lib::Error(lib::format("unknown parameter of type %q at line %d", type, line)));
}

lib::Result<Parameter> decodeParameter(Decoder& d, const YamlNode& n) {
  if (!n.isMapping()) return lib::fail(unmarshalError(n, "Parameter"));
  static const std::unordered_set<std::string_view> known = {"type", "default", "description", "required", "key"};
  auto fields = d.fields(n, &known);
  if (!fields) return lib::fail(fields.error());
  Parameter p;
  // The loop just remembers the node, because type may follow default in the file and the
  // conversion depends on it.
  const YamlNode* def = nullptr;
  for (const Field& f : *fields) {
    const YamlNode& v = *f.value;
    if (f.name == "type") {
      auto s = decodeString(v);
      if (!s) return lib::fail(s.error());
      p.Type = std::move(*s);
    } else if (f.name == "default") {
      def = v.isNull() ? nullptr : &v;
    } else if (f.name == "description") {
      auto s = decodeOptionalString(v);
      if (!s) return lib::fail(s.error());
      p.SetDescription(*s);
    } else if (f.name == "required") {
      auto b = decodeOptionalBool(v);
      if (!b) return lib::fail(b.error());
      p.Required = *b;
    } else if (f.name == "key") {
      auto s = decodeOptionalString(v);
      if (!s) return lib::fail(s.error());
      p.Key = std::move(*s);
    }
  }

  std::optional<YamlScalar> scalar;
  if (def != nullptr) {
    if (def->isScalar()) {
      auto r = resolveScalar(*def);
      if (!r) return lib::fail(r.error());
      if (r->kind == YamlScalar::Kind::Null) {
        def = nullptr;  // an explicitly tagged null is no default either
      } else {
        scalar = std::move(*r);
      }
    } else {
      std::unordered_set<const YamlNode*> visited;
      // Faults inside the collection, such as a duplicate key, are reported ahead of the type
      // mismatch convertDefault would give.
      if (auto e = d.checkUntyped(*def, visited)) return lib::fail(e);
    }
  }

  // An untyped declaration takes its type from the default, so default: true makes it bool. With
  // no default, or a collection, there is nothing to infer from and loading fails. A Uint is
  // inferred as int and then refused by convertDefault.
  if (p.Type.empty()) {
    using K = YamlScalar::Kind;
    if (scalar && (scalar->kind == K::Int || scalar->kind == K::Uint))
      p.Type = std::string(kTypeInt);
    else if (scalar && scalar->kind == K::Bool)
      p.Type = std::string(kTypeBool);
    else if (scalar && scalar->kind == K::Float)
      p.Type = std::string(kTypeFloat);
    else if (scalar && scalar->kind == K::String)
      p.Type = std::string(kTypeStr);
    else
      return lib::fail(lib::Error(lib::format("cannot infer the type of the parameter at line %d", n.line)));
  }
  if (def != nullptr) {
    // The line passed is that of the parameter's mapping, so errors point to the declaration and
    // not to the default itself.
    auto v = convertDefault(*def, scalar ? &*scalar : nullptr, p.Type, n.line);
    if (!v) return lib::fail(v.error());
    p.Default = std::move(*v);
  }
  return p;
}

lib::Error decodeProjectFile(const YamlNodePtr& root, KeldraProjectManager& km) {
  // An empty document is no error yet; loadFromFile reports the ID it lacks.
  if (!root || root->isNull()) return {};
  if (!root->isMapping()) return unmarshalError(*root, "KeldraProjectManager");
  Decoder d;
  static const std::unordered_set<std::string_view> known = {"project", "defaults", "parameters"};
  auto fields = d.fields(*root, &known);
  if (!fields) return fields.error();
  for (const Field& f : *fields) {
    if (f.name == "project") {
      auto p = decodeProject(d, *f.value);
      if (!p) return p.error();
      km.Project = std::move(*p);
    } else if (f.name == "defaults") {
      // Kept as a node, not decoded into a record; ToYaml writes it back from that node.
      km.Defaults = f.value;
    } else if (f.name == "parameters") {
      const YamlNode& ps = *f.value;
      if (ps.isNull()) continue;
      if (!ps.isMapping()) return unmarshalError(ps, "map[string]*Parameter");
      auto entries = d.fields(ps, nullptr);
      if (!entries) return entries.error();
      for (const Field& e : *entries) {
        if (e.value->isNull()) {
          // Stored and not dropped, so the name is still found by lookups and is saved as null
          // again.
          km.Parameters[e.name] = Parameter{};
          continue;
        }
        auto p = decodeParameter(d, *e.value);
        if (!p) return p.error();
        km.Parameters[e.name] = std::move(*p);
      }
    }
  }
  return {};
}

std::string defaultText(const ParameterValue& v) {
  struct Visitor {
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double f) const {
      if (std::isnan(f)) return ".nan";
      if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
      // A whole float such as 3.0 can come out as a bare 3. The type is saved beside it, so
      // convertDefault turns the number back into a double.
      return lib::formatFloat(f, 'g', -1);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return yamlString(s); }
  };
  return std::visit(Visitor{}, v);
}

// A merge sort that stays well-defined whatever the comparison does.
void sortNames(std::vector<std::string>& names) {
  // Merges neighbouring runs of width 1, 2, 4 and so on. std::sort needs a consistent ordering,
  // which parameterNameLess cannot promise because long digit runs wrap; here an odd answer
  // changes the order but never an index.
  if (names.size() < 2) return;
  std::vector<std::string> tmp(names.size());
  for (size_t width = 1; width < names.size(); width *= 2) {
    for (size_t lo = 0; lo < names.size(); lo += 2 * width) {
      // Both ends are capped at the size. With 5 names and width 4 the runs are [0,4) and [4,5);
      // where no second run is left, mid equals hi and the names are just moved across.
      size_t mid = std::min(lo + width, names.size());
      size_t hi = std::min(lo + 2 * width, names.size());
      size_t i = lo, j = mid, k = lo;
      // The right-hand name goes first only if it is strictly less, so names the comparison cannot
      // separate keep their order.
      while (i < mid && j < hi)
        tmp[k++] = parameterNameLess(names[j], names[i]) ? std::move(names[j++]) : std::move(names[i++]);
      while (i < mid) tmp[k++] = std::move(names[i++]);
      while (j < hi) tmp[k++] = std::move(names[j++]);
    }
    names.swap(tmp);
  }
}

// Decodes UTF-8 without failing: a stray, cut-off or broken sequence gives 0xFFFD and uses up one
// byte, so the loop still advances and later characters are decoded.
std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    char32_t r = 0xFFFD;
    if (n == 1) {
      r = b;
    } else if (n > 1 && i + static_cast<size_t>(n) <= s.size()) {
      // The lead byte gives its low bits and each following byte adds six. For C3 A9, 0xC3 & 0x1F
      // is 3, and 3 << 6 | 0x29 is 0xE9.
      r = b & (0x7F >> n);
      for (int k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((c & 0xC0) != 0x80) {
          r = 0xFFFD;
          n = 1;
          break;
        }
        r = (r << 6) | (c & 0x3F);
      }
    } else {
      n = 1;
    }
    out.push_back(r);
    i += static_cast<size_t>(n);
  }
  return out;
}

bool isDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

// ASCII letters exactly; other code points are letters unless they sit in the
// common punctuation and symbol blocks.
bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the Latin letters.
  if (r < 0xC0 || r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;
  if (r >= 0x3000 && r <= 0x303F) return false;
  return r != 0xFFFD;
}

}  // namespace

// Natural order: "p2" comes before "p10", because at the first difference the digits are read as 2
// and 10. The flag digits tells whether the character just before that difference was a digit.
bool parameterNameLess(std::string_view a, std::string_view b) {
  std::vector<char32_t> ar = runesOf(a), br = runesOf(b);
  bool digits = false;
  for (size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) {
      digits = isDigitRune(ar[i]);
      continue;
    }
    bool al = isLetterRune(ar[i]), bl = isLetterRune(br[i]);
    if (al && bl) return ar[i] < br[i];
    // The non-letter normally comes first, so "a-" is before "ab". Right after a digit the letter
    // does, because the number has ended there: "p1a" is before "p10".
    if (al || bl) return digits ? al : bl;
    // Compare the runs of digits by value; Go's wrapping arithmetic kept.
    uint64_t an = 0, bn = 0;
    // A zero at the difference needs the shared digits before it. "a100" and "a12" differ at index
    // 2; starting both at 1 gives 100 against 12, so "a12" comes first. Starting at 0 would
    // compare 0 with 2 and reverse them. Shared zeros alone do not set the start.
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && isDigitRune(ar[j]);) {
        if (ar[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < ar.size() && isDigitRune(ar[ai]); ++ai) an = an * 10 + (ar[ai] - '0');
    for (; bi < br.size() && isDigitRune(br[bi]); ++bi) bn = bn * 10 + (br[bi] - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    // For equal values the shorter run goes first, so "a1" is before "a01". If neither side has a
    // digit, both runs are empty and the code points decide.
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  // One name is a prefix of the other, or both are equal: the shorter goes first, and equal names
  // give false.
  return ar.size() < br.size();
}

bool KeldraProjectManager::FileExists() const { return lib::fs::pathExists(filePath_); }

// An invalid name counts as absent and raises no error.
bool KeldraProjectManager::HasParameter(std::string_view name) const {
  auto valid = GetValidParameterName(name);
  return valid && Parameters.contains(*valid);
}

// The name is trimmed first, so " region " finds "region". The pointer leads to the stored record:
// changes through it edit the project, and it must not be used once that parameter is removed.
lib::Result<Parameter*> KeldraProjectManager::GetParameter(std::string_view name) {
  auto valid = GetValidParameterName(name);
  if (!valid) return lib::fail(valid.error());
  auto it = Parameters.find(*valid);
  if (it == Parameters.end()) return lib::fail(lib::Error(lib::format("parameter not found: %s", *valid)));
  return &it->second;
}

lib::Result<const Parameter*> KeldraProjectManager::GetParameter(std::string_view name) const {
  // The cast only shares the lookup; the other overload changes nothing, and the result is const
  // again.
  auto p = const_cast<KeldraProjectManager*>(this)->GetParameter(name);
  if (!p) return lib::fail(p.error());
  return *p;
}

lib::Error KeldraProjectManager::RemoveParameter(std::string_view name) {
  auto valid = GetValidParameterName(name);
  if (!valid) return valid.error();
  if (Parameters.erase(*valid) == 0) return lib::Error(lib::format("parameter not found: %s", *valid));
  return {};
}

lib::Result<Parameter*> KeldraProjectManager::SetParameterDefault(std::string_view name, std::string_view type,
                                                                  std::string_view text,
                                                                  const std::optional<EncryptionDetails>& encryption) {
  auto valid = GetValidParameterName(name);
  if (!valid) return lib::fail(valid.error());
  // Works on a copy, because a failed conversion clears the default of the record it runs on and
  // the stored one must stay as it was.
  Parameter p;
  if (auto it = Parameters.find(*valid); it != Parameters.end()) {
    p = it->second;
    if (!type.empty()) p.Type = std::string(type);
  } else {
    p.Type = type.empty() ? std::string(kTypeStr) : std::string(type);
  }
  if (auto e = p.SetDefaultValueFromString(*valid, text, Project.ID, encryption)) return lib::fail(e);
  // The entry is created only now, so a failed call adds no name.
  Parameter& stored = Parameters[*valid];
  stored = std::move(p);
  return &stored;
}

namespace {

// "name=value" split at the first "=", both sides trimmed; nothing without "=".
std::optional<std::pair<std::string_view, std::string_view>> splitItem(std::string_view item) {
  // Only the first "=" splits, so " token = a=b " gives "token" and "a=b". The views point into
  // item, which must outlive them.
  std::string_view trimmed = lib::trimSpace(item);
  size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(lib::trimSpace(trimmed.substr(0, eq)), lib::trimSpace(trimmed.substr(eq + 1)));
}

}  // namespace

// Items without "=" are passed over here and left for ResolveCLIParameters to report. True means
// that resolving these items calls for encryption details.
bool KeldraProjectManager::HasSecretCLIParameters(const std::vector<std::string>& items) const {
  for (const std::string& item : items) {
    auto kv = splitItem(item);
    if (!kv) continue;
    auto it = Parameters.find(std::string(kv->first));
    if (it != Parameters.end() && it->second.Type == kTypeSecret) return true;
  }
  return false;
}

lib::Result<ParameterMap> KeldraProjectManager::ResolveCLIParameters(
    const std::vector<std::string>& items, const std::optional<EncryptionDetails>& encryption) const {
  std::map<std::string, std::string> values;
  for (const std::string& item : items) {
    auto kv = splitItem(item);
    if (!kv) return lib::fail(lib::Error(lib::format("invalid parameter format: %q", item)));
    auto name = GetValidParameterName(kv->first);
    if (!name) return lib::fail(name.error());
    // A name given twice keeps its last value: "a=1" then "a=2" resolves to 2. "a=" sets empty
    // text.
    values[*name] = std::string(kv->second);
  }
  auto resolved = ResolveParametersFromMap(values, encryption);
  // The copies may hold a secret's plain text; wipe them before they are freed.
  for (auto& [name, value] : values) ::explicit_bzero(value.data(), value.size());
  return resolved;
}

lib::Result<ParameterMap> KeldraProjectManager::ResolveParametersFromMap(
    const std::map<std::string, std::string>& values, const std::optional<EncryptionDetails>& encryption) const {
  // Overrides go into copies, so values given for a run do not reach the project or a later save.
  ParameterMap resolved;
  for (const auto& [name, p] : Parameters) {
    if (!p.IsEmptyDefinition()) resolved.emplace(name, p);
  }
  for (const auto& [raw, value] : values) {
    auto name = GetValidParameterName(raw);
    if (!name) return lib::fail(name.error());
    auto it = resolved.find(*name);
    // Empty definitions were not copied above, so giving a value for one is reported as unknown
    // too.
    if (it == resolved.end()) return lib::fail(lib::Error(lib::format("unknown parameter: %q", *name)));
    if (auto e = it->second.SetDefaultValueFromString(*name, value, Project.ID, encryption)) return lib::fail(e);
  }
  // Checked after the overrides, so a value given for the run satisfies a required parameter.
  // Missing names are collected and reported together.
  std::string missing;
  for (const auto& [name, p] : resolved) {
    if (p.GetRequired() && !p.Default) missing += "\n - " + name;
  }
  if (!missing.empty()) return lib::fail(lib::Error("missing required parameters:" + missing));
  return resolved;
}

lib::Result<std::string> KeldraProjectManager::ToYaml() const {
  const int in1 = kYamlIndent, in2 = 2 * kYamlIndent;
  auto line = [](std::string& out, int indent, std::string_view key, const std::string& value) {
    appendYamlKey(out, indent, key);
    out += " " + value + "\n";
  };
  std::string out = "project:\n";
  line(out, in1, "id", yamlString(Project.ID));
  line(out, in1, "name", yamlString(Project.Name));
  if (!Project.Description.empty()) line(out, in1, "description", yamlString(Project.Description));
  if (Defaults) {
    out += "defaults:";
    appendYamlValue(out, Defaults, 0);
  }
  out += "parameters:";
  if (Parameters.empty()) {
    out += " {}\n";
    return out;
  }
  out += "\n";
  std::vector<std::string> names;
  for (const auto& [name, p] : Parameters) names.push_back(name);
  // Parameters are saved sorted by name, whatever their order in the loaded file.
  sortNames(names);
  for (const std::string& name : names) {
    const Parameter& p = Parameters.at(name);
    appendYamlKey(out, in1, name);
    if (p.IsEmptyDefinition()) {
      out += " null\n";
      continue;
    }
    out += "\n";
    line(out, in2, "type", yamlString(p.Type));
    // A missing default is written as null and read back as none. The type line is needed then, as
    // nothing is left to infer it from.
    line(out, in2, "default", p.Default ? defaultText(*p.Default) : "null");
    if (p.Description) line(out, in2, "description", yamlString(*p.Description));
    // An explicit false is kept, while an unset mark writes no line.
    if (p.Required) line(out, in2, "required", *p.Required ? "true" : "false");
    if (p.Key) line(out, in2, "key", yamlString(*p.Key));
  }
  return out;
}

lib::Error KeldraProjectManager::SaveToFile() const {
  auto text = ToYaml();
  if (!text) return lib::errorf("error serializing to YAML: %w", text.error());
  // Mode 0600 lets only the file's owner read and write it.
  if (auto e = lib::fs::writeFileAtomic(filePath_, *text, {.mode = 0600}))
    return lib::errorf("error saving file: %w", e);
  return {};
}

lib::Error KeldraProjectManager::loadFromFile() {
  auto data = lib::fs::readFile(filePath_, {.regularOnly = true});
  if (!data) return lib::errorf("error reading file: %w", data.error());
  std::string base = lib::fs::basePath(filePath_);
  auto root = parseYaml(*data);
  if (!root) return lib::errorf("error parsing %s: %w", base, root.error());
  // Moved over only after all checks pass, so a failed load keeps the current records. The paths
  // are not moved, as fresh has none.
  KeldraProjectManager fresh;
  if (auto e = decodeProjectFile(*root, fresh)) return lib::errorf("error parsing %s: %w", base, e);
  // Catches what decodeProject lets through or is not called for: a null project section, none at
  // all, or an empty file.
  if (lib::trimSpace(fresh.Project.ID).empty()) {
    return lib::Error(lib::format("error parsing %s: project.id must not be empty", base));
  }
  Project = std::move(fresh.Project);
  Defaults = std::move(fresh.Defaults);
  Parameters = std::move(fresh.Parameters);
  return {};
}

lib::Result<KeldraProjectManager> NewKeldraProjectManager(std::string_view path) {
  auto abs = lib::fs::absPath(path);
  if (!abs) return lib::fail(lib::errorf("error getting absolute path: %w", abs.error()));
  KeldraProjectManager km;
  // Stored as an absolute path, so a later change of working directory does not redirect
  // SaveToFile. It must be set before loadFromFile, which reads it.
  km.filePath_ = *abs;
  km.projectDir_ = lib::fs::dirPath(*abs);
  if (!lib::fs::pathExists(km.filePath_)) {
    return lib::fail(lib::Error(lib::format("file does not exist: %s", km.filePath_)));
  }
  if (auto e = km.loadFromFile()) return lib::fail(e);
  return km;
}

lib::Result<KeldraProjectManager> loadKeldraProject(std::string_view project_dir) {
  std::string base(kProjectFileBaseName);
  std::string yml = lib::fs::joinPath(project_dir, base + ".yml");
  std::string yaml = lib::fs::joinPath(project_dir, base + ".yaml");
  // Both names are tested before either file is opened, so having two is an error and not a silent
  // choice.
  bool hasYml = lib::fs::pathExists(yml);
  bool hasYaml = lib::fs::pathExists(yaml);
  if (hasYml && hasYaml) {
    return lib::fail(lib::Error(lib::format(
        "both %s.yml and %s.yaml files found in the project directory. Please remove one to avoid ambiguity", base,
        base)));
  }
  if (hasYml) return NewKeldraProjectManager(yml);
  if (hasYaml) return NewKeldraProjectManager(yaml);
  return lib::fail(
      lib::Error(lib::format("neither %s.yml nor %s.yaml files found in the project directory", base, base)));
}

}  // namespace keldra::projectmanager
