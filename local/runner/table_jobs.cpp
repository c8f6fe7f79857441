/*
 * Turns CSV and TSV files into catalog tables. Creating a table takes two jobs: one reads the
 * files, guesses column types and emits a YAML plan, the other loads the files such a plan lists.
 * An import adds files to a table that exists. The check functions validate a request and build
 * its job's input. Both loading jobs go through loadAndCommit, which fills a new segment, records
 * a version that lists it and commits that version to the branch. The external table job looks up
 * its patterns and then ends in a failure.
 */
#include "local/runner/table_jobs.h"

#include <google/protobuf/util/time_util.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "local/runner/csv.h"
#include "local/runner/events.h"
#include "local/runner/object_store.h"
#include "local/runner/resolve.h"
#include "local/store/ids.h"

namespace keldra::local {

namespace {

// Caps the conflicts one plan lists; later ones are dropped. The list still ends up non-empty,
// which is what blocks an automatic apply, but the count in the task message stops at 20.
constexpr size_t kMaxConflicts = 20;

// Returns the bare unexpected value, so one helper serves functions whose expected types differ
// only in their success value.
std::unexpected<PlanError> refuse(PlanError::Kind kind, std::string msg) {
  return std::unexpected(PlanError{kind, std::move(msg)});
}

// Used for task names and messages: "sales" and "orders" give "sales.orders", an empty namespace
// gives "orders". Catalog lookups take the two parts separately.
std::string fqn(const std::string& ns, const std::string& table) { return ns.empty() ? table : ns + "." + table; }

// The branch (the request's, else main) and namespace of a table job, checked.
std::expected<std::pair<std::string, std::string>, PlanError> target(const std::optional<std::string>& branch,
                                                                     const std::optional<std::string>& ns,
                                                                     CatalogStore& catalog) {
  // A branch of blanks only counts as not given and becomes main, like a missing one.
  std::string b = branch && !lib::trim(*branch).empty() ? lib::trim(*branch) : "main";
  auto r = catalog.getRef(b);
  if (!r) return refuse(PlanError::Kind::NotFound, r.error().message);
  if (!r->isBranch) {
    return refuse(PlanError::Kind::Precondition, lib::format("ref %q is not a branch: tables are made on branches", b));
  }
  // An empty namespace is valid and means a bare table name, so only a non-empty one goes through
  // the name check.
  std::string n = ns.value_or("");
  if (!n.empty()) {
    if (auto bad = CatalogStore::checkNamespaceName(n)) return refuse(PlanError::Kind::Invalid, bad->message);
  }
  return std::make_pair(b, n);
}

// Callers must go on with the returned name, not their argument: the blanks around it are gone,
// and the catalog's name check ran on the trimmed form.
std::expected<std::string, PlanError> tableName(const std::string& table) {
  std::string t = lib::trim(table);
  if (t.empty()) return refuse(PlanError::Kind::Invalid, "table name is required");
  if (auto bad = CatalogStore::checkTableName(t)) return refuse(PlanError::Kind::Invalid, bad->message);
  return t;
}

google::protobuf::Timestamp now() { return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(nowNs()); }

// Everything that is not TSV gets a comma. That holds because the jobs run checkKinds first, which
// leaves only CSV and TSV files to read.
char delimiterOf(const std::string& uri) { return fileKind(uri) == FileKind::Tsv ? '\t' : ','; }

// Files a job may read: CSV or TSV only.
lib::Error checkKinds(const std::vector<StoredFile>& files) {
  // The first file of another kind refuses the whole list. The jobs call this before they open a
  // file, so a mixed list loads nothing.
  for (const auto& f : files) {
    switch (fileKind(f.uri)) {
      case FileKind::Csv:
      case FileKind::Tsv:
        break;
      case FileKind::Parquet:
        return lib::errorf("Parquet files are not supported locally: %s (keldra-local reads .csv and .tsv files)",
                           f.uri);
      case FileKind::Other:
        return lib::errorf("unsupported file type: %s (keldra-local reads .csv and .tsv files)", f.uri);
    }
  }
  return {};
}

// Column names are compared through this throughout. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which bytes above 127 can be where char is
// signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Header cells as column names: blanks trimmed, an empty one named by its place.
std::vector<std::string> columnNames(const std::vector<std::string_view>& header) {
  // The header "id,,x" gives id, column_2 and x. Planning and loading both name columns here, so a
  // generated name in a plan matches again when the same file is loaded.
  std::vector<std::string> out;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string n = lib::trim(header[i]);
    out.push_back(n.empty() ? "column_" + std::to_string(i + 1) : n);
  }
  return out;
}

// Both default to false, which is how a planned create loads: the first bad row fails everything.
// Imports set them from the request.
struct LoadOptions {
  bool bestEffort = false;       // skip rows whose values do not fit
  bool continueOnError = false;  // skip files that do not fit
};

// Counts cover only files that were loaded to their end; rows of a file given up halfway are not
// in them. The loaded list becomes part of the new version's files, which later imports use to
// spot duplicates.
struct LoadStats {
  int64_t rows = 0;
  int64_t bytes = 0;
  int64_t skippedRows = 0;
  std::vector<std::string> loaded;
  std::vector<std::string> skippedFiles;
};

// Loads the files into a new segment table whose columns are `cols`.
lib::Result<LoadStats> loadFiles(JobConnection& c, const std::string& table, const std::vector<Column>& cols,
                                 const std::vector<StoredFile>& files, LoadOptions opts, JobContext& job,
                                 const Task& task) {
  c.setAccess(SqlAccess::Ours);
  Db& db = c.db();
  std::string create = "CREATE TABLE main." + quoteIdent(table) + " (";
  std::string insert = "INSERT INTO main." + quoteIdent(table) + " VALUES (";
  // Physical columns are named by place, c0, c1 and so on, and the user's names stay in the
  // version's column list. loadAndCommit builds the same names for the segment record, so the two
  // must change together.
  for (size_t i = 0; i < cols.size(); ++i) {
    create += (i ? ", " : "") + quoteIdent("c" + std::to_string(i)) + " " + storageType(cols[i].type);
    insert += i ? ",?" : "?";
  }
  create += ")";
  insert += ")";
  // The table is created before the transaction begins, so undoing the transaction does not remove
  // it. After a failed load, loadAndCommit drops it.
  if (lib::Error e = db.exec(create.c_str())) return lib::fail(e);
  auto tx = Tx::begin(db);
  if (!tx) return lib::fail(tx.error());
  auto ins = db.prepare(insert);
  if (!ins) return lib::fail(ins.error());
  LoadStats stats;
  std::vector<std::string_view> fields;
  std::vector<int> at(cols.size());
  for (const StoredFile& f : files) {
    auto map = MappedFile::open(f.path);
    if (!map) return lib::fail(map.error());
    // One savepoint per file lets a bad file be undone alone while the rows of earlier files stay
    // in the open transaction.
    if (lib::Error e = db.exec("SAVEPOINT kl_file")) return lib::fail(e);
    int64_t fileRows = 0, fileSkipped = 0;
    // Undoes the current file's rows and decides what follows. Without continueOnError it returns
    // an error and the caller gives up the whole load. With it, the file is noted and warned
    // about, and the empty error tests false, so the caller moves on. ROLLBACK TO leaves the
    // savepoint open in SQLite, hence the RELEASE, without which the next file's savepoint would
    // nest inside this one.
    auto fileError = [&](const std::string& why) -> lib::Error {
      db.exec("ROLLBACK TO kl_file");
      db.exec("RELEASE kl_file");
      if (!opts.continueOnError) return lib::Error(f.uri + ": " + why);
      stats.skippedFiles.push_back(f.uri);
      job.emit(systemLog(task, pb::RuntimeLogEvent::LOG_LEVEL_WARNING, "Skipped " + f.uri + ": " + why, job.jobId()));
      return {};
    };
    CsvReader reader(map->data(), delimiterOf(f.uri));
    auto head = reader.next(fields);
    bool skipFile = false;
    // The reader has two ways to give no header: an error, or false at the end of the input. Both
    // reject the file, with different messages.
    if (!head || !*head) {
      if (lib::Error e = fileError(head ? "the file is empty (no header line)" : head.error().text())) {
        return lib::fail(e);
      }
      continue;
    }
    std::vector<std::string> names = columnNames(fields);
    const size_t width = names.size();
    std::set<std::string> known;
    // Columns are matched by name in any letter case, not by place. For table columns id, name and
    // a header "Name,ID", at becomes {1, 0}. A column without a match rejects the file, even when
    // it is not required.
    for (size_t i = 0; i < cols.size() && !skipFile; ++i) {
      at[i] = -1;
      for (size_t j = 0; j < names.size(); ++j) {
        if (lower(names[j]) == lower(cols[i].name)) at[i] = static_cast<int>(j);
      }
      known.insert(lower(cols[i].name));
      if (at[i] < 0) {
        if (lib::Error e = fileError(lib::format("it has no column %q", cols[i].name))) return lib::fail(e);
        skipFile = true;
      }
    }
    // The other direction: a header cell the table does not know rejects the file too, so no data
    // is dropped silently.
    for (size_t j = 0; j < names.size() && !skipFile; ++j) {
      if (!known.contains(lower(names[j]))) {
        if (lib::Error e = fileError(lib::format("it has the column %q, which the table lacks", names[j]))) {
          return lib::fail(e);
        }
        skipFile = true;
      }
    }
    if (skipFile) continue;
    while (true) {
      auto more = reader.next(fields);
      if (!more) {
        if (lib::Error e = fileError(more.error().text())) return lib::fail(e);
        skipFile = true;
        break;
      }
      if (!*more) break;
      // 4095 masks the low twelve bits, so cancellation is looked at when 0, 4096, 8192 and so on
      // rows of the file are in. It ends the load whatever the options say.
      if ((fileRows & 4095) == 0 && job.ctx().done()) return lib::fail(job.ctx().err());
      std::string bad;
      // This must come before the values are read: at[i] is below the header's width, so it is a
      // valid index only in a row with as many fields.
      if (fields.size() != width) {
        bad = lib::format("line %d has %d fields where the header has %d", reader.line(),
                          static_cast<int64_t>(fields.size()), static_cast<int64_t>(width));
      }
      // Stops at the first value that does not fit, so the message names one line and column. A
      // row with bad set is never inserted, which is why a failed parse may leave its parameter
      // unbound.
      for (size_t i = 0; i < cols.size() && bad.empty(); ++i) {
        const std::string_view v = fields[static_cast<size_t>(at[i])];
        const int p = static_cast<int>(i) + 1;
        const std::string& t = cols[i].type;
        // An empty field is NULL for every type, string included, so a required string column
        // cannot hold an empty text from a file.
        if (v.empty()) {
          if (cols[i].required) {
            bad = lib::format("line %d: the column %q is required but has no value", reader.line(), cols[i].name);
          }
          ins->bindNull(p);
        } else if (t == kLong) {
          auto n = parseLong(v);
          if (!n) bad = lib::format("line %d, column %q: %q is not a long", reader.line(), cols[i].name, v);
          if (n) ins->bind(p, *n);
        } else if (t == kDouble) {
          auto d = parseDouble(v);
          if (!d) bad = lib::format("line %d, column %q: %q is not a double", reader.line(), cols[i].name, v);
          if (d) ins->bind(p, *d);
        } else if (t == kBoolean) {
          auto b = parseBool(v);
          // Where parseBool does not accept them, 1 and 0 still count as true and false. Booleans
          // are stored as the integers 1 and 0.
          if (!b && (v == "1" || v == "0")) b = v == "1";
          if (!b) bad = lib::format("line %d, column %q: %q is not a boolean", reader.line(), cols[i].name, v);
          if (b) ins->bind(p, static_cast<int64_t>(*b ? 1 : 0));
        } else if (t == kBinary) {
          ins->bindBlobStatic(p, v);
        } else {
          ins->bindStatic(p, v);
        }
      }
      if (!bad.empty()) {
        // The rejected row may have bound some parameters already, so the statement is reset
        // before it is used for another row.
        ins->reset();
        // With bestEffort the row alone is dropped and counted. Otherwise one bad row rejects the
        // whole file, and fileError decides whether the load goes on.
        if (opts.bestEffort) {
          ++fileSkipped;
          continue;
        }
        if (lib::Error e = fileError(bad)) return lib::fail(e);
        skipFile = true;
        break;
      }
      // A failing insert is a database error, not a misfit in the file, so it ends the load even
      // with continueOnError.
      if (lib::Error e = ins->run()) return lib::fail(e);
      ++fileRows;
    }
    // fileError has already rolled back and released the savepoint here, so the RELEASE below must
    // not run again.
    if (skipFile) continue;
    if (lib::Error e = db.exec("RELEASE kl_file")) return lib::fail(e);
    // Totals grow only after the file's savepoint is released. The bytes are the size of the
    // source file, including rows that were skipped.
    stats.rows += fileRows;
    stats.skippedRows += fileSkipped;
    stats.bytes += f.size;
    stats.loaded.push_back(f.uri);
    std::string note = lib::format("Loaded %d rows from %s", fileRows, f.uri);
    if (fileSkipped > 0) note += lib::format(" (skipped %d rows that did not fit)", fileSkipped);
    job.emit(systemLog(task, pb::RuntimeLogEvent::LOG_LEVEL_INFO, note, job.jobId()));
  }
  *ins = Stmt();
  if (lib::Error e = tx->commit()) return lib::fail(e);
  return stats;
}

// Writes the loaded segment, its version and the commit; returns the commit's ref.
struct Written {
  TableVersion version;
  RefInfo ref;
};

}  // namespace

