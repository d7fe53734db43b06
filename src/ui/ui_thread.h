#pragma once
// The one way onto the UI thread. GTK and WebKit are touched only from the
// thread that owns the default main context; background tasks hand their
// work over here. Nothing else in the program may call GTK from a task.
#include <functional>

#include "core/error.h"

namespace tessaly::ui {

// Called once on the UI thread before any task can hand work over: takes
// ownership of the default main context and remembers the thread.
void AcquireUiThread();

// True on the thread that called AcquireUiThread.
bool IsUiThread();

// True once AcquireUiThread ran and ShutdownUiThread has not.
bool UiThreadRunning();

// Runs fn on the UI thread and returns when it has run. Hand-overs pass one
// at a time (one process-wide lock, held for the whole hand-over, also while
// fn runs a modal window). On the UI thread itself fn runs at once. Fails
// without running fn when there is no UI thread or its loop has ended; a
// waiting task is released when the loop ends.
Error RunOnUiThread(const std::function<void()>& fn);

// Queues fn for the UI thread and returns at once; never takes the
// hand-over lock, so it is safe while a modal window holds it. Dropped when
// there is no UI thread.
void PostToUiThread(std::function<void()> fn);

// Called on the UI thread when its loop has ended: releases every waiting
// task and refuses later hand-overs.
void ShutdownUiThread();

}  // namespace tessaly::ui
