#include "renderers/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <thread>

namespace render {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits for pred() by spinning for a short while (the blocks of one clustering run
// follow each other within tens of microseconds, and waking a sleeping thread takes
// about as long), then on the condition variable, whose notifier changes the state
// before taking the mutex.
template <class Pred>
void wait_for(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + std::chrono::microseconds(200);
  for (int i = 1; !pred(); ++i) {
    cpu_relax();
    if (i % 64 == 0 && clock::now() > until) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, pred);
      return;
    }
  }
}

using Body = std::function<void(int64_t)>;

// One run's settings. Slots are reused every kSlots runs; a thread that wakes so
// late that its slot was reused reads the new settings, but can take no task with
// them (the ticket names the run), so it only ever runs tasks of the current run.
struct Job {
  std::atomic<const Body*> body{nullptr};
  std::atomic<int64_t> tasks{0};
  std::atomic<int> workers{0};
  std::atomic<int64_t> done{0};
};
constexpr uint64_t kSlots = 4;

// Threads kept for the life of the process, numbered from 1 (the caller is 0).
// Created on first use and never destroyed: a program may end while they wait.
struct Pool {
  std::mutex run_lock;  // one run at a time
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable finished;
  // The current run in the high 32 bits, the next task to take in the low 32.
  std::atomic<uint64_t> ticket{0};
  Job jobs[kSlots];
  uint64_t runs = 0;  // under run_lock
  int started = 0;    // under run_lock

  // Takes and runs tasks of `run` until none is left; false when the run is over
  // (or another one has begun).
  void take_tasks(uint64_t run, Job& job) {
    const Body* body = job.body.load(std::memory_order_acquire);
    const int64_t tasks = job.tasks.load(std::memory_order_acquire);
    for (;;) {
      uint64_t t = ticket.load(std::memory_order_acquire);
      if ((t >> 32) != run || static_cast<int64_t>(t & 0xffffffffu) >= tasks) return;
      if (!ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
      (*body)(static_cast<int64_t>(t & 0xffffffffu));
      if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks) {
        { std::lock_guard<std::mutex> lock(mu); }
        finished.notify_all();
      }
    }
  }

  void loop(int number, uint64_t seen) {
    for (;;) {
      wait_for(mu, wake, [&] { return (ticket.load(std::memory_order_acquire) >> 32) != seen; });
      seen = ticket.load(std::memory_order_acquire) >> 32;
      Job& job = jobs[seen % kSlots];
      if (number < job.workers.load(std::memory_order_acquire)) take_tasks(seen, job);
    }
  }

  void ensure(int want) {
    while (started < want - 1) {
      try {
        // A new thread waits for the next run, not the one before it.
        std::thread(&Pool::loop, this, started + 1, ticket.load() >> 32).detach();
      } catch (const std::exception&) {
        return;  // no thread (or no memory for one): the others, or the caller, take its tasks
      }
      ++started;
    }
  }
};

Pool& pool() {
  static Pool& p = *new Pool;
  return p;
}

}  // namespace

int usable_processors() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
  }();
  return n;
}

int workers_for(int64_t triangles) {
  if (triangles < kParallelFrom) return 1;
  const int64_t by_size = triangles / kTrianglesPerWorker;
  return static_cast<int>(std::clamp<int64_t>(by_size, 1, std::min(kMaxWorkers, usable_processors())));
}

void run_tasks(int workers, int64_t tasks, const std::function<void(int64_t)>& body) {
  if (workers <= 1 || tasks <= 1) {
    for (int64_t t = 0; t < tasks; ++t) body(t);
    return;
  }
  Pool& p = pool();
  std::lock_guard<std::mutex> run_guard(p.run_lock);
  p.ensure(workers);
  const uint64_t run = ++p.runs;
  Job& job = p.jobs[run % kSlots];
  job.body.store(&body, std::memory_order_relaxed);
  job.tasks.store(tasks, std::memory_order_relaxed);
  job.workers.store(workers, std::memory_order_relaxed);
  job.done.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.ticket.store(run << 32, std::memory_order_release);
  }
  p.wake.notify_all();
  p.take_tasks(run, job);
  wait_for(p.mu, p.finished, [&] { return job.done.load(std::memory_order_acquire) == tasks; });
}

}  // namespace render
