/*
 * Reads the keys of one settings-file section through GetProfileString and turns each raw value
 * into a number, an address or a range list. Each value that is present but cannot be read adds
 * one line, built by Say, to the caller's notes vector.
 */
#include "app/section_reader.hpp"

#include "app/numbers.hpp"
#include "platform/profile.hpp"
#include "server/ban_list.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane {

SectionReader::SectionReader(std::string path, const char* section, std::vector<std::string>& notes,
                             std::size_t read_chars)
    : path_(std::move(path)), section_(section), notes_(notes), read_chars_(read_chars) {}

std::string SectionReader::Text(const char* key) const {
  // The empty default makes a missing key and an empty one look alike to every reader below.
  return GetProfileString(section_, key, "", read_chars_, path_);
}

std::string SectionReader::Say(const char* key, const std::string& value) const {
  return "Settings: [" + std::string(section_) + "] " + key + "=" + value;
}

std::optional<long long> SectionReader::Number(const char* key, long long min, long long max,
                                               const std::string& in_use) const {
  const std::string value = Text(key);
  // An empty value is simply absent and adds no note.
  if (value.empty()) return std::nullopt;
  const auto number = ParseInteger(value, min, max);
  if (!number) {
    notes_.push_back(Say(key, value) + " is not a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + "; using " + in_use + ".");
  }
  // On failure nothing comes back, so the caller keeps the default that in_use names.
  return number;
}

std::optional<std::string> SectionReader::Address(const char* key,
                                                  const std::string& refusal) const {
  const std::string value = Text(key);
  if (value.empty()) return std::nullopt;
  // A good address comes back in AddressText's form, not as written.
  if (const auto address = ParseIPv4(value)) return AddressText(*address);
  notes_.push_back(Say(key, value) + " is not an IPv4 address; " + refusal + ".");
  // Unlike Number, a bad value is returned as written rather than dropped.
  return value;
}

std::optional<std::string> SectionReader::Ranges(const char* key,
                                                 const std::string& refusal) const {
  const std::string value = Text(key);
  if (value.empty()) return std::nullopt;
  // A good list is returned as written, not rewritten.
  if (ParseAddressRanges(value)) return value;
  notes_.push_back(Say(key, value) + " is not a list of IPv4 addresses or networks; " + refusal +
                   ".");
  return value;
}

}  // namespace quorvane
