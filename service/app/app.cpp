/*
 * Blocks four signals, runs the start function and then takes the signals one by one with sigwait,
 * so that cleanup runs as ordinary code and not inside a signal handler. A hangup is only logged;
 * the other three end the loop. Blocking has to come before start, because threads made there
 * inherit the mask.
 */
#include "service/app/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "logger/logger.h"

namespace nb::service::app {

namespace {
sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}
}  // namespace

void BlockSignals() {
  sigset_t set = handled_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
  }
  return "unknown signal";
}

errors::ResponseError Run(const logger::Context& ctx, const StartFunc& start, std::function<void(int)> exit_fn) {
  BlockSignals();
  auto cleanup = start();
  if (!cleanup) return cleanup.error();

  auto log = logger::WithContext(ctx);
  sigset_t set = handled_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    log.Infof("接收到信号[%s]", SignalName(sig));
    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) break;
  }
  // A start may succeed with an empty function, and calling that would throw.
  if (*cleanup) (*cleanup)();
  log.Info("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  if (exit_fn) {
    exit_fn(0);
    return errors::ResponseError{};
  }
  // Other threads may still hold components; skip static destructors.
  std::_Exit(0);
}

}  // namespace nb::service::app
