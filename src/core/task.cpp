/*
 * Runs a callable on a new thread that first names itself, then catches any exception the callable
 * throws and logs it as "task fault" with the task's name. Without that, a throw leaving the
 * thread would end the process through std::terminate. goTask detaches the thread;
 * startJoinableTask returns it to be joined.
 */
#include "core/task.h"

#include <pthread.h>

#include <exception>

#include "core/logger.h"

namespace tessaly {

namespace {
void runGuarded(const std::string& name, const std::function<void()>& fn) {
  // Linux limits a thread name to 16 bytes with its terminator, and a longer name makes the call
  // fail.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    fn();
  } catch (const std::exception& e) {
    logLine("task fault", name, e.what());
  } catch (...) {
    logLine("task fault", name, "unknown fault");
  }
}
}  // namespace

void goTask(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] { runGuarded(name, fn); }).detach();
}

std::thread startJoinableTask(const std::string& name, std::function<void()> fn) {
  return std::thread([name, fn = std::move(fn)] { runGuarded(name, fn); });
}

}  // namespace tessaly
