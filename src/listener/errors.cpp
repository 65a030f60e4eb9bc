#include "listener/errors.h"

namespace listener {

const errs::Error ErrUnknownAgent = errs::NewText("Unknown Agent");

}  // namespace listener
