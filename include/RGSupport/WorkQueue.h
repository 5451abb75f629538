// Work queues: the global concurrent queue (a fixed pool of worker
// threads), the main queue (tasks for the thread that owns the documents,
// which drains it), and tasks after a delay (run on a timer thread of their
// own, so that workers blocked on child processes cannot hold them up).
//
// Nothing here delays the exit of the process: the threads are detached and
// their queues are never destroyed, so pending tasks are simply dropped.
#pragma once

#include <RGSupport/Export.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace rg::queues {

using Task = std::function<void()>;
using Clock = std::chrono::steady_clock;

// Runs task on one of the global queue's workers. An exception that leaves
// a task is logged and dropped.
RG_EXPORT void dispatchGlobal(Task task);

// The number of workers: RIGSCAN_QUEUE_THREADS when set to a positive
// number, else max(2, hardware threads). setGlobalQueueThreads changes it
// at any time (for tests); surplus workers leave once idle.
RG_EXPORT std::size_t globalQueueThreads();
RG_EXPORT void setGlobalQueueThreads(std::size_t count);

// Queues task for the thread that drains the main queue.
RG_EXPORT void dispatchMain(Task task);

// Runs main-queue tasks on the calling thread until done() holds or the
// deadline passes; done is checked before waiting and after each task.
// Returns done(). An exception from a task passes to the caller (the
// tasks queued after it stay queued).
RG_EXPORT bool runMainQueueUntil(const std::function<bool()>& done, Clock::time_point deadline);
// Runs the main-queue tasks queued now (and those they queue); returns how many ran.
RG_EXPORT std::size_t drainMainQueue();

// Runs task on the timer thread after delay. Delayed tasks must be short:
// they run one after another on that one thread. Never cancelled.
RG_EXPORT void dispatchAfter(Clock::duration delay, Task task);
// The delayed tasks not yet started.
RG_EXPORT std::size_t pendingDelayedTasks();

}  // namespace rg::queues
