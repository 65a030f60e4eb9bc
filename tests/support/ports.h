#pragma once
// Ports for tests that start servers: one that is free now, and one held taken on purpose.

#include <cstdint>

namespace testsupport {

// A port that was free a moment ago, below the range the kernel hands out for outgoing connections
// and never the same twice in one program; another program may still take it before the test uses
// it, so prefer binding port 0 where the code under test allows. 0 when none could be found.
uint16_t FreePort();

// A port bound on every address and listened on for the object's life, so that a server told to
// use it fails to bind. Port() is 0 when no port could be taken.
class HoldPort {
  public:
    HoldPort();
    ~HoldPort();
    HoldPort(const HoldPort&) = delete;
    HoldPort& operator=(const HoldPort&) = delete;

    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
