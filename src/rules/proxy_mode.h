// The user's proxy mode, one value for the whole process: how much traffic
// the tunnel carries.
#pragma once

namespace rules {

// The numbers are those conf.json stores. Unset holds until the start-up
// applies the stored mode and routes like Smart, as does any number a
// hand-edited file may hold that is none of these.
enum class ProxyMode : int {
  Unset = 0,
  Smart = 1,   // rules, domestic addresses and what was learned decide
  Global = 2,  // every name goes through the tunnel
  Ip = 3,      // names decided by their addresses' class
};

}  // namespace rules
