// Process entry: version text, command tree, before-hook, exit handler.
#pragma once

namespace keldra {
int run_main(int argc, char** argv);
}
