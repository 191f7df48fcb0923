// Compiled by a test that expects it to fail: a Result thrown away is an
// error, so a failure cannot vanish without a word.
#include "errors/errors.h"

nb::errors::Result<int> Read() { return 1; }

int main() {
  Read();
  return 0;
}
