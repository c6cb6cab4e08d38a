#include "tools/retention.h"

#include <algorithm>
#include <functional>

#include "base/strings.h"

namespace norvel::tools {

namespace {

const ContextKey<std::shared_ptr<RetentionBudget>> kRetentionKey{"tools.retentionBudget"};

}  // namespace

RetentionBudget::Key RetentionBudget::KeyOf(std::string_view text, bool complete) {
  return {std::hash<std::string_view>()(text), text.size(), complete};
}

std::optional<std::string> RetentionBudget::Kept(const Key& text) {
  MutexLock g(mu_);
  auto it = kept_.find(text);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

Error RetentionBudget::Take(size_t n) {
  MutexLock g(mu_);
  if (n > limit_ - used_) {
    return Error::New(str::Sprintf("this script's retained outputs reached their limit of %zu MiB",
                                   limit_ >> 20));
  }
  used_ += n;
  return Error();
}

void RetentionBudget::Return(size_t n) {
  MutexLock g(mu_);
  used_ -= std::min(n, used_);
}

void RetentionBudget::Remember(const Key& text, std::string id) {
  MutexLock g(mu_);
  kept_.emplace(text, std::move(id));
}

Context WithRetentionBudget(const Context& ctx, std::shared_ptr<RetentionBudget> budget) {
  return WithValue(ctx, kRetentionKey, std::move(budget));
}

RetentionBudget* RetentionBudgetOf(const Context& ctx) {
  const std::shared_ptr<RetentionBudget>* b = ctx.Value(kRetentionKey);
  return b ? b->get() : nullptr;
}

}  // namespace norvel::tools
