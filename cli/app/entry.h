// Process entry: version text, command tree, before-hook, exit handler.
#pragma once

namespace keldra {
int runMain(int argc, char** argv);
}
