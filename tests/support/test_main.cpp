// The main of every test program: like GoogleTest's own, but a peer that closes its end of a
// connection (the store, the broker, ZooKeeper, a server under test) makes a write fail instead of
// ending the test program, as in the service itself.

#include <gtest/gtest.h>

#include <cstdio>

#include "httpclient/httpclient.h"
#include "lifecycle/lifecycle.h"

int main(int argc, char** argv) {
    lifecycle::IgnoreBrokenPipes();
    if (auto err = httpclient::GlobalInit()) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
