/*
 * Plans a zip of models and runs the plan as a separate step. planRun checks names and options,
 * orders the models by who reads whom and returns a RunPlan. runModels walks that order on one
 * connection: each SELECT is bound to views, checked read-only, turned into a segment table,
 * measured by analyze and recorded in `staged`, where later models find it. Segments that no table
 * version owns yet are listed in `unkept`, which `cleanup` drops when the run stops early. Commits
 * happen after each model, or once at the end in transaction mode.
 */
#include "local/runner/snapshot_run.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "local/runner/events.h"
#include "local/runner/resolve.h"
#include "local/runner/sql_scan.h"
#include "local/runner/zip_reader.h"
#include "local/store/ids.h"

namespace keldra::local {

namespace {

constexpr int kPreviewRows = 5;
constexpr size_t kPreviewValueBytes = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::unexpected<PlanError> invalid(std::string msg) {
  return std::unexpected(PlanError{PlanError::Kind::Invalid, std::move(msg)});
}

// An empty `file` makes the message a generic one, not tied to a model.
pb::PlannerLog plannerLog(pb::PlannerLog::LogLevel level, const std::string& msg, const std::string& file = "") {
  pb::PlannerLog l;
  l.set_level(level);
  l.set_message(msg);
  if (file.empty()) {
    l.mutable_generic();
  } else {
    // Clients join the path to their project folder as written, so it
    // starts with the separator.
    l.mutable_file()->set_path("/" + file);
  }
  return l;
}

// An unknown word gives nullopt, so the caller can refuse it instead of taking a default. Case and
// outer blanks do not matter: " ON " is true, and an empty option is false.
std::optional<bool> switchWord(std::string_view s) {
  std::string w = lower(lib::trim(s));
  if (w.empty() || w == "off" || w == "false" || w == "0" || w == "no") return false;
  if (w == "on" || w == "true" || w == "1" || w == "yes") return true;
  return std::nullopt;
}

// One cycle among the models left after ordering, as "a -> b -> a".
std::string findCycle(const std::map<std::string, std::set<std::string>>& deps, const std::set<std::string>& left,
                      const std::map<std::string, std::string>& names) {
  // A model stays in `left` because at least one model it reads is also there, so the walk always
  // has a next step and must at some point meet a model already on its path. With a reading b, b
  // reading c and c reading b, the path is a, b, c and then b again; cutting it at the first b
  // gives "b -> c -> b" and leaves out a, which only leads into the cycle.
  for (const auto& start : left) {
    std::vector<std::string> path{start};
    std::set<std::string> onPath{start};
    std::string at = start;
    while (true) {
      std::string next;
      for (const auto& d : deps.at(at)) {
        if (left.contains(d)) {
          next = d;
          break;
        }
      }
      if (next.empty()) break;
      if (onPath.contains(next)) {
        auto from = std::find(path.begin(), path.end(), next);
        std::string out;
        for (auto it = from; it != path.end(); ++it) out += names.at(*it) + " -> ";
        return out + names.at(next);
      }
      path.push_back(next);
      onPath.insert(next);
      at = next;
    }
  }
  return "";
}

}  // namespace

// Works in stages, and the first problem found ends the plan: read the models from the zip, check
// the namespace, order the models, then check the ref and the options. No job exists yet, so
// refusals come back as a PlanError and not as events.
std::expected<RunPlan, PlanError> planRun(const RunOptions& opts, CatalogStore& catalog) {
  auto entries = readZip(opts.zip);
  if (!entries) return invalid(entries.error().text());
  RunPlan plan;
  std::map<std::string, size_t> byKey;  // folded name -> index in `found`
  std::vector<Model> found;
  for (auto& e : *entries) {
    if (e.name.find('/') != std::string::npos) continue;  // snapshots are flat
    bool sql = e.name.ends_with(".sql"), py = e.name.ends_with(".py");
    if (!sql && !py) continue;
    Model m;
    m.file = e.name;
    // Cuts the suffix, 4 characters for .sql and 3 for .py: "orders.sql" becomes orders.
    m.name = e.name.substr(0, e.name.size() - (sql ? 4 : 3));
    m.python = py;
    if (CatalogStore::checkTableName(m.name)) {
      return invalid(
          lib::format("model file %q: a model's file name is its table's name, so it must be a plain name "
                      "(letters, digits and \"_\", starting with a letter or \"_\")",
                      m.file));
    }
    // SQLite and findKey ignore letter case, so Orders.sql and orders.py would claim the same
    // table. The folded name is the key in all the maps below; the original spelling is kept for
    // output.
    std::string key = lower(m.name);
    if (auto it = byKey.find(key); it != byKey.end()) {
      return invalid(
          lib::format("model files %q and %q would both make the table %q", found[it->second].file, m.file, m.name));
    }
    if (sql) {
      m.sql = std::move(e.content);
      // A file with only blanks and comments gives no tokens and is refused here, before it could
      // reach SQLite as an empty statement.
      if (tokenize(m.sql).empty()) return invalid(lib::format("model file %q holds no SQL", m.file));
    }
    byKey[key] = found.size();
    found.push_back(std::move(m));
  }
  if (found.empty()) return invalid("the snapshot holds no model: no .sql or .py file at its top level");

  plan.ns = opts.ns.value_or("");
  if (!plan.ns.empty()) {
    if (auto bad = CatalogStore::checkNamespaceName(plan.ns)) return invalid(bad->message);
  }
  // Dependencies: the models a model reads by bare name or in the run's namespace.
  std::map<std::string, std::set<std::string>> deps;
  std::map<std::string, std::string> names;
  for (auto& m : found) {
    std::string key = lower(m.name);
    names[key] = m.name;
    // Creates the entry even when the model reads no other model; without it the model would be
    // missing from `pending` and never be planned.
    deps[key];
    // A Python model has an empty `sql`, so it gets no dependencies, but SQL models that read its
    // table are still ordered after it.
    for (const TableRef& r : tableRefs(m.sql)) {
      if (!r.ns.empty() && !sameName(r.ns, plan.ns)) continue;
      std::string dep = lower(r.name);
      // A model that reads its own name is no cycle: it reads the table as it was before this run.
      // Names that match no model, such as CTEs and tables already in the catalog, do not affect
      // the order. The set keeps one entry for a model that is read several times.
      if (dep != key && byKey.contains(dep)) deps[key].insert(dep);
    }
  }
  // Kahn's order, ties broken by name so a plan reads the same every time.
  std::map<std::string, int> pending;
  std::map<std::string, std::vector<std::string>> users;
  for (auto& [k, ds] : deps) {
    // `pending` counts the models still to be planned before k, and `users` is the reverse of
    // `deps`. Both come from the same sets, so each count reaches zero exactly when the last
    // dependency has been placed.
    pending[k] = static_cast<int>(ds.size());
    for (auto& d : ds) users[d].push_back(k);
  }
  std::set<std::string> ready, left;
  for (auto& [k, n] : pending) {
    (n == 0 ? ready : left).insert(k);
  }
  // If a reads c, while b and c read nothing, `ready` starts as b and c. b is placed first, then
  // c, which brings a's count to 0, so the order is b, c, a.
  while (!ready.empty()) {
    std::string k = *ready.begin();
    ready.erase(ready.begin());
    Model m = found[byKey.at(k)];
    for (auto& d : deps[k]) m.deps.push_back(names[d]);
    plan.models.push_back(std::move(m));
    for (auto& u : users[k]) {
      if (--pending[u] == 0) {
        left.erase(u);
        ready.insert(u);
      }
    }
  }
  if (!left.empty()) return invalid("the models form a cycle: " + findCycle(deps, left, names));

  // A missing or blank ref means the branch main.
  plan.branch = opts.ref && !lib::trim(*opts.ref).empty() ? lib::trim(*opts.ref) : "main";
  auto ref = catalog.getRef(plan.branch);
  if (!ref) return std::unexpected(PlanError{PlanError::Kind::NotFound, ref.error().message});
  plan.dryRun = opts.dryRun == pb::JOB_REQUEST_OPTIONAL_BOOL_TRUE;
  // A dry run writes nothing, so it may target a ref that is not a branch. An unspecified dry-run
  // option counts as a real run.
  if (!plan.dryRun && !ref->isBranch) {
    return std::unexpected(
        PlanError{PlanError::Kind::Precondition,
                  lib::format("ref %q is not a branch: a run writes its tables to a branch", plan.branch)});
  }
  auto tx = switchWord(opts.transaction);
  if (!tx) return invalid(lib::format("transaction must be on or off, not %q", opts.transaction));
  plan.transaction = *tx;
  std::string preview = lower(lib::trim(opts.preview));
  // "on" and an empty option are stored as "head", so runModels only has to tell head, tail and
  // off apart.
  if (preview.empty() || preview == "on" || preview == "head") {
    plan.preview = "head";
  } else if (preview == "tail" || preview == "off") {
    plan.preview = preview;
  } else {
    return invalid(lib::format("preview must be on, off, head or tail, not %q", opts.preview));
  }
  plan.projectId = opts.projectId;
  plan.parameters = opts.parameters;

  size_t sqlCount = 0;
  for (const auto& m : plan.models) {
    if (m.python) {
      plan.logs.push_back(plannerLog(pb::PlannerLog::LOG_LEVEL_WARNING,
                                     "Python models do not run in keldra-local; this model will be skipped", m.file));
    } else {
      ++sqlCount;
    }
  }
  std::string where = plan.ns.empty() ? "branch " + lib::quote(plan.branch)
                                      : "namespace " + lib::quote(plan.ns) + " of branch " + lib::quote(plan.branch);
  // Inserted at the front so that the summary comes before the warnings about skipped models,
  // which are already in the list.
  plan.logs.insert(plan.logs.begin(),
                   plannerLog(pb::PlannerLog::LOG_LEVEL_INFO,
                              lib::format("Planned %d SQL model%s for %s%s", static_cast<int64_t>(sqlCount),
                                          std::string(sqlCount == 1 ? "" : "s"), where,
                                          std::string(plan.dryRun        ? " (dry run: nothing is written)"
                                                      : plan.transaction ? " in one commit"
                                                                         : ""))));
  // One line for each model in run order. A model c that reads a and b shows as "c <- a, b".
  std::vector<std::string> lines;
  for (const auto& m : plan.models) {
    std::string line = m.name + (m.python ? " (python, skipped)" : "");
    if (!m.deps.empty()) line += " <- " + lib::join(m.deps, ", ");
    lines.push_back(std::move(line));
  }
  plan.dagAscii = lib::join(lines, "\n");
  return plan;
}

// ---------------------------------------------------------------- running

namespace {

// A parameter's value for binding; texts are wiped when it goes.
struct ParamValue {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  SecretText text;
};

// Turns the declared parameters into values keyed by name, decrypting secrets on the way. A
// parameter without a value keeps the default type and binds as NULL. If a name occurs twice, the
// later entry replaces the earlier one.
lib::Result<std::map<std::string, ParamValue>> parameterValues(const RunPlan& plan, const OrgKeys& keys) {
  std::map<std::string, ParamValue> out;
  for (const pb::Parameter& p : plan.parameters) {
    ParamValue v;
    switch (p.value_case()) {
      case pb::Parameter::kIntValue:
        if (p.int_value().has_value()) v = ParamValue{SQLITE_INTEGER, p.int_value().value(), 0, {}};
        break;
      case pb::Parameter::kFloatValue:
        if (p.float_value().has_value()) v = ParamValue{SQLITE_FLOAT, 0, p.float_value().value(), {}};
        break;
      case pb::Parameter::kBoolValue:
        if (p.bool_value().has_value()) v = ParamValue{SQLITE_INTEGER, p.bool_value().value() ? 1 : 0, 0, {}};
        break;
      case pb::Parameter::kStrValue:
        if (p.str_value().has_value()) v = ParamValue{SQLITE_TEXT, 0, 0, SecretText(p.str_value().value())};
        break;
      case pb::Parameter::kVaultValue:
        if (p.vault_value().has_value()) v = ParamValue{SQLITE_TEXT, 0, 0, SecretText(p.vault_value().value())};
        break;
      case pb::Parameter::kSecretValue:
        if (p.secret_value().has_value()) {
          // The key check comes before decryption so that a secret made for another install gets a
          // message naming both keys. A secret that names no key goes straight to decrypt.
          if (p.secret_value().has_key() && p.secret_value().key() != keys.keyId()) {
            return lib::fail(
                lib::Error(lib::format("parameter %q: the secret was encrypted with the key %q, not with "
                                       "this install's key %q",
                                       p.name(), p.secret_value().key(), keys.keyId())));
          }
          auto plain = keys.decrypt(p.secret_value().value(), plan.projectId);
          if (!plain) return lib::fail(lib::Error(lib::format("parameter %q: %s", p.name(), plain.error().text())));
          v.type = SQLITE_TEXT;
          v.text = std::move(*plain);
        }
        break;
      default:
        break;
    }
    out[p.name()] = std::move(v);
  }
  return out;
}

// Binds by name whatever parameters the statement uses; declared ones it does not use are ignored.
// SQLite gives repeated uses of one name a single index, so each is bound once. `params` must
// outlive the statement, as texts are bound without a copy.
lib::Error bindParameters(sqlite3_stmt* s, const std::map<std::string, ParamValue>& params) {
  // SQLite numbers parameters from 1, not 0.
  for (int i = 1; i <= sqlite3_bind_parameter_count(s); ++i) {
    const char* name = sqlite3_bind_parameter_name(s, i);
    if (name == nullptr) return lib::Error("uses an unnamed parameter (?); name it, as in :threshold");
    // SQLite reports the name with its prefix character, while the map holds bare names:
    // ":threshold" is looked up as threshold.
    auto it = params.find(name + 1);
    if (it == params.end()) {
      return lib::Error(lib::format("uses the parameter %q, which the project does not declare", std::string(name)));
    }
    const ParamValue& v = it->second;
    switch (v.type) {
      case SQLITE_INTEGER:
        sqlite3_bind_int64(s, i, v.i);
        break;
      case SQLITE_FLOAT:
        sqlite3_bind_double(s, i, v.d);
        break;
      case SQLITE_TEXT:
        // Bound in place, so no copy of a secret outlives the run.
        sqlite3_bind_text(s, i, v.text.reveal().data(), static_cast<int>(v.text.reveal().size()), SQLITE_STATIC);
        break;
      default:
        sqlite3_bind_null(s, i);
    }
  }
  return {};
}

// `columns` and `physical` run in parallel, one entry for each table column in table order.
// `bytes` adds up the lengths of the stored values, not the space the table takes on disk.
struct Analysis {
  std::vector<Column> columns;
  std::vector<std::string> physical;
  int64_t rows = 0;
  int64_t bytes = 0;
};

// The new table's columns, their types from the values they hold.
lib::Result<Analysis> analyze(JobConnection& conn, const std::string& table) {
  // The connection still has the Create access of the statement before, so it is switched before
  // these internal queries are prepared.
  conn.setAccess(SqlAccess::Ours);
  Analysis a;
  std::vector<std::string> decls;
  {
    auto info = conn.db().prepare("SELECT name, type FROM pragma_table_info(?1)");
    if (!info) return lib::fail(info.error());
    info->bind(1, table);
    while (true) {
      auto r = info->step();
      if (!r) return lib::fail(r.error());
      if (!*r) break;
      a.physical.push_back(info->text(0));
      decls.push_back(lower(info->text(1)));
    }
  }
  // One query measures the whole table in a single scan: first the row count, then five sums for
  // each column. The cast to BLOB makes length count bytes, where for text it would count
  // characters.
  std::string sql = "SELECT count(*)";
  for (const auto& c : a.physical) {
    std::string q = quoteIdent(c);
    sql += ", sum(typeof(" + q + ")='integer'), sum(typeof(" + q + ")='real'), sum(typeof(" + q + ")='text'), " +
           "sum(typeof(" + q + ")='blob'), coalesce(sum(length(CAST(" + q + " AS BLOB))),0)";
  }
  sql += " FROM main." + quoteIdent(table);
  auto s = conn.db().prepare(sql);
  if (!s) return lib::fail(s.error());
  auto r = s->step();
  if (!r) return lib::fail(r.error());
  a.rows = s->int64(0);
  for (size_t i = 0; i < a.physical.size(); ++i) {
    // Result 0 is the row count, so column i starts at 1 + 5i. For the second column that is 6:
    // integers at 6, reals at 7, texts at 8, blobs at 9 and bytes at 10.
    int base = 1 + static_cast<int>(i) * 5;
    int64_t ints = s->int64(base), reals = s->int64(base + 1), texts = s->int64(base + 2), blobs = s->int64(base + 3);
    a.bytes += s->int64(base + 4);
    std::string type;
    // The widest kind of value present decides the type, in the order blob, text, real, integer. A
    // column with 3 integers and 1 text becomes kString, and one with integers and reals becomes
    // kDouble. Only a column with no values, because the table is empty or holds just NULLs there,
    // falls back to its declared type.
    if (blobs > 0) {
      type = kBinary;
    } else if (texts > 0) {
      type = kString;
    } else if (reals > 0) {
      type = kDouble;
    } else if (ints > 0) {
      type = kLong;
    } else if (decls[i].find("int") != std::string::npos) {
      type = kLong;
    } else if (decls[i] == "real" || decls[i] == "num") {
      type = kDouble;
    } else {
      type = kString;
    }
    // A model's columns carry no constraint: the next run may well hold nulls.
    a.columns.push_back(Column{a.physical[i], type, false});
  }
  return a;
}

// Reads a few rows of the new table into a message that stores values by column. `cols` must be in
// table order, because value i of a row goes to column i.
lib::Result<pb::RuntimeTablePreview> preview(JobConnection& conn, const std::string& table, const std::string& shown,
                                             const std::vector<Column>& cols, bool tail) {
  conn.setAccess(SqlAccess::Ours);
  std::string t = "main." + quoteIdent(table);
  // For the tail, the inner query picks the highest rowids and the outer one puts them back in
  // ascending order: with rowids 1 to 12 the preview shows 8, 9, 10, 11, 12.
  std::string sql = tail ? "SELECT * FROM " + t + " WHERE rowid IN (SELECT rowid FROM " + t +
                               " ORDER BY rowid DESC LIMIT " + std::to_string(kPreviewRows) + ") ORDER BY rowid"
                         : "SELECT * FROM " + t + " LIMIT " + std::to_string(kPreviewRows);
  auto s = conn.db().prepare(sql);
  if (!s) return lib::fail(s.error());
  pb::RuntimeTablePreview p;
  p.set_table_name(shown);
  for (const auto& c : cols) {
    auto* col = p.add_columns();
    col->set_column_name(c.name);
    col->set_column_type(c.type);
  }
  while (true) {
    auto r = s->step();
    if (!r) return lib::fail(r.error());
    if (!*r) break;
    for (int i = 0; i < p.columns_size(); ++i) {
      std::string v = s->isNull(i) ? "NULL" : s->text(i);
      if (v.size() > kPreviewValueBytes) v = v.substr(0, kPreviewValueBytes) + "...";
      p.mutable_columns(i)->add_values(std::move(v));
    }
  }
  return p;
}

// Removes the 8-character prefix "sqlite: ", so the message a user sees starts with the actual
// problem.
std::string sqliteMessage(const lib::Error& e) {
  const std::string& t = e.text();
  return t.starts_with("sqlite: ") ? t.substr(8) : t;
}

}  // namespace

// Runs a plan from planRun and relies on its order: a model's dependencies come before it. A
// failing or cancelled model ends the run at once. Without transaction mode the tables committed
// before that point stay on the branch; with it, nothing has been committed yet.
JobOutcome runModels(const RunPlan& plan, RunnerDeps& deps, JobContext& job) {
  CatalogStore& catalog = deps.catalog;
  const std::string& jobId = job.jobId();
  auto internal = [](const std::string& msg) {
    return JobOutcome::failure(msg, pb::JobFailure::ERROR_CODE_RUNTIME_INTERNAL_ERROR);
  };

  Task checkout = Task::forSystem("checkout " + plan.branch, "DATA_LAKE_CHECKOUT", "Data Lake Checkout");
  job.emit(taskStart(checkout));
  auto head = catalog.tree(plan.branch);
  if (!head) {
    job.emit(taskFailure(checkout, head.error().message, true));
    return JobOutcome::failure(head.error().message);
  }
  // The whole run resolves names against this one tree, even while it commits. Tables the run has
  // made itself are found through `staged`, which bindTables asks first.
  const Tree tree = std::move(head->second);
  job.emit(taskSuccess(checkout, "read " + plan.branch + " at " + head->first.hash.substr(0, 12)));

  // All parameters are decoded before the first model starts, so a secret that cannot be decrypted
  // stops the run before any table is made. Declared ahead of the connection, the values are also
  // destroyed after it, as the in-place binding needs.
  auto params = parameterValues(plan, deps.keys);
  if (!params) return JobOutcome::failure(params.error().text());

  auto conn = deps.data.connect(job.ctx(), false);
  if (!conn) return internal(conn.error().text());
  JobConnection& c = **conn;

  // New tables of this run by folded model name; written segments to drop
  // if the run does not keep them.
  std::map<std::string, TableVersion> staged;
  std::vector<std::string> order;
  std::vector<int64_t> unkept;
  // Called on the paths that give the run up. The data goes first, then the catalog's record of
  // the segments.
  auto cleanup = [&] {
    if (unkept.empty()) return;
    deps.data.drop(unkept);
    catalog.forgetSegments(unkept);
  };
  ResolveScope scope;
  scope.tree = &tree;
  scope.ns = plan.ns;
  scope.refName = plan.branch;
  // Looks in `staged` at call time, so each model sees what the models before it produced. A model
  // enters only once it is finished, so a model that reads its own name gets the table from the
  // tree.
  scope.staged = [&](const std::string& name) -> std::optional<TableVersion> {
    auto it = staged.find(lower(name));
    if (it == staged.end()) return std::nullopt;
    return it->second;
  };
  std::set<std::string> views;
  size_t written = 0;

  for (const Model& m : plan.models) {
    Task task = Task::forModel(m.name, m.file);
    job.emit(taskStart(task));
    if (m.python) {
      job.emit(systemLog(task, pb::RuntimeLogEvent::LOG_LEVEL_WARNING,
                         "Python models do not run in keldra-local; skipped " + m.file, jobId));
      job.emit(taskSkipped(task));
      continue;
    }
    // Checked before each SQL model, so a cancelled job starts no further one.
    if (job.ctx().done()) {
      cleanup();
      job.emit(taskCancelled(task, "the job was cancelled"));
      return JobOutcome::cancelled("cancelled");
    }
    const std::string shown = plan.ns.empty() ? m.name : plan.ns + "." + m.name;
    // The common way out for a failed model: drop unkept segments, report the task, and return the
    // outcome the caller must pass on.
    auto fail = [&](const std::string& why) {
      cleanup();
      job.emit(taskFailure(task, why, true));
      return JobOutcome::failure(lib::format("model %q failed: %s", m.name, why));
    };
    auto sql = bindTables(c, catalog, m.sql, scope, views);
    if (!sql) return fail(sql.error().text());
    // bindTables needed wider access to create the views. It is narrowed to read-only before the
    // user's text is prepared, so that only a reading statement gets past the check.
    c.setAccess(SqlAccess::ReadOnly);
    std::string consumed;
    auto check = c.prepareUserSelect(*sql, &consumed);
    if (!check) return fail(check.error().text());

    TableVersion v;
    // A model whose table already exists continues it: same table id, the old version as parent,
    // generation one higher. Otherwise `v` keeps its defaults and starts a new table. The tree
    // from the start of the run is enough, since no two models share a name.
    if (auto key = findKey(tree, plan.ns, m.name)) {
      auto old = catalog.version(tree.tables.at(*key));
      if (old) {
        v.tableId = old->tableId;
        v.parent = old->id;
        v.generation = old->generation + 1;
      }
    }
    // The dry run ends here for this model: no segment is reserved and no table is created.
    if (plan.dryRun) {
      // A stand-in with the model's columns, so the models that read it check too.
      for (int i = 0; i < sqlite3_column_count(check->handle()); ++i) {
        const char* n = sqlite3_column_name(check->handle(), i);
        v.columns.push_back(Column{n != nullptr ? n : "", kString, false});
      }
      staged[lower(m.name)] = v;
      ++written;
      job.emit(taskSuccess(task, "checked " + shown + " (dry run)"));
      continue;
    }
    *check = Stmt();

    auto seg = catalog.reserveSegment();
    if (!seg) return fail(seg.error().message);
    // Listed before the table is created, so every failure from here on also gives the segment
    // back.
    unkept.push_back(*seg);
    const std::string table = segmentTable(*seg);
    // Create access comes only after the text passed the read-only check on its own, because that
    // text is now placed inside a CREATE TABLE statement.
    c.setAccess(SqlAccess::Create, table);
    auto ctas = c.db().prepare("CREATE TABLE main." + quoteIdent(table) + " AS " + consumed);
    if (!ctas) return fail(sqliteMessage(ctas.error()));
    if (lib::Error e = bindParameters(ctas->handle(), *params)) return fail(e.text());
    if (lib::Error e = ctas->run()) {
      // An error that arrives once the job is cancelled is reported as the cancellation, not as a
      // failure of the model.
      if (job.ctx().done()) {
        cleanup();
        job.emit(taskCancelled(task, "the job was cancelled"));
        return JobOutcome::cancelled("cancelled");
      }
      return fail(sqliteMessage(e));
    }
    *ctas = Stmt();
    auto a = analyze(c, table);
    if (!a) return fail(sqliteMessage(a.error()));
    if (auto r = catalog.setSegment(Segment{*seg, a->physical, a->rows, a->bytes}); !r) return fail(r.error().message);
    v.columns = a->columns;
    v.rows = a->rows;
    v.bytes = a->bytes;
    v.segments = {*seg};
    std::vector<pb::RuntimeTablePreview> previews;
    if (plan.preview != "off") {
      auto p = preview(c, table, shown, v.columns, plan.preview == "tail");
      // A preview that fails is left out and does not fail the model, whose table is already
      // complete.
      if (p) previews.push_back(std::move(*p));
    }
    if (!plan.transaction) {
      auto added = catalog.addVersion(v);
      if (!added) return fail(added.error().message);
      // The recorded version now refers to the segment, so cleanup must no longer drop it. In this
      // mode it is the only entry, as each earlier model removed its own.
      unkept.pop_back();
      TreeChange change;
      if (!plan.ns.empty()) change.namespaces.insert(plan.ns);
      change.tables[{plan.ns, m.name}] = added->id;
      CommitSpec spec{"run " + jobId + ": table " + shown, {{"job_id", jobId}, {"model", m.name}}};
      auto committed = catalog.commitChange(plan.branch, change, spec);
      if (!committed) return fail(committed.error().message);
      v = *added;
      job.emit(systemLog(
          task, pb::RuntimeLogEvent::LOG_LEVEL_INFO,
          lib::format("Wrote %s (%d rows) to %s at %s", shown, v.rows, plan.branch, committed->hash.substr(0, 12)),
          jobId));
    }
    // Makes the table visible to the models that follow. In transaction mode `v` has not been
    // given to addVersion yet; that happens in the loop over `order` after the last model.
    staged[lower(m.name)] = v;
    order.push_back(m.name);
    ++written;
    job.emit(taskSuccess(task, lib::format("created %s with %d rows", shown, v.rows), std::move(previews)));
  }

  if (plan.dryRun) return JobOutcome::success(lib::format("dry run: %d models checked", static_cast<int64_t>(written)));
  // With only Python models in the plan nothing was written, and no commit is made.
  if (plan.transaction && written > 0) {
    Task commit = Task::forSystem("commit to " + plan.branch, "BRANCH_MERGE", "Commit");
    job.emit(taskStart(commit));
    TreeChange change;
    if (!plan.ns.empty()) change.namespaces.insert(plan.ns);
    for (const auto& name : order) {
      // Versions are recorded only when all models have succeeded, so a model that fails earlier
      // in a transaction leaves none behind.
      auto added = catalog.addVersion(staged.at(lower(name)));
      if (!added) {
        cleanup();
        job.emit(taskFailure(commit, added.error().message, true));
        return internal(added.error().message);
      }
      change.tables[{plan.ns, name}] = added->id;
    }
    // All segments now belong to recorded versions, so none is left for cleanup.
    unkept.clear();
    CommitSpec spec{lib::format("run %s: %d tables", jobId, static_cast<int64_t>(written)), {{"job_id", jobId}}};
    auto committed = catalog.commitChange(plan.branch, change, spec);
    if (!committed) {
      job.emit(taskFailure(commit, committed.error().message, true));
      return internal(committed.error().message);
    }
    job.emit(taskSuccess(
        commit, lib::format("%d tables in commit %s", static_cast<int64_t>(written), committed->hash.substr(0, 12))));
  }
  return JobOutcome::success(lib::format("%d table%s written to %s", static_cast<int64_t>(written),
                                         std::string(written == 1 ? "" : "s"), plan.branch));
}

}  // namespace keldra::local
