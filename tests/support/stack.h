#pragma once
// The local stack's configuration tree and product key, as the service opens them, for tests that
// set parameters or mint tokens beside a running service. Made on first use from the environment
// the stack exports, and kept for the life of the test program.

#include "crypt/crypt.h"
#include "zkstore/zkstore.h"

namespace testsupport {

zkstore::Store& StackStore();
// The stack's product key, loaded once; empty when it cannot be.
std::string StackProductKey();

}  // namespace testsupport