// ---------------------------------------------------------------- plans

std::string planYaml(const ApplyPlan& plan) {
  // The keys written here are the ones parsePlan reads back, so a renamed key must change in both.
  // Conflicts are written too, and the apply job refuses the plan until that list is empty.
  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "branch" << YAML::Value << plan.branch;
  y << YAML::Key << "namespace" << YAML::Value << plan.ns;
  y << YAML::Key << "table" << YAML::Value << plan.table;
  y << YAML::Key << "replace" << YAML::Value << plan.replace;
  y << YAML::Key << "files" << YAML::Value << YAML::BeginSeq;
  for (const auto& f : plan.files) y << f;
  y << YAML::EndSeq;
  y << YAML::Key << "columns" << YAML::Value << YAML::BeginSeq;
  for (const auto& c : plan.columns) {
    // Flow style keeps a column on one line, as in {name: id, type: long, required: false}, which
    // makes the list easy to edit by hand.
    y << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << c.name << YAML::Key << "type"
      << YAML::Value << c.type << YAML::Key << "required" << YAML::Value << c.required << YAML::EndMap;
  }
  y << YAML::EndSeq;
  y << YAML::Key << "conflicts" << YAML::Value << YAML::BeginSeq;
  for (const auto& c : plan.conflicts) y << c;
  y << YAML::EndSeq;
  y << YAML::EndMap;
  // The leading lines are YAML comments, so the text can go back to parsePlan unchanged.
  return "# A table plan made by keldra-local. Check the columns (types: long, double, boolean, string,\n"
         "# binary), resolve and remove any conflicts, then apply it with\n"
         "#   keldra table create-plan-apply --plan <this file>\n" +
         std::string(y.c_str()) + "\n";
}

