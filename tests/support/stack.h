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

// Runs `scripts/stack broker <args>` of the stack that exported STACK_SCRIPT; true if it succeeded.
// The stack tests run one at a time, so a test may take the brokers down for a while.
bool StackBroker(const std::string& args);
// Runs `scripts/stack <args>` (e.g. "stop mariadb", "start mariadb"); true if it succeeded.
bool StackCommand(const std::string& args);

// The brokers taken down for a scope, and up again however the scope ends.
class BrokersDown {
  public:
    BrokersDown() : down_(StackBroker("down")) {}
    ~BrokersDown() { (void)StackBroker("up"); }
    BrokersDown(const BrokersDown&) = delete;
    BrokersDown& operator=(const BrokersDown&) = delete;
    bool Down() const { return down_; }

  private:
    bool down_;
};

}  // namespace testsupport
