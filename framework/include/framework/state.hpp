// Managed state: objects registered once and looked up by type for the life of the app.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace framework {

class StateRegistry {
 public:
  // Registers `value` under its type; a second registration of a type is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  // The registered object, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A lookup of a type that was never registered is a programming error.
[[noreturn]] void missing_state(const char* type_name);

}  // namespace framework