// Works in two steps, because plans may be edited by hand. Reading is lenient about missing keys,
// which become empty values; the checks after it then refuse a plan without a table, files or
// columns.
std::expected<ApplyPlan, PlanError> parsePlan(const std::string& text) {
  auto bad = [](const std::string& why) { return refuse(PlanError::Kind::Invalid, "the plan cannot be read: " + why); };
  // The size is checked before YAML::Load builds a tree from the text; the limit is 16,777,216
  // bytes.
  if (text.size() > (size_t{16} << 20)) return bad("it is larger than 16 MiB");
  ApplyPlan p;
  try {
    YAML::Node n = YAML::Load(text);
    if (!n.IsMap()) return bad("it is not a mapping");
    // A missing key and one that holds a list or mapping both read as empty text.
    auto text_of = [&](const char* key) -> std::string {
      return n[key] && n[key].IsScalar() ? n[key].as<std::string>() : std::string();
    };
    p.branch = text_of("branch");
    p.ns = text_of("namespace");
    p.table = text_of("table");
    // Without the key nothing is replaced. A scalar that is no boolean makes as<bool> throw, which
    // refuses the plan instead of picking a default.
    p.replace = n["replace"] && n["replace"].IsScalar() && n["replace"].as<bool>();
    if (n["files"] && n["files"].IsSequence()) {
      for (const auto& f : n["files"]) p.files.push_back(f.as<std::string>());
    }
    if (n["columns"] && n["columns"].IsSequence()) {
      for (const auto& c : n["columns"]) {
        if (!c.IsMap()) return bad("a column is not a mapping");
        Column col;
        col.name = c["name"] ? c["name"].as<std::string>() : "";
        col.type = c["type"] ? c["type"].as<std::string>() : "";
        col.required = c["required"] && c["required"].as<bool>();
        p.columns.push_back(std::move(col));
      }
    }
    if (n["conflicts"] && n["conflicts"].IsSequence()) {
      for (const auto& c : n["conflicts"]) p.conflicts.push_back(c.as<std::string>());
    }
  } catch (const YAML::Exception& e) {
    // Catches broken YAML and also failed conversions, such as a file entry that is itself a
    // mapping.
    return bad(e.what());
  }
  if (p.table.empty()) return bad("it names no table");
  if (auto b = CatalogStore::checkTableName(p.table)) return refuse(PlanError::Kind::Invalid, b->message);
  if (!p.ns.empty()) {
    if (auto b = CatalogStore::checkNamespaceName(p.ns)) return refuse(PlanError::Kind::Invalid, b->message);
  }
  if (p.files.empty()) return bad("it lists no files");
  if (p.columns.empty()) return bad("it lists no columns");
  // Names differing only in letter case count as duplicates, so "ID" and "id" are refused.
  // loadFiles matches header cells without regard to case and could not tell them apart.
  std::set<std::string> seen;
  for (const auto& c : p.columns) {
    if (c.name.empty() || c.name.find('\0') != std::string::npos) return bad("a column has no name");
    if (!isColumnType(c.type)) {
      return bad(lib::format("column %q has the type %q (long, double, boolean, string or binary)", c.name, c.type));
    }
    if (!seen.insert(lower(c.name)).second) return bad(lib::format("the column %q appears twice", c.name));
  }
  if (p.branch.empty()) p.branch = "main";
  return p;
}

