/*
 * Runs queued jobs on a fixed set of threads, started in the order they came. submit() appends
 * under the lock and wakes one thread; run() takes the front job and calls it with the lock
 * released, so jobs on different threads can overlap.
 */
#include "dns/store_wait.hpp"

namespace orvik {

StoreWaitPool::StoreWaitPool(std::shared_ptr<ZoneStore> store, unsigned threads)
    : store_(std::move(store)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

StoreWaitPool::~StoreWaitPool() {
  stop();
}

void StoreWaitPool::stop() {
  {
    // Set under the lock, or a thread that had just found nothing to do could miss the wake-up and
    // leave join() waiting.
    const std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // Joined threads are skipped, so the destructor may follow an explicit stop().
    if (t.joinable()) t.join();
  }
}

void StoreWaitPool::submit(std::chrono::steady_clock::time_point deadline,
                           std::function<void(StoreReader&, std::chrono::milliseconds)> run) {
  {
    const std::lock_guard guard(lock_);
    jobs_.push_back(Job{deadline, std::move(run)});
  }
  wake_.notify_one();
}

void StoreWaitPool::run() {
  StoreReader reader(store_);
  while (true) {
    Job job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        job.deadline - std::chrono::steady_clock::now());
    // Past its deadline a query still gets one attempt without waiting.
    job.run(reader, std::max(left, std::chrono::milliseconds(0)));
    reader.release_stale();
  }
}

}  // namespace orvik
