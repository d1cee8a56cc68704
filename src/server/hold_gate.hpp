#pragma once
// HoldGate: a say over each player right after it has registered, before
// anyone hears of it. A held player keeps its slot and its connection but is
// relayed to nobody and receives only what the server sends to it alone
// (SendToUser); the others get no connect notice, and no departure notice
// when it leaves, until CServer::Admit lets it in. With no gate set, nobody
// is held and nothing is asked.
//
// Thread rule: I/O thread only. Hold must not block.

#include <cstdint>
#include <string>

namespace quorvane {

class HoldGate {
 public:
  virtual ~HoldGate() = default;
  // True when the player that just registered in slot, from address (IPv4,
  // host order), is held. It may send to that slot alone from here.
  virtual bool Hold(int slot, std::uint32_t address) = 0;
};

// The players table's name for a player: "Bob", or "Bob (held)" while held.
inline std::string UserRowName(const std::string& name, bool held) {
  return held ? name + " (held)" : name;
}

}  // namespace quorvane
