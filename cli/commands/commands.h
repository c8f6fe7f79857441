// Every command group of the program: the builder of each group's subtree
// (options and actions together) and the actions themselves, one group per
// source file. Actions take the seams they run with, so tests can run them
// in-process against fakes.
#pragma once

#include "cli/frame/errors.h"
#include "cli/frame/options.h"
#include "cli/frame/seams.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

// Subtrees, in help order.
CommandPtr versionCommand(const Seams& s);
CommandPtr runCommand(const Seams& s);
CommandPtr rerunCommand(const Seams& s);
// Builds the group whose subcommands are bound to the cmdBranch* actions below, all with the same
// seams.
CommandPtr branchCommand(const Seams& s);
CommandPtr tagCommand(const Seams& s);
// Builds a single command rather than a group: its flags sit directly on `commit`, which is bound
// to cmdCommits.
CommandPtr commitCommand(const Seams& s);
CommandPtr namespaceCommand(const Seams& s);
CommandPtr tableCommand(const Seams& s);
CommandPtr queryCommand(const Seams& s);
CommandPtr parameterCommand(const Seams& s);
CommandPtr configCommand(const Seams& s);
CommandPtr infoCommand(const Seams& s);
CommandPtr jobCommand(const Seams& s);
// Separate from the `checkout` inside branchCommand: this one is bound to cmdCheckout and can also
// create the branch it switches to.
CommandPtr checkoutCommand(const Seams& s);

// version.cpp
lib::Error cmdVersion(const Seams&, const lib::Context&, lib::cli::Command&);
// config.cpp
lib::Error cmdConfigSet(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdConfigGet(const Seams&, const lib::Context&, lib::cli::Command&);
// info.cpp
lib::Error cmdInfo(const Seams&, const lib::Context&, lib::cli::Command&);
// branch.cpp
lib::Error cmdBranch(const Seams&, const lib::Context&, lib::cli::Command&);
// Lists the tables of one branch, optionally within a namespace. A branch without matching tables
// is reported as an error, not as an empty table.
lib::Error cmdBranchGet(const Seams&, const lib::Context&, lib::cli::Command&);
// Creates a branch without switching to it. With if-not-exists, a branch that is already there
// gives a warning and success.
lib::Error cmdBranchCreate(const Seams&, const lib::Context&, lib::cli::Command&);
// Refuses to delete the active branch of the profile before it contacts the catalog. With
// if-exists, a branch that is not found gives a warning and success.
lib::Error cmdBranchRm(const Seams&, const lib::Context&, lib::cli::Command&);
// Confirms through the catalog that the branch exists, then writes it to the profile as the active
// one.
lib::Error cmdBranchCheckout(const Seams&, const lib::Context&, lib::cli::Command&);
// Fetches the table listings of two branches at the same time and prints what the second has more
// or less than the first. It compares which tables are present, not their contents.
lib::Error cmdBranchDiff(const Seams&, const lib::Context&, lib::cli::Command&);
// Merges the named branch into the active one, so the result depends on the profile as well as on
// the arguments.
lib::Error cmdBranchMerge(const Seams&, const lib::Context&, lib::cli::Command&);
// Renames the branch in the catalog and, if it was the active one, updates the profile too. The
// second step can fail after the first has taken effect.
lib::Error cmdBranchRename(const Seams&, const lib::Context&, lib::cli::Command&);
// Falls back to cmdBranchCheckout unless --branch is set, so a change to that action also affects
// the top-level command.
lib::Error cmdCheckout(const Seams&, const lib::Context&, lib::cli::Command&);
// tag.cpp
lib::Error cmdTag(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTagCreate(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTagRm(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTagRename(const Seams&, const lib::Context&, lib::cli::Command&);
// namespace.cpp
lib::Error cmdNamespace(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdNamespaceCreate(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdNamespaceRm(const Seams&, const lib::Context&, lib::cli::Command&);
// table.cpp
lib::Error cmdTable(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTableGet(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTableRm(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTableRevert(const Seams&, const lib::Context&, lib::cli::Command&);
// table_import.cpp
lib::Error cmdTableCreateV2(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTableCreatePlanV2(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTableCreatePlanApplyV2(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTableDataImportV2(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdTableCreateExternal(const Seams&, const lib::Context&, lib::cli::Command&);
// Has the parameter list of the actions, seams included, so it can be run with the same fakes as
// they are.
lib::Error validateCreateExternal(const Seams&, const lib::Context&, lib::cli::Command&);
// commit.cpp
lib::Error cmdCommits(const Seams&, const lib::Context&, lib::cli::Command&);
// run/run.cpp
lib::Error cmdCodeSnapshotRunV2(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdCodeSnapshotReRunV2(const Seams&, const lib::Context&, lib::cli::Command&);
// query.cpp
lib::Error cmdQueryV2(const Seams&, const lib::Context&, lib::cli::Command&);
// parameter.cpp
lib::Error parameterListAction(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error parameterRmAction(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error parameterSetAction(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error validateParameterSet(const Seams&, const lib::Context&, lib::cli::Command&);
// job.cpp
lib::Error cmdJobList(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdJobGet(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdJobLogs(const Seams&, const lib::Context&, lib::cli::Command&);
lib::Error cmdJobStop(const Seams&, const lib::Context&, lib::cli::Command&);

}  // namespace keldra
