// The bindings file beside the Bindery module: its path, reading and
// writing.
#pragma once

#include <cstdio>
#include <string>

// Full path of the bindings file; computed on first use and then reused.
const std::string& BindingsPath();
// Reads the file into customCode/hasCustom; a file that cannot be opened
// changes nothing.
void LoadBindings();
// Rewrites the whole file from the host binding table and records what it
// wrote in customCode/hasCustom. Returns false, leaving the model as it
// was, when the file cannot be opened or written.
bool SaveBindings();
// The commented reference block of the file, written to `out` (lines end in
// CR LF). Returns false as soon as a write fails.
bool WriteIniReference(std::FILE* out);

// Test support: forgets the computed path so the next BindingsPath()
// computes it again.
void ResetBindingsPath();