// Checks only the request and the catalog. Whether files match the search is found out by the job,
// so a search without matches passes here and fails there.
std::expected<TablePlanInput, PlanError> checkTablePlan(const std::optional<std::string>& branch,
                                                        const std::optional<std::string>& ns, const std::string& table,
                                                        const std::string& search, bool replace,
                                                        const std::optional<std::string>& partitionedBy,
                                                        CatalogStore& catalog) {
  auto t = tableName(table);
  if (!t) return std::unexpected(t.error());
  if (!lib::trim(search).starts_with("s3://"))
    return refuse(PlanError::Kind::Invalid, "search string must be an S3 path");
  auto where = target(branch, ns, catalog);
  if (!where) return std::unexpected(where.error());
  return TablePlanInput{where->first, where->second, *t, lib::trim(search), replace, partitionedBy};
}

// Problems in the data become conflicts in a plan that is still delivered, while unreadable files,
// unsupported kinds and catalog errors fail the job. The files are read to their end, since a type
// guess must have seen the values it covers.
JobOutcome runTableCreatePlan(const TablePlanInput& in, RunnerDeps& deps, JobContext& job) {
  const std::string name = fqn(in.ns, in.table);
  Task task = Task::forSystem("plan " + name, "TABLE_CREATE_PLAN", "Table Create Plan");
  job.emit(taskStart(task));
  // An empty error means success. Plans with conflicts are sent as successes with autoApply false,
  // so the two flags have to be read separately.
  auto done = [&](const std::string& yaml, const std::string& error, const std::vector<std::string>& files,
                  bool autoApply) {
    pb::RunnerEvent ev;
    auto* d = ev.mutable_table_create_plan_done_event();
    *d->mutable_task_metadata() = task.metadata();
    *d->mutable_timestamp() = now();
    d->set_task_id(task.id);
    d->set_task_name(task.name);
    d->set_plan_as_yaml(yaml);
    d->set_success(error.empty());
    d->set_error_message(error);
    for (const auto& f : files) d->add_files_to_be_imported(f);
    d->set_can_auto_apply(autoApply);
    job.emit(ev);
  };
  // The done event goes out before the task failure, and the same text ends up in both and in the
  // job's outcome.
  auto fail = [&](const std::string& why) {
    done("", why, {}, false);
    job.emit(taskFailure(task, why, true));
    return JobOutcome::failure(why);
  };
  auto files = findFiles(deps.s3Root, in.search);
  if (!files) return fail(files.error().text());
  if (files->empty()) return fail(lib::format("no files match %q", in.search));
  if (lib::Error e = checkKinds(*files)) return fail(e.text());
  if (in.partitionedBy) {
    job.emit(systemLog(task, pb::RuntimeLogEvent::LOG_LEVEL_WARNING,
                       "Tables are not partitioned locally; --partitioned-by is recorded nowhere", job.jobId()));
  }

  ApplyPlan plan;
  plan.branch = in.branch;
  plan.ns = in.ns;
  plan.table = in.table;
  plan.replace = in.replace;
  std::vector<std::string> order;  // column names in the first file's order
  // Both maps are keyed by the lower-case name. guesses gathers values across files, and spelled
  // marks the names already taken into order: the header "ID,Name,id" gives the order ID, Name and
  // one conflict.
  std::map<std::string, TypeGuess> guesses;
  std::map<std::string, std::string> spelled;
  std::string firstFile;
  std::set<std::string> firstSet;
  std::vector<std::string_view> fields;
  auto conflict = [&](std::string c) {
    if (plan.conflicts.size() < kMaxConflicts) plan.conflicts.push_back(std::move(c));
  };
  for (const auto& f : *files) {
    plan.files.push_back(f.uri);
    auto map = MappedFile::open(f.path);
    if (!map) return fail(map.error().text());
    CsvReader reader(map->data(), delimiterOf(f.uri));
    auto head = reader.next(fields);
    if (!head) return fail(f.uri + ": " + head.error().text());
    // An empty file is a conflict, not a failure, so the remaining files are still examined. It
    // stays in the plan's file list.
    if (!*head) {
      conflict(f.uri + " is empty: it has no header line");
      continue;
    }
    std::vector<std::string> names = columnNames(fields);
    std::set<std::string> set;
    for (const auto& n : names) {
      if (!set.insert(lower(n)).second) conflict(lib::format("%s has the column %q twice", f.uri, n));
    }
    // The first file with a header sets the columns, so an empty file at the front does not become
    // the reference.
    if (firstFile.empty()) {
      firstFile = f.uri;
      firstSet = set;
      for (const auto& n : names) {
        if (!spelled.contains(lower(n))) order.push_back(n);
        spelled.emplace(lower(n), n);
      }
    } else if (set != firstSet) {
      // The sets hold lower-case names, so order and letter case do not matter: "id,Name" and
      // "NAME,ID" agree. A column found only in a later file is reported here but not added to the
      // plan.
      conflict(lib::format("%s has the columns [%s]; %s has [%s]", f.uri, lib::join(names, ", "), firstFile,
                           lib::join(order, ", ")));
    }
    // One map lookup per column and file instead of one per value. The pointers stay valid because
    // std::map does not move its elements when others are inserted.
    std::vector<TypeGuess*> guess;
    for (const auto& n : names) guess.push_back(&guesses[lower(n)]);
    int64_t rows = 0;
    while (true) {
      auto more = reader.next(fields);
      if (!more) return fail(f.uri + ": " + more.error().text());
      if (!*more) break;
      // Looked at after each 4096 rows, counting rows of the wrong width. A cancelled plan returns
      // without a done event.
      if ((++rows & 4095) == 0 && job.ctx().done()) return JobOutcome::cancelled("cancelled");
      // A row of another width is reported and kept out of the guesses, as its values may sit
      // under the wrong columns. The check also keeps fields[i] in range below.
      if (fields.size() != names.size()) {
        conflict(lib::format("%s line %d has %d fields where the header has %d", f.uri, reader.line(),
                             static_cast<int64_t>(fields.size()), static_cast<int64_t>(names.size())));
        continue;
      }
      for (size_t i = 0; i < names.size(); ++i) guess[i]->see(fields[i]);
    }
  }
  for (const auto& n : order) {
    const TypeGuess& g = guesses[lower(n)];
    // Nothing is required unless the plan's reader says so: later files may hold empty values.
    plan.columns.push_back(Column{n, g.type(), false});
  }
  auto tree = deps.catalog.tree(in.branch);
  if (!tree) return fail(tree.error().message);
  // An existing table is a conflict, not a failure, so the user still gets the plan. The apply job
  // looks again, because the branch can change in between.
  if (!in.replace && findKey(tree->second, in.ns, in.table)) {
    conflict(lib::format("table %q already exists in branch %q: plan again with --replace, or drop it first", name,
                         in.branch));
  }
  if (plan.columns.empty()) conflict("no file gives a header line, so the table would have no columns");
  std::string yaml = planYaml(plan);
  // The plan is delivered with its conflicts, but only one without any may be applied
  // automatically.
  done(yaml, "", plan.files, plan.conflicts.empty());
  job.emit(taskSuccess(
      task, lib::format("planned %s from %d files with %d conflicts", name, static_cast<int64_t>(plan.files.size()),
                        static_cast<int64_t>(plan.conflicts.size()))));
  return JobOutcome::success(plan.conflicts.empty() ? "plan ready" : "plan ready, with conflicts");
}

