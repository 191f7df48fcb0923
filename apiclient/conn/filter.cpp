/*
 * Decides which nodes a call may go to by comparing each node's metadata with the configured keys,
 * and logs the candidates before it drops any.
 */
#include "apiclient/conn/filter.h"

#include "logger/logger.h"

namespace nb::apiclient::conn {

namespace {
// Gives "map[a:1 b:2]" for {a=1, b=2} and "map[]" for an empty map; keys come sorted.
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    s += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return s + "]";
}
}  // namespace

bool Passes(const std::map<std::string, std::string>& md, const Node& node) {
  if (md.empty()) return true;
  if (node.Metadata.empty()) return false;
  for (const auto& [k, v] : node.Metadata) {
    auto it = md.find(k);
    if (it == md.end() || it->second != v) return false;
  }
  return true;
}

NodeFilter Metadata(std::map<std::string, std::string> md) {
  return [md = std::move(md)](const std::string& method, std::vector<Node> nodes) {
    // The call's method stands for its context: call metadata (tokens) is never logged.
    logger::Infof("grpc client context: %s metadata %s", method, MapText(md));
    for (const auto& n : nodes)
      logger::Infof("grpc client metadata nodes, Scheme: %s, Metadata: %s, Address: %s", n.Scheme, MapText(n.Metadata),
                    n.Address);
    if (md.empty()) return nodes;
    std::size_t kept = 0;
    // Kept nodes move to the front in their order: with 2 and 4 kept out of four, slots 0 and 1
    // are filled and the resize cuts the rest.
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (Passes(md, nodes[i])) {
        // Skips moving a node onto itself.
        if (kept != i) nodes[kept] = std::move(nodes[i]);
        ++kept;
      }
    nodes.resize(kept);
    return nodes;
  };
}

}  // namespace nb::apiclient::conn
