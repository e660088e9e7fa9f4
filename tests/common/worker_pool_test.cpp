#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace mapkeeper {
namespace {

TEST(WorkerPool, BlockedTasksDoNotDelayOthers) {
  WorkerPool pool(8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(4);
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&, released] {
      blocked.count_down();
      released.wait();
    });
  }
  blocked.wait();
  // Four threads are stuck; a fifth task still runs.
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  ran.get_future().wait();
  release.set_value();
}

TEST(WorkerPool, QueuesBeyondTheLimitAndFinishesEverything) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(3, std::chrono::milliseconds(1));
    for (int i = 0; i < 500; ++i) pool.Submit([&] { done.fetch_add(1); });
  }  // the destructor waits for queued and running tasks
  EXPECT_EQ(done.load(), 500);
}

}  // namespace
}  // namespace mapkeeper
