// The yardstick of the start-up benchmark: the least a C++ program built the
// way keldra is (same compiler flags, PIE, the same link options) costs to
// start, print a line and exit.
#include <iostream>

int main() {
  std::cout << "hello, world\n";
  return 0;
}
