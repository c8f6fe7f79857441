// The command tree of the program: every command, alias, argument, option and
// default, in help order. Handlers are attached by the entry.
#pragma once

#include <memory>

#include "lib/cliparse/cliparse.h"

namespace keldra {

std::shared_ptr<lib::cli::Command> build_app();

}  // namespace keldra
