// Every command action of the program, one group per source file.
#pragma once

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

// version.cpp / entry
Error cmdVersion(const Context&, Command&);
// config.cpp
Error cmdConfigSet(const Context&, Command&);
// A returned Error tests true on failure, so callers write `if (Error e = ...) return e;`, and a
// default-built Error means success. The command is passed by non-const reference, so an action
// may change it, while the context is read-only.
Error cmdConfigGet(const Context&, Command&);
// info.cpp
Error cmdInfo(const Context&, Command&);
// branch.cpp
Error cmdBranch(const Context&, Command&);
// The branch actions in cli/commands/commands.h have the same names but take a Seams first. In C++
// those are separate overloads: defining or changing one does not define or change the other, and
// a call picks one by its argument count.
Error cmdBranchGet(const Context&, Command&);
Error cmdBranchCreate(const Context&, Command&);
Error cmdBranchRm(const Context&, Command&);
Error cmdBranchCheckout(const Context&, Command&);
Error cmdBranchDiff(const Context&, Command&);
Error cmdBranchMerge(const Context&, Command&);
Error cmdBranchRename(const Context&, Command&);
Error cmdCheckout(const Context&, Command&);
// tag.cpp
Error cmdTag(const Context&, Command&);
Error cmdTagCreate(const Context&, Command&);
Error cmdTagRm(const Context&, Command&);
Error cmdTagRename(const Context&, Command&);
// namespace.cpp
Error cmdNamespace(const Context&, Command&);
Error cmdNamespaceCreate(const Context&, Command&);
Error cmdNamespaceRm(const Context&, Command&);
// table.cpp
Error cmdTable(const Context&, Command&);
Error cmdTableGet(const Context&, Command&);
Error cmdTableRm(const Context&, Command&);
Error cmdTableRevert(const Context&, Command&);
// table_import.cpp
Error cmdTableCreateV2(const Context&, Command&);
Error cmdTableCreatePlanV2(const Context&, Command&);
Error cmdTableCreatePlanApplyV2(const Context&, Command&);
Error cmdTableDataImportV2(const Context&, Command&);
Error cmdTableCreateExternal(const Context&, Command&);
// The check shares the signature of the actions, so its failure travels the same way, as a
// returned Error.
Error validateCreateExternal(const Context&, Command&);
// commit.cpp
Error cmdCommits(const Context&, Command&);
// run.cpp
Error cmdCodeSnapshotRunV2(const Context&, Command&);
Error cmdCodeSnapshotReRunV2(const Context&, Command&);
// query.cpp
Error cmdQueryV2(const Context&, Command&);
// parameter.cpp
Error parameterListAction(const Context&, Command&);
Error parameterRmAction(const Context&, Command&);
Error parameterSetAction(const Context&, Command&);
// As with validateCreateExternal, the signature matches that of the action it belongs to, here
// parameterSetAction, so a change to the shared parameter list has to cover both.
Error validateParameterSet(const Context&, Command&);
// job.cpp
Error cmdJobList(const Context&, Command&);
Error cmdJobGet(const Context&, Command&);
Error cmdJobLogs(const Context&, Command&);
Error cmdJobStop(const Context&, Command&);

// The error of an action whose command is not built yet.
Error not_available(const Command& cmd);

}  // namespace keldra
