#pragma once

#include "errs/errs.h"

namespace listener {

// An agent name that neither the agent table nor the policy service knows; callers compare by
// identity.
extern const errs::Error ErrUnknownAgent;

// A failed store call as the listener reports it: ErrDBAccessFailed with `format` filled with the
// cause, which is kept underneath; logged at error level (COLLECTOR, EXECUTE).
errs::Error DBAccessFailed(const char* format, const errs::Error& cause);

}  // namespace listener
