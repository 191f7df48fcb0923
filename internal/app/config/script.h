#pragma once
// The `Script` settings: the bounds of the flow templates' script runtime.

#include "jsvm/jsvm.h"

namespace nb::internal::app::config {

using ScriptConf = jsvm::Options;

}  // namespace nb::internal::app::config
