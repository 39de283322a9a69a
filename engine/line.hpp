// Memory a unit owns whose size is fixed when the unit is built: a delay line, a string's loop, a
// list of segments. The size lives only here, beside the storage it describes, so no field of a
// unit can say the line is longer than it is; a kind that lets its size change does so through a
// function of its own that makes a new line.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace kestrunix {

template <class T>
class Line {
public:
    Line() = default;
    explicit Line(std::size_t n, const T& fill = T{}) : data_(new T[n]), size_(n) {
        for (std::size_t k = 0; k < n; ++k) data_[k] = fill;
    }
    explicit Line(std::span<const T> from) : Line(from.size()) {
        for (std::size_t k = 0; k < size_; ++k) data_[k] = from[k];
    }
    Line(const Line& other) : Line(std::span<const T>(other.begin(), other.size())) {}
    Line& operator=(const Line& other) {
        if (this != &other) *this = Line(other);
        return *this;
    }
    Line(Line&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
    Line& operator=(Line&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data_.get(); }
    T* end() { return data_.get() + size_; }
    const T* begin() const { return data_.get(); }
    const T* end() const { return data_.get() + size_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

}  // namespace kestrunix
