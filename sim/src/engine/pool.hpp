#pragma once

// A fixed pool of worker threads that runs `for_each(n, f)`: f(0..n-1), each
// index once, spread over the workers and the calling thread. Which thread
// runs which index never matters to the results, so a pool that cannot start
// all the threads it was asked for (a process or memory limit) runs on those
// it has.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vuq/support/log.hpp"
#include "vuq/support/types.hpp"

namespace vuq::sim::detail {

class Pool {
  public:
    explicit Pool(unsigned threads) {
        const unsigned extra = threads > 1 ? threads - 1 : 0;
        try {
            start(extra);
            if (workers_.size() < extra)
                VUQ_WARN("vuq_sim", "started fewer card worker threads than asked",
                         vuq::log::Field("asked", threads),
                         vuq::log::Field("started", this->threads()));
        } catch (...) {
            // Never leave a started thread joinable behind a failed constructor.
            stop();
            throw;
        }
    }

    ~Pool() { stop(); }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // The worker running the calling code: 1..threads-1 on the pool's
    // threads, 0 on any other thread.
    static unsigned worker() { return worker_; }

    // An exception thrown by f, on any thread, stops the handing out of
    // indices; the first one is rethrown here once every thread has left
    // the job.
    void for_each(usize n, const std::function<void(usize)>& f) {
        if (n == 0)
            return;
        if (workers_.empty() || n == 1) {
            for (usize i = 0; i < n; ++i)
                f(i);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            job_ = &f;
            count_ = n;
            next_.store(0);
            active_ = static_cast<unsigned>(workers_.size());
            ++generation_;
        }
        wake_.notify_all();
        drain(f, n);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return active_ == 0; });
        job_ = nullptr;
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

  private:
    void start(unsigned extra) {
        try {
            workers_.reserve(extra);
            for (unsigned i = 0; i < extra; ++i)
                workers_.emplace_back([this, i] {
                    worker_ = i + 1;
                    work();
                });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& w : workers_)
            w.join();
        workers_.clear();
    }

    void drain(const std::function<void(usize)>& f, usize n) noexcept {
        try {
            for (;;) {
                const usize i = next_.fetch_add(1);
                if (i >= n)
                    return;
                f(i);
            }
        } catch (...) {
            next_.store(n);
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
        }
    }

    void work() {
        u64 seen = 0;
        for (;;) {
            const std::function<void(usize)>* job = nullptr;
            usize n = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_)
                    return;
                seen = generation_;
                job = job_;
                n = count_;
            }
            drain(*job, n);
            {
                std::lock_guard lock(mutex_);
                if (--active_ == 0)
                    done_.notify_one();
            }
        }
    }

    inline static thread_local unsigned worker_ = 0;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(usize)>* job_ = nullptr;
    usize count_ = 0;
    std::atomic<usize> next_{0};
    unsigned active_ = 0;
    std::exception_ptr failure_;
    u64 generation_ = 0;
    bool stop_ = false;
};

}  // namespace vuq::sim::detail
