// A host's audio thread may have a small stack (musl's default is 128 KB, and hosts set their own). The
// tests that hold the filter to little stack run their case on such a thread.
#pragma once

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace testing_support {

// Runs job on a new thread with a 64 KB stack, or the system's smallest where that is larger (aarch64
// Linux: 128 KB), and waits for it. Sanitizer builds enlarge every frame, so they get 1 MB. False when
// the thread could not be started.
inline bool run_on_small_stack(const std::function<void()>& job) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t WANTED = 1024 * 1024;
#else
    constexpr std::size_t WANTED = 64 * 1024;
#endif
    const std::size_t stack = std::max(WANTED, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const auto run = [](void* data) -> void* {
        (*static_cast<const std::function<void()>*>(data))();
        return nullptr;
    };
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, stack) == 0 &&
                         pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&job)) == 0;
    pthread_attr_destroy(&attributes);
    if (started) pthread_join(thread, nullptr);
    return started;
}

}  // namespace testing_support
