#include "protocol/name_fold.hpp"

#include <array>

namespace quorvane {

namespace {

// What each Windows-1252 byte becomes before the look-alike step: "" leaves
// it out; a byte not listed stands for itself.
constexpr std::array<std::string_view, 256> MakeFoldTable() {
  std::array<std::string_view, 256> table{};
  for (std::size_t b = 0; b < 0x20; ++b) table[b] = "";  // control characters
  table[' '] = "";
  table[0x7F] = "";
  struct Entry {
    unsigned char byte;
    std::string_view to;
  };
  constexpr Entry kEntries[] = {
      {0x80, "e"},  {0x81, ""},   {0x82, ","}, {0x83, "f"}, {0x88, "^"}, {0x8A, "s"}, {0x8B, "<"},
      {0x8C, "oe"}, {0x8D, ""},   {0x8E, "z"}, {0x8F, ""},  {0x90, ""},  {0x91, "'"}, {0x92, "'"},
      {0x93, "\""}, {0x94, "\""}, {0x96, "-"}, {0x97, "-"}, {0x98, "~"}, {0x9A, "s"}, {0x9B, ">"},
      {0x9C, "oe"}, {0x9D, ""},   {0x9E, "z"}, {0x9F, "y"}, {0xA0, ""},  {0xA1, "i"}, {0xAA, "a"},
      {0xAD, ""},   {0xB2, "2"},  {0xB3, "3"}, {0xB5, "u"}, {0xB9, "1"}, {0xBA, "o"}, {0xC6, "ae"},
      {0xC7, "c"},  {0xD0, "d"},  {0xD1, "n"}, {0xD7, "x"}, {0xD8, "o"}, {0xDD, "y"}, {0xDE, "th"},
      {0xDF, "ss"}, {0xE6, "ae"}, {0xE7, "c"}, {0xF0, "d"}, {0xF1, "n"}, {0xF8, "o"}, {0xFD, "y"},
      {0xFE, "th"}, {0xFF, "y"},
  };
  for (const Entry& e : kEntries) table[e.byte] = e.to;
  // The accented vowels, upper case 0xC0.. and lower case 0xE0.. alike.
  for (const std::size_t base : {0xC0U, 0xE0U}) {
    for (std::size_t i = 0; i < 6; ++i) table[base + i] = "a";        // À..Å
    for (std::size_t i = 8; i < 0x0C; ++i) table[base + i] = "e";     // È..Ë
    for (std::size_t i = 0x0C; i < 0x10; ++i) table[base + i] = "i";  // Ì..Ï
    for (std::size_t i = 0x12; i < 0x17; ++i) table[base + i] = "o";  // Ò..Ö
    for (std::size_t i = 0x19; i < 0x1D; ++i) table[base + i] = "u";  // Ù..Ü
  }
  return table;
}

constexpr std::array<std::string_view, 256> kFold = MakeFoldTable();

// One character after the table: case and the look-alikes 0/o and 1/i/l/|.
char LookAlike(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  switch (c) {
    case '0':
      return 'o';
    case '1':
    case 'i':
    case '|':
      return 'l';
    default:
      return c;
  }
}

}  // namespace

std::string FoldName(std::string_view cp1252) {
  std::string folded;
  folded.reserve(cp1252.size());
  for (const char c : cp1252) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string_view to = kFold[byte];
    // A byte the table does not name stands for itself; a named one may be
    // empty (left out).
    if (to.data() == nullptr) {
      folded += LookAlike(c);
      continue;
    }
    for (const char t : to) folded += LookAlike(t);
  }
  return folded;
}

}  // namespace quorvane
