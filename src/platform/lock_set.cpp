#include "lock_set.h"

#include <memory>
#include <string>
#include <utility>

namespace platform {
namespace {

class LockSet final : public InstanceLock {
 public:
  explicit LockSet(std::vector<std::unique_ptr<InstanceLock>> locks) : locks_(std::move(locks)) {}
  ~LockSet() override { Release(); }
  void Release() override {
    // In the reverse order of taking.
    while (!locks_.empty()) {
      locks_.back()->Release();
      locks_.pop_back();
    }
  }

 private:
  std::vector<std::unique_ptr<InstanceLock>> locks_;
};

}  // namespace

LockAttempt AcquireLockSet(const std::vector<std::function<LockAttempt()>>& locks) {
  std::vector<std::unique_ptr<InstanceLock>> held;
  std::string where, failures;
  std::vector<std::string> names;
  LockAttempt firstFailure{LockOutcome::kFailed, nullptr, "no lock to take", ""};
  bool failed = false;
  for (const auto& take : locks) {
    LockAttempt attempt = take();
    switch (attempt.outcome) {
      case LockOutcome::kAcquired:
        held.push_back(std::move(attempt.lock));
        where += (where.empty() ? "" : " and ") + attempt.where;
        names.push_back(attempt.where);
        break;
      case LockOutcome::kAlreadyRunning:
        for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->Release();
        attempt.names = {attempt.where};
        return attempt;
      case LockOutcome::kFailed:
        failures += (failures.empty() ? "" : "; ") + attempt.where + ": " + attempt.error;
        if (!failed) firstFailure = std::move(attempt);
        failed = true;
        break;
    }
  }
  if (held.empty()) return firstFailure;
  LockAttempt acquired{LockOutcome::kAcquired, std::make_unique<LockSet>(std::move(held)), failures, where};
  acquired.names = std::move(names);
  return acquired;
}

}  // namespace platform
