/*
 * Keeps the user records in a vector sized once at construction. Slots are searched from 1
 * upwards, taken by placing a connection in a fully reset record, and freed by resetting the
 * record again. Lookups check the slot number and return nullptr outside the table, so the
 * occupancy tests answer false and Distance gives NaN there.
 */
#include "server/user_table.hpp"

#include "server/connection.hpp"

#include <cmath>
#include <cstring>

namespace quorvane {

void UserRecord::SetX(const std::uint8_t* raw) {
  // memcpy copies the four wire bytes into the float unchanged, needing no alignment of raw and
  // reordering no bytes.
  std::memcpy(&x, raw, sizeof x);
}
void UserRecord::SetY(const std::uint8_t* raw) {
  std::memcpy(&y, raw, sizeof y);
}
void UserRecord::SetZ(const std::uint8_t* raw) {
  std::memcpy(&z, raw, sizeof z);
}

int UserRecord::GetName(registration::Name& out) const {
  out = name;
  return 0;
}

int UserRecord::SetName(const registration::Name& in) {
  name = in;
  return 0;
}

UserTable::UserTable(int slot_count)
    : slots_(slot_count > 0 ? static_cast<std::size_t>(slot_count) : 0) {}

int UserTable::FindFreeSlot() const {
  // Starts at 1 because slot 0 is never handed out, so a table of one slot, or none, always
  // answers -1.
  for (int i = 1; i < SlotCount(); ++i) {
    if (!slots_[static_cast<std::size_t>(i)].socket) return i;
  }
  return -1;
}

int UserTable::TakeSlot(std::shared_ptr<Connection> socket) {
  const int r = FindFreeSlot();
  if (r == -1) return -1;
  UserRecord& record = slots_[static_cast<std::size_t>(r)];
  // Resets the whole record first so a new user never inherits the previous occupant's position or
  // name.
  record = UserRecord{};
  record.socket = std::move(socket);
  return r;
}

void UserTable::ClearSlot(int slot) {
  if (UserRecord* record = GetSlot(slot)) *record = UserRecord{};
}

UserRecord* UserTable::GetSlot(int slot) {
  if (slot < 0 || slot >= SlotCount()) return nullptr;
  return &slots_[static_cast<std::size_t>(slot)];
}

const UserRecord* UserTable::GetSlot(int slot) const {
  if (slot < 0 || slot >= SlotCount()) return nullptr;
  return &slots_[static_cast<std::size_t>(slot)];
}

bool UserTable::IsOccupied(int slot) const {
  const UserRecord* record = GetSlot(slot);
  return record != nullptr && record->socket != nullptr;
}

bool UserTable::IsRegistered(int slot) const {
  const UserRecord* record = GetSlot(slot);
  return record != nullptr && record->socket != nullptr && record->socket->IsUser();
}

double UserTable::Distance(int a, int b) const {
  const UserRecord* ra = GetSlot(a);
  const UserRecord* rb = GetSlot(b);
  if (ra == nullptr || rb == nullptr) return std::nan("");
  return PositionDistance(ra->GetX(), ra->GetY(), ra->GetZ(), rb->GetX(), rb->GetY(), rb->GetZ());
}

double PositionDistance(float ax, float ay, float az, float bx, float by, float bz) {
  // Each difference is formed in double precision; each square multiplies
  // that difference rounded to single precision by the difference itself.
  const double dy = static_cast<double>(ay) - static_cast<double>(by);
  // Worked example: a=(0,0,0) and b=(3,4,0) give dy=-4 and s=16; dz=0 keeps s at 16; dx=-3 adds 9,
  // for a root of 25, that is 5.
  float s = static_cast<float>(static_cast<double>(static_cast<float>(dy)) * dy);
  const double dz = static_cast<double>(az) - static_cast<double>(bz);
  s = static_cast<float>(static_cast<double>(static_cast<float>(dz)) * dz + static_cast<double>(s));
  const double dx = static_cast<double>(ax) - static_cast<double>(bx);
  return std::sqrt(static_cast<double>(static_cast<float>(dx)) * dx + static_cast<double>(s));
}

}  // namespace quorvane
