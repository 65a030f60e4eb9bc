#pragma once

#include "errs/errs.h"

namespace listener {

// An agent name that neither the agent table nor the policy service knows; callers compare by
// identity.
extern const errs::Error ErrUnknownAgent;

}  // namespace listener
