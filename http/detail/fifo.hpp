// SPDX-License-Identifier: MIT
// An intrusive FIFO: each element carries its `Next` link, so the queue
// never allocates.
#pragma once

namespace http::detail {

template <class T, T* T::*Next>
class Fifo {
public:
    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_; }

    void push(T* e) {
        e->*Next = nullptr;
        if (tail_ != nullptr) {
            tail_->*Next = e;
        } else {
            head_ = e;
        }
        tail_ = e;
    }
    T* pop() {
        T* e = head_;
        head_ = e->*Next;
        if (head_ == nullptr) tail_ = nullptr;
        e->*Next = nullptr;
        return e;
    }
    // Returns the whole chain through `Next` and leaves the queue empty.
    T* takeAll() {
        T* e = head_;
        head_ = tail_ = nullptr;
        return e;
    }
    // A linear walk.
    void remove(T* e) {
        T* prev = nullptr;
        for (T* x = head_; x != nullptr; prev = x, x = x->*Next) {
            if (x != e) continue;
            (prev != nullptr ? prev->*Next : head_) = e->*Next;
            if (tail_ == e) tail_ = prev;
            e->*Next = nullptr;
            return;
        }
    }

private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};

}  // namespace http::detail
