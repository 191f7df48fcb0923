#pragma once
// What the row roads derive from a work-table definition's properties (its
// read row type, its column map), kept per definition id together with the
// properties it came from. A definition whose properties are no longer equal
// to those derives afresh and takes the entry's place, so a changed
// definition is never answered from the old one; an unchanged one is not
// derived again on every request.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::pkg::utils {

template <class T>
class PropertiesMemo {
 public:
  // Past `capacity` ids the kept entries are let go at once (ids of deleted
  // tables and other projects' tables of the same id come and go).
  explicit PropertiesMemo(std::size_t capacity = 4096) : capacity_(capacity) {}

  // The value derive() gives for these properties of definition id: the kept
  // one when it came from equal properties, else derive()'s, kept when it
  // succeeds (a failure is answered and not kept).
  template <class Derive>
  errors::Result<std::shared_ptr<const T>> Get(const std::string& id, const json::Value& properties,
                                                Derive&& derive) {
    std::shared_ptr<const Entry> kept;
    {
      std::lock_guard lk(mu_);
      if (auto it = entries_.find(id); it != entries_.end()) kept = it->second;
    }
    // entries never change once made: the comparison needs no lock
    if (kept && kept->properties == properties) return kept->value;
    errors::Result<T> made = derive();
    NB_TRY(made);
    auto entry = std::make_shared<const Entry>(Entry{properties, std::make_shared<const T>(std::move(*made))});
    std::lock_guard lk(mu_);
    if (entries_.size() >= capacity_ && !entries_.count(id)) entries_.clear();
    entries_[id] = entry;
    return entry->value;
  }

 private:
  struct Entry {
    json::Value properties;
    std::shared_ptr<const T> value;
  };
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace nb::pkg::utils
