#pragma once
// An immutable chain of request-scoped values (trace id, user id, tag, the
// error of a reply, the request's language, ...). Each With adds one value
// and leaves the original untouched, so a context can be shared across
// threads and handed to background tasks by copy.

#include <any>
#include <memory>
#include <string>

namespace nb::logger {

class Context {
 public:
  Context() = default;

  // key: the address of a variable private to the module that owns the value.
  template <class T>
  Context With(const void* key, T value) const {
    Context c;
    c.head_ = std::make_shared<const Node>(Node{key, std::any(std::move(value)), head_});
    return c;
  }

  // The innermost value under key, or nullptr when none of type T is there.
  template <class T>
  const T* Get(const void* key) const {
    for (const Node* n = head_.get(); n; n = n->parent.get()) {
      if (n->key == key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

 private:
  struct Node {
    const void* key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> head_;
};

}  // namespace nb::logger
