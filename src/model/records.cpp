/*
 * Holds the single definition of the shared error object, so that identity comparisons meet the
 * same one.
 */
#include "model/records.h"

namespace model {

const errs::Error ErrAgentAlreadyRegistered = errs::NewText("Agent Already Registered");

}  // namespace model