// ---------------------------------------------------------------- apply and import

namespace {

// Loads files into a new segment and commits `change` built from the result.
lib::Result<Written> loadAndCommit(RunnerDeps& deps, JobContext& job, const Task& task, const std::string& branch,
                                   const std::string& ns, const std::string& table, const std::vector<Column>& cols,
                                   const std::vector<StoredFile>& files, LoadOptions opts, TableVersion base,
                                   const std::string& message, LoadStats* statsOut) {
  // The order matters: a segment id is reserved, the rows are loaded under it, then come the
  // segment's record, the version that lists it and the commit. Each step needs the result of the
  // one before.
  auto seg = deps.catalog.reserveSegment();
  if (!seg) return lib::fail(lib::Error(seg.error().message));
  // Undoes a segment that no recorded version lists yet: the data table goes first, then the
  // catalog's entry. It serves the failures up to and including addVersion.
  auto forget = [&] {
    deps.data.drop({*seg});
    deps.catalog.forgetSegments({*seg});
  };
  auto conn = deps.data.connect(job.ctx(), false);
  if (!conn) {
    forget();
    return lib::fail(conn.error());
  }
  auto stats = loadFiles(**conn, segmentTable(*seg), cols, files, opts, job, task);
  // The connection is given up before the result is looked at, so forget() does not drop a table
  // this load's connection still holds.
  conn->reset();
  if (!stats) {
    forget();
    return lib::fail(stats.error());
  }
  std::vector<std::string> physical;
  for (size_t i = 0; i < cols.size(); ++i) physical.push_back("c" + std::to_string(i));
  if (auto r = deps.catalog.setSegment(Segment{*seg, physical, stats->rows, stats->bytes}); !r) {
    forget();
    return lib::fail(lib::Error(r.error().message));
  }
  // base is the caller's starting point. For an import it is a copy of the current version, so 100
  // rows plus 40 loaded become 140, with the new segment after the old ones. A create or replace
  // starts with no rows, segments or files.
  base.columns = cols;
  base.rows += stats->rows;
  base.bytes += stats->bytes;
  base.segments.push_back(*seg);
  // Only loaded files are remembered, so one skipped for an error can be imported later without
  // counting as a duplicate.
  for (const auto& f : stats->loaded) base.files.push_back(f);
  auto added = deps.catalog.addVersion(base);
  if (!added) {
    forget();
    return lib::fail(lib::Error(added.error().message));
  }
  TreeChange change;
  if (!ns.empty()) change.namespaces.insert(ns);
  // The branch's entry for the table now names the new version. Namespace and name form the key as
  // a pair, not as joined text.
  change.tables[{ns, table}] = added->id;
  auto committed = deps.catalog.commitChange(branch, change, CommitSpec{message, {{"job_id", job.jobId()}}});
  if (!committed) return lib::fail(lib::Error(committed.error().message));
  *statsOut = *stats;
  return Written{*added, *committed};
}

// A result must carry exactly the URI asked for, blanks trimmed, so an entry that finds some other
// file counts as not found. One missing file fails the list, and the output keeps the plan's
// order.
lib::Result<std::vector<StoredFile>> filesOf(RunnerDeps& deps, const std::vector<std::string>& uris) {
  std::vector<StoredFile> out;
  for (const auto& uri : uris) {
    auto f = findFiles(deps.s3Root, uri, 1);
    if (!f) return lib::fail(f.error());
    if (f->size() != 1 || f->front().uri != lib::trim(uri)) return lib::fail(lib::errorf("file %q not found", uri));
    out.push_back(f->front());
  }
  return out;
}

}  // namespace

