/*
 * Defines the abstract client for records and rows, an implementation of it that does nothing, and
 * the Target through which decoded answers reach the caller. A call takes JSON values in and
 * reports success or an error, while the decoded answer goes into the object its Target points at.
 * Target hides the type of that object behind one closure over json::Value, because virtual
 * methods cannot be templates. An implementation that holds a parsed value hands it to Read, and
 * one that holds text hands it to Decode.
 */
#pragma once
// The data gateway: the one interface through which the read caches and the
// flow logic reach platform records by table name and rows of work tables by
// work-table id. Operations by table name take the table name, then the
// project; the row operations (names ending in "Data") take the project,
// then the work-table id.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/errors.h"
#include "json/json.h"
#include "json/value.h"
#include "logger/context.h"

namespace nb::service::cache {

// Where an operation decodes its answer: the caller's record, list or map
// (anything the JSON codec reads), or nowhere.
class Target {
 public:
  // Leaves read_ empty, which is what "no target" means throughout the class; passing {} for a
  // Target argument ends up here.
  Target() = default;
  // Needed beside the template below: T cannot be deduced from a bare nullptr, so passing nullptr
  // would not compile without this overload.
  Target(std::nullptr_t) {}
  // Implicit on purpose of use: callers pass &out directly where a Target is expected. Only the
  // pointer is kept, so the object must outlive each Read or Decode made through this Target or a
  // copy of it.
  template <class T>
  Target(T* p) {
    // A typed null pointer behaves like no target, so neither closure below ever dereferences
    // null.
    if (!p) return;
    // The branch is chosen at compile time. A json::Map is assigned straight from the value's own
    // map, while other types go through the codec.
    if constexpr (std::is_same_v<T, json::Map>) {
      read_ = [p](const json::Value& v) -> errors::Result<void> {
        // JSON null succeeds and leaves the caller's map as it was; it does not clear it.
        if (v.is_null()) return {};
        // An array, text, number or boolean ends here, before the assignment, so the caller's map
        // is untouched on this error. An accepted map replaces the old content as a whole: {"a":1}
        // read into a map holding b leaves only a.
        if (!v.if_map()) return errors::Err(errors::Plain("json: cannot unmarshal into object"));
        *p = *v.if_map();
        return {};
      };
    } else {
      // p is captured by value and *p is reached only when the closure runs, so copies of a Target
      // write to the same object.
      read_ = [p](const json::Value& v) { return json::Read(v, *p); };
    }
  }
  // Tells an implementation whether the caller wants the answer at all. Being explicit, it cannot
  // turn a Target into a number or a bool argument by accident.
  explicit operator bool() const { return static_cast<bool>(read_); }
  // Decodes the JSON value; no target: nothing to do.
  errors::Result<void> Read(const json::Value& v) const { return read_ ? read_(v) : errors::Result<void>{}; }
  // Parses the text and then follows the same path as Read. Without a target the bytes are not
  // even parsed, so malformed text goes unnoticed and the call succeeds; with one, a parse error
  // returns before the caller's object is touched.
  errors::Result<void> Decode(std::string_view bytes) const {
    if (!read_) return {};
    auto v = json::Parse(bytes);
    NB_TRY(v);
    return read_(*v);
  }

 private:
  std::function<errors::Result<void>(const json::Value&)> read_;
};

// The reply of a data-interface proxy call.
struct ProxyResult {
  // Stays 0, which is no HTTP status, until an implementation fills it in.
  int Code = 0;         // the data interface's HTTP status
  std::string Headers;  // as the data service encodes them
  std::string Body;
};

// Neighbouring string_view parameters have the same type, so the compiler accepts them in the
// wrong order; check each call against the declaration. The views only borrow their text, and an
// implementation that keeps one beyond the call must copy it.
class DataAquisitionClient {
 public:
  using Ctx = logger::Context;
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~DataAquisitionClient() = default;

