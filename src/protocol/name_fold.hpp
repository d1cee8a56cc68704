#pragma once
// Name folding: the key under which two player names count as one name, so
// that a name cannot pass for another by its letters' case, by invisible
// characters or by characters that look alike. Names are Windows-1252 bytes,
// as the game clients send them. The folded form is a key, never shown:
//
//   - letters lose their case (ASCII and Windows-1252's own letters);
//   - control characters, blanks of every kind (space, tab, the non-breaking
//     space 0xA0), the soft hyphen 0xAD and the five bytes Windows-1252
//     leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) are left out;
//   - accented letters become their base letter ("À" is "a", "ß" is "ss",
//     "Æ" is "ae", "Š" is "s"), and other marks their ASCII look-alike
//     (curly quotes, dashes, "‹" and "›");
//   - the digits and letters that look alike in the game's font are one:
//     0 and o; 1, i, l and |.
//
// So "Admin", "ADMIN", "Adm\xA0in", "\xC0dmin" and "Adm1n" fold alike.
// Pure; any thread.

#include <string>
#include <string_view>

namespace quorvane {

// The folded key of a Windows-1252 name (may be empty: a name of blanks only).
std::string FoldName(std::string_view cp1252);

}  // namespace quorvane