JobOutcome runTableCreatePlanApply(const ApplyPlan& plan, RunnerDeps& deps, JobContext& job) {
  const std::string name = fqn(plan.ns, plan.table);
  Task task = Task::forSystem("create table " + name, "TABLE_CREATE_PLAN_APPLY", "Table Create");
  job.emit(taskStart(task));
  // Sends two events of different types with the same content, so both need the same change when a
  // field is added.
  auto done = [&](const std::string& error) {
    pb::RunnerEvent a;
    auto* d = a.mutable_table_create_plan_apply_done_event();
    *d->mutable_task_metadata() = task.metadata();
    *d->mutable_timestamp() = now();
    d->set_task_id(task.id);
    d->set_task_name(task.name);
    d->set_success(error.empty());
    d->set_error_message(error);
    job.emit(a);
    pb::RunnerEvent b;
    auto* e = b.mutable_apply_plan_done();
    *e->mutable_task_metadata() = task.metadata();
    *e->mutable_timestamp() = now();
    e->set_task_id(task.id);
    e->set_task_name(task.name);
    e->set_success(error.empty());
    e->set_error_message(error);
    job.emit(b);
  };
  auto fail = [&](const std::string& why) {
    done(why);
    job.emit(taskFailure(task, why, true));
    return JobOutcome::failure(why);
  };
  // The list is taken at its word and not worked out again: emptying it is how the user says the
  // conflicts are settled.
  if (!plan.conflicts.empty()) {
    return fail("the plan lists conflicts; resolve them and remove them from the plan first: " +
                lib::join(plan.conflicts, "; "));
  }
  auto where = target(plan.branch, plan.ns, deps.catalog);
  if (!where) return fail(where.error().message);
  auto tree = deps.catalog.tree(plan.branch);
  if (!tree) return fail(tree.error().message);
  // An empty base means a new table. With replace, the old version gives its table id, parent link
  // and generation plus one, but not its rows, segments or files, so the new contents stand alone.
  TableVersion base;
  if (auto key = findKey(tree->second, plan.ns, plan.table)) {
    if (!plan.replace) return fail(lib::format("table %q already exists in branch %q", name, plan.branch));
    auto old = deps.catalog.version(tree->second.tables.at(*key));
    if (old) {
      base.tableId = old->tableId;
      base.parent = old->id;
      base.generation = old->generation + 1;
    }
  }
  auto files = filesOf(deps, plan.files);
  if (!files) return fail(files.error().text());
  if (lib::Error e = checkKinds(*files)) return fail(e.text());
  LoadStats stats;
  // The empty options turn off bestEffort and continueOnError, so a create loads all the listed
  // files in full or fails.
  auto w =
      loadAndCommit(deps, job, task, plan.branch, plan.ns, plan.table, plan.columns, *files, {}, base,
                    lib::format("create table %s from %d files", name, static_cast<int64_t>(files->size())), &stats);
  if (!w) {
    // Cancellation arrives as an ordinary load error; only the context tells it apart. It ends
    // without done or failure events.
    if (job.ctx().done()) return JobOutcome::cancelled("cancelled");
    return fail(w.error().text());
  }
  done("");
  job.emit(taskSuccess(task, lib::format("created %s with %d rows", name, stats.rows)));
  return JobOutcome::success(lib::format("created %s with %d rows in %s", name, stats.rows, plan.branch));
}

