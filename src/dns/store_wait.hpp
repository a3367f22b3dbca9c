// Store reads that must wait on another connection's lock, or that take long (a scan of the table
// while a long build runs), run on a few threads of their own, so that they hold up only the
// queries that need them, never a worker's other queries.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "db/zone_store.hpp"
#include "errors/errors.hpp"

namespace orvik {

class StoreWaitPool {
 public:
  StoreWaitPool(std::shared_ptr<ZoneStore> store, unsigned threads);
  ~StoreWaitPool();
  // Ends the threads once their current read is over; queued reads are dropped unanswered.
  // Call it before the loops that the reads complete on are destroyed.
  void stop();
  StoreWaitPool(const StoreWaitPool&) = delete;
  StoreWaitPool& operator=(const StoreWaitPool&) = delete;

  // `work` on a thread of the pool with its reader (StoreReader::current_or_live may wait there
  // for a lock, and its live view may scan the table), and the time left until `deadline` (none
  // past it); its result completes on `ex`.
  template <typename R, typename Token>
  auto async_run(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline,
                 std::function<R(StoreReader&, std::chrono::milliseconds)> work, Token&& token) {
    return asio::async_initiate<Token, void(R)>(
        [this, ex, deadline, work = std::move(work)](auto handler) mutable {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          submit(deadline, [ex, shared, work = std::move(work)](StoreReader& reader,
                                                                std::chrono::milliseconds left) {
            asio::post(ex, [shared, r = work(reader, left)]() mutable { (*shared)(std::move(r)); });
          });
        },
        token);
  }

 private:
  struct Job {
    std::chrono::steady_clock::time_point deadline;
    std::function<void(StoreReader&, std::chrono::milliseconds)> run;
  };
  void submit(std::chrono::steady_clock::time_point deadline,
              std::function<void(StoreReader&, std::chrono::milliseconds)> run);
  void run();

  std::shared_ptr<ZoneStore> store_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvik
