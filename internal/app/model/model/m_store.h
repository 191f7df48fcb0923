// The store headers as the data-access headers of this folder include them:
// the logic and handler libraries refuse these headers anywhere else
// (cmake/LayerGuard.cmake). Nothing outside this folder includes this file.
// No include guard: each inclusion opens the way for the headers below and
// closes it again.

#pragma push_macro("NB_DATA_ACCESS")
#undef NB_DATA_ACCESS
#define NB_DATA_ACCESS 1
#include "service/reldb/client.h"
#include "service/reldb/dynamic.h"
#include "service/reldb/typed.h"
#pragma pop_macro("NB_DATA_ACCESS")
