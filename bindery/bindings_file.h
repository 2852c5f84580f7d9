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
// wrote in customCode/hasCustom. The new text goes to a temporary file
// beside it (BindingsTempPath) that then replaces the file in one step.
// Returns false, leaving the file and the model as they were and no
// temporary file behind, when any step fails. Throws std::bad_alloc when
// the text cannot be built, before any file is touched.
bool SaveBindings();
// The commented reference block of the file, appended to `out` (lines end
// in CR LF).
void WriteIniReference(std::string& out);
// Where SaveBindings writes the new text before it replaces the file: the
// file's own path with ".tmp" added.
std::string BindingsTempPath(const std::string& bindingsPath);

// Test support: forgets the computed path so the next BindingsPath()
// computes it again.
void ResetBindingsPath();
