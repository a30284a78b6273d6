// The records of the samples a scan finds, kept in fixed blocks: a
// recording of millions of tiny samples needs one record each, and a
// std::vector that doubles as it grows would hold up to twice that (and
// three times while it moves), where blocks only ever add one more.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace video_repair::detail {

template <class T>
class SampleList {
public:
    // Records per block: blocks of a few hundred KiB keep the unused tail
    // of the last one small and the table of blocks tiny.
    static constexpr std::size_t BLOCK = 16 * 1024;

    SampleList() = default;
    SampleList(std::initializer_list<T> items) {
        for (const T& t : items) push_back(t);
    }
    SampleList(SampleList&&) noexcept = default;
    SampleList& operator=(SampleList&&) noexcept = default;
    SampleList(const SampleList& other) { *this = other; }
    SampleList& operator=(const SampleList& other) {
        if (this == &other) return *this;
        clear();
        for (const T& t : other) push_back(t);
        return *this;
    }

    void push_back(const T& item) {
        if (size_ == blocks_.size() * BLOCK) blocks_.push_back(std::make_unique<T[]>(BLOCK));
        (*this)[size_++] = item;
    }
    // Drops the last record; an emptied last block stays for the next push.
    void pop_back() { --size_; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        blocks_.clear();
        size_ = 0;
    }

    T& operator[](std::size_t i) { return blocks_[i / BLOCK][i % BLOCK]; }
    const T& operator[](std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }

    template <class List, class Item>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Item*;
        using reference = Item&;

        Iterator() = default;
        Iterator(List* list, std::size_t at) : list_(list), at_(at) {}
        Item& operator*() const { return (*list_)[at_]; }
        Item* operator->() const { return &(*list_)[at_]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++at_;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

    private:
        List* list_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = Iterator<SampleList, T>;
    using const_iterator = Iterator<const SampleList, const T>;

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    friend bool operator==(const SampleList& a, const SampleList& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(a[i] == b[i])) return false;
        return true;
    }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace video_repair::detail
