// The global concurrent queue, the main queue and the timer thread. Their
// state is allocated once and never freed, and every thread is detached, so
// that pending work never keeps the process from exiting and no static
// destructor waits for a thread.
#include <RGSupport/Log.h>
#include <RGSupport/WorkQueue.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace rg::queues {
namespace {

// Runs tasks on three separate queues: a pool of worker threads, a main queue served by whichever
// thread calls runMainQueueUntil() or drainMainQueue(), and a timer thread that runs delayed tasks
// itself. Each queue has its own mutex, which is released while a task runs, so a task may
// dispatch more work without deadlock. Pool and timer threads start with the first dispatch that
// needs them. Exceptions of pool and timer tasks are caught here and logged with the queue's name,
// while those of main-queue tasks reach the caller that runs the queue.
void runLogged(const Task& task, const char* queue) {
    try {
        task();
    } catch (const std::exception& e) {
        logMessage(std::string("Exception in a task of the ") + queue + ": " + e.what());
    } catch (...) {
        logMessage(std::string("Exception in a task of the ") + queue);
    }
}

// The variable counts only as a whole decimal number from 1 to 1024: "8" gives 8, while "8x", "0"
// and "2000" fall through to the hardware count. hardware_concurrency() may return 0, so the
// maximum keeps at least two threads.
std::size_t defaultThreads() {
    if (const char* text = ::secure_getenv("RIGSCAN_QUEUE_THREADS"); text && *text) {
        char* end = nullptr;
        unsigned long value = std::strtoul(text, &end, 10);
        if (end && *end == '\0' && value > 0 && value <= 1024) return value;
    }
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

struct GlobalQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> tasks;
    std::size_t target = defaultThreads();
    std::size_t workers = 0;

    // With mutex held: starts workers up to the target.
    void growLocked() {
        while (workers < target) {
            // Counted here and not in work(): the new thread cannot take the mutex before the
            // caller releases it, so this loop would otherwise not end.
            ++workers;
            std::thread([this] { work(); }).detach();
        }
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            ready.wait(lock, [this] { return !tasks.empty() || workers > target; });
            // Tested before a task is taken, so a lowered target takes effect even while tasks
            // wait. The count drops under the lock: with 8 workers and a target of 3, exactly five
            // leave.
            if (workers > target) {
                --workers;
                return;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            runLogged(task, "global queue");
            task = nullptr;  // release what it holds before waiting again
            lock.lock();
        }
    }
};

GlobalQueue& globalQueue() {
    static GlobalQueue* queue = new GlobalQueue();
    return *queue;
}

struct MainQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> tasks;
};

MainQueue& mainQueue() {
    static MainQueue* queue = new MainQueue();
    return *queue;
}

struct Timer {
    struct Entry {
        Clock::time_point when;
        std::uint64_t sequence;  // keeps tasks of one instant in submission order
        Task task;
        // With std::greater the heap has its smallest entry on top, so top() is the task due
        // first; at equal times sequence 4 runs before 7.
        bool operator>(const Entry& other) const {
            return when != other.when ? when > other.when : sequence > other.sequence;
        }
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries;
    std::uint64_t nextSequence = 0;
    bool started = false;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            if (entries.empty()) {
                changed.wait(lock);
                continue;
            }
            Clock::time_point when = entries.top().when;
            if (Clock::now() < when) {
                // An entry pushed meanwhile may be due sooner, so the loop reads top() again after
                // a wake-up, be it a timeout, a notification or a spurious one.
                changed.wait_until(lock, when);
                continue;
            }
            // top() returns a const reference, hence the cast. Moving out just the task leaves
            // when and sequence intact for the comparisons that pop() makes.
            Task task = std::move(const_cast<Entry&>(entries.top()).task);
            entries.pop();
            lock.unlock();
            runLogged(task, "timer");
            task = nullptr;
            lock.lock();
        }
    }
};

Timer& timer() {
    static Timer* instance = new Timer();
    return *instance;
}

}  // namespace

void dispatchGlobal(Task task) {
    if (!task) return;
    GlobalQueue& queue = globalQueue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.tasks.push_back(std::move(task));
        queue.growLocked();
    }
    queue.ready.notify_one();
}

std::size_t globalQueueThreads() {
    GlobalQueue& queue = globalQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.target;
}

void setGlobalQueueThreads(std::size_t count) {
    GlobalQueue& queue = globalQueue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.target = std::max<std::size_t>(1, count);
        // With no task waiting, a raised target starts no thread yet; the next dispatchGlobal()
        // does.
        if (!queue.tasks.empty()) queue.growLocked();
    }
    queue.ready.notify_all();  // surplus workers leave
}

void dispatchMain(Task task) {
    if (!task) return;
    MainQueue& queue = mainQueue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.tasks.push_back(std::move(task));
    }
    queue.ready.notify_all();
}

// The deadline limits the waiting, not the tasks: those already queued still run after it has
// passed. done is tested between tasks and at the timeout, so a change made by another thread is
// noticed early only if a task is dispatched too.
bool runMainQueueUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    MainQueue& queue = mainQueue();
    while (true) {
        if (done && done()) return true;
        Task task;
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            if (!queue.ready.wait_until(lock, deadline, [&] { return !queue.tasks.empty(); }))
                return done ? done() : false;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        task();
    }
}

// Does not wait. Tasks that a running task adds to the main queue are run in the same call and
// counted as well.
std::size_t drainMainQueue() {
    MainQueue& queue = mainQueue();
    std::size_t ran = 0;
    while (true) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (queue.tasks.empty()) return ran;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        task();
        ++ran;
    }
}

void dispatchAfter(Clock::duration delay, Task task) {
    if (!task) return;
    Timer& instance = timer();
    {
        std::lock_guard<std::mutex> lock(instance.mutex);
        // A zero or negative delay is due at once. The sequence number is drawn under the lock, so
        // it follows the order of the pushes.
        instance.entries.push({Clock::now() + delay, instance.nextSequence++, std::move(task)});
        if (!instance.started) {
            instance.started = true;
            std::thread([&instance] { instance.run(); }).detach();
        }
    }
    instance.changed.notify_one();
}

std::size_t pendingDelayedTasks() {
    Timer& instance = timer();
    std::lock_guard<std::mutex> lock(instance.mutex);
    // A task leaves the heap before it runs, so one that is running is not counted.
    return instance.entries.size();
}

}  // namespace rg::queues
