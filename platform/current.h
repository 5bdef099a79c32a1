// SPDX-License-Identifier: GPL-3.0-or-later
// Which object a process-wide accessor (Recorder(), Settings(), Meter(), ...)
// returns. Each accessor gives the object of its type made current last: the
// program makes its objects current at start (capture/engine_state.h), a test
// makes its own current in its fixture, and each gives the previous ones back
// when it ends, so no test reaches into another's state. While nobody has
// made one current (code run before main, the tools that never record) an
// accessor returns its own default instance. One accessor per type.
//
// Not locked, so the device thread's reads cost one pointer load: an object
// is made current before the threads that use it start and given back after
// they have ended, never while one of them runs.
#pragma once

template <typename T>
class Current {
public:
    // The current object, or `fallback` while none is.
    static T& Or(T& fallback) { return instance_ != nullptr ? *instance_ : fallback; }

    // Makes an object current for the lifetime of the scope, then puts back
    // the one it replaced. Scopes end in the reverse order they began.
    class Scope {
    public:
        explicit Scope(T& object) : previous_(instance_) { instance_ = &object; }
        ~Scope() { instance_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        T* previous_;
    };

private:
    static inline T* instance_ = nullptr;
};

// A fresh object of its own, current for the lifetime of this one.
template <typename T>
class Fresh {
public:
    T& operator*() { return object_; }
    T* operator->() { return &object_; }

private:
    T object_{};
    typename Current<T>::Scope scope_{object_};
};