  virtual errors::Result<void> BatchCommand(const Ctx& ctx, std::string_view project, const json::Value& data,
                                            Target result) = 0;
  virtual errors::Result<void> ChangeCommand(const Ctx& ctx, std::string_view project, std::string_view id,
                                             const json::Value& data, Target result) = 0;
  // Takes no Target: the reply comes back by value. The optional separates "succeeded without a
  // reply" from an error, so a caller checks the Result first and the optional second.
  virtual errors::Result<std::optional<ProxyResult>> DataSourceProxy(const Ctx& ctx, std::string_view project,
                                                                     std::string_view opName,
                                                                     const json::Map& data) = 0;
  // The order matters when switching between the two families: for project p1 this is Delete(ctx,
  // "flow", "p1", id), while a row of work table t1 is DeleteData(ctx, "p1", "t1", id).
  virtual errors::Result<void> Delete(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                      std::string_view id, Target result) = 0;
  virtual errors::Result<void> DeleteData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                          std::string_view id, Target result) = 0;
  // Takes a query in place of a row id, so the extent of the deletion depends entirely on that
  // value.
  virtual errors::Result<void> DeleteManyData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                              const json::Value& query, Target result) = 0;
  // One record of the kind tableName names, as JSON (also decoded into result).
  virtual errors::Result<std::string> Get(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                          std::string_view id, Target result) = 0;
  // One decorated row of a work table, as JSON (also decoded into result).
  virtual errors::Result<std::string> GetData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                              std::string_view id, Target result) = 0;
  // Here the permission type comes before the project, unlike in the row operations.
  virtual errors::Result<void> GetPermissionFilter(const Ctx& ctx, std::string_view permissionType,
                                                   std::string_view project, std::string_view id,
                                                   Target result) = 0;
  // Project comes first although the name does not end in "Data"; the archive follows it directly,
  // whereas QueryWarn has the token between the two.
  virtual errors::Result<std::string> GetWarn(const Ctx& ctx, std::string_view project, std::string_view archive,
                                              std::string_view id, Target result) = 0;
  virtual errors::Result<void> Post(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                    const json::Value& data, Target result) = 0;
  virtual errors::Result<void> PostData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                        const json::Value& data, Target result) = 0;
  // Records of the kind tableName names under query (a query option's JSON
  // shape), decoded into result; the count where the source gives one.
  virtual errors::Result<std::int64_t> Query(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                             const json::Value& query, Target result) = 0;
  // Unlike Query, this reports no count, so a caller learns about the rows only through result.
  virtual errors::Result<void> QueryData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                         const json::Value& query, Target result) = 0;
  virtual errors::Result<std::int64_t> QueryWarn(const Ctx& ctx, std::string_view project, std::string_view token,
                                                 std::string_view archive, const json::Value& query,
                                                 Target result) = 0;
  // Has the same parameters as Update below, so mixing up the two names compiles without a
  // warning.
  virtual errors::Result<void> Replace(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                       std::string_view id, const json::Value& data, Target result) = 0;
  virtual errors::Result<void> ReplaceData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                           std::string_view id, const json::Value& data, Target result) = 0;
  virtual errors::Result<void> SaveManyData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                            const json::Value& query, Target result) = 0;
  virtual errors::Result<void> Update(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                      std::string_view id, const json::Value& data, Target result) = 0;
  virtual errors::Result<void> UpdateData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                          std::string_view id, const json::Value& data, Target result) = 0;
  // query and data are both json::Value and stand next to each other; swapping them compiles and
  // would use the new content as the selection.
  virtual errors::Result<void> UpdateManyData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                              const json::Value& query, const json::Value& data,
                                              Target result) = 0;
};

// A gateway whose every operation does nothing and succeeds: the base of
// gateways that answer only a few operations (the test fakes among them).
class NoopDataAquisitionClient : public DataAquisitionClient {
 public:
  // Here and in the overrides below the Target is ignored, so the caller's object keeps whatever
  // it held before the call.
  errors::Result<void> BatchCommand(const Ctx&, std::string_view, const json::Value&, Target) override { return {}; }
  errors::Result<void> ChangeCommand(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                     Target) override {
    return {};
  }
  errors::Result<std::optional<ProxyResult>> DataSourceProxy(const Ctx&, std::string_view, std::string_view,
                                                             const json::Map&) override {
    // Succeeds with an empty optional, so code that reads Code or Body without testing it first
    // fails against this base.
    return std::optional<ProxyResult>{};
  }
  errors::Result<void> Delete(const Ctx&, std::string_view, std::string_view, std::string_view, Target) override {
    return {};
  }
  errors::Result<void> DeleteData(const Ctx&, std::string_view, std::string_view, std::string_view,
                                  Target) override {
    return {};
  }
  errors::Result<void> DeleteManyData(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                      Target) override {
    return {};
  }
  errors::Result<std::string> Get(const Ctx&, std::string_view, std::string_view, std::string_view,
                                  Target) override {
    // An empty string is not a JSON document. A fake used with a reader that decodes this text,
    // such as GetRecord, has to override Get.
    return std::string();
  }
  errors::Result<std::string> GetData(const Ctx&, std::string_view, std::string_view, std::string_view,
                                      Target) override {
    // Empty for the same reason as Get: a caller that parses the returned text needs an override.
    return std::string();
  }
  errors::Result<void> GetPermissionFilter(const Ctx&, std::string_view, std::string_view, std::string_view,
                                           Target) override {
    return {};
  }
  errors::Result<std::string> GetWarn(const Ctx&, std::string_view, std::string_view, std::string_view,
                                      Target) override {
    return std::string();
  }
  errors::Result<void> Post(const Ctx&, std::string_view, std::string_view, const json::Value&, Target) override {
    return {};
  }
  errors::Result<void> PostData(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                Target) override {
    return {};
  }
  errors::Result<std::int64_t> Query(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                     Target) override {
    // Count 0 with an untouched result reads as "no records". In GetByType, for example, the fresh
    // list stays empty, the call succeeds and the empty list is cached.
    return std::int64_t{0};
  }
  errors::Result<void> QueryData(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                 Target) override {
    return {};
  }
  errors::Result<std::int64_t> QueryWarn(const Ctx&, std::string_view, std::string_view, std::string_view,
                                         const json::Value&, Target) override {
    // Also a count of 0, matching a result that no one filled.
    return std::int64_t{0};
  }
  errors::Result<void> Replace(const Ctx&, std::string_view, std::string_view, std::string_view, const json::Value&,
                               Target) override {
    return {};
  }
  errors::Result<void> ReplaceData(const Ctx&, std::string_view, std::string_view, std::string_view,
                                   const json::Value&, Target) override {
    return {};
  }
  errors::Result<void> SaveManyData(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                    Target) override {
    return {};
  }
  errors::Result<void> Update(const Ctx&, std::string_view, std::string_view, std::string_view, const json::Value&,
                              Target) override {
    return {};
  }
  errors::Result<void> UpdateData(const Ctx&, std::string_view, std::string_view, std::string_view,
                                  const json::Value&, Target) override {
    return {};
  }
  errors::Result<void> UpdateManyData(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                      const json::Value&, Target) override {
    // Success here does not show that a row was matched or changed; a test that cares about the
    // write must override this and record the arguments.
    return {};
  }
};

}  // namespace nb::service::cache
