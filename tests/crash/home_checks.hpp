#pragma once

// What a home folder must look like whenever a process of the program has just died, however it
// died: read with the program's own readers, so that a file they would refuse counts as broken.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace crash_test {

// One line per broken promise, empty when the home is usable:
// - every file named "*.json" under the home parses as one JSON document;
// - last-run.json, when present, is a run result with a status of the vocabulary;
// - the run lock and the report queue's flush guard can be taken by a fresh handle;
// - the checkpoint, when present, belongs to the stored device and resumes;
// - each queued report is a whole report named by its reportId;
// - runs.jsonl holds whole lines, each one JSON object.
// Reads the home of the process's settings (a TempHome), which must hold a paired device.
std::vector<std::string> home_problems();

// The temporary files of interrupted writes left in the home, counted by the file they were
// meant to replace: "pending-collection.json", "status.json", "<report>.json" (any queued
// report), "last-run.json", ...
std::map<std::string, int> interrupted_writes();

} // namespace crash_test
