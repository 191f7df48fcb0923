#pragma once
// The application loop: start the service, wait for a stop signal, clean up, exit.

#include <functional>

#include "errors/errors.h"
#include "logger/context.h"

namespace nb::service::app {

using Cleanup = std::function<void()>;
using StartFunc = std::function<errors::Result<Cleanup>()>;

// Blocks the four handled signals in the calling thread. Called before any
// other thread starts so that every thread inherits the mask and only the
// signal loop receives them.
void BlockSignals();

// The name of a handled signal as logged ("hangup", "interrupt", ...).
const char* SignalName(int sig);

// Runs start; returns its error at once when it fails (no cleanup runs).
// Otherwise waits for SIGINT, SIGTERM or SIGQUIT (SIGHUP is logged and
// ignored), runs the cleanup, logs "服务退出", waits one second and ends the
// process with status 0. exit_fn replaces the final exit in tests.
errors::ResponseError Run(const logger::Context& ctx, const StartFunc& start,
                          std::function<void(int)> exit_fn = nullptr);

}  // namespace nb::service::app
