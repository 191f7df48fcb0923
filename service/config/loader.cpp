/*
 * Loads the configuration sources and merges them into the global settings. Each load gathers its
 * sources as separate trees, lowest precedence first, and MergeSources folds them into one. The
 * global settings are touched only as the last step, so a load that fails on a source leaves them
 * as they were.
 */
#include "service/config/loader.h"

#include <cstdio>

#include "service/config/decrypt.h"
#include "service/config/etcd_source.h"
#include "service/config/source.h"

namespace nb::service::config {

namespace {

// Merges the sources in order (later ones override), then resolves wrapped values.
json::Value MergeSources(const std::vector<json::Value>& sources) {
  json::Value tree = json::Value::Object();
  for (const auto& s : sources) MergeTree(tree, s);
  // Unwrapping after the merge covers wrapped values from any source and skips those that a later
  // source has overridden.
  return DecryptConfig(tree);
}

errors::Result<json::Value> LoadEtcdDocuments(EtcdReader& reader, const std::string& prefix) {
  auto kvs = reader.GetPrefix(prefix);
  NB_TRY(kvs);
  json::Value tree = json::Value::Object();
  for (const auto& kv : *kvs) {
    // The key serves twice, naming the format by its extension and the document in errors. The
    // first document that fails to parse ends the load.
    auto doc = ParseDocument(FormatOf(kv.key), kv.value, kv.key);
    if (!doc) return doc;
    // Documents merge in key order, so where two set the same value, the later key wins.
    MergeTree(tree, *doc);
  }
  return tree;
}

}  // namespace

errors::Result<void> LoadLocal(const std::string& path) {
  auto file = LoadPath(path);
  if (!file) return errors::Err(errors::Errorf("config local load err, %s", file.error().Error()));
  Settings::Global().Merge(MergeSources({*file, LoadEnvironment(false)}));
  return {};
}

errors::Result<void> LoadWithEtcd(const std::string& path, const std::string& prefix,
                                  const std::vector<std::string>& endpoints, std::int64_t dial_timeout,
                                  const std::string& user, const std::string& password) {
  auto client = ConnectEtcd(endpoints, dial_timeout, user, password);
  NB_TRY(client);
  // A failed close is only reported on stderr, because the documents have been read by then and
  // the load can still succeed.
  auto close = [&] {
    if (auto r = (*client)->Close(); !r) std::fprintf(stderr, "connect close err, %s\n", r.error().Error().c_str());
  };
  if (prefix.empty()) {
    close();
    return errors::Err(errors::Errorf("get etcd config err, %s", "empty etcd key prefix"));
  }
  auto etcd = LoadEtcdDocuments(**client, prefix);
  // Closed before the result is examined, so the connection is released on failure as well.
  close();
  if (!etcd) return errors::Err(errors::Errorf("config load err, %s", etcd.error().Error()));
  auto file = LoadPath(path);
  if (!file) return errors::Err(errors::Errorf("config load err, %s", file.error().Error()));
  // The order sets the precedence: the file overrides etcd, and the environment overrides both.
  Settings::Global().Merge(MergeSources({*etcd, *file, LoadEnvironment(true)}));
  return {};
}

}  // namespace nb::service::config
