#pragma once
// SectionReader: the optional sections of the settings file ([Limits],
// [Status]) read so that nothing is ignored silently. A key that is missing
// or empty keeps its default without a word; a value that cannot be read
// adds one line to `notes`, naming the key, the value and what is used
// instead, for the caller to put in the event log:
//
//   Settings: [Limits] MAX_LAG=fast is not a number from 1 to 3600; using 3.
//   Settings: [Limits] BIND=127.0.0.l is not an IPv4 address; the server
//   refuses to start with it.
//
// Thread rule: one thread at a time (it appends to `notes`).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

class SectionReader {
 public:
  // read_chars: the read buffer, terminating zero included.
  SectionReader(std::string path, const char* section, std::vector<std::string>& notes,
                std::size_t read_chars = 100);

  // The key's value; "" when it is missing or empty.
  std::string Text(const char* key) const;
  // The key's value when it is a decimal number in [min, max]; otherwise
  // nothing, and a value that is there but not such a number is a note
  // ending in "; using <in_use>.".
  std::optional<long long> Number(const char* key, long long min, long long max,
                                  const std::string& in_use) const;
  // The key's address ("a.b.c.d", as AddressText writes it) when there is
  // one. A value that is not an IPv4 address (ParseIPv4) is returned as
  // written, so that whatever uses it refuses to start rather than fall
  // back to another address, and is a note ending in "; <refusal>.".
  std::optional<std::string> Address(const char* key, const std::string& refusal) const;
  // The same for a list of addresses or networks (ParseAddressRanges).
  std::optional<std::string> Ranges(const char* key, const std::string& refusal) const;

 private:
  std::string Say(const char* key, const std::string& value) const;

  std::string path_;
  const char* section_;
  std::vector<std::string>& notes_;
  std::size_t read_chars_;
};

}  // namespace quorvane
