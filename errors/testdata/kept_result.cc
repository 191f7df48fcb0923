// The counterpart of dropped_result.cc: the same call, its Result used.
#include "errors/errors.h"

nb::errors::Result<int> Read() { return 1; }

nb::errors::Result<int> Twice() {
  NB_ASSIGN_OR_RETURN(int v, Read());
  NB_TRY(Read());
  return v * 2;
}

int main() { return Twice().value_or(0) == 2 ? 0 : 1; }
