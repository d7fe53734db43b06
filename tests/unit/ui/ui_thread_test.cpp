#include "ui/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace tessaly::ui;
using tessaly::Error;

// A UI thread with its own loop standing in for the window's; no display.
TEST(UiHandOver, RunsOnTheUiThreadOneAtATimeAndReleasesWaitersWhenTheLoopEnds) {
  std::atomic<bool> ready{false};
  std::thread::id uiId;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread ui([&] {
    AcquireUiThread();
    uiId = std::this_thread::get_id();
    ready = true;
    g_main_loop_run(loop);
    ShutdownUiThread();
    g_main_context_release(g_main_context_default());
  });
  while (!ready) std::this_thread::yield();

  // Hand-overs from many tasks run on the UI thread, never two at once.
  std::atomic<int> inside{0}, overlaps{0}, ran{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        Error e = RunOnUiThread([&] {
          if (std::this_thread::get_id() != uiId) overlaps += 100;
          if (++inside > 1) ++overlaps;
          --inside;
          ++ran;
        });
        EXPECT_FALSE(static_cast<bool>(e));
      }
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ran, 160);
  EXPECT_EQ(overlaps, 0);

  // Posts never wait.
  std::atomic<bool> posted{false};
  PostToUiThread([&] { posted = true; });
  EXPECT_FALSE(static_cast<bool>(RunOnUiThread([] {})));
  EXPECT_TRUE(posted);

  // The loop ends while a task waits: the task is let go with an error, and
  // later hand-overs fail at once.
  EXPECT_FALSE(static_cast<bool>(RunOnUiThread([&] { g_main_loop_quit(loop); })));
  Error late = RunOnUiThread([] { ADD_FAILURE() << "ran after the loop ended"; });
  EXPECT_TRUE(static_cast<bool>(late));
  ui.join();
  EXPECT_TRUE(static_cast<bool>(RunOnUiThread([] {})));
  EXPECT_FALSE(UiThreadRunning());
  g_main_loop_unref(loop);
}

}  // namespace
