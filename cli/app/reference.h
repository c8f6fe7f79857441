// What the manual pages and the command reference say beyond the command
// tree: what the program is, its environment, files and exit status. The
// tree itself supplies every command, usage line and option.
#pragma once

#include <string>

#include "lib/cliparse/reference.h"

namespace keldra {

// `root` is the linked tree of buildApp(); `date` goes into the page footers.
lib::cli::ReferenceInfo referenceInfo(const lib::cli::Command& root, const std::string& date);

}  // namespace keldra
