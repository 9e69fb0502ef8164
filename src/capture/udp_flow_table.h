// The flows of TUN mode's UDP path: one per application source and
// destination (address and port), found by that key for every datagram.
// UDP needs no state beyond this: a datagram of a known key goes to its
// flow, one of a new key starts a flow.
//
// Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "capture/packet.h"

namespace tun2socks {

template <class Flow>
class UdpFlowTable {
 public:
  // At most `capacity` flows at once: datagrams of new keys beyond it are
  // dropped until a flow ends, so that no program can grow the table
  // without bound.
  explicit UdpFlowTable(std::size_t capacity) : capacity_(capacity) {}

  // The flow of `key`, or null.
  std::shared_ptr<Flow> Find(const FlowKey& key) const {
    auto it = flows_.find(key);
    return it == flows_.end() ? nullptr : it->second;
  }
  // Adds the flow of a key that has none; false (nothing added) when the key
  // has a flow or the table is full.
  bool Insert(const FlowKey& key, std::shared_ptr<Flow> flow) {
    if (flows_.size() >= capacity_ || flows_.count(key) != 0) return false;
    flows_.emplace(key, std::move(flow));
    return true;
  }
  // Removes the key's flow if it is `flow`: a flow that ends late (after
  // Clear, or after its key got a new flow) leaves the new one alone.
  bool Remove(const FlowKey& key, const Flow* flow) {
    auto it = flows_.find(key);
    if (it == flows_.end() || it->second.get() != flow) return false;
    flows_.erase(it);
    return true;
  }
  // Empties the table and hands back every flow it held.
  std::vector<std::shared_ptr<Flow>> Clear() {
    std::vector<std::shared_ptr<Flow>> out;
    out.reserve(flows_.size());
    for (auto& [key, flow] : flows_) out.push_back(std::move(flow));
    flows_.clear();
    return out;
  }
  std::size_t Size() const { return flows_.size(); }
  bool Full() const { return flows_.size() >= capacity_; }

 private:
  const std::size_t capacity_;
  std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash> flows_;
};

}  // namespace tun2socks
