#pragma once
// The console's text: what the console program prints and reads is UTF-8.
// Call once at start-up, before other threads use the console.

namespace quorvane::platform {

// Windows: sets the console's input and output code pages to UTF-8, so that
// typed text arrives as UTF-8 and printed rows show as written (no effect
// when standard input and output are not a console). POSIX: nothing to do;
// the terminal's locale is taken to be UTF-8.
void UseUtf8Console();

}  // namespace quorvane::platform
