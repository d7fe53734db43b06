/*
 * Hands work from other threads to the thread that owns the GLib default main context. One shared
 * State records that thread and whether its loop runs. RunOnUiThread queues a Job and blocks until
 * runJob marks it done or ShutdownUiThread releases it, while PostToUiThread queues and returns at
 * once. AcquireUiThread must come first; before it, or after shutdown, neither hand-over runs
 * anything.
 */
#include "ui/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaly::ui {

namespace {

struct State {
  std::mutex handOver;  // the process-wide hand-over lock
  std::mutex mu;        // guards the fields below and every Job's `done`
  std::condition_variable cv;
  bool running = false;
  bool shutdown = false;
  std::thread::id uiThread;
};

State& state() {
  static auto* s = new State();  // tasks may outlive static destruction
  return *s;
}

struct Job {
  std::function<void()> fn;
  bool done = false;
};

gboolean runJob(gpointer data) {
  auto* job = static_cast<std::shared_ptr<Job>*>(data);
  {
    // After shutdown the waiter has gone and fn may point into its stack.
    std::lock_guard lock(state().mu);
    if (state().shutdown) return G_SOURCE_REMOVE;
  }
  (*job)->fn();
  {
    std::lock_guard lock(state().mu);
    (*job)->done = true;
  }
  state().cv.notify_all();
  return G_SOURCE_REMOVE;
}

// Deletes only the heap copy of the shared_ptr when the source ends; the Job itself lives on while
// the waiting caller still holds its copy.
void freeJob(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

gboolean runPosted(gpointer data) {
  {
    std::lock_guard lock(state().mu);
    if (state().shutdown) return G_SOURCE_REMOVE;
  }
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void AcquireUiThread() {
  g_main_context_acquire(g_main_context_default());
  std::lock_guard lock(state().mu);
  state().uiThread = std::this_thread::get_id();
  state().running = true;
  state().shutdown = false;
}

bool IsUiThread() {
  std::lock_guard lock(state().mu);
  return state().running && state().uiThread == std::this_thread::get_id();
}

bool UiThreadRunning() {
  std::lock_guard lock(state().mu);
  return state().running && !state().shutdown;
}

Error RunOnUiThread(const std::function<void()>& fn) {
  if (IsUiThread()) {
    fn();
    return {};
  }
  // Taken before the running check, so a second task waits here until the first hand-over,
  // including any modal loop inside fn, has returned.
  std::lock_guard handOver(state().handOver);
  auto job = std::make_shared<Job>();
  job->fn = fn;
  {
    std::lock_guard lock(state().mu);
    if (!state().running || state().shutdown) return Error("ui thread not running");
  }
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, runJob, new std::shared_ptr<Job>(job),
                             freeJob);
  std::unique_lock lock(state().mu);
  // Woken by runJob or by ShutdownUiThread; a job skipped after shutdown never sets done, so the
  // caller gets an error without fn having run.
  state().cv.wait(lock, [&] { return job->done || state().shutdown; });
  if (!job->done) return Error("ui thread ended");
  return {};
}

void PostToUiThread(std::function<void()> fn) {
  {
    std::lock_guard lock(state().mu);
    if (!state().running || state().shutdown) return;
  }
  // GLib calls the function directly when the calling thread owns the context, so a post from the
  // UI thread itself runs before this returns.
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, runPosted,
                             new std::function<void()>(std::move(fn)), freePosted);
}

void ShutdownUiThread() {
  {
    std::lock_guard lock(state().mu);
    // running stays true, so IsUiThread still holds on the UI thread afterwards while
    // UiThreadRunning turns false.
    state().shutdown = true;
  }
  state().cv.notify_all();
}

}  // namespace tessaly::ui
