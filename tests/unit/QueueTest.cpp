// Work queues: the global queue's fixed pool, the main queue drained by its
// owner, and delayed tasks that blocked workers cannot hold up.
#include <RGSupport/WorkQueue.h>

#include "FixturePackages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace queues = rg::queues;
using namespace std::chrono_literals;

namespace {

// Restores the pool size that the process started with.
class PoolSize {
public:
    explicit PoolSize(std::size_t count) : saved_(queues::globalQueueThreads()) {
        queues::setGlobalQueueThreads(count);
    }
    ~PoolSize() { queues::setGlobalQueueThreads(saved_); }

private:
    std::size_t saved_;
};

// A gate that tasks wait at until it opens.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Drains the main queue until done holds (checked at least every 10 ms), for up to 10 s.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = queues::Clock::now() + 10s;
    while (!done()) {
        if (queues::Clock::now() >= deadline) return false;
        queues::runMainQueueUntil(done, std::min(deadline, queues::Clock::now() + 10ms));
    }
    return true;
}

}  // namespace

TEST(WorkQueues, TheGlobalQueueRunsTasksOnAFixedPool) {
    PoolSize pool(2);
    EXPECT_EQ(queues::globalQueueThreads(), 2u);
    std::atomic<int> running{0}, most{0}, done{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> onCaller{false};
    for (int i = 0; i < 8; ++i) {
        queues::dispatchGlobal([&] {
            int now = ++running;
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            if (std::this_thread::get_id() == caller) onCaller = true;
            std::this_thread::sleep_for(20ms);
            --running;
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return done == 8; }));
    EXPECT_EQ(most, 2);
    EXPECT_FALSE(onCaller);
}

TEST(WorkQueues, AnExceptionLeavesTheWorkerAlive) {
    PoolSize pool(1);
    rgtest::LogCatcher log;
    std::atomic<bool> ran{false};
    queues::dispatchGlobal([] { throw std::runtime_error("task failed"); });
    queues::dispatchGlobal([&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Exception in a task of the global queue: task failed"}));
}

TEST(WorkQueues, MainQueueTasksRunOnTheDrainingThreadInOrder) {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> queued{0};
    for (int i = 0; i < 3; ++i) {
        queues::dispatchGlobal([&, i] {
            // Queued from workers, in a known order.
            while (queued != i) std::this_thread::yield();
            queues::dispatchMain([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
            ++queued;
        });
    }
    ASSERT_TRUE(eventually([&] { return order.size() == 3 && queued == 3; }));  // the workers are done with this stack
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const std::thread::id& id : threads) EXPECT_EQ(id, std::this_thread::get_id());

    // Nothing to run and nothing done: back at the deadline with false.
    auto start = queues::Clock::now();
    EXPECT_FALSE(queues::runMainQueueUntil([] { return false; }, start + 50ms));
    EXPECT_GE(queues::Clock::now() - start, 50ms);

    int ran = 0;
    queues::dispatchMain([&] {
        ++ran;
        queues::dispatchMain([&] { ++ran; });  // queued by a task: also run
    });
    EXPECT_EQ(queues::drainMainQueue(), 2u);
    EXPECT_EQ(ran, 2);
}

TEST(WorkQueues, DelayedTasksRunInTimeOrderWhileEveryWorkerIsBlocked) {
    PoolSize pool(2);
    Gate gate;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 2; ++i)
        queues::dispatchGlobal([&] {
            ++blocked;
            gate.wait();
            --blocked;
        });
    while (blocked != 2) std::this_thread::yield();

    std::mutex mutex;
    std::vector<std::string> fired;
    const auto start = queues::Clock::now();
    queues::Clock::duration lateElapsed{};
    queues::dispatchAfter(120ms, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        fired.push_back("late");
        lateElapsed = queues::Clock::now() - start;
    });
    queues::dispatchAfter(40ms, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        fired.push_back("early");
    });
    bool both = eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return fired.size() == 2;
    });
    gate.open();
    while (blocked != 0) std::this_thread::yield();  // the gate lives on this stack
    ASSERT_TRUE(both);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
    EXPECT_GE(lateElapsed, 120ms);
}
