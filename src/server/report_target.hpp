#pragma once
// ReportTarget: where the server reports to the operator (the server window,
// the console, tests).
//
// Thread rule: the server calls these on its I/O thread only. An
// implementation that shows them elsewhere must hand them over itself, in
// order, without blocking the I/O thread.

#include <string>

namespace quorvane {

class ReportTarget {
 public:
  virtual ~ReportTarget() = default;
  // One line of the event log. Client bytes in it are raw (Windows-1252);
  // a text output must escape them.
  virtual void AddEvent(std::string text) = 0;
  // A registered user's row: name text (raw bytes) and slot number.
  virtual void AddUserRow(int slot, std::string name) = 0;
  // Removes the row of a user who is dropped; the row is identified by slot.
  virtual void RemoveUserRow(int slot, std::string name) = 0;
};

}  // namespace quorvane
