// A session's history as the session holds it: messages shared and never
// changed (llm::HeldMessage), with what the session keeps asking of all of
// them kept up to date as messages come and go, so that a turn's work
// follows what changed rather than the length of the chat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "llm/records.h"

namespace norvel::agent {

// What the context estimate counts of a message or of many.
struct Estimate {
  int64_t tokens = 0;   // texts and the overhead of each message
  int64_t audioMS = 0;  // each clip capped
  int64_t images = 0;   // messages that carry images

  Estimate& operator+=(const Estimate& o);
  Estimate& operator-=(const Estimate& o);
};
Estimate estimateOf(const llm::Message& m);

class HeldHistory {
 public:
  // Reads as a list of messages.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = llm::Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const llm::Message*;
    using reference = const llm::Message&;
    using Base = std::vector<llm::HeldMessage>::const_iterator;

    const_iterator() = default;
    explicit const_iterator(Base at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return &**at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.at_ - b.at_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.at_ <=> b.at_;
    }
    Base base() const { return at_; }

   private:
    Base at_;
  };
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  HeldHistory() = default;
  explicit HeldHistory(std::vector<llm::Message> messages) { assign(std::move(messages)); }

  size_t size() const { return held_.size(); }
  bool empty() const { return held_.empty(); }
  const llm::Message& operator[](size_t i) const { return *held_[i]; }
  const llm::Message& front() const { return *held_.front(); }
  const llm::Message& back() const { return *held_.back(); }
  const_iterator begin() const { return const_iterator(held_.begin()); }
  const_iterator end() const { return const_iterator(held_.end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // The messages as held, to share.
  const std::vector<llm::HeldMessage>& held() const { return held_; }
  // Copies of the messages.
  std::vector<llm::Message> copy() const;

  void push_back(llm::Message m) { push_back(llm::HeldMessage(std::move(m))); }
  void push_back(llm::HeldMessage m);
  // The message at i becomes m; nothing changes when m is the same.
  void set(size_t i, llm::Message m);
  void erase(const_iterator at);
  void assign(std::vector<llm::Message> messages);
  void assign(std::vector<llm::HeldMessage> messages);

  // Counts every change but an append: while it stays the same, the
  // messages at the places seen before are the ones seen then.
  uint64_t rewrites() const { return rewrites_; }
  // The estimate of every message.
  const Estimate& estimate() const { return estimate_; }

  // What the journal of this session holds. Every message before
  // checkFrom() has an id and is journalled, or is the system message,
  // which never is; past it, journalled() tells.
  size_t checkFrom() const { return checkFrom_; }
  // After the messages before n were seen to.
  void checkedTo(size_t n) { checkFrom_ = n; }
  bool journalled(size_t i) const { return journalled_[i]; }
  void markJournalled(size_t i) { journalled_[i] = true; }
  // The place of the last message with this id, or size() when none.
  size_t findID(std::string_view id) const;

 private:
  std::vector<llm::HeldMessage> held_;
  std::vector<bool> journalled_;  // by place
  size_t checkFrom_ = 0;
  uint64_t rewrites_ = 0;
  Estimate estimate_;
};

}  // namespace norvel::agent
