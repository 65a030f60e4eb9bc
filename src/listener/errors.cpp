/*
 * Wraps the cause of a failed store call and logs it before returning, so callers can pass the
 * result up without logging again.
 */
#include "listener/errors.h"

#include "logging/logging.h"

namespace listener {

const errs::Error ErrUnknownAgent = errs::NewText("Unknown Agent");

errs::Error DBAccessFailed(const char* format, const errs::Error& cause) {
    errs::Error err = errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf(format, cause), cause);
    logging::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(format, cause);
    return err;
}

}  // namespace listener
