#pragma once
// Process lifecycle pieces of the entry point: the queue that holds SIGINT and SIGTERM once the
// service has subscribed to them, and the actions run at an orderly exit, last registered first.

#include <functional>
#include <mutex>
#include <vector>

#include "errs/errs.h"

namespace lifecycle {

// From the call on, SIGINT and SIGTERM no longer end the process; the first one is held until
// WaitSignal takes it, and later ones change nothing.
errs::Error SubscribeSignals();

// Blocks until a subscribed signal arrives (or one that arrived earlier is held) and returns it.
int WaitSignal();

class ExitActions {
  public:
    void Register(std::function<void()> action);
    // Runs the registered actions, last registered first, each once.
    void RunAll();

  private:
    std::mutex mu_;
    std::vector<std::function<void()>> actions_;
};

}  // namespace lifecycle
