// What one script run keeps of the long outputs its calls retain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace norvel::tools {

// What one script run may keep of long outputs: each text once, and no more
// bytes in all than the limit. The savers that find one in their context
// keep to it.
class RetentionBudget {
 public:
  // A text as the budget tells it from others.
  struct Key {
    uint64_t hash = 0;
    size_t size = 0;
    bool complete = false;
    auto operator<=>(const Key&) const = default;
  };
  static Key KeyOf(std::string_view text, bool complete);

  explicit RetentionBudget(size_t limit) : limit_(limit) {}
  RetentionBudget(const RetentionBudget&) = delete;
  RetentionBudget& operator=(const RetentionBudget&) = delete;

  // The id the text was kept under in this run, if it was.
  std::optional<std::string> Kept(const Key& text) EXCLUDES(mu_);
  // Takes room for n bytes; an error once the limit would be passed.
  Error Take(size_t n) EXCLUDES(mu_);
  // Gives back room taken for a text that was not kept after all.
  void Return(size_t n) EXCLUDES(mu_);
  void Remember(const Key& text, std::string id) EXCLUDES(mu_);

 private:
  const size_t limit_;
  Mutex mu_;
  size_t used_ GUARDED_BY(mu_) = 0;
  std::map<Key, std::string> kept_ GUARDED_BY(mu_);
};

Context WithRetentionBudget(const Context& ctx, std::shared_ptr<RetentionBudget> budget);
// Null without one.
RetentionBudget* RetentionBudgetOf(const Context& ctx);

}  // namespace norvel::tools
