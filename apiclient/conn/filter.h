#pragma once
// The node filter of a peer connection: which instances a call may go to.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nb::apiclient::conn {

struct Node {
  std::string Scheme;   // "grpc"
  std::string Address;  // host:port
  std::map<std::string, std::string> Metadata;
};

// (method of the call, candidates) -> the candidates kept, in their order.
using NodeFilter = std::function<std::vector<Node>(const std::string& method, std::vector<Node> nodes)>;

// Keeps every node when md is empty; otherwise a node with metadata of its
// own whose every entry md holds with the same value (the test runs from the
// node's side: {a=1} passes {a=1, b=2}; {a=1, c=3} and {} do not).
NodeFilter Metadata(std::map<std::string, std::string> md);

// Whether node passes md as Metadata(md) decides.
bool Passes(const std::map<std::string, std::string>& md, const Node& node);

}  // namespace nb::apiclient::conn
