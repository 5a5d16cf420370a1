#pragma once
// An object of each thread, made at its first need and freed at the
// thread's end: what a thread keeps between calls (spare buffers, a
// decompressor).
//
// Held through a pointer, which has no destructor: a thread-local object
// with one registers it at the thread's first use, an allocation whose
// failure the C library cannot report (it ends the process). The object is
// freed at the thread's end through a key of the thread library instead,
// whose setting fails as an error. In the initial-exec model the pointer
// lies in the thread's static block, made with the thread.

#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>

namespace Tov::detail {

template <class T>
class ThreadOwned {
public:
    // The calling thread's object, made at its first need; std::bad_alloc or
    // std::system_error when it cannot be.
    static T& get() {
        if (t_object != nullptr) return *t_object;
        static const pthread_key_t key = [] {
            pthread_key_t made{};
            if (const int error = pthread_key_create(&made, release); error != 0)
                throw std::system_error(error, std::generic_category());
            return made;
        }();
        auto object = std::make_unique<T>();
        if (pthread_setspecific(key, object.get()) != 0) throw std::bad_alloc();
        t_object = object.release();
        return *t_object;
    }

    // The calling thread's object when it has one; never allocates.
    static T* ifMade() noexcept { return t_object; }

private:
    // Run by the ending thread itself: a use after it (from another key's
    // destructor) makes the object anew instead of using the freed one.
    static void release(void* object) {
        t_object = nullptr;
        delete static_cast<T*>(object);
    }

    __attribute__((tls_model("initial-exec"))) static inline thread_local T* t_object = nullptr;
};

}  // namespace Tov::detail
