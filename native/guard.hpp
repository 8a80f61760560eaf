// Guards for chains of native calls: the interpreter's recursion limit and
// the C stack that the current thread has left.
//
// A chain of our own calls can recurse without a Python frame in between
// (a module name rebound to one of our functions, a transport that returns
// another run): each link counts against the recursion limit, as the
// interpreter's own C-level calls do, and fails with RecursionError when the
// thread's C stack is nearly used up, which in a thread with a small stack
// comes long before the limit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "compat.hpp"

// Weak: taken from the C library the interpreter has loaded, so that a
// module calling nothing else from it needs no library of its own at load.
// Where they are missing, stack_left() reports the stack as unknown.
#pragma weak pthread_self
#pragma weak pthread_getattr_np
#pragma weak pthread_attr_getstack
#pragma weak pthread_attr_destroy

namespace vesk {

// stack_left() of a thread whose stack bounds cannot be read, or of code
// running on a stack other than its thread's own.
constexpr size_t kStackUnknown = SIZE_MAX;

// C stack kept free at each guarded call for what runs before the next one
// (the host's and the caller's code between two of our calls).
constexpr size_t kCallStackReserve = 64 * 1024;

namespace detail {

// The stack bounds of threads seen recently, two per set, found by the
// thread state's id (unique for the life of the interpreter and never
// reused, unlike the thread state's address or the thread's id). `last` is
// the entry used last, checked first.
struct StackBounds {
    PyThreadState *tstate;
    uint64_t id;
    uintptr_t low, high;  // both 0: unknown
};
constexpr unsigned kStackSets = 64;
inline StackBounds stack_bounds[kStackSets][2];
inline unsigned char stack_bounds_recent[kStackSets];  // the way used last in each set
inline StackBounds stack_bounds_last;

inline void read_stack_bounds(StackBounds *b) noexcept {
    b->low = b->high = 0;
    if (pthread_self == nullptr || pthread_getattr_np == nullptr ||
        pthread_attr_getstack == nullptr || pthread_attr_destroy == nullptr) {
        return;
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr) return;
    b->low = reinterpret_cast<uintptr_t>(addr);
    b->high = b->low + size;
}

// Makes stack_bounds_last the entry of `ts`, reading the bounds the first
// time the thread is seen.
__attribute__((noinline)) inline void switch_stack_bounds(PyThreadState *ts) noexcept {
    const uint64_t id = thread_state_id(ts);
    const unsigned set = static_cast<unsigned>(id % kStackSets);
    StackBounds *ways = stack_bounds[set];
    unsigned way;
    if (ways[0].tstate == ts && ways[0].id == id) {
        way = 0;
    } else if (ways[1].tstate == ts && ways[1].id == id) {
        way = 1;
    } else {
        way = stack_bounds_recent[set] ^ 1u;
        ways[way].tstate = ts;
        ways[way].id = id;
        read_stack_bounds(&ways[way]);
    }
    stack_bounds_recent[set] = static_cast<unsigned char>(way);
    stack_bounds_last = ways[way];
}

}  // namespace detail

// Bytes of C stack left below the caller's frame to the thread whose
// state is `ts` (the current one), or kStackUnknown. Needs the GIL (the
// bounds cache is shared).
inline size_t stack_left(PyThreadState *ts) noexcept {
    const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (ts == nullptr) return kStackUnknown;
    const detail::StackBounds &last = detail::stack_bounds_last;
    if (last.tstate != ts || last.id != thread_state_id(ts)) detail::switch_stack_bounds(ts);
    if (sp <= last.low || sp > last.high) return kStackUnknown;
    return sp - last.low;
}
inline size_t stack_left() noexcept { return stack_left(current_thread_state()); }

// Enters one link of a native call chain: the current thread state, or
// nullptr with RecursionError set when the recursion limit is reached or
// the C stack is nearly used up. Pair a thread state returned with
// leave_call(). The level is the one Py_EnterRecursiveCall takes, taken in
// place below the limit (compat.hpp); at the limit the host decides.
inline PyThreadState *enter_call() noexcept {
    PyThreadState *ts = current_thread_state();  // not null: the GIL is held
    if (!take_recursion_level(ts) && Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    const size_t left = stack_left(ts);
    if (left != kStackUnknown && left < kCallStackReserve) {
        give_back_recursion_level(ts);
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded: the thread's C stack is nearly "
                        "used up");
        return nullptr;
    }
    return ts;
}
inline void leave_call(PyThreadState *ts) noexcept { give_back_recursion_level(ts); }

// enter_call() for the life of a scope; `active` false guards nothing.
class CallGuard {
public:
    explicit CallGuard(bool active = true) noexcept
        : entered_(active ? enter_call() : nullptr), refused_(active && entered_ == nullptr) {}
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
    ~CallGuard() {
        if (entered_ != nullptr) leave_call(entered_);
    }
    // True when the guard refused the call (RecursionError is set).
    bool refused() const noexcept { return refused_; }

private:
    PyThreadState *entered_;  // the thread state entered, nullptr if none
    bool refused_;
};

}  // namespace vesk