// Unlike a create, an import needs the table to exist on the branch. The search text is passed on
// as given, and the options for duplicates and errors are not set here.
std::expected<ImportInput, PlanError> checkImport(const std::optional<std::string>& branch,
                                                  const std::optional<std::string>& ns, const std::string& table,
                                                  const std::string& search, CatalogStore& catalog) {
  auto t = tableName(table);
  if (!t) return std::unexpected(t.error());
  auto where = target(branch, ns, catalog);
  if (!where) return std::unexpected(where.error());
  auto tree = catalog.tree(where->first);
  if (!tree) return refuse(PlanError::Kind::NotFound, tree.error().message);
  if (!findKey(tree->second, where->second, *t)) {
    return refuse(PlanError::Kind::NotFound, lib::format("table %q not found in branch %q; create it first with "
                                                         "keldra table create",
                                                         fqn(where->second, *t), where->first));
  }
  ImportInput in;
  in.branch = where->first;
  in.ns = where->second;
  in.table = *t;
  in.search = search;
  return in;
}

JobOutcome runTableDataImport(const ImportInput& in, RunnerDeps& deps, JobContext& job) {
  const std::string name = fqn(in.ns, in.table);
  Task task = Task::forSystem("import into " + name, "TABLE_DATA_IMPORT", "Data Import");
  job.emit(taskStart(task));
  auto fail = [&](const std::string& why) {
    job.emit(taskFailure(task, why, true));
    return JobOutcome::failure(why);
  };
  // The input carries only names, so the table is looked up again and the import builds on the
  // version the branch has when the job runs.
  auto tree = deps.catalog.tree(in.branch);
  if (!tree) return fail(tree.error().message);
  auto key = findKey(tree->second, in.ns, in.table);
  if (!key) return fail(lib::format("table %q not found in branch %q", name, in.branch));
  auto current = deps.catalog.version(tree->second.tables.at(*key));
  if (!current) return fail(current.error().message);
  if (current->kind == kKindExternal) {
    return fail(lib::format("table %q is an external table: external data is not available locally", name));
  }
  auto files = findFiles(deps.s3Root, in.search);
  if (!files) return fail(files.error().text());
  if (files->empty()) return fail(lib::format("no files match %q", in.search));
  if (lib::Error e = checkKinds(*files)) return fail(e.text());
  std::vector<StoredFile> fresh;
  // Duplicates are recognised by URI, not by content: a changed file under the same URI is
  // skipped, a copy under another one is imported.
  std::set<std::string> before(current->files.begin(), current->files.end());
  for (const auto& f : *files) {
    if (!in.importDuplicates && before.contains(f.uri)) {
      job.emit(systemLog(task, pb::RuntimeLogEvent::LOG_LEVEL_WARNING,
                         "Skipped " + f.uri +
                             ": it was imported before (use --import-duplicate-files to import it "
                             "again)",
                         job.jobId()));
      continue;
    }
    fresh.push_back(f);
  }
  // Having nothing new is a success and returns before loadAndCommit, so it leaves no segment,
  // version or commit behind.
  if (fresh.empty()) {
    job.emit(taskSuccess(task, "nothing to import"));
    return JobOutcome::success("nothing to import: every file was imported before");
  }
  // The copy keeps the table's id, segments and file list, and only parent and generation move on.
  // The current columns are also what the files are loaded against, so an import cannot change the
  // table's columns.
  TableVersion base = *current;
  base.parent = current->id;
  base.generation = current->generation + 1;
  LoadStats stats;
  auto w = loadAndCommit(deps, job, task, in.branch, in.ns, in.table, current->columns, fresh,
                         LoadOptions{in.bestEffort, in.continueOnError}, base,
                         lib::format("import %d files into %s", static_cast<int64_t>(fresh.size()), name), &stats);
  if (!w) {
    if (job.ctx().done()) return JobOutcome::cancelled("cancelled");
    return fail(w.error().text());
  }
  // The file count is of files loaded, not files found; those given up under continueOnError are
  // added to the summary separately.
  std::string summary = lib::format("imported %d rows from %d files into %s", stats.rows,
                                    static_cast<int64_t>(stats.loaded.size()), name);
  if (!stats.skippedFiles.empty()) {
    summary += lib::format("; skipped %d files", static_cast<int64_t>(stats.skippedFiles.size()));
  }
  job.emit(taskSuccess(task, summary));
  return JobOutcome::success(summary);
}

