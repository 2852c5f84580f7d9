// strtol as it reads in the "C" locale, whatever locale the game or another
// plug-in has set for the process: another locale may take more bytes for
// white space (0xA0 in the Latin code pages), and a key such as "48=\xA0 5"
// would then bind instead of being refused.
#pragma once

// The C locale's white space is skipped here; what follows must be a sign
// or a digit, or nothing is read (*end = text, result 0, as strtol). Only
// then does strtol run, with nothing left for its own white-space skipping.
long CLocaleStrtol(const char* text, char** end, int base);
