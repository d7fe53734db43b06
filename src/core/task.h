#pragma once
// Background tasks are detached threads started here, so each one is named
// and a fault inside it is logged instead of ending the process.
#include <functional>
#include <string>
#include <thread>

namespace tessaly {

// Starts fn on a new detached thread named `name` (first 15 bytes show in ps).
void goTask(const std::string& name, std::function<void()> fn);

// Same, but joinable: for owners that must wait for the task on their way out.
std::thread startJoinableTask(const std::string& name, std::function<void()> fn);

}  // namespace tessaly
