#pragma once
// UserTable and UserRecord: the fixed table of user slots.
//
// A table for MAXUSERS users has MAXUSERS + 1 slots; slot 0 is never given to
// a user. A slot is free when it holds no connection, taken while its client
// registers, and registered once the exchange succeeded (its connection says
// so). Only registered slots receive relayed messages.
//
// Thread rule: a table is confined to the server's I/O thread; no member may
// be called from any other thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/registration.hpp"

namespace quorvane {

class Connection;

struct UserRecord {
  float x = 0, y = 0, z = 0;           // last reported position
  std::shared_ptr<Connection> socket;  // the client's connection; null: free
  registration::Name name{};           // zero until registration stores the name

  float GetX() const { return x; }
  float GetY() const { return y; }
  float GetZ() const { return z; }
  // Store four raw bytes (as they came from the wire) into a coordinate.
  void SetX(const std::uint8_t* raw);
  void SetY(const std::uint8_t* raw);
  void SetZ(const std::uint8_t* raw);
  const std::shared_ptr<Connection>& GetSocket() const { return socket; }
  // Copies the 21 name bytes out; returns 0.
  int GetName(registration::Name& out) const;
  // Copies 21 name bytes in; returns 0.
  int SetName(const registration::Name& in);
};

class UserTable {
 public:
  // n slots, all free; n <= 0 gives a table without slots.
  explicit UserTable(int slot_count);

  // Number of slots (MAXUSERS + 1), or 0.
  int SlotCount() const { return static_cast<int>(slots_.size()); }
  // Lowest free slot from 1 upwards, or -1.
  int FindFreeSlot() const;
  // Places a new connection in the lowest free slot (position 0, name zero);
  // returns the slot or -1 when none is free (the table is then unchanged).
  int TakeSlot(std::shared_ptr<Connection> socket);
  // Frees a slot: position 0, no connection, name zero.
  void ClearSlot(int slot);
  // The slot's record, or nullptr for a number outside the table.
  UserRecord* GetSlot(int slot);
  const UserRecord* GetSlot(int slot) const;
  // True when the slot holds a connection (taken or registered).
  bool IsOccupied(int slot) const;
  // True when the slot holds a registered user (a delivery target).
  bool IsRegistered(int slot) const;
  // Euclidean distance between the positions of two slots (NaN-propagating).
  double Distance(int a, int b) const;

 private:
  std::vector<UserRecord> slots_;
};

// Distance between two positions as the range filter computes it: the y and
// z squares summed in single precision, the x square and the root in double.
double PositionDistance(float ax, float ay, float az, float bx, float by, float bz);

}  // namespace quorvane