// ---------------------------------------------------------------- external tables

std::expected<ExternalInput, PlanError> checkExternal(const std::optional<std::string>& branch,
                                                      const std::optional<std::string>& ns, const std::string& table,
                                                      const std::vector<std::string>& uris, CatalogStore& catalog) {
  auto t = tableName(table);
  if (!t) return std::unexpected(t.error());
  // Only the presence of patterns is checked here; whether each one matches a file is left to the
  // job.
  if (uris.empty()) return refuse(PlanError::Kind::Invalid, "at least one search pattern is required");
  auto where = target(branch, ns, catalog);
  if (!where) return std::unexpected(where.error());
  ExternalInput in;
  in.branch = where->first;
  in.ns = where->second;
  in.table = *t;
  in.uris = uris;
  return in;
}

// Has no path to success and changes nothing in the catalog: it reports the first problem with a
// pattern, or else that such tables are not supported locally.
JobOutcome runExternalTableCreate(const ExternalInput& in, RunnerDeps& deps, JobContext& job) {
  Task task = Task::forSystem("external table " + fqn(in.ns, in.table), "EXTERNAL_TABLE_CREATE", "External Table");
  job.emit(taskStart(task));
  auto fail = [&](const std::string& why) {
    job.emit(taskFailure(task, why, true));
    return JobOutcome::failure(why);
  };
  // Patterns are tried first, so a mistyped one is reported as such and not hidden behind the
  // general message below.
  for (const auto& uri : in.uris) {
    auto files = findFiles(deps.s3Root, uri);
    if (!files) return fail(files.error().text());
    if (files->empty()) return fail(lib::format("no files match %q", uri));
  }
  return fail(
      "external tables over Parquet files are not supported locally; register Iceberg metadata with "
      "--metadata-json-uri, or load CSV files with keldra table create");
}

}  // namespace keldra::local
