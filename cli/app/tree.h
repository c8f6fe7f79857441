// The command tree of the program: the global options and every command group
// in help order. Each group's file builds its own subtree (options and actions
// together); this only assembles them. Handlers are attached by the entry.
#pragma once

#include <memory>

#include "cli/frame/seams.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

std::shared_ptr<lib::cli::Command> buildApp(const Seams& seams);

}  // namespace keldra
