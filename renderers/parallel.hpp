#pragma once
// Worker threads for the per-triangle passes of large meshes. The Scanner runs many
// renderers side by side, so small inputs stay on one thread, and a process never
// runs more workers than the processors its CPU affinity allows.
//
// A pass is cut into tasks (contiguous, ordered ranges of triangles) whose partial
// results are combined in task order, so the result is bit for bit the one of a
// single pass, whichever thread ran which task.
#include <cstdint>
#include <functional>

namespace render {

// Meshes below this many triangles are handled on the calling thread alone.
inline constexpr int64_t kParallelFrom = 100000;
// Roughly the triangles one more worker must have to pay for itself.
inline constexpr int64_t kTrianglesPerWorker = 50000;
// Beyond this the passes are bound by memory bandwidth, not by processors.
inline constexpr int kMaxWorkers = 8;

// Processors this process may run on (its CPU affinity), at least 1.
int usable_processors();

// Workers for a pass over `triangles`: 1 below kParallelFrom, else one per
// kTrianglesPerWorker, at most kMaxWorkers and usable_processors().
int workers_for(int64_t triangles);

// Calls body(t) once for every task t in [0, tasks) and returns when all calls have
// returned. With workers > 1 the tasks are shared out among the calling thread and
// up to workers - 1 threads kept for the life of the process, each taking the next
// task not yet taken; a thread that is busy elsewhere, or cannot be started, simply
// takes none, and in the end the calling thread may run them all. Bodies therefore
// must not wait for each other, and must not throw. Not reentrant: a body must not
// call run_tasks.
void run_tasks(int workers, int64_t tasks, const std::function<void(int64_t)>& body);

// The t-th of `tasks` contiguous, ordered ranges of [0, n): [*begin, *end).
inline void task_range(int64_t t, int64_t tasks, int64_t n, int64_t* begin, int64_t* end) {
  *begin = n * t / tasks;
  *end = n * (t + 1) / tasks;
}

// Tasks for a pass of `workers` over n items: a few per worker, so that one
// descheduled thread holds up little, and one for a single worker.
inline int64_t tasks_for(int workers, int64_t n) {
  if (workers <= 1 || n <= 1) return 1;
  const int64_t t = int64_t{workers} * 4;
  return t < n ? t : n;
}

}  // namespace render
