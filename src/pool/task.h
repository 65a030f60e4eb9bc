#pragma once

#include <memory>
#include <string>

#include "gofmt/gofmt.h"

namespace pool {

// Anything a worker can execute. A task runs to its end; failures are its own to log (an exception
// that escapes is logged by the worker, which goes on with the next task).
class Task {
  public:
    virtual ~Task() = default;
    virtual void Execute() = 0;
    // The task's contents for %v and %+v in the pool's log lines.
    virtual void Format(gofmt::State& s) const { s.Out() += "{}"; }
};

using TaskPtr = std::shared_ptr<Task>;

inline void GoFormat(gofmt::State& s, const Task& t) { t.Format(s); }

}  // namespace pool
