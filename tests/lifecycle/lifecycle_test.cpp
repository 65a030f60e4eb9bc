// The watch over the stop, which keeps a stuck step from holding the process.

#include "lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A step that never returns by itself: the overrun is called while it still waits, and is what
// lets it go here (in the service it ends the process). A step that returns in time never sees it.
TEST(RunWithin, AStuckStepMeetsTheOverrunAndAQuickOneDoesNot) {
    {
        // Held by the watch's thread too, which may still be returning from the overrun when this
        // scope ends.
        struct Shared {
            std::promise<void> release;
            std::atomic<bool> stepEnded{false};
            std::atomic<int> overruns{0};
        };
        auto shared = std::make_shared<Shared>();
        std::shared_future<void> released = shared->release.get_future().share();
        lifecycle::RunWithin(
            50ms,
            [shared, released] {
                // Bounded so that a watch that never fires fails the test instead of hanging it.
                if (released.wait_for(60s) == std::future_status::ready) shared->stepEnded = true;
            },
            [shared] {
                EXPECT_FALSE(shared->stepEnded) << "the overrun came after the step had returned";
                ++shared->overruns;
                shared->release.set_value();
            });
        EXPECT_TRUE(shared->stepEnded);
        EXPECT_EQ(shared->overruns, 1);
    }
    {
        auto overruns = std::make_shared<std::atomic<int>>(0);
        bool ran = false;
        lifecycle::RunWithin(
            200ms, [&ran] { ran = true; }, [overruns] { ++*overruns; });
        EXPECT_TRUE(ran);
        // Past the limit: the watch, which outlives the call, saw the step end and stays quiet.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(*overruns, 0);
    }
}

}  // namespace
