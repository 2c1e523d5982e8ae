// The signal-name table shared by kill, killall, the shell's trap and kill
// built-ins, and halt: 32 slots indexed by the platform's signal numbers.
#pragma once

// The name of signal `number` without "SIG" when its slot has one, else its
// decimal text (itoa's static buffer, overwritten by the next call).
const char* get_signame(int number);
// A whole decimal text as it is (no range check), else a name with or
// without "SIG" in any case; -1 when nothing matches.
int get_signum(const char* text);
// Prints the names of slots 1 to 31 that have one, one per line.
void print_signames();
