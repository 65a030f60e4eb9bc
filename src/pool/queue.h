#pragma once
// A first-in-first-out list with no lock of its own: the worker pool uses it under its mutex.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace pool {

template <class T>
class Queue {
    struct Element {
        T value;
        std::unique_ptr<Element> next;
    };

  public:
    // A place in the walk of NextItem; empty means before the head.
    using Position = const Element*;

    void Init() {
        // Unlink iteratively: a long queue must not unwind recursively.
        while (head_) head_ = std::move(head_->next);
        tail_ = nullptr;
        size_ = 0;
    }
    ~Queue() { Init(); }

    void EnqueueTUnsafe(T value) {
        auto e = std::make_unique<Element>(Element{std::move(value), nullptr});
        Element* raw = e.get();
        if (tail_ != nullptr) {
            tail_->next = std::move(e);
        } else {
            head_ = std::move(e);
        }
        tail_ = raw;
        ++size_;
    }

    std::optional<T> DequeueTUnsafe() {
        if (!head_) return std::nullopt;
        T value = std::move(head_->value);
        head_ = std::move(head_->next);
        if (!head_) tail_ = nullptr;
        --size_;
        return value;
    }

    size_t Len() const { return size_; }

    // The value after `pos` (the head when pos is empty) and its position; nothing at the end.
    std::optional<std::pair<T, Position>> NextItem(Position pos) const {
        const Element* e = pos == nullptr ? head_.get() : pos->next.get();
        if (e == nullptr) return std::nullopt;
        return std::make_pair(e->value, e);
    }

  private:
    std::unique_ptr<Element> head_;
    Element* tail_ = nullptr;
    size_t size_ = 0;
};

}  // namespace pool
