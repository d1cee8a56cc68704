#pragma once
// What the status page's and the remote console's targets share: the input
// split into a flags byte, a piece size and the connection's byte stream; a
// Gatekeeper whose answers come from bits of the flags; and a refusal log
// that notes whether every row stayed one line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/web/page_handler.hpp"
#include "ui/web/refusal_log.hpp"

namespace fuzz {

namespace web = quorvane::web;

// Byte 0: flags; byte 1: the size of the pieces the stream arrives in
// (1-256); the rest: the connection's byte stream.
struct Input {
  std::uint8_t flags = 0;
  std::size_t piece = 1;
  std::string_view stream;
};

// The flag bits that set the gate's answers.
struct GateBits {
  std::uint8_t password_set;  // 0: a password is always set
  std::uint8_t checking;      // a check runs for the address
  std::uint8_t penalty;       // the address is in its penalty time
  std::uint8_t remembers;     // the guess is the password that last matched
};

class FuzzGate final : public web::Gatekeeper {
 public:
  FuzzGate(std::uint8_t flags, GateBits bits) : flags_(flags), bits_(bits) {}
  bool PasswordSet() const override {
    return bits_.password_set == 0 || (flags_ & bits_.password_set) != 0;
  }
  Penalty PenaltyOf(std::uint32_t) const override {
    return (flags_ & bits_.penalty) != 0 ? Penalty{2, std::chrono::milliseconds(1500)} : Penalty{};
  }
  bool Checking(std::uint32_t) const override { return (flags_ & bits_.checking) != 0; }
  bool Remembers(std::string_view) const override { return (flags_ & bits_.remembers) != 0; }
  void Remember(std::string_view) override {}
  int CountFailure(std::uint32_t) override { return ++failures_; }
  void Forgive(std::uint32_t) override { failures_ = 0; }

 private:
  std::uint8_t flags_;
  GateBits bits_;
  int failures_ = 0;
};

// A refusal log without a rate limit whose rows are checked for control bytes.
class LineLog {
 public:
  LineLog()
      : log_(
            [this](std::string line) {
              for (const char c : line) {
                if (static_cast<unsigned char>(c) < 0x20) clean_ = false;
              }
            },
            std::chrono::seconds(0)) {}
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  web::RefusalLog& log() { return log_; }
  // True while every row was one line (client bytes escaped).
  bool clean() const { return clean_; }

 private:
  bool clean_ = true;
  web::RefusalLog log_;
};

// One run's input, gate and log.
class Harness {
 public:
  Harness(const std::uint8_t* data, std::size_t size, GateBits bits)
      : input_(size < 2
                   ? Input{}
                   : Input{data[0], std::size_t{data[1]} + 1,
                           std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2)}),
        valid_(size >= 2),
        gate_(input_.flags, bits) {}

  // False when the input is too short to hold the two bytes.
  bool valid() const { return valid_; }
  const Input& input() const { return input_; }
  FuzzGate& gate() { return gate_; }
  web::RefusalLog& log() { return lines_.log(); }
  // True while every row was one line.
  bool clean() const { return lines_.clean(); }

 private:
  Input input_;
  bool valid_;
  FuzzGate gate_;
  LineLog lines_;
};

}  // namespace fuzz
