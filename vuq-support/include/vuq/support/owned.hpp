#pragma once

// A value of its own kept on the heap: a variant whose alternatives differ
// much in size holds the large one through it and stays small. It behaves
// like the value: a copy copies the value, comparison compares values.

#include <memory>
#include <utility>

namespace vuq {

template <typename T>
class Owned {
  public:
    Owned(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Owned(const Owned& other) : value_(std::make_unique<T>(*other.value_)) {}
    Owned(Owned&&) noexcept = default;
    Owned& operator=(const Owned& other) {
        if (this != &other)
            value_ = std::make_unique<T>(*other.value_);
        return *this;
    }
    Owned& operator=(Owned&&) noexcept = default;

    // Never called on a moved-from value.
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    bool operator==(const Owned& other) const { return *value_ == *other.value_; }

  private:
    std::unique_ptr<T> value_;
};

}  // namespace vuq
