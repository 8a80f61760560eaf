// What a literal pass keeps of the values it makes: the stack of values
// made so far, the dict keys it shares within one value, and the capacity
// the host gives a list of n items (literal_eval.hpp reads with them).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

namespace {

// The capacity that list(map(f, items)) leaves a list of n items with: the
// iterator has no length hint, so the list is sized for 8, grown by
// appends and cut back only when less than half full.
inline Py_ssize_t host_list_capacity(Py_ssize_t n) {
    if (n == 0) return 0;
    if (n < 4) return (n + 6) & ~static_cast<Py_ssize_t>(3);
    Py_ssize_t allocated = 8;
    while (allocated < n) {
        Py_ssize_t size = allocated + 1;
        allocated = (size + (size >> 3) + 6) & ~static_cast<Py_ssize_t>(3);
    }
    return allocated;
}

// The values made so far, owned, in text order: the first ones in place,
// the rest on the heap.
class ValueStack {
public:
    ValueStack() = default;
    ValueStack(const ValueStack &) = delete;
    ValueStack &operator=(const ValueStack &) = delete;
    ~ValueStack() {
        for (Py_ssize_t k = 0; k < size_; k++) Py_DECREF(items_[k]);
        if (items_ != inline_) PyMem_Free(items_);
    }
    Py_ssize_t size() const { return size_; }
    PyObject **at(Py_ssize_t k) { return items_ + k; }
    // Takes over `v` (a new reference, or nullptr after an error).
    bool push(PyObject *v) {
        if (v == nullptr) return false;
        if (size_ == capacity_ && !grow()) {
            Py_DECREF(v);
            return false;
        }
        items_[size_++] = v;
        return true;
    }
    // Forgets the values from `base` on, whose references the caller took.
    void drop_moved(Py_ssize_t base) { size_ = base; }
    // Drops the values from `base` on.
    void drop(Py_ssize_t base) {
        while (size_ > base) Py_DECREF(items_[--size_]);
    }

private:
    static constexpr Py_ssize_t kInline = 64;
    PyObject *inline_[kInline];
    PyObject **items_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = kInline;

    bool grow() {
        const Py_ssize_t grown = capacity_ * 2;
        const size_t bytes = static_cast<size_t>(grown) * sizeof(PyObject *);
        void *p = items_ == inline_ ? PyMem_Malloc(bytes) : PyMem_Realloc(items_, bytes);
        if (p == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (items_ == inline_) memcpy(p, inline_, sizeof inline_);
        items_ = static_cast<PyObject **>(p);
        capacity_ = grown;
        return true;
    }
};

// The ASCII strings read as dict keys so far in one pass, each held here:
// an equal key read again is the same object (as the JSON decoder shares
// its keys), with its hash already taken. Kept for texts long enough to
// repeat keys (kMinText characters), where making the table pays; a key
// that finds no room is made anew.
class KeyMemo {
public:
    static constexpr Py_ssize_t kMinText = 256;

    KeyMemo() = default;
    KeyMemo(const KeyMemo &) = delete;
    KeyMemo &operator=(const KeyMemo &) = delete;
    ~KeyMemo() {
        for (unsigned k = 0; k < count_; k++) Py_DECREF(held_[k]);
    }
    // Called once, before the first find().
    void enable() { memset(slots_, 0, sizeof slots_); }
    // The key made of the n bytes at s (n >= 2), held here; nullptr where
    // there is none. *slot: where a new one would go (nullptr: no room).
    PyObject *find(const char *s, Py_ssize_t n, PyObject ***slot) {
        *slot = nullptr;
        // The first and the last (up to) eight bytes, and the length.
        uint64_t a = 0, b = 0;
        const size_t w = n < 8 ? static_cast<size_t>(n) : 8;
        memcpy(&a, s, w);
        memcpy(&b, s + n - static_cast<Py_ssize_t>(w), w);
        const uint64_t mixed = (a * 0x9E3779B97F4A7C15u) ^ (b + static_cast<uint64_t>(n)) * 0xC2B2AE3D27D4EB4Fu;
        const unsigned h = static_cast<unsigned>(mixed >> 58);  // 6 bits: kSlots
        for (unsigned probe = 0; probe < kProbes; probe++) {
            PyObject **at = &slots_[(h + probe) & (kSlots - 1)];
            PyObject *key = *at;
            if (key == nullptr) {
                *slot = at;
                return nullptr;
            }
            if (PyUnicode_GET_LENGTH(key) == n && memcmp(PyUnicode_DATA(key), s, static_cast<size_t>(n)) == 0) {
                return key;
            }
        }
        return nullptr;
    }
    // Holds `key` (a new reference) in *slot, a slot find() gave.
    void add(PyObject **slot, PyObject *key) {
        *slot = key;
        held_[count_++] = key;
    }

private:
    static constexpr unsigned kSlots = 64, kProbes = 4;
    PyObject *slots_[kSlots];
    PyObject *held_[kSlots];  // the keys held, in the order taken
    unsigned count_ = 0;
};

}  // namespace
