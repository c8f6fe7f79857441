#include "cli/entry.h"

namespace keldra {
int run_main(int, char**) { return 0; }
}
