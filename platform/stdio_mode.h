#pragma once

namespace platform {

// Makes standard output and standard error pass bytes unchanged. The Windows
// runtime opens them in text mode and turns every "\n" into "\r\n"; the
// program's output (banner, usage, console echo of log records) is meant to
// end its lines with a single line feed on every system. Call once at the
// start of main, before anything is printed. No effect on Linux.
void SetBinaryStdio();

}  // namespace platform
